#ifndef HALVEX_CORE_PARAMETER_CHECKS_HPP
#define HALVEX_CORE_PARAMETER_CHECKS_HPP

// Physical parameters that can only give garbage (a length that is not a
// number, a beta not above 0) are refused where they are given, before the
// object changes, as "<Class>: the <parameter> (<value> <unit>) must be
// <condition>": tracking would otherwise only find every particle lost, or
// NaN, without a word.

#include <cmath>

#include "core/table_bounds.hpp"

namespace HVX {

// `unit` is "" for a pure number, which then prints as "(<value>)".
[[noreturn]] inline void refuse_parameter(const char *owner, const char *parameter, double value, const char *unit,
                                          const char *condition) {
    if (unit && *unit)
        refuse_argument(owner, "the ", parameter, " (", value, " ", unit, ") must be ", condition);
    refuse_argument(owner, "the ", parameter, " (", value, ") must be ", condition);
}

// Infinities pass: a bound or an interval of infinity means none.
inline void require_number(double value, const char *owner, const char *parameter, const char *unit = "") {
    if (std::isnan(value))
        refuse_parameter(owner, parameter, value, unit, "a number");
}

// A tolerance: infinity accepts every step.
inline void require_nonnegative(double value, const char *owner, const char *parameter, const char *unit = "") {
    if (!(value >= 0.0))
        refuse_parameter(owner, parameter, value, unit, "a number not below 0");
}

inline void require_finite(double value, const char *owner, const char *parameter, const char *unit = "") {
    if (!std::isfinite(value))
        refuse_parameter(owner, parameter, value, unit, "finite");
}

inline void require_finite_positive(double value, const char *owner, const char *parameter, const char *unit = "") {
    if (!(std::isfinite(value) && value > 0.0))
        refuse_parameter(owner, parameter, value, unit, "finite and above 0");
}

inline void require_finite_nonnegative(double value, const char *owner, const char *parameter,
                                       const char *unit = "") {
    if (!(std::isfinite(value) && value >= 0.0))
        refuse_parameter(owner, parameter, value, unit, "finite and not below 0");
}

// A physical parameter's domain, declared once beside the parameter so that
// its constructors, its setters and the table reader refuse the same values
// with the same message:
//
//     static constexpr HVX::Domain period_domain{"period", "m", HVX::Range::finite_positive};
//     period_domain.check(class_name, lambda); // before anything changes
//
// `condition` replaces the range's own words where a value outside the range
// has a meaning worth telling ("finite, or NaN: the beam's own").
enum class Range {
    number,             // NaN refused; infinities mean none
    finite,
    finite_positive,
    finite_nonnegative,
    finite_nonzero,
    positive,           // above 0, infinity included
    nonnegative,        // not below 0, infinity included
};

inline const char *range_condition(Range r) {
    switch (r) {
    case Range::number: return "a number";
    case Range::finite: return "finite";
    case Range::finite_positive: return "finite and above 0";
    case Range::finite_nonnegative: return "finite and not below 0";
    case Range::finite_nonzero: return "finite and other than 0";
    case Range::positive: return "a number above 0";
    case Range::nonnegative: return "a number not below 0";
    }
    return "";
}

inline bool in_range(Range r, double v) {
    switch (r) {
    case Range::number: return !std::isnan(v);
    case Range::finite: return std::isfinite(v);
    case Range::finite_positive: return std::isfinite(v) && v > 0.0;
    case Range::finite_nonnegative: return std::isfinite(v) && v >= 0.0;
    case Range::finite_nonzero: return std::isfinite(v) && v != 0.0;
    case Range::positive: return v > 0.0;
    case Range::nonnegative: return v >= 0.0;
    }
    return false;
}

struct Domain {
    const char *parameter;
    const char *unit; // "" for a pure number
    Range range;
    const char *condition = nullptr; // nullptr: the range's own words

    bool admits(double v) const { return in_range(range, v); }
    // Refuses (std::invalid_argument) a value outside the domain, in the name of `owner`.
    void check(const char *owner, double v) const {
        if (!admits(v))
            refuse_parameter(owner, parameter, v, unit, condition ? condition : range_condition(range));
    }
};

// A uniform field (`field` names it: "static magnetic field"), each component finite.
inline void require_finite_field(double x, double y, double z, const char *owner, const char *field,
                                 const char *unit) {
    if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(z)))
        refuse_argument(owner, "the ", field, " (", x, ", ", y, ", ", z, " ", unit, ") must be finite");
}

} // namespace HVX

#endif
