#include <cstdio>
#include <iomanip>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "beam/replacement_file.hpp"
#include "core/hvx.hpp"
#include "tracking/volume.hpp"
#include "tracking/volume_tracking.hpp"

namespace {

// The file behind a watch point, plain or through zlib, with every failure
// (open, write, close) remembered. It replaces a file of the same name only
// once it is whole, as the saves of bunches do.
class WatchPointFile {
    ReplacementFile file;
    gzFile packed = nullptr;
    std::string pending; // plain text not yet written: it goes out in large writes
    bool opened = false, failed = false;

    void write_pending() {
        if (!failed && !pending.empty())
            failed = file.stream().write(pending.data(), pending.size()) != pending.size();
        pending.clear();
    }

public:
    WatchPointFile(const std::string &name, bool gzip) {
        opened = file.open(name.c_str(), 0666); // as stdio and zlib create files
        if (opened && gzip) {
            // zlib closes the descriptor it is given; the replacement closes its own
            const int fd = file.descriptor() == -1 ? -1 : ::fcntl(file.descriptor(), F_DUPFD_CLOEXEC, 0);
            packed = fd == -1 ? nullptr : gzdopen(fd, "wb9");
            if (!packed && fd != -1)
                ::close(fd);
            failed = !packed;
        }
    }
    WatchPointFile(const WatchPointFile &) = delete;
    WatchPointFile &operator=(const WatchPointFile &) = delete;
    ~WatchPointFile() {
        if (packed)
            gzclose(packed);
    }

    bool is_open() const { return opened; }
    void write(const char *text, size_t n) {
        if (failed || n == 0)
            return;
        if (packed) {
            failed = gzwrite(packed, text, unsigned(n)) != int(n);
            return;
        }
        pending.append(text, n);
        if (pending.size() >= (size_t(1) << 20))
            write_pending();
    }
    // True when everything reached the file, which then takes the place of
    // any file of its name.
    bool close() {
        if (packed) {
            failed |= gzclose(packed) != Z_OK;
            packed = nullptr;
        } else {
            write_pending();
        }
        return file.commit(!failed);
    }
};

} // namespace

void write_watch_point(const Volume &volume, size_t &counter, const BeamT &beam, const ParticleSelector &selector,
                       size_t nbunches) {
    std::ostringstream name;
    name << volume.wp_basename << '.' << std::setw(8) << std::setfill('0') << counter << ".txt";
    ++counter;
    std::string filename = name.str();
    if (volume.wp_gzip)
        filename += ".gz";
    WatchPointFile file(filename, volume.wp_gzip);
    const auto refuse = [&] { HVX::error() << "cannot open output file '" << filename << "'\n"; };
    if (!file.is_open()) {
        refuse();
        return;
    }
    char line[512];
    int n = std::snprintf(line, sizeof line, "# t = %g mm/c\n", nbunches ? beam[0].t : 0.0);
    file.write(line, size_t(n));
    for (size_t b = 0; b < nbunches; ++b) {
        for (const ParticleT &p : beam[b].get_particles()) {
            if (!selector(p))
                continue;
            n = std::snprintf(line, sizeof line, "%.*g %.*g %.*g %.*g %.*g %.*g %.*g %.*g %.*g %d\n", 17, p.X, 17,
                              p.Px, 17, p.Y, 17, p.Py, 17, p.Z, 17, p.Pz, 17, p.mass, 17, p.Q, 17, p.N, int(p.id));
            file.write(line, size_t(n));
        }
        if (nbunches > 1)
            file.write("\n", 1);
    }
    if (!file.close())
        refuse();
}
