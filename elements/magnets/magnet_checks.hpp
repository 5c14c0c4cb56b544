#ifndef HALVEX_ELEMENTS_MAGNETS_MAGNET_CHECKS_HPP
#define HALVEX_ELEMENTS_MAGNETS_MAGNET_CHECKS_HPP

// The refusals the magnets share. A NaN rigidity is kept: autophasing puts
// the beam's own in its place at the first track.

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "core/parameter_checks.hpp"

namespace HVX {

// An angle in degrees in rad; one too large for the usual product (1e308
// deg) is divided first, so that a finite angle stays finite.
inline double degrees_to_rad(double deg) {
    const double rad = deg * M_PI / 180.0;
    return std::isfinite(rad) || !std::isfinite(deg) ? rad : deg / 180.0 * M_PI;
}

inline constexpr const char *rigidity_condition = "finite, or NaN: the beam's own at the first track";

inline void require_rigidity(double P_over_Q, const char *owner) { // MeV/c per unit charge
    if (std::isinf(P_over_Q))
        refuse_parameter(owner, "P/Q", P_over_Q, "MeV/c", rigidity_condition);
}

// Each coefficient of a multipole series (`name`[n], in `unit` with n for the order).
inline void require_finite_coefficients(const std::vector<std::complex<double>> &c, const char *owner,
                                        const char *name, const char *unit) {
    for (size_t n = 0; n < c.size(); ++n)
        for (const double part : {c[n].real(), c[n].imag()})
            if (!std::isfinite(part))
                refuse_parameter(owner, (std::string(name) + "[" + std::to_string(n) + "]").c_str(), part, unit,
                                 "finite");
}

} // namespace HVX

#endif
