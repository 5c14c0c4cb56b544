#include "elements/magnets/sbend.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "beam/particle_loops.hpp"
#include "beam/steady_kinematics.hpp"
#include "beam/tile_columns.hpp"
#include "core/parallel.hpp"
#include "elements/magnets/species_loop.hpp"
#include "elements/magnets/thin_kick.hpp"
#include "elements/magnets/thomas_bmt.hpp"

namespace {

// (1 - sinc(sqrt(z))) / z, z = K ds^2 of either sign; a series near 0, where
// the closed form cancels.
inline double one_minus_sinc_over(double z) {
    if (std::fabs(z) < 0.1) { // sum over n >= 1 of (-z)^(n-1) / (2n+1)!, by Horner
        constexpr double c[8] = {1.0 / 6, 1.0 / 120, 1.0 / 5040, 1.0 / 362880, 1.0 / 39916800,
                                 1.0 / 6227020800.0, 1.0 / 1307674368000.0, 1.0 / 355687428096000.0};
        double sum = c[7];
        for (int n = 6; n >= 0; --n)
            sum = c[n] - z * sum;
        return sum;
    }
    const double r = std::sqrt(std::fabs(z));
    const double sinc = z > 0.0 ? std::sin(r) / r : std::sinh(r) / r;
    return (1.0 - sinc) / z;
}

// One transverse plane of a step of length ds (m, signed) with focusing K
// (1/m^2): x(s) = C x0 + S x0' + D f for a constant force f, and the
// integrals over the step that the path length needs.
struct PlaneStep {
    double C;
    double S; // m, the integral of C
    double D; // m^2, the integral of S
    double E; // m^3, the integral of D
    double W; // m^3, the integral of S^2
};

inline PlaneStep plane_step(double K, double ds) {
    const double a = K * ds * ds;
    const double r = std::sqrt(std::fabs(a));
    PlaneStep p;
    if (a > 0.0) {
        const double half = std::sin(0.5 * r);
        p.C = std::cos(r);
        p.S = ds * std::sin(r) / r;
        p.D = 2.0 * half * half / K;
    } else if (a < 0.0) {
        const double half = std::sinh(0.5 * r);
        p.C = std::cosh(r);
        p.S = ds * std::sinh(r) / r;
        p.D = -2.0 * half * half / K;
    } else if (a == 0.0) {
        p.C = 1.0, p.S = ds, p.D = 0.5 * ds * ds;
    } else { // NaN
        p.C = p.S = p.D = a;
    }
    const double ds3 = ds * ds * ds;
    p.E = ds3 * one_minus_sinc_over(a);
    p.W = 2.0 * ds3 * one_minus_sinc_over(4.0 * a);
    return p;
}

// What a particle's steps need that depends only on its Pc, Q and mass.
struct BendPass {
    PlaneStep X, Y;
    double ds;         // m, signed
    double hk;         // 1/m, h - k0: the curvature the field leaves over
    double Kx;         // 1/m^2
    double k1;         // 1/m^2
    double half_ds_SCx, half_ds_SCy; // m
    double inv_beta, beta, gamma;
};

// A particle of a tile's columns as bend_pass and bend_thick read and write
// it, without a spin (one with a spin is taken as a record).
struct ColumnParticle {
    double &x, &xp, &y, &yp, &t, &lifetime, &S_lost;
    double Pc, Q, mass;
};

template <class P> inline BendPass bend_pass(const SBend &b, const P &p, int from, int to, int N) {
    BendPass c;
    const double r = (p.Pc / p.Q) / b.P_over_Q;
    const double k0 = b.K0 / r;
    c.k1 = b.K1 / r;
    c.ds = from > to ? -b.length / N : b.length / N;
    c.hk = b.h - k0;
    c.Kx = b.h * k0 + c.k1;
    c.X = plane_step(c.Kx, c.ds);
    c.Y = plane_step(-c.k1, c.ds);
    c.half_ds_SCx = 0.5 * (c.ds + c.X.S * c.X.C);
    c.half_ds_SCy = 0.5 * (c.ds + c.Y.S * c.Y.C);
    const double E = std::hypot(p.mass, p.Pc);
    c.beta = std::fabs(p.Pc) / E;
    c.gamma = E / p.mass;
    c.inv_beta = 1.0 / c.beta;
    return c;
}

// Zero length: gradient kick plus the bend's own deflection, 1000 f angle
// (1 - 1/r) mrad, the limit of the body map; the reference rigidity passes straight.
inline void bend_thin(const SBend &b, Particle &p, int from, int to, int N) {
    const double f = double(to - from) / N;
    const double inv_r = b.P_over_Q / (p.Pc / p.Q);
    const double kick = f * b.K1L * inv_r; // 1/m
    set_thin_slopes(p, p.xp + 1000.0 * f * b.angle * (1.0 - inv_r) - kick * p.x, p.yp + kick * p.y);
}

template <class P>
inline void bend_thick(const SBend &b, const BendPass &c, const Rotation &frame_turn, const StaticVector<3> &B, P &p,
                       int from, int to, int N) {
    constexpr bool record = std::is_same_v<P, Particle>;
    const int dir = to > from ? 1 : -1;
    bool spin = false;
    if constexpr (record)
        spin = !std::isnan(p.anomalous_magnetic_moment);
    const PlaneStep &X = c.X, &Y = c.Y;
    for (int s = from; s != to; s += dir) {
        if (!b.is_point_inside_aperture(p.x, p.y)) {
            p.S_lost = s * b.length / N;
            return;
        }
        const double x0 = p.x / 1000.0, xp0 = p.xp / 1000.0, y0 = p.y / 1000.0, yp0 = p.yp / 1000.0; // m, rad
        const double I = c.hk - c.Kx * x0; // 1/m, curvature of the trajectory
        p.x = 1000.0 * (X.C * x0 + X.S * xp0 + X.D * c.hk);
        p.xp = 1000.0 * (X.C * xp0 + X.S * I);
        p.y = 1000.0 * (Y.C * y0 + Y.S * yp0);
        p.yp = 1000.0 * (Y.C * yp0 + c.k1 * Y.S * y0);
        // path length to second order: integrals of h x, x'^2 and y'^2 over the step
        const double Hx = b.h * (X.S * x0 + X.D * xp0 + X.E * c.hk);
        const double Jx = c.half_ds_SCx * xp0 * xp0 + X.S * X.S * xp0 * I + X.W * I * I;
        const double Jy = c.half_ds_SCy * yp0 * yp0 + c.k1 * Y.S * Y.S * y0 * yp0 + c.k1 * c.k1 * Y.W * y0 * y0;
        const double cdt = 1000.0 * (c.ds + Hx + 0.5 * (Jx + Jy)) * c.inv_beta; // mm
        p.t += cdt;
        p.lifetime -= cdt / c.gamma;
        if constexpr (record)
            if (spin)
                turn_spin(p, frame_turn * Rotation(thomas_bmt_rotation(p, B, cdt, c.beta, c.gamma)));
    }
}

// The passes of the particles a thread's tiles last took through a bend, for
// the bends of a ring passed one after the other: a pass depends only on the
// particle's Pc, Q and mass and on the bend, so an entry that matches both is
// the pass itself. An entry is found by the particle's place in its tile.
class PassMemo {
    struct Bend { // what bend_pass reads of a bend, and the direction
        double P_over_Q, K0, K1, h, length;
        int N, dir;
        bool operator==(const Bend &o) const { return std::memcmp(this, &o, sizeof(Bend)) == 0; }
    };
    struct Entry {
        double Pc = NAN, Q = NAN, mass = NAN;
        size_t bend = 0;
        BendPass pass;
    };
    static constexpr size_t places = HVX::accumulation_block; // a tile's particles
    static constexpr size_t most_bends = 16;
    std::vector<Bend> bends;
    std::vector<Entry> entries;

public:
    // The key of a bend passed from step `from` to `to` of N.
    size_t key(const SBend &b, int from, int to, int N) {
        Bend k;
        std::memset(&k, 0, sizeof k); // the padding compares too
        k.P_over_Q = b.P_over_Q, k.K0 = b.K0, k.K1 = b.K1, k.h = b.h, k.length = b.length;
        k.N = N, k.dir = to > from ? 1 : -1;
        for (size_t i = 0; i < bends.size(); ++i)
            if (bends[i] == k)
                return i + 1;
        if (bends.size() == most_bends) { // a new set of bends: the old entries go
            bends.clear();
            entries.assign(places, Entry());
        }
        if (entries.empty())
            entries.resize(places);
        bends.push_back(k);
        return bends.size();
    }
    const BendPass &pass(const SBend &b, size_t bend, const Particle &p, int from, int to, int N) {
        return pass_at((reinterpret_cast<uintptr_t>(&p) / sizeof(Particle)) % places, b, bend, p, from, to, N);
    }
    // The same for the particle at a tile's place i (< places).
    template <class P>
    const BendPass &pass_at(size_t i, const SBend &b, size_t bend, const P &p, int from, int to, int N) {
        Entry &e = entries[i];
        if (e.bend != bend || !same_bits(e.Pc, p.Pc) || !same_bits(e.Q, p.Q) || !same_bits(e.mass, p.mass)) {
            e.Pc = p.Pc, e.Q = p.Q, e.mass = p.mass, e.bend = bend;
            e.pass = bend_pass(b, p, from, to, N);
        }
        return e.pass;
    }
    static PassMemo &of_this_thread() {
        thread_local PassMemo memo;
        return memo;
    }
};

} // namespace

