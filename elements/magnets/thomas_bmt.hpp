#ifndef HALVEX_ELEMENTS_MAGNETS_THOMAS_BMT_HPP
#define HALVEX_ELEMENTS_MAGNETS_THOMAS_BMT_HPP

#include "beam/particle.hpp"
#include "numerics/rotation.hpp"
#include "numerics/static_vector.hpp"

// Rotation vector (rad) of the spin of p over c*dt (mm, signed) in the
// magnetic field B (T), without electric field: the Thomas-BMT precession.
// beta and gamma are the particle's; its direction is that of its slopes now.
inline StaticVector<3> thomas_bmt_rotation(const Particle &p, const StaticVector<3> &B, double cdt, double beta,
                                           double gamma) {
    const double G = p.anomalous_magnetic_moment;
    const double k = beta / norm(p.xp, p.yp, 1000.0);
    const StaticVector<3> b(k * p.xp, k * p.yp, k * 1000.0); // c
    const double scale = -0.299792458 * p.Q * cdt / p.mass;  // 1/T
    return scale * ((G + 1.0 / gamma) * B - (G * gamma / (gamma + 1.0) * dot(b, B)) * b);
}

inline void turn_spin(Particle &p, const Rotation &R) {
    const StaticVector<3> S = R * StaticVector<3>(p.Sx, p.Sy, p.Sz);
    p.Sx = S[0], p.Sy = S[1], p.Sz = S[2];
}

#endif
