/*
 * Exports bunch data as SDDS1 text and as DST binary, each built in a ReplacementFile whose
 * finish() is told whether the writes succeeded. SddsWriter works in stages that append to one
 * stream, so the calls must come as open, header, parameters, rows, finish. Its ok flag is shared
 * by these stages: the first short write clears it and turns later writes into no-ops. write_dst
 * does the whole job in one call with a local flag of the same kind. Both convert blocks of 16384
 * particles in parallel, then write them in order from the calling thread.
 */
#include "beam/bunch_export.hpp"

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <locale>
#include <sstream>
#include <vector>

#include "core/hvx.hpp"
#include "core/parallel.hpp"

namespace bunch_export {

const char *const default_description =
    "This file was created by Halvex 2.5.2 (Halvex developers <halvex@example.invalid>)";

// Works on the input characters one by one, so an added backslash is never escaped again: a"b
// becomes a\"b.
std::string sdds_escape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

bool SddsWriter::open(const char *filename) {
    // 0666 less the umask, as stdio created these files
    if (!filename || !file.open(filename, 0666)) {
        HVX::error() << "couldn't open file\n";
        return false;
    }
    this->filename = filename;
    return true;
}

void SddsWriter::put(const char *text, size_t n) {
    if (ok && n > 0 && file.stream().write(text, n) != n)
        ok = false;
}

void SddsWriter::header(const char *description) {
    // Only null selects the default; an empty description is kept. The escaped text is used twice,
    // in the header and as the value of prps.
    const std::string D = sdds_escape(description ? description : default_description);
    put("SDDS1 \n");
    put("&description text=\"" + D + "\", &end\n");
    // The order here is a contract: parameters() writes t0, z0, p0, Q and rows() writes x to p,
    // then ID, with nothing but position to link a value to its name.
    put("&parameter name=prps, format_string=%s, type=string, &end \n"
        "&parameter name=t0,symbol=t0,units=ns,description=\"reference time\", type=double, &end \n"
        "&parameter name=z0,symbol=z0,units=m,description=\"reference position\", type=double, &end \n"
        "&parameter name=p0,symbol=P0,units=MeV/c,description=\"reference momentum\", type=double, &end \n"
        "&parameter name=Q,symbol=Q,units=nC,description=\"total charge\", type=double, &end \n"
        "&column name=x,symbol=x,units=mm,description=\"horizontal position\", type=double, &end \n"
        "&column name=xp,symbol=x',units=mrad,description=\"horizontal slope\", type=double, &end \n"
        "&column name=y,symbol=y,units=mm,description=\"vertical position\", type=double, &end \n"
        "&column name=yp,symbol=y',units=mrad,description=\"vertical slope\", type=double, &end \n"
        "&column name=z,symbol=z,units=mm,description=\"longitudinal position\", type=double, &end \n"
        "&column name=E,symbol=E,units=MeV,description=\"energy\", type=double, &end \n"
        "&column name=t,symbol=t,units=s,description=\"time\", type=double, &end \n"
        "&column name=px,symbol=Px,units=MeV/c,description=\"horizontal momentum\", type=double, &end \n"
        "&column name=py,symbol=Py,units=MeV/c,description=\"vertical momentum\", type=double, &end \n"
        "&column name=pz,symbol=Pz,units=MeV/c,description=\"longitudinal momentum\", type=double, &end \n"
        "&column name=p,symbol=P,units=MeV/c,description=\"total momentum\", type=double, &end \n"
        "&column name=ID, description=\"particle index\",type=double, &end \n"
        "&data mode=ascii, &end\n"
        "! page number 1\n");
    // prps is the first parameter declared, so its value must be the first line of the page.
    put("\"" + D + "\"\n");
}

size_t format_e16_9(double v, char *out) {
    char digits[32];
    const size_t n = size_t(std::to_chars(digits, digits + sizeof digits, v, std::chars_format::scientific, 9).ptr - digits);
    // 1.5 gives the 15 characters 1.500000000e+00 and gets one space; -1.5 fills all 16. A
    // negative value with a three-digit exponent takes 17 and goes out unpadded.
    const size_t pad = n < 16 ? 16 - n : 0;
    std::memset(out, ' ', pad);
    std::memcpy(out + pad, digits, n);
    return pad + n;
}

namespace {
// Integers carry no decimal point, but go the same way for one code path.
template <class I> size_t format_integer(I v, char *out) {
    return size_t(std::to_chars(out, out + 24, v).ptr - out);
}
} // namespace

void SddsWriter::parameters(double t0_ns, double z0_m, double p0, double Q_nC, long rows) {
    char line[64];
    for (const double v : {t0_ns, z0_m, p0, Q_nC}) {
        size_t k = format_e16_9(v, line);
        line[k++] = '\n';
        put(line, k);
    }
    // The row count comes before the rows, so it must equal the n later passed to rows().
    std::memcpy(line, "         ", 9);
    size_t k = 9 + format_integer(rows, line + 9);
    line[k++] = '\n';
    put(line, k);
}

void SddsWriter::rows(size_t n, const std::function<void(size_t, double *)> &row) {
    // Formatting dominates the cost, so blocks of rows are formatted in
    // parallel, each chunk into its own text, and written in order.
    constexpr size_t block = 1 << 14;
    std::vector<std::string> texts;
    for (size_t done = 0; done < n && ok; done += block) {
        // For n = 40000 the blocks hold 16384, 16384 and 7232 rows.
        const size_t k = std::min(n - done, block);
        // Starting from empty strings drops the previous block's text, which would otherwise be
        // written again.
        texts.assign(std::min(k, HVX::number_of_threads), std::string());
        HVX::parallel_for(k, [&](size_t chunk, size_t i0, size_t i1) {
            std::string &text = texts[chunk];
            // Eleven values of 17 characters with their space, a ten-digit ID and the newline make
            // 198; longer rows just let the string grow.
            text.reserve((i1 - i0) * 200);
            char line[512];
            double v[11];
            for (size_t i = i0; i < i1; ++i) {
                // The callback gets the index in the whole bunch, not in the block. It must set
                // all eleven values, since v still holds the previous row.
                row(done + i, v);
                // "%16.9e " eleven times, then the ID as "%d\n"
                size_t m = 0;
                for (const double x : v) {
                    m += format_e16_9(x, line + m);
                    line[m++] = ' ';
                }
                m += format_integer(int(done + i), line + m);
                line[m++] = '\n';
                text.append(line, m);
            }
        });
        // Each block's size is known before it is written: reserve it, so
        // that a full disk stops the export before the block is written.
        uint64_t bytes = 0;
        for (const std::string &t : texts)
            bytes += t.size();
        ok = ok && file.reserve(bytes);
        for (const std::string &t : texts)
            put(t);
    }
}

bool SddsWriter::finish() { return file.finish(ok, filename.c_str()); }

// Default stream precision turns 2856.0 into 2856 and 1300000000.0 into 1.3e+09.
std::string frequency_text(double f) {
    std::ostringstream s;
    s.imbue(std::locale::classic()); // the format reader expects a decimal point
    s << f;
    return s.str();
}

bool write_dst(const char *filename, double f, const std::function<MatrixNd()> &phase_space,
               const std::function<double()> &mass_of_first) {
    // Tested before the file is opened or the phase space computed, so a refusal costs nothing and
    // touches no file.
    if (f == 0.0) {
        HVX::error() << "frequency must be != 0.0\n";
        return false;
    }
    ReplacementFile file;
    if (!filename || !file.open(filename, 0666)) {
        HVX::error() << "couldn't open file\n";
        return false;
    }
    const MatrixNd M = phase_space();
    const int n = M.size1() > size_t(INT32_MAX) ? -1 : int(M.size1());
    bool ok = true;
    // With no particles the body is skipped and mass_of_first is never called, as there is no
    // first particle to ask. Six columns are needed because the loop reads r[0] to r[5].
    if (M.size1() > 0 && M.size2() >= 6 && n > 0) {
        // the header, six values per particle and the mass
        ok = file.reserve(23 + uint64_t(n) * 48 + 8, true);
        auto put = [&](const void *data, size_t bytes) {
            if (ok && file.stream().write(static_cast<const char *>(data), bytes) != bytes)
                ok = false;
        };
        const unsigned char fd = 0xFD, P = 'P', T = 'T';
        const int32_t count = n;
        const double zero = 0.0;
        // Fields go out one at a time because a struct holding them would contain padding bytes.
        put(&fd, 1);
        put(&P, 1);
        put(&count, 4);
        put(&zero, 8);
        put(&f, 8);
        put(&T, 1);
        constexpr double pi = 3.141592653589793;
        constexpr size_t block = 1 << 14;
        std::vector<double> rows(std::min(size_t(n), block) * 6);
        for (size_t done = 0; done < size_t(n) && ok; done += block) {
            const size_t k = std::min(size_t(n) - done, block);
            HVX::parallel_for(k, [&](size_t, size_t i0, size_t i1) {
                for (size_t i = i0; i < i1; ++i) {
                    const double *r = M.row(done + i);
                    // Input is indexed over the whole bunch, output within the block; each worker
                    // fills its own rows of the shared buffer.
                    double *out = rows.data() + 6 * i;
                    // Positions go from mm to cm, slopes from mrad to rad and the phase from
                    // degrees to radians (90 becomes about 1.5708); the energy is copied
                    // unchanged.
                    out[0] = r[0] / 10.0;
                    out[1] = r[1] / 1000.0;
                    out[2] = r[2] / 10.0;
                    out[3] = r[3] / 1000.0;
                    out[4] = (pi * r[4]) / 180.0;
                    out[5] = r[5];
                }
            });
            // Sized by k, not by the buffer, because the last block may fill only part of it.
            put(rows.data(), k * 6 * sizeof(double));
        }
        const double mass = mass_of_first();
        put(&mass, 8);
    }
    return file.finish(ok, filename);
}

} // namespace bunch_export