FieldPair SBend::get_field(double, double, double, double) const {
    return {StaticVector<3>(0.0, 0.0, 0.0), StaticVector<3>(0.0, K0 * P_over_Q / 299.792458, 0.0)};
}

void SBend::track0(Particle &p, int step_from, int step_to, int nsteps_total, size_t thread) const {
    track0_chunk(&p, &p + 1, step_from, step_to, nsteps_total, thread);
}

void SBend::track0_chunk(Particle *first, Particle *last, int from, int to, int N, size_t) const {
    track_body(first, last, from, to, N, false);
}

void SBend::track0_steady_chunk(Particle *first, Particle *last, int from, int to, int N, size_t,
                                const SteadyKinematics &) const {
    track_body(first, last, from, to, N, true);
}

void SBend::track_body(Particle *first, Particle *last, int from, int to, int N, bool shared) const {
    if (from == to)
        return;
    if (length == 0.0) {
        for (Particle *p = first; p != last; ++p)
            if (p->is_valid())
                bend_thin(*this, *p, from, to, N);
        return;
    }
    const StaticVector<3> B(0.0, K0 * P_over_Q / 299.792458, 0.0); // T, the spin's field
    // The spin is kept in the curved frame, which turns by h ds about +y per step.
    const double ds = from > to ? -length / N : length / N;
    const Rotation frame_turn(StaticVector<3>(0.0, h * ds, 0.0));
    if (shared) {
        PassMemo &memo = PassMemo::of_this_thread();
        const size_t bend = memo.key(*this, from, to, N);
        for (Particle *p = first; p != last; ++p)
            if (p->is_valid())
                bend_thick(*this, memo.pass(*this, bend, *p, from, to, N), frame_turn, B, *p, from, to, N);
        return;
    }
    track_alive_by_species(
        first, last, [&](const Particle &p) { return bend_pass(*this, p, from, to, N); },
        [&](const BendPass &c, Particle &p) { bend_thick(*this, c, frame_turn, B, p, from, to, N); });
}

