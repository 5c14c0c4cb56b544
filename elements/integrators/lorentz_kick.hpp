#ifndef HALVEX_ELEMENTS_INTEGRATORS_LORENTZ_KICK_HPP
#define HALVEX_ELEMENTS_INTEGRATORS_LORENTZ_KICK_HPP

#include <cmath>

// The leapfrog's step, written once for every tracker that takes it: along S
// and in a volume, one particle at a time or in vector lanes. R is double, or
// a lane type with + - * and its own lane_inverse_sqrt and lane_reciprocal;
// each is inline, so that a lane loop keeps it in its body.

[[gnu::always_inline]] inline double lane_inverse_sqrt(double x) { return 1.0 / std::sqrt(x); }
[[gnu::always_inline]] inline double lane_reciprocal(double x) { return 1.0 / x; }

// The momentum P (MeV/c) of a charge kicked for a time tau in the fields E
// and cB = c B (V/m); kt = Q 1e-9 tau (MeV/c per V/m), m2 the mass squared
// (MeV^2). Half the electric push, the turn about B at the energy reached
// (by the tangent of half the angle: |P| is kept to rounding), the other
// half. The step is symmetric, hence of second order in either field; a kick
// by the force where it starts (v x B at the momentum before the kick) is of
// first order in a magnetic field.
template <class R>
[[gnu::always_inline]] inline void lorentz_kick(R &Px, R &Py, R &Pz, R m2, R kt, R Ex, R Ey, R Ez, R cBx, R cBy,
                                                R cBz) {
    const R h = kt * R(0.5);
    Px = Px + h * Ex, Py = Py + h * Ey, Pz = Pz + h * Ez;
    // dP/dt = (k / E) P x cB: a turn by 2 atan(|t|) about t.
    const R a = h * lane_inverse_sqrt(m2 + Px * Px + Py * Py + Pz * Pz);
    const R tx = a * cBx, ty = a * cBy, tz = a * cBz;
    const R s = R(2.0) * lane_reciprocal(R(1.0) + tx * tx + ty * ty + tz * tz);
    const R ux = Px + (Py * tz - Pz * ty), uy = Py + (Pz * tx - Px * tz), uz = Pz + (Px * ty - Py * tx);
    Px = Px + s * (uy * tz - uz * ty), Py = Py + s * (uz * tx - ux * tz), Pz = Pz + s * (ux * ty - uy * tx);
    Px = Px + h * Ex, Py = Py + h * Ey, Pz = Pz + h * Ez;
}

// The time (mm/c) a step of dz (mm) along z takes at the momentum P (MeV/c)
// of energy E (MeV): the kick along S is the kick for that time, at the
// momentum halfway through the step.
[[gnu::always_inline]] inline double time_of_step(double dz, double E, double Pz) { return dz * E / Pz; }

// The drift of a position X (mm) for a time I (mm/c) at the momentum P
// (MeV/c), inv_E the inverse of its energy (1/MeV).
template <class R> [[gnu::always_inline]] inline void drift_for(R &X, R &Y, R &Z, R Px, R Py, R Pz, R inv_E, R I) {
    const R h = I * inv_E;
    X = X + Px * h, Y = Y + Py * h, Z = Z + Pz * h;
}

#endif
