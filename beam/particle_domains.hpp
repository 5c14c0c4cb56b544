#ifndef HALVEX_BEAM_PARTICLE_DOMAINS_HPP
#define HALVEX_BEAM_PARTICLE_DOMAINS_HPP

#include <cmath>
#include <cstddef>
#include <string>

#include "core/parameter_checks.hpp"

// The domains of a particle's numbers, for both particle types, the bunch
// constructors that give them (to every particle or row by row) and the
// particle setters. A species number outside its domain loses every particle
// at the first element or makes the total charge NaN; a negative mass turns
// the normalised emittances and gamma negative, a negative count makes space
// charge focus and a wake accelerate. A mass of 0 (photons), a charge of 0
// (neutral particles) and a count of 0 (test particles) are kept.
namespace HVX {

inline constexpr Domain mass_domain{"mass", "MeV/c^2", Range::finite_nonnegative};
inline constexpr Domain charge_domain{"charge", "e", Range::finite};
// The real particles of a bunch, shared by its macro-particles.
inline constexpr Domain population_domain{"population", "", Range::finite_nonnegative};
// The real particles of one macro-particle.
inline constexpr Domain count_domain{"N", "", Range::finite_nonnegative};
// NaN: no spin tracking.
inline constexpr Domain moment_domain{"anomalous magnetic moment", "", Range::finite, "finite, or NaN: none"};
// Remaining proper time: 0 or less has decayed, infinity is stable.
inline constexpr Domain lifetime_domain{"lifetime", "mm/c", Range::number};
inline constexpr Domain spin_domains[3] = {{"Sx", "", Range::finite}, {"Sy", "", Range::finite},
                                           {"Sz", "", Range::finite}};
// The momentum that relative deviations are taken of; negative for a beam
// going backwards.
inline constexpr Domain reference_momentum_domain{"reference momentum P0", "MeV/c", Range::finite_nonzero};
// The mean of the lifetimes a bunch draws: infinity makes every particle
// stable; 0 or less would have every particle decayed where it is.
inline constexpr Domain mean_lifetime_domain{"mean lifetime", "mm/c", Range::positive};

// A rigid displacement of a bunch: offsets and angles about the axes.
inline constexpr Domain displacement_domains[6] = {
    {"offset dx", "mm", Range::finite},     {"offset dy", "mm", Range::finite},
    {"offset dz", "mm", Range::finite},     {"angle a_z", "mrad", Range::finite},
    {"angle a_x", "mrad", Range::finite},   {"angle a_y", "mrad", Range::finite},
};

// Six numbers, each refused outside its own domain, in order.
inline void check_six(const char *owner, const Domain (&domains)[6], const double (&values)[6]) {
    for (size_t k = 0; k < 6; ++k)
        domains[k].check(owner, values[k]);
}

inline void check_displacement(const char *owner, double dx, double dy, double dz, double a_z, double a_x,
                               double a_y) {
    check_six(owner, displacement_domains, {dx, dy, dz, a_z, a_x, a_y});
}

// Clamped into 0 to 1: below 0 none, above 1 full.
inline constexpr Domain polarization_domain{"degree of polarization", "", Range::number};

inline void check_moment(const char *owner, double amm) {
    if (!std::isnan(amm))
        moment_domain.check(owner, amm);
}

// A particle whose six coordinates are not all finite numbers is lost where
// its bunch is made, as the rows all NaN that lost particles are saved as:
// alive, its NaN or infinity would stay in every statistic of the bunch.
inline bool finite_coordinates(const double *row) {
    return std::isfinite(row[0]) && std::isfinite(row[1]) && std::isfinite(row[2]) && std::isfinite(row[3]) &&
           std::isfinite(row[4]) && std::isfinite(row[5]);
}

// Refuses a number of a matrix row outside its domain, naming the row.
inline void check_row(const Domain &d, const char *owner, size_t row, double v) {
    if (!d.admits(v)) {
        const std::string parameter = std::string(d.parameter) + " of row " + std::to_string(row);
        refuse_parameter(owner, parameter.c_str(), v, d.unit, d.condition ? d.condition : range_condition(d.range));
    }
}

// The species columns of a matrix (mass, Q, then N from 9 columns on) of
// every row that makes an alive particle, before anything changes; a row that
// makes a lost particle is not read (a lost particle is saved all NaN).
template <class Alive>
void check_species_rows(const char *owner, const double *data, size_t rows, size_t columns, size_t row_stride,
                        Alive &&alive) {
    for (size_t i = 0; i < rows; ++i) {
        const double *row = data + i * row_stride;
        if (!alive(row))
            continue;
        check_row(mass_domain, owner, i, row[6]);
        check_row(charge_domain, owner, i, row[7]);
        if (columns >= 9)
            check_row(count_domain, owner, i, row[8]);
    }
}

} // namespace HVX

#endif