namespace {
// The pole face's kick of the valid ones of `count` particles, those of
// Particle or of columns alike: kick(i, x, y, Pc, Q) returns the changes of
// xp and yp given k(Pc, Q) (1/m) and the tangent.
template <class Valid, class Kick>
void pole_face(const SBend &b, size_t count, double E, double sign, Valid valid, Kick kick) {
    const double cosE = std::cos(E), tanE = std::tan(E);
    const double fringe = 2.0 * b.hgap * (sign * b.fint) * (2.0 / cosE - cosE); // psi / k0
    const double K0_signed = sign * b.K0;
    for (size_t i = 0; i < count; ++i) {
        if (!valid(i))
            continue;
        kick(i, [&](double Pc, double Q, double x, double y, double &xp, double &yp) {
            const double k0 = K0_signed * b.P_over_Q / (Pc / Q); // 1/m
            const double psi = k0 * fringe;
            xp += k0 * tanE * x;
            // Without a fringe (psi 0) the same tangent for every particle.
            yp -= k0 * (psi == 0.0 ? tanE : std::tan(E - psi)) * y;
        });
    }
}
} // namespace

void SBend::pole_face_kick(Particle *first, Particle *last, double E, double sign) const {
    pole_face(
        *this, size_t(last - first), E, sign, [&](size_t i) { return first[i].is_valid(); },
        [&](size_t i, auto f) {
            Particle &p = first[i];
            f(p.Pc, p.Q, p.x, p.y, p.xp, p.yp);
        });
}

void SBend::pole_face_kick(const TileColumns &c, size_t first, size_t last, double E, double sign) const {
    pole_face(
        *this, last - first, E, sign, [&](size_t i) { return c.valid(first + i); },
        [&](size_t i, auto f) {
            const size_t j = first + i;
            f(c.Pc[j], c.Q[j], c.x[j], c.y[j], c.xp[j], c.yp[j]);
        });
}

