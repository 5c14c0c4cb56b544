#include <cstdio>
#include <iomanip>
#include <sstream>
#include <string>

#include <zlib.h>

#include "core/hvx.hpp"
#include "tracking/volume.hpp"
#include "tracking/volume_tracking.hpp"

namespace {

// The file behind a watch point: plain stdio or zlib, with every failure
// (open, write, close) remembered.
class WatchPointFile {
    FILE *plain = nullptr;
    gzFile packed = nullptr;
    bool failed = false;

public:
    WatchPointFile(const std::string &name, bool gzip) {
        if (gzip)
            packed = gzopen(name.c_str(), "wb9");
        else
            plain = std::fopen(name.c_str(), "w");
        failed = !plain && !packed;
    }
    WatchPointFile(const WatchPointFile &) = delete;
    WatchPointFile &operator=(const WatchPointFile &) = delete;
    ~WatchPointFile() { close(); }

    bool is_open() const { return plain || packed; }
    void write(const char *text, size_t n) {
        if (failed || n == 0)
            return;
        if (plain)
            failed = std::fwrite(text, 1, n, plain) != n;
        else if (packed)
            failed = gzwrite(packed, text, unsigned(n)) != int(n);
    }
    // True when everything reached the file.
    bool close() {
        if (plain) {
            failed |= std::fclose(plain) != 0;
            plain = nullptr;
        }
        if (packed) {
            failed |= gzclose(packed) != Z_OK;
            packed = nullptr;
        }
        return !failed;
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
