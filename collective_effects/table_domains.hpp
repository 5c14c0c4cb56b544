#ifndef HALVEX_COLLECTIVE_EFFECTS_TABLE_DOMAINS_HPP
#define HALVEX_COLLECTIVE_EFFECTS_TABLE_DOMAINS_HPP

#include <cmath>
#include <cstddef>
#include <string>

#include "core/parameter_checks.hpp"

namespace HVX {

// Every value of a table (a wake, a profile, a column of modes) against the
// domain of its values, refused as "<parameter>[i]" or "<parameter>[i][j]",
// the first one outside it.
inline void check_entries(const Domain &domain, const char *owner, const double *values, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (!domain.admits(values[i])) {
            const std::string name = std::string(domain.parameter) + "[" + std::to_string(i) + "]";
            Domain{name.c_str(), domain.unit, domain.range, domain.condition}.check(owner, values[i]);
        }
}

inline void refuse_entry(const Domain &domain, const char *owner, size_t row, size_t column, double value,
                         const char *condition = nullptr) {
    const std::string name =
        std::string(domain.parameter) + "[" + std::to_string(row) + "][" + std::to_string(column) + "]";
    refuse_parameter(owner, name.c_str(), value, domain.unit,
                     condition ? condition : domain.condition ? domain.condition : range_condition(domain.range));
}

// A length given in m, checked against its domain and returned in mm: a
// value beyond what mm can hold is refused too.
inline double checked_mm(const Domain &domain, const char *owner, double m) {
    domain.check(owner, m);
    if (!std::isfinite(1000.0 * m))
        refuse_parameter(owner, domain.parameter, m, domain.unit, "finite in mm too");
    return 1000.0 * m;
}

} // namespace HVX

#endif
