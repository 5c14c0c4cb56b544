#include "elements/magnets/thin_bend.hpp"

#include <cmath>

#include "elements/magnets/multipole_series.hpp"
#include "elements/magnets/thin_kick.hpp"

ThinBend::ThinBend(double P_over_Q, const Coefficients &K, double lrad)
    : Multipole(0.0, P_over_Q, K), lrad(lrad), P_over_Q(P_over_Q) {
    angle_x = K.empty() ? 0.0 : K[0].real();
    angle_y = K.empty() ? 0.0 : -K[0].imag();
    bend_field = BnL.empty() ? 0.0 : BnL[0];
}

// In slopes, the turn of the path less the particle's own deflection: the
// angle times P/Q over its Pc/Q, and times 1 + h x (1 - h y) over the
// curved path. The other orders, and what the dipole's field was changed by
// since, kick after it, and before it backwards (to < from), so that a
// backward pass undoes a forward one.
void ThinBend::kick(Particle &p, int from, int to, int N) const {
    if (!is_point_inside_aperture(p.x, p.y)) {
        p.S_lost = 0.0;
        return;
    }
    const double part = double(to - from) / N;
    const std::complex<double> rest =
        multipole_series(BnL.data(), BnL.size(), std::complex<double>(p.x, p.y) / 1000.0) - bend_field; // T m
    auto field_kick = [&] {
        if (rest != 0.0)
            thin_field_kick(p, p.Q * 0.299792458 * part, rest.real(), rest.imag());
    };
    if (part < 0.0)
        field_kick();
    const double r = p.Q * P_over_Q / p.Pc; // 1 for the reference particle
    const double hx = lrad > 0.0 ? angle_x / lrad : 0.0, hy = lrad > 0.0 ? angle_y / lrad : 0.0; // 1/m
    set_thin_slopes(p, p.xp + part * 1000.0 * angle_x * (1.0 - r * (1.0 + hx * p.x / 1000.0)),
                    p.yp - part * 1000.0 * angle_y * (1.0 - r * (1.0 - hy * p.y / 1000.0)));
    if (part >= 0.0)
        field_kick();
    const double E = std::hypot(p.mass, p.Pc);
    const double dt = part * (angle_x * p.x - angle_y * p.y) * E / std::fabs(p.Pc); // mm/c: the path's growth / beta
    p.t += dt;
    p.lifetime -= dt * p.mass / E;
}

void ThinBend::track0(Particle &p, int from, int to, int N, size_t thread) const {
    if (length != 0.0)
        return Multipole::track0(p, from, to, N, thread);
    kick(p, from, to, N);
}

void ThinBend::track0_chunk(Particle *first, Particle *last, int from, int to, int N, size_t thread) const {
    if (length != 0.0)
        return Multipole::track0_chunk(first, last, from, to, N, thread);
    for (Particle *p = first; p != last; ++p)
        if (p->is_valid())
            kick(*p, from, to, N);
}

void ThinBend::track0_steady_chunk(Particle *first, Particle *last, int from, int to, int N, size_t thread,
                                   const SteadyKinematics &steady) const {
    if (length != 0.0)
        return Multipole::track0_steady_chunk(first, last, from, to, N, thread, steady);
    track0_chunk(first, last, from, to, N, thread);
}
