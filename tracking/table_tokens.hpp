#ifndef HALVEX_TRACKING_TABLE_TOKENS_HPP
#define HALVEX_TRACKING_TABLE_TOKENS_HPP

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/hvx.hpp"
#include "core/parameter_checks.hpp"

// The blank-separated fields of one line of a Quorvel table file (a carriage
// return counts as a blank). A field that begins with a double quote runs to
// the next one, blanks and all, as the format quotes names such as "Q F".
inline std::vector<std::string> table_tokens(const std::string &line) {
    static const char *const blanks = " \t\r\n\v\f";
    std::vector<std::string> out;
    for (size_t i = line.find_first_not_of(blanks); i != std::string::npos; i = line.find_first_not_of(blanks, i)) {
        size_t end = line.find_first_of(blanks, i);
        if (line[i] == '"') {
            const size_t close = line.find('"', i + 1);
            end = close == std::string::npos ? std::string::npos : line.find_first_of(blanks, close + 1);
        }
        out.push_back(line.substr(i, end == std::string::npos ? std::string::npos : end - i));
        i = end;
    }
    return out;
}

// The header's reference momentum, which strengths and optics are scaled
// with: a negative one would turn the sign of every strength, which the
// header's CHARGE gives.
inline constexpr HVX::Domain table_PC_domain{"PC", "GeV/c", HVX::Range::finite_positive};

// A number field: the whole field must be a number ("0.3abc" is none), else
// NaN, refused wherever a NaN is.
inline bool table_number(const std::string &field, double &value) {
    char *end = nullptr;
    value = std::strtod(field.c_str(), &end);
    if (end != field.c_str() && *end == '\0')
        return true;
    value = std::nan("");
    return false;
}

// Refuses a value outside its column's or key's domain, in the name of
// `owner`; `text` is the field of a value that was not a number, or nullptr.
inline void check_table_value(const HVX::Domain &d, const std::string &owner, double value,
                              const std::string *text = nullptr) {
    if (d.admits(value))
        return;
    if (text)
        HVX::refuse_argument(owner.c_str(), "the ", d.parameter, " ('", *text, "', not a number) must be ",
                             d.condition ? d.condition : HVX::range_condition(d.range));
    d.check(owner.c_str(), value);
}

// The value of header line `t` ("@ KEY %le value"), held to its key's
// domain and refused at `where` (the file and line) otherwise, a value that
// is not wholly a number with its text. A line without a value gives 0.
inline double table_header_value(const std::vector<std::string> &t, const HVX::Domain &d, const std::string &where) {
    double value = 0.0;
    const bool is_number = t.size() < 4 || table_number(t[3], value);
    check_table_value(d, where, value, is_number ? nullptr : &t[3]);
    return value;
}

// A row's S, where the table has that column: the position of its exit
// (m), which must be the row before's plus its own L. A table whose rows
// run backwards, or are not in line order, is refused at `where` (the file
// and line) rather than read as another line; the design program writes ten
// digits at least.
inline constexpr HVX::Domain table_S_domain{"S", "m", HVX::Range::finite};
inline void check_table_S(double S_before, double S, double L, const std::string &where) {
    const double scale = std::max({1.0, std::fabs(S_before), std::fabs(S), std::fabs(L)}); // m
    if (std::fabs(S - (S_before + L)) <= 1e-8 * scale)
        return;
    if (S < S_before)
        HVX::refuse_argument(where.c_str(), "the S (", S, " m) is below the row before's (", S_before,
                             " m): the rows must run along the line");
    HVX::refuse_argument(where.c_str(), "the S (", S, " m) is not the row before's (", S_before,
                             " m) plus the row's L (", L, " m)");
}

// The error of a file from which no row could be read; it builds nothing.
inline void table_unread(const std::string &filename, const std::string &why) {
    HVX::error() << "'" << filename << "': " << why << ": no row could be read\n";
}

// Line `number` (from 1) as read up to its line feed, made ready for its
// fields: UTF-8's byte-order mark is no character of the table. A line that
// shows a compressed file, a file in another encoding, or one with lines that
// end with a carriage return alone (all read as one), gets the error above and
// false.
inline bool table_line_readable(std::string &line, size_t number, const std::string &filename) {
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0)
        line.erase(0, 3);
    if (number == 1 && line.rfind("\x1F\x8B", 0) == 0) { // gzip's magic number
        table_unread(filename, "the file is gzip-compressed, where a table file is text: decompress it first "
                               "(gunzip, or Python's gzip module)");
        return false;
    }
    const char *fault = nullptr;
    const size_t cr = line.find('\r');
    if (line.find('\0') != std::string::npos)
        fault = " holds NUL bytes, as UTF-16 or UTF-32 text does, where a table file is ASCII or UTF-8 text";
    else if (cr != std::string::npos && line.find_first_not_of("\r \t", cr) != std::string::npos)
        fault = " ends with a carriage return alone, where a line feed must end each line";
    if (fault)
        table_unread(filename, "line " + std::to_string(number) + fault);
    return !fault;
}

#endif
