#ifndef HALVEX_BEAM_BUNCH_EXPORT_HPP
#define HALVEX_BEAM_BUNCH_EXPORT_HPP

#include <functional>
#include <string>

#include "core/parameter_checks.hpp"
#include "beam/replacement_file.hpp"
#include "numerics/matrixnd.hpp"

// Writers of the formats other codes read (SDDS1 ASCII, DST binary), shared by
// the bunches in space and in time coordinates. The bunch classes compute the
// values; these write them and report any failed write or close, which leaves
// the file as it was.
namespace bunch_export {

// Description used when the caller gives none.
extern const char *const default_description;

// The description text with '"', '\' and line breaks escaped, so that it stays
// one valid quoted string in the header and on the data page.
std::string sdds_escape(const std::string &text);

class SddsWriter {
public:
    // Opens a replacement of the file; prints "couldn't open file" on failure.
    bool open(const char *filename);
    // The header and the description line of the data page; null means the default.
    void header(const char *description);
    void parameters(double t0_ns, double z0_m, double p0, double Q_nC, long rows);
    // Writes `rows` rows; row(k, values) fills the eleven values of row k (the
    // ID column is k) and is called from worker threads.
    void rows(size_t rows, const std::function<void(size_t, double *)> &row);
    // Closes the file and puts it in place; true when every write and the
    // close succeeded, else false after the message of a failed save.
    bool finish();

private:
    void put(const char *text, size_t n);
    void put(const std::string &text) { put(text.data(), text.size()); }
    ReplacementFile file;
    std::string filename;
    bool ok = true;
};

// Writes v as printf's "%16.9e" in the C locale does, whatever locale the
// process has chosen (a decimal comma would break the file for every reader);
// returns the number of characters, at most 24, written without terminator.
size_t format_e16_9(double v, char *out);

// The frequency as the DST phase-space format text holds it: at most six
// significant digits, fixed or exponent notation, like a default stream.
std::string frequency_text(double f);

// Writes a DST file from the phase space of the alive particles (columns x,
// xp, y, yp, phase in degrees, kinetic energy) and the mass of the bunch's
// first particle. Prints and refuses f == 0; an empty phase space gives an
// empty file. True when every write and the close succeeded; the file is
// replaced only then, and a failed write prints the message of a failed save.
bool write_dst(const char *filename, double f, const std::function<MatrixNd()> &phase_space,
               const std::function<double()> &mass_of_first);

// The frequency of a DST file: not a number or infinite, every phase would
// be NaN (0 is refused by write_dst, as the format's own readers do).
inline constexpr HVX::Domain dst_frequency_domain{"frequency", "MHz", HVX::Range::finite};

// The same for a bunch of either kind (`owner` names it in a refusal);
// `transverse` names its four transverse columns in the format string.
template <class Bunch>
bool write_dst(const char *owner, const char *filename, double f, const Bunch &b, const char *transverse) {
    dst_frequency_domain.check(owner, f);
    return write_dst(
        filename, f,
        [&] {
            const std::string format = std::string(transverse) + " %deg@" + frequency_text(f) + " %K";
            return b.get_phase_space(format.c_str(), "good");
        },
        [&] { return b.get_particle(0).mass; });
}

} // namespace bunch_export

#endif
