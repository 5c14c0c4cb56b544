#ifndef HALVEX_ELEMENTS_INTEGRATORS_LORENTZ_KICK_HPP
#define HALVEX_ELEMENTS_INTEGRATORS_LORENTZ_KICK_HPP

#include <cmath>

// The leapfrog's step, written once for every tracker that takes it: along S
// and in a volume, one particle at a time or in vector lanes. R is double, or
// a lane type with + - * and its own lane_inverse_sqrt and lane_reciprocal;
// each is inline, so that a lane loop keeps it in its body.

[[gnu::always_inline]] inline double lane_inverse_sqrt(double x) { return 1.0 / std::sqrt(x); }
[[gnu::always_inline]] inline double lane_reciprocal(double x) { return 1.0 / x; }

// The turn of P by t, given s = 2 / (1 + |t|^2). Axial false: tz is known
// to be 0 (a field without Bz), and its terms are left out.
template <bool Axial = true, class R>
[[gnu::always_inline]] inline void turn_by(R &Px, R &Py, R &Pz, R tx, R ty, R tz, R s) {
    if constexpr (Axial) {
        const R ux = Px + (Py * tz - Pz * ty), uy = Py + (Pz * tx - Px * tz), uz = Pz + (Px * ty - Py * tx);
        Px = Px + s * (uy * tz - uz * ty), Py = Py + s * (uz * tx - ux * tz), Pz = Pz + s * (ux * ty - uy * tx);
    } else {
        const R ux = Px - Pz * ty, uy = Py + Pz * tx, uz = Pz + (Px * ty - Py * tx);
        Px = Px - s * (uz * ty), Py = Py + s * (uz * tx), Pz = Pz + s * (ux * ty - uy * tx);
    }
}

// The turn of the momentum P (MeV/c) about cB = c B (V/m) in a kick, given
// a = kt / (2 E): kt = Q 1e-9 tau (MeV/c per V/m) for a time tau (mm/c), E
// (MeV) the energy it turns at. dP/dt = (Q 1e-9 / E) P x cB, turned by
// 2 atan(|t|) about t = a cB (Boris): |P| is kept to rounding, and the angle
// is right to third order.
template <class R>
[[gnu::always_inline]] inline void magnetic_turn(R &Px, R &Py, R &Pz, R a, R cBx, R cBy, R cBz) {
    const R tx = a * cBx, ty = a * cBy, tz = a * cBz;
    turn_by(Px, Py, Pz, tx, ty, tz, R(2.0) * lane_reciprocal(R(1.0) + tx * tx + ty * ty + tz * tz));
}

// The kick of P in the fields E and cB (V/m): half the electric push h E
// (h = kt / 2), the turn about B, the other half. The step is symmetric,
// hence of second order in either field, when the turn takes the energy
// halfway through the kick to second order (a = h / E): a kick by the force
// where it starts (v x B at the momentum before the kick) is of first order
// in a magnetic field. The turn is by t = a cB, given s = 2 / (1 + |t|^2).
template <bool Axial = true, class R>
[[gnu::always_inline]] inline void lorentz_kick_turning_by(R &Px, R &Py, R &Pz, R h, R Ex, R Ey, R Ez, R tx, R ty,
                                                           R tz, R s) {
    Px = Px + h * Ex, Py = Py + h * Ey, Pz = Pz + h * Ez;
    turn_by<Axial>(Px, Py, Pz, tx, ty, tz, s);
    Px = Px + h * Ex, Py = Py + h * Ey, Pz = Pz + h * Ez;
}

// The same for a time tau, kt = Q 1e-9 tau, m2 the mass squared (MeV^2), h
// = kt / 2: the turn at the energy after the first half push, or, where no
// electric field acts (`electric` false), at the energy the particle keeps,
// inv_E its inverse (1/MeV): no root is taken.
template <class R>
[[gnu::always_inline]] inline void lorentz_kick_at(R &Px, R &Py, R &Pz, R m2, R inv_E, bool electric, R h, R Ex, R Ey,
                                                   R Ez, R cBx, R cBy, R cBz) {
    Px = Px + h * Ex, Py = Py + h * Ey, Pz = Pz + h * Ez;
    const R a = electric ? lane_inverse_sqrt(m2 + Px * Px + Py * Py + Pz * Pz) : inv_E;
    magnetic_turn(Px, Py, Pz, h * a, cBx, cBy, cBz);
    Px = Px + h * Ex, Py = Py + h * Ey, Pz = Pz + h * Ez;
}

template <class R>
[[gnu::always_inline]] inline void lorentz_kick(R &Px, R &Py, R &Pz, R m2, R kt, R Ex, R Ey, R Ez, R cBx, R cBy,
                                                R cBz) {
    lorentz_kick_at(Px, Py, Pz, m2, R(0.0), true, kt * R(0.5), Ex, Ey, Ez, cBx, cBy, cBz);
}

// Along S a kick of wh (m of z) lasts tau = 1000 wh E / Mz (mm/c), taken at
// the momentum M halfway through it (guessed by the rates where it starts),
// E (MeV) its energy: the turn's a = c0 / Mz with c0 = Q 1e-6 wh / 2, the
// push's h = a E. One division gives both 1 / Mz and the turn's s:
// 1 + |t|^2 = n2 / Mz^2 with n2 = Mz^2 + c0^2 |cB|^2. A Mz whose cube leaves
// the doubles' range (beyond 1e100 MeV/c either way) gives a NaN momentum.
// Axial false: cBz is known to be 0.
template <bool Axial = true, class R>
[[gnu::always_inline]] inline void lorentz_kick_along_z(R &Px, R &Py, R &Pz, R c0, R E, R Mz, R Ex, R Ey, R Ez,
                                                        R cBx, R cBy, R cBz) {
    const R Tx = c0 * cBx, Ty = c0 * cBy, Tz = Axial ? c0 * cBz : R(0.0); // t Mz
    const R n2 = Mz * Mz + (Axial ? Tx * Tx + Ty * Ty + Tz * Tz : Tx * Tx + Ty * Ty);
    const R inv = lane_reciprocal(Mz * n2);
    const R inv_Mz = n2 * inv, s = R(2.0) * (Mz * Mz) * (Mz * inv);
    lorentz_kick_turning_by<Axial>(Px, Py, Pz, c0 * inv_Mz * E, Ex, Ey, Ez, Tx * inv_Mz, Ty * inv_Mz, Tz * inv_Mz, s);
}

// Whether a particle of energy E (MeV) that a step's electric field gives
// `gain` (MeV, Q E.dx over the step) stops within it: the energy left no
// longer pays for its mass m2 (MeV^2) and its transverse momentum P (MeV/c)
// after the kick. Pz through 0 is a turn, which a step along z cannot take.
[[gnu::always_inline]] inline bool stops_within(double E, double gain, double m2, double Px, double Py) {
    const double E1 = E + gain;
    return !(E1 > 0.0 && E1 * E1 > m2 + Px * Px + Py * Py);
}

// The drift of a position X (mm) for a time I (mm/c) at the momentum P
// (MeV/c), inv_E the inverse of its energy (1/MeV).
template <class R> [[gnu::always_inline]] inline void drift_for(R &X, R &Y, R &Z, R Px, R Py, R Pz, R inv_E, R I) {
    const R h = I * inv_E;
    X = X + Px * h, Y = Y + Py * h, Z = Z + Pz * h;
}

#endif
