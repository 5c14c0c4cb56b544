#ifndef HALVEX_NUMERICS_LORENTZ_HPP
#define HALVEX_NUMERICS_LORENTZ_HPP

#include <cmath>

#include "numerics/static_vector.hpp"

// Special relativity in units of c: velocities are beta, four-vectors are
// (c t, x, y, z) in one length unit.
namespace HVX {

// Velocity of a body moving with v in a frame that itself moves with u.
// Not symmetric: exchanging u and v changes the transverse part.
inline StaticVector<3> relativistic_velocity_addition(const StaticVector<3> &u, const StaticVector<3> &v) {
    const double d = (u[0] * u[0] + u[1] * u[1]) + u[2] * u[2];
    if (d == 0.0)
        return v;
    const double h = std::sqrt(1.0 - d); // 1 / gamma of u
    const double e = (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2];
    const double a = (1.0 - h) * e + d;
    const double inv = 1.0 / (e * d + d); // one division: frames boost every particle
    return StaticVector<3>((h * d * v[0] + a * u[0]) * inv, (h * d * v[1] + a * u[1]) * inv,
                           (h * d * v[2] + a * u[2]) * inv);
}

namespace detail {
// Boost of (t, r) into the frame moving with beta; r is overwritten in place.
inline void boost(const StaticVector<3> &beta, double &t, double *r) {
    const double d = (beta[0] * beta[0] + beta[1] * beta[1]) + beta[2] * beta[2];
    if (d == 0.0)
        return;
    const double gamma = 1.0 / std::sqrt(1.0 - d);
    const double b = (beta[0] * r[0] + beta[1] * r[1]) + beta[2] * r[2];
    const double t0 = t;
    t = (t0 - b) * gamma;
    for (int i = 0; i < 3; i++)
        r[i] = (beta[i] * ((gamma - 1.0) * b)) / d + r[i] - gamma * beta[i] * t0;
}
} // namespace detail

// X as seen from the frame that moves with beta.
inline FourVector lorentz_boost(const StaticVector<3> &beta, const FourVector &X) {
    FourVector r = X;
    double s[3] = {X.x, X.y, X.z};
    detail::boost(beta, r.t, s);
    r.x = s[0], r.y = s[1], r.z = s[2];
    return r;
}

inline StaticVector<4> lorentz_boost(const StaticVector<3> &beta, const StaticVector<4> &X) {
    StaticVector<4> r = X;
    detail::boost(beta, r[0], r.data() + 1);
    return r;
}

// Matrix of the same boost acting on column vectors (t, x, y, z).
inline StaticMatrix<4, 4> lorentz_boost_matrix(const StaticVector<3> &beta) {
    const double d = (beta[0] * beta[0] + beta[1] * beta[1]) + beta[2] * beta[2];
    const double gamma = 1.0 / std::sqrt(1.0 - d);
    StaticMatrix<4, 4> L;
    L(0, 0) = gamma;
    for (int i = 0; i < 3; i++) {
        L(0, i + 1) = beta[i] * (-gamma);
        L(i + 1, 0) = beta[i] * (-gamma);
        for (int j = 0; j < 3; j++)
            L(i + 1, j + 1) = (d > 0.0 ? (gamma - 1.0) * beta[i] * beta[j] / d : 0.0) + (i == j ? 1.0 : 0.0);
    }
    return L;
}

} // namespace HVX

#endif
