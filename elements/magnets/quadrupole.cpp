#include "elements/magnets/quadrupole.hpp"

#include "elements/magnets/species_loop.hpp"
#include "elements/magnets/thomas_bmt.hpp"

namespace {

struct QuadStep {
    double Cx, Sx, Fx, Cy, Sy, Fy; // S m, F 1/m
};

inline QuadStep quad_step(double K1, double ds) { // 1/m^2, m signed
    if (K1 == 0.0)
        return {1.0, ds, 0.0, 1.0, ds, 0.0};
    const double k = std::sqrt(std::fabs(K1)), c = std::cos(k * ds), s = std::sin(k * ds);
    // cosh and sinh from one exponential: each particle of a bunch with a
    // momentum spread has its own k, and these calls are most of its map.
    const double em = std::expm1(k * ds), inv_e = 1.0 / (em + 1.0);
    const double ch = 0.5 * (em + 1.0 + inv_e), sh = 0.5 * (em + em * inv_e);
    const double inv_k = 1.0 / k;
    const QuadStep f{c, s * inv_k, k * s, ch, sh * inv_k, -k * sh}; // x focused
    return K1 > 0.0 ? f : QuadStep{f.Cy, f.Sy, f.Fy, f.Cx, f.Sx, f.Fx};
}

// Everything a particle's steps need that depends only on its Pc, Q and mass.
struct QuadPass {
    QuadStep m;
    double K1;        // 1/m^2, own rigidity
    double ds;        // m, signed
    double inv_beta;  // 1/beta
    double inv_gamma; // 1/gamma
    double beta, gamma;
};

inline QuadPass quad_pass(double S, double L, const Particle &p, int from, int to, int N) {
    QuadPass c;
    c.ds = from > to ? -L / N : L / N;
    c.K1 = S / L / (p.Pc / p.Q);
    c.m = quad_step(c.K1, c.ds);
    const double E = norm(StaticVector<2>(p.mass, p.Pc)); // one root where hypot takes several steps
    c.beta = std::fabs(p.Pc) / E;
    c.gamma = E / p.mass;
    c.inv_beta = 1.0 / c.beta;
    c.inv_gamma = 1.0 / c.gamma;
    return c;
}

// B (T) at x, y mm for gradient g T/mm inside 0 < z <= z_end mm.
inline StaticVector<3> quad_field(double g, double x, double y, double z, double z_end) {
    if (z <= 0.0 || z > z_end)
        return StaticVector<3>(0.0, 0.0, 0.0);
    return StaticVector<3>(g * y, g * x, 0.0);
}

inline void quad_thin(double S, Particle &p, int from, int to, int N) {
    const double kick = double(to - from) / N * S / (p.Pc / p.Q); // 1/m
    p.xp -= kick * p.x;
    p.yp += kick * p.y;
}

inline void quad_thick(const Quadrupole &q, const QuadPass &c, double g, Particle &p, int from, int to, int N) {
    const int dir = to > from ? 1 : -1;
    const bool spin = !std::isnan(p.anomalous_magnetic_moment);
    const QuadStep &m = c.m;
    const double half_ds_plus_SCx = 0.5 * (c.ds + m.Sx * m.Cx), half_ds_plus_SCy = 0.5 * (c.ds + m.Sy * m.Cy);
    const double half_K_ds_minus_SCx = 0.5 * c.K1 * (c.ds - m.Sx * m.Cx);
    const double half_K_ds_minus_SCy = 0.5 * c.K1 * (c.ds - m.Sy * m.Cy);
    const double one_minus_C2x = 1.0 - m.Cx * m.Cx, one_minus_C2y = 1.0 - m.Cy * m.Cy;
    for (int s = from; s != to; s += dir) {
        if (!q.is_point_inside_aperture(p.x, p.y)) {
            p.S_lost = s * q.length / N;
            return;
        }
        const double x = p.x, xp = p.xp, y = p.y, yp = p.yp;
        p.x = m.Cx * x + m.Sx * xp;
        p.xp = m.Cx * xp - m.Fx * x;
        p.y = m.Cy * y + m.Sy * yp;
        p.yp = m.Cy * yp - m.Fy * y;
        // integral of the squared slopes over the step, mrad^2 m
        const double J = half_ds_plus_SCx * xp * xp + half_ds_plus_SCy * yp * yp + half_K_ds_minus_SCx * x * x -
                         half_K_ds_minus_SCy * y * y - one_minus_C2x * x * xp - one_minus_C2y * y * yp;
        const double cdt = (1000.0 * c.ds + J / 2000.0) * c.inv_beta; // mm
        p.t += cdt;
        p.lifetime -= cdt * c.inv_gamma;
        if (spin) {
            // the field at the middle of the step, so that every step sees the magnet
            const double z = 1000.0 * q.length * (2 * s + dir) / (2.0 * N);
            const StaticVector<3> B = quad_field(g, p.x, p.y, z, 1000.0 * q.length);
            turn_spin(p, Rotation(thomas_bmt_rotation(p, B, cdt, c.beta, c.gamma)));
        }
    }
}

} // namespace

FieldPair Quadrupole::get_field(double x, double y, double z, double) const {
    const double g = strength / length / 299792458.0 * 1000.0; // T/mm
    return {StaticVector<3>(0.0, 0.0, 0.0), quad_field(g, x, y, z, 1000.0 * length)};
}

void Quadrupole::track0(Particle &p, int step_from, int step_to, int nsteps_total, size_t thread) const {
    track0_chunk(&p, &p + 1, step_from, step_to, nsteps_total, thread);
}

void Quadrupole::track0_chunk(Particle *first, Particle *last, int from, int to, int N, size_t) const {
    if (from == to)
        return;
    if (length == 0.0) {
        for (Particle *p = first; p != last; ++p)
            if (p->is_valid())
                quad_thin(strength, *p, from, to, N);
        return;
    }
    const double g = strength / length / 299792458.0 * 1000.0; // T/mm
    track_alive_by_species(
        first, last, [&](const Particle &p) { return quad_pass(strength, length, p, from, to, N); },
        [&](const QuadPass &c, Particle &p) { quad_thick(*this, c, g, p, from, to, N); });
}
