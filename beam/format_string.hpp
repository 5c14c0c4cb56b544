#ifndef HALVEX_BEAM_FORMAT_STRING_HPP
#define HALVEX_BEAM_FORMAT_STRING_HPP

#include <cstddef>
#include <vector>

// %-identifier format strings ("%x %xp 2 %y"), shared by the phase-space
// read-outs and the statistics records. A format is parsed once per call into
// a list of items; the per-particle loops then only walk that list.

struct FormatIdentifier {
    const char *name;     // the text after '%', ended by anything but a letter or '_'
    int code;             // what the caller evaluates for it
    bool takes_frequency; // followed by a number read with strtod ("deg@2998.5")
};

struct FormatItem {
    static constexpr int constant = -1;
    int code;     // an identifier's code, or `constant`
    double value; // the constant, or the number read after the identifier
    bool is_constant() const { return code == constant; }
};

// The longest name the text after '%' begins with decides; followed by a
// letter or '_' it makes the whole name unknown ("%xpp" is not "%xp" and text,
// nor "%rmax99p9" "%rmax"), and an unknown name gives no column. Writes at most one diagnostic on HVX::error(): that
// the format holds no '%' at all, the unknown-identifier message, or
// `frequency_message` (for an identifier that takes a frequency but is
// followed by no number).
std::vector<FormatItem> parse_format(const char *format, const FormatIdentifier *table, size_t table_size,
                                     const char *frequency_message = nullptr);

template <size_t N>
std::vector<FormatItem> parse_format(const char *format, const FormatIdentifier (&table)[N],
                                     const char *frequency_message = nullptr) {
    return parse_format(format, table, N, frequency_message);
}

#endif
