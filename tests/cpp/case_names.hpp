#ifndef HALVEX_TESTS_CPP_CASE_NAMES_HPP
#define HALVEX_TESTS_CPP_CASE_NAMES_HPP

// Parameterized cases are named by what they hold: a struct would otherwise
// be named by a dump of its bytes, padding included, which differs from one
// build to the next, so that `ctest -R` could not run a failing case again.

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace case_names {

inline void put(std::ostream &o, const char *s) { o << (s ? (*s ? s : "empty") : "none"); }
inline void put(std::ostream &o, const std::string &s) { put(o, s.c_str()); }
inline void put(std::ostream &o, bool b) { o << (b ? "yes" : "no"); }
template <class T> void put(std::ostream &o, const T &v) { o << v; }
template <class T> void put(std::ostream &o, const std::vector<T> &v) {
    o << v.size() << "values";
}

// The characters a test name may hold: letters, digits and '_'; a sign, a
// decimal point and '%' become words so that "-7.9" and "7.9" stay apart.
inline std::string identifier(const std::string &text) {
    std::string s;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            s += c;
        else if (c == '-')
            s += "minus";
        else if (c == '+')
            s += "plus";
        else if (c == '.')
            s += "p";
        else if (c == '%')
            s += "pct";
        else if (c == '@')
            s += "at";
        else if (!s.empty() && s.back() != '_')
            s += '_';
    }
    while (!s.empty() && s.back() == '_')
        s.pop_back();
    return s.empty() ? "empty" : s;
}

template <class... Parts> std::string of(const Parts &...parts) {
    std::ostringstream o;
    o.precision(12);
    ((put(o, parts), o << ' '), ...);
    return identifier(o.str());
}

} // namespace case_names

// The generator that INSTANTIATE_TEST_SUITE_P takes: `Case` is the suite's
// parameter type, `...` the expression of `c` (the case) that names it.
#define CASE_NAMES(Case, ...)                                                                                         \
    [](const ::testing::TestParamInfo<Case> &info) {                                                                  \
        const Case &c = info.param;                                                                                    \
        return case_names::of(__VA_ARGS__);                                                                            \
    }

#endif