bool SBend::track_columns(const TileColumns &c, size_t first, size_t last, bool backward, size_t,
                          const SteadyKinematics &steady, uint64_t k0, uint64_t k1, bool) const {
    const int N = int(step_count()), from = step_index(k0, N, backward), to = step_index(k1, N, backward);
    // Each particle's steps in place, the pass shared as in track_body; its
    // place in the tile names it. One with a spin is taken as a record, and
    // so is one of no ordinary rigidity: its pass is NaN, and the sign of a
    // NaN made of two is the build's choice, which must be the records'.
    const StaticVector<3> B(0.0, K0 * P_over_Q / 299.792458, 0.0);
    const double ds = from > to ? -length / N : length / N;
    const Rotation frame_turn(StaticVector<3>(0.0, h * ds, 0.0));
    PassMemo &memo = PassMemo::of_this_thread();
    const size_t bend = length == 0.0 ? 0 : memo.key(*this, from, to, N);
    for (size_t i = first; i < last; ++i) {
        if (!c.valid(i))
            continue;
        const double rigidity = steady.P_over_Q[i]; // MeV/c per e: Pc / Q, which no element of a run changes
        if (length != 0.0 && std::isnan(c.anomaly[i]) && std::isfinite(rigidity) && rigidity != 0.0 &&
            std::isfinite(c.mass[i])) {
            ColumnParticle p{c.x[i], c.xp[i], c.y[i], c.yp[i], c.t[i], c.lifetime[i], c.S_lost[i],
                             c.Pc[i], c.Q[i], c.mass[i]};
            bend_thick(*this, memo.pass_at(i, *this, bend, p, from, to, N), frame_turn, B, p, from, to, N);
            continue;
        }
        Particle p = c.particle(i);
        if (length == 0.0)
            bend_thin(*this, p, from, to, N);
        else
            bend_thick(*this, memo.pass_at(i, *this, bend, p, from, to, N), frame_turn, B, p, from, to, N);
        c.set(i, p);
    }
    return false;
}

void SBend::columns_entrance(const TileColumns &c, size_t first, size_t last, bool backward) const {
    pole_face_kick(c, first, last, backward ? E2 : E1, backward ? -1.0 : 1.0);
}

void SBend::columns_exit(const TileColumns &c, size_t first, size_t last, bool backward) const {
    pole_face_kick(c, first, last, backward ? E1 : E2, backward ? -1.0 : 1.0);
}

void SBend::tile_entrance(Particle *first, Particle *last, bool backward) const {
    pole_face_kick(first, last, backward ? E2 : E1, backward ? -1.0 : 1.0);
}

void SBend::tile_exit(Particle *first, Particle *last, bool backward) const {
    pole_face_kick(first, last, backward ? E1 : E2, backward ? -1.0 : 1.0);
}

// The whole bunch, a chunk per thread, as a tile takes its faces.
void SBend::track0_initialize(Bunch6d &bunch, bool backward) {
    Particle *particles = bunch.get_particles().data();
    HVX::parallel_for(bunch.size(), [&](size_t, size_t first, size_t last) {
        tile_entrance(particles + first, particles + last, backward);
    });
}

void SBend::track0_finalize(Bunch6d &bunch, bool backward) {
    Particle *particles = bunch.get_particles().data();
    HVX::parallel_for(bunch.size(), [&](size_t, size_t first, size_t last) {
        tile_exit(particles + first, particles + last, backward);
    });
}

void SBend::check_construction(const char *owner, double L, double angle, double P_over_Q, double E1, double E2) {
    HVX::require_finite(L, owner, "length", "m");
    HVX::require_finite(angle, owner, "angle", "rad");
    HVX::require_rigidity(P_over_Q, owner);
    HVX::require_finite(E1, owner, "E1", "rad");
    HVX::require_finite(E2, owner, "E2", "rad");
}

SBend RBend(double L, double angle, double P_over_Q, double E1, double E2) {
    SBend::check_construction("RBend", L, angle, P_over_Q, E1, E2);
    const double u = angle / 2.0, a = std::fabs(u), u2 = u * u;
    double sinc;
    if (a >= 0.011048543456039806)
        sinc = std::sin(u) / u;
    else if (a >= 0.0001220703125)
        sinc = 1.0 - u2 / 6.0 + u2 * u2 / 120.0;
    else if (a >= 1.4901161193847656e-8)
        sinc = 1.0 - u2 / 6.0;
    else
        sinc = 1.0;
    return SBend(L / sinc, angle, P_over_Q, E1 + u, E2 + u);
}
