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

// A uniform field (`field` names it: "static magnetic field"), each component finite.
inline void require_finite_field(double x, double y, double z, const char *owner, const char *field,
                                 const char *unit) {
    if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(z)))
        refuse_argument(owner, "the ", field, " (", x, ", ", y, ", ", z, " ", unit, ") must be finite");
}

} // namespace HVX

#endif
