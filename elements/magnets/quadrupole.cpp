#include "elements/magnets/quadrupole.hpp"

#include <algorithm>

#include "beam/particle.hpp"
#include "beam/steady_kinematics.hpp"
#include "beam/tile_columns.hpp"
#include "elements/column_step.hpp"
#include "core/wide_code.hpp"
#include "elements/magnets/thin_kick.hpp"
#include "elements/magnets/thomas_bmt.hpp"
#include "numerics/expm1.hpp"
#include "numerics/sincos.hpp"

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
    // of |k ds|: exp of a large negative one is 0 to rounding, and 1 / exp then infinite
    const double em = std::expm1(std::fabs(k * ds)), inv_e = 1.0 / (em + 1.0);
    const double ch = 0.5 * (em + 1.0 + inv_e), sh = std::copysign(0.5 * (em + em * inv_e), ds);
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

// The coefficients of up to quad_block particles at once. With a momentum
// spread each particle has its own k, and its sine, cosine and exponential
// are most of the map's time: here they vectorise. Every particle goes
// through the same code whatever its place in the block, so the bits do not
// depend on how a bunch is cut between threads.
constexpr size_t quad_block = 64, quad_lanes = 8; // lanes: a multiple of every vector width

// A block's momenta (MeV/c), charges (e) and masses (MeV/c^2): the block's
// own copies of its records, or a tile's columns.
struct QuadInput {
    const double *Pc, *Q, *mass;
};

struct alignas(64) QuadBlock {
    double Pc[quad_block], Q[quad_block], mass[quad_block];
    double K1[quad_block], Cx[quad_block], Sx[quad_block], Fx[quad_block], Cy[quad_block], Sy[quad_block],
        Fy[quad_block], beta[quad_block], gamma[quad_block], inv_beta[quad_block], inv_gamma[quad_block];
    bool near[quad_block]; // false: the phase is out of the vector functions' range
    // The coordinates that quad_map moves: mm, mrad, mm, mrad, mm (c t), mm (c tau).
    double x[quad_block], xp[quad_block], y[quad_block], yp[quad_block], t[quad_block], lifetime[quad_block];
    QuadInput input() const { return {Pc, Q, mass}; }
};

// n a multiple of quad_lanes, the arrays aligned: the vector body does all
// the work, without scalar start or remainder. Steady: the rigidities are at
// P_over_Q (as this would take them), and the relativistic factors are not
// taken.
template <bool Steady>
[[gnu::always_inline]] inline void quad_coefficients_of(QuadBlock &b, const QuadInput &in, size_t n,
                                                        double S_over_L, double ds,
                                                        const double *__restrict P_over_Q) {
    const double *__restrict Pc = in.Pc, *__restrict Q = in.Q, *__restrict mass = in.mass;
    for (size_t i = 0; i < n; ++i) {
        const double K1 = S_over_L / (Steady ? P_over_Q[i] : Pc[i] / Q[i]);
        const double k = std::sqrt(std::fabs(K1)), phase = k * ds;
        const SinCos sc = sincos_near(phase);
        const double em = expm1_near(std::fabs(phase)), inv_e = 1.0 / (em + 1.0); // see quad_step
        const double ch = 0.5 * (em + 1.0 + inv_e), sh = std::copysign(0.5 * (em + em * inv_e), ds);
        const double inv_k = 1.0 / k;
        const double Cf = sc.cos, Sf = sc.sin * inv_k, Ff = k * sc.sin; // focused plane
        const double Cd = ch, Sd = sh * inv_k, Fd = -k * sh;             // defocused plane
        const bool zero = K1 == 0.0, x_focused = K1 > 0.0;
        b.K1[i] = K1;
        b.Cx[i] = zero ? 1.0 : x_focused ? Cf : Cd;
        b.Sx[i] = zero ? ds : x_focused ? Sf : Sd;
        b.Fx[i] = zero ? 0.0 : x_focused ? Ff : Fd;
        b.Cy[i] = zero ? 1.0 : x_focused ? Cd : Cf;
        b.Sy[i] = zero ? ds : x_focused ? Sd : Sf;
        b.Fy[i] = zero ? 0.0 : x_focused ? Fd : Ff;
        if constexpr (!Steady) {
            const double E = std::sqrt(mass[i] * mass[i] + Pc[i] * Pc[i]);
            b.beta[i] = std::fabs(Pc[i]) / E;
            b.gamma[i] = E / mass[i];
            b.inv_beta[i] = 1.0 / b.beta[i];
            b.inv_gamma[i] = 1.0 / b.gamma[i];
        }
        b.near[i] = std::fabs(phase) <= expm1_limit;
    }
}
[[gnu::always_inline]] inline void quad_coefficients(QuadBlock &b, const QuadInput &in, size_t n, double S_over_L,
                                                     double ds, const double *P_over_Q) {
    if (P_over_Q)
        quad_coefficients_of<true>(b, in, n, S_over_L, ds, P_over_Q);
    else
        quad_coefficients_of<false>(b, in, n, S_over_L, ds, nullptr);
}

// The relativistic factors of a block's particles: its own, or the steady
// kinematics' entries.
struct Factors {
    const double *beta, *gamma, *inv_beta, *inv_gamma;
};

// The steps of the first n entries, all at once, by quad_thick's arithmetic
// in its order (so with its bits): for particles without spin in a bore
// without aperture. With `uniform`, every entry takes the coefficients of
// the first.
template <bool Uniform>
[[gnu::always_inline]] inline void quad_map_steps(QuadBlock &b, size_t n, double ds, int steps,
                                                  const double *__restrict inv_beta,
                                                  const double *__restrict inv_gamma) {
    for (int s = 0; s < steps; ++s)
        for (size_t i = 0; i < n; ++i) {
            const size_t j = Uniform ? 0 : i;
            const double Cx = b.Cx[j], Sx = b.Sx[j], Fx = b.Fx[j], Cy = b.Cy[j], Sy = b.Sy[j], Fy = b.Fy[j];
            const double half_ds_plus_SCx = 0.5 * (ds + Sx * Cx), half_ds_plus_SCy = 0.5 * (ds + Sy * Cy);
            const double half_K_ds_minus_SCx = 0.5 * b.K1[j] * (ds - Sx * Cx);
            const double half_K_ds_minus_SCy = 0.5 * b.K1[j] * (ds - Sy * Cy);
            const double one_minus_C2x = 1.0 - Cx * Cx, one_minus_C2y = 1.0 - Cy * Cy;
            const double x = b.x[i], xp = b.xp[i], y = b.y[i], yp = b.yp[i];
            b.x[i] = Cx * x + Sx * xp;
            b.xp[i] = Cx * xp - Fx * x;
            b.y[i] = Cy * y + Sy * yp;
            b.yp[i] = Cy * yp - Fy * y;
            const double J = half_ds_plus_SCx * xp * xp + half_ds_plus_SCy * yp * yp + half_K_ds_minus_SCx * x * x -
                             half_K_ds_minus_SCy * y * y - one_minus_C2x * x * xp - one_minus_C2y * y * yp;
            const double cdt = (1000.0 * ds + J / 2000.0) * inv_beta[j];
            b.t[i] += cdt;
            b.lifetime[i] -= cdt * inv_gamma[j];
        }
}
[[gnu::always_inline]] inline void quad_map(QuadBlock &b, size_t n, double ds, int steps, bool uniform,
                                            const Factors &f) {
    if (uniform)
        quad_map_steps<true>(b, n, ds, steps, f.inv_beta, f.inv_gamma);
    else
        quad_map_steps<false>(b, n, ds, steps, f.inv_beta, f.inv_gamma);
}

// What a tile's memo keeps of a block's coefficients: K1 to Fy, and near.
constexpr size_t memo_columns = 8, memo_width = memo_columns * quad_block;

// A block of a tile's columns from entry o, n particles: its coefficients,
// and the steps of those that quad_map may move (valid, in the functions'
// range, without spin), which apply[i] marks; the rest is for the caller.
// `memo` (if not null) keeps the coefficients of a block whose steady
// kinematics hold, for the next quadrupole of equal strength and step;
// `filled` says whether it holds them.
struct ColumnsBlock {
    bool uniform;
    Factors factors;
};
[[gnu::always_inline]] inline ColumnsBlock columns_block(QuadBlock &b, const TileColumns &c,
                                                         const SteadyKinematics &steady, size_t o, size_t n,
                                                         double S_over_L, double ds, int steps, uint64_t *apply,
                                                         double *memo, uint8_t *filled) {
    const double *Pc = c.Pc + o, *Q = c.Q + o, *mass = c.mass + o;
    const SteadyKinematics k = steady.from(o);
    uint64_t differ = 0; // counted, so that the loop vectorises
    for (size_t i = 0; i < n; ++i)
        differ += (Pc[i] != Pc[0]) | (Q[i] != Q[0]) | (mass[i] != mass[0]);
    const bool uniform = differ == 0, known = k.hold(Pc, Q, mass, n);
    // The columns run on past the tile's particles to a whole block.
    const size_t padded = (n + quad_lanes - 1) / quad_lanes * quad_lanes;
    const Factors f = known ? Factors{k.beta, k.gamma, k.inv_beta, k.inv_gamma}
                            : Factors{b.beta, b.gamma, b.inv_beta, b.inv_gamma};
    const size_t lanes = uniform ? quad_lanes : padded;
    double *const kept[memo_columns - 1] = {b.K1, b.Cx, b.Sx, b.Fx, b.Cy, b.Sy, b.Fy};
    if (known && memo && *filled) {
        for (size_t j = 0; j < memo_columns - 1; ++j)
            std::copy_n(memo + j * quad_block, lanes, kept[j]);
        const double *near = memo + (memo_columns - 1) * quad_block;
        for (size_t i = 0; i < lanes; ++i)
            b.near[i] = near[i] != 0.0;
    } else {
        quad_coefficients(b, QuadInput{Pc, Q, mass}, lanes, S_over_L, ds, known ? k.P_over_Q : nullptr);
        if (known && memo) {
            for (size_t j = 0; j < memo_columns - 1; ++j)
                std::copy_n(kept[j], lanes, memo + j * quad_block);
            double *near = memo + (memo_columns - 1) * quad_block;
            for (size_t i = 0; i < lanes; ++i)
                near[i] = b.near[i] ? 1.0 : 0.0;
            *filled = 1;
        }
    }
    std::copy_n(c.x + o, padded, b.x), std::copy_n(c.xp + o, padded, b.xp);
    std::copy_n(c.y + o, padded, b.y), std::copy_n(c.yp + o, padded, b.yp);
    std::copy_n(c.t + o, padded, b.t), std::copy_n(c.lifetime + o, padded, b.lifetime);
    quad_map(b, padded, ds, steps, uniform, f);
    double *x = c.x + o, *xp = c.xp + o, *y = c.y + o, *yp = c.yp + o, *t = c.t + o, *life = c.lifetime + o;
    const double *lost = c.S_lost + o, *anomaly = c.anomaly + o;
    // The columns are apart: more of them than the compiler checks.
#pragma GCC ivdep
    for (size_t i = 0; i < n; ++i) {
        const uint64_t a = (lost[i] != lost[i]) & (life[i] > 0.0) & b.near[uniform ? 0 : i] &
                           (anomaly[i] != anomaly[i]);
        apply[i] = a;
        x[i] = a ? b.x[i] : x[i], xp[i] = a ? b.xp[i] : xp[i], y[i] = a ? b.y[i] : y[i];
        yp[i] = a ? b.yp[i] : yp[i], t[i] = a ? b.t[i] : t[i], life[i] = a ? b.lifetime[i] : life[i];
    }
    return {uniform, f};
}

using QuadKernel = void (*)(QuadBlock &, const QuadInput &, size_t, double, double, const double *);
using MapKernel = void (*)(QuadBlock &, size_t, double, int, bool, const Factors &);
using ColumnsKernel = ColumnsBlock (*)(QuadBlock &, const TileColumns &, const SteadyKinematics &, size_t, size_t,
                                       double, double, int, uint64_t *, double *, uint8_t *);
ColumnsBlock columns_plain(QuadBlock &b, const TileColumns &c, const SteadyKinematics &k, size_t o, size_t n,
                           double S_L, double ds, int steps, uint64_t *apply, double *memo, uint8_t *filled) {
    return columns_block(b, c, k, o, n, S_L, ds, steps, apply, memo, filled);
}
#if defined(__x86_64__)
[[gnu::target("avx512f")]] void quad_coefficients_avx512(QuadBlock &b, const QuadInput &in, size_t n, double S_L,
                                                         double ds, const double *P_over_Q) {
    quad_coefficients(b, in, n, S_L, ds, P_over_Q);
}
[[gnu::target("avx2,fma")]] void quad_coefficients_avx2(QuadBlock &b, const QuadInput &in, size_t n, double S_L,
                                                       double ds, const double *P_over_Q) {
    quad_coefficients(b, in, n, S_L, ds, P_over_Q);
}
[[gnu::target("avx512f")]] void quad_map_avx512(QuadBlock &b, size_t n, double ds, int steps, bool uniform,
                                                const Factors &f) {
    quad_map(b, n, ds, steps, uniform, f);
}
[[gnu::target("avx2,fma")]] void quad_map_avx2(QuadBlock &b, size_t n, double ds, int steps, bool uniform,
                                              const Factors &f) {
    quad_map(b, n, ds, steps, uniform, f);
}
[[gnu::target("avx512f")]] ColumnsBlock columns_avx512(QuadBlock &b, const TileColumns &c, const SteadyKinematics &k,
                                                       size_t o, size_t n, double S_L, double ds, int steps,
                                                       uint64_t *apply, double *memo, uint8_t *filled) {
    return columns_block(b, c, k, o, n, S_L, ds, steps, apply, memo, filled);
}
[[gnu::target("avx2,fma")]] ColumnsBlock columns_avx2(QuadBlock &b, const TileColumns &c, const SteadyKinematics &k,
                                                     size_t o, size_t n, double S_L, double ds, int steps,
                                                     uint64_t *apply, double *memo, uint8_t *filled) {
    return columns_block(b, c, k, o, n, S_L, ds, steps, apply, memo, filled);
}
const QuadKernel quad_kernel =
    HVX::widest<QuadKernel>(quad_coefficients, quad_coefficients_avx2, quad_coefficients_avx512);
const ColumnsKernel columns_kernel = HVX::widest<ColumnsKernel>(columns_plain, columns_avx2, columns_avx512);
const MapKernel map_kernel = HVX::widest<MapKernel>(quad_map, quad_map_avx2, quad_map_avx512);
#else
const QuadKernel quad_kernel = quad_coefficients;
const MapKernel map_kernel = quad_map;
const ColumnsKernel columns_kernel = columns_plain;
#endif

// B (T) at x, y mm for gradient g T/mm inside 0 < z <= z_end mm.
inline StaticVector<3> quad_field(double g, double x, double y, double z, double z_end) {
    if (z <= 0.0 || z > z_end)
        return StaticVector<3>(0.0, 0.0, 0.0);
    return StaticVector<3>(g * y, g * x, 0.0);
}

inline void quad_thin(double S, Particle &p, int from, int to, int N) {
    const double kick = double(to - from) / N * S / (p.Pc / p.Q); // 1/m
    set_thin_slopes(p, p.xp - kick * p.x, p.yp + kick * p.y);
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

// The steps of particle p, entry j of its block: with the block's
// coefficients where they are in range, else with its own.
void one_at_a_time(const Quadrupole &q, const QuadBlock &b, size_t j, const Factors &f, double ds, double g,
                   Particle &p, int from, int to, int N) {
    QuadPass c;
    if (b.near[j]) {
        c.ds = ds;
        c.K1 = b.K1[j];
        c.m = {b.Cx[j], b.Sx[j], b.Fx[j], b.Cy[j], b.Sy[j], b.Fy[j]};
        c.beta = f.beta[j], c.gamma = f.gamma[j];
        c.inv_beta = f.inv_beta[j], c.inv_gamma = f.inv_gamma[j];
    } else
        c = quad_pass(q.strength, q.length, p, from, to, N);
    quad_thick(q, c, g, p, from, to, N);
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
    track_chunk(first, last, from, to, N, nullptr);
}

void Quadrupole::track0_steady_chunk(Particle *first, Particle *last, int from, int to, int N, size_t,
                                     const SteadyKinematics &steady) const {
    track_chunk(first, last, from, to, N, &steady);
}

void Quadrupole::track_chunk(Particle *first, Particle *last, int from, int to, int N,
                             const SteadyKinematics *steady) const {
    if (from == to)
        return;
    if (length == 0.0) {
        for (Particle *p = first; p != last; ++p)
            if (p->is_valid())
                quad_thin(strength, *p, from, to, N);
        return;
    }
    const double g = strength / length / 299792458.0 * 1000.0; // T/mm
    const double ds = from > to ? -length / N : length / N, S_over_L = strength / length;
    // Without an aperture the steps of most particles are taken side by
    // side; the others take them one particle at a time.
    const bool side_by_side = !is_limited();
    const int steps = std::abs(to - from);
    QuadBlock b;
    for (Particle *block = first; block != last;) {
        const size_t n = std::min<size_t>(quad_block, last - block);
        // The steady entries run to a whole block (see SteadyKinematicsTable).
        const SteadyKinematics k = steady ? steady->from(size_t(block - first)) : SteadyKinematics{};
        // a bunch without a momentum spread needs one lane's coefficients
        bool uniform = true, known = steady != nullptr;
        for (size_t i = 0; i < n; ++i) {
            const Particle &p = block[i];
            b.Pc[i] = p.Pc, b.Q[i] = p.Q, b.mass[i] = p.mass;
            uniform &= (b.Pc[i] == b.Pc[0]) & (b.Q[i] == b.Q[0]) & (b.mass[i] == b.mass[0]);
            if (steady)
                known &= k.holds(i, p);
            b.x[i] = p.x, b.xp[i] = p.xp, b.y[i] = p.y, b.yp[i] = p.yp, b.t[i] = p.t, b.lifetime[i] = p.lifetime;
        }
        const size_t padded = (n + quad_lanes - 1) / quad_lanes * quad_lanes;
        const size_t lanes = uniform ? quad_lanes : padded;
        for (size_t i = n; i < lanes; ++i)
            b.Pc[i] = b.Pc[0], b.Q[i] = b.Q[0], b.mass[i] = b.mass[0];
        const Factors f = known ? Factors{k.beta, k.gamma, k.inv_beta, k.inv_gamma}
                                : Factors{b.beta, b.gamma, b.inv_beta, b.inv_gamma};
        quad_kernel(b, b.input(), lanes, S_over_L, ds, known ? k.P_over_Q : nullptr);
        if (side_by_side) {
            for (size_t i = n; i < padded; ++i)
                b.x[i] = b.xp[i] = b.y[i] = b.yp[i] = b.t[i] = b.lifetime[i] = 0.0;
            map_kernel(b, padded, ds, steps, uniform, f);
        }
        for (size_t i = 0; i < n; ++i) {
            Particle &p = block[i];
            if (!p.is_valid())
                continue;
            const size_t j = uniform ? 0 : i;
            if (side_by_side && b.near[j] && std::isnan(p.anomalous_magnetic_moment)) {
                p.x = b.x[i], p.xp = b.xp[i], p.y = b.y[i], p.yp = b.yp[i], p.t = b.t[i], p.lifetime = b.lifetime[i];
                continue;
            }
            one_at_a_time(*this, b, j, f, ds, g, p, from, to, N);
        }
        block += n;
    }
}

// With an aperture, in one step: it is tested at the step's start and at the
// exit alone, which the kernel's particles are put back for when they fail.
bool Quadrupole::moves_columns() const { return length != 0.0 && (!is_limited() || step_count() == 1); }

bool Quadrupole::track_columns(const TileColumns &c, size_t first, size_t last, bool backward, size_t,
                               const SteadyKinematics &steady, uint64_t k0, uint64_t k1, bool exit) const {
    const int N = int(step_count()), from = step_index(k0, N, backward), to = step_index(k1, N, backward);
    const double g = strength / length / 299792458.0 * 1000.0; // T/mm
    const double ds = backward ? -length / N : length / N, S_over_L = strength / length;
    // Quadrupoles of one strength and step share their coefficients.
    TileMemo::Slot *slot = c.memo ? &c.memo->slot({1.0, S_over_L, ds}, memo_width) : nullptr;
    QuadBlock b;
    uint64_t apply[quad_block];
    const bool limited = is_limited();
    HVX::BlockState before;
    static_assert(quad_block <= TileColumns::block);
    for (size_t o = first; o < last; o += quad_block) {
        const size_t n = std::min(quad_block, last - o), block = o / quad_block;
        if (limited)
            before.save(c, o, n);
        const ColumnsBlock m = columns_kernel(b, c, steady, o, n, S_over_L, ds, int(k1 - k0), apply,
                                              slot ? slot->data.data() + block * memo_width : nullptr,
                                              slot ? &slot->filled[block] : nullptr);
        const Factors &f = m.factors;
        // The others one at a time, as track_chunk takes them: those the
        // kernel left, and those that start or end outside the aperture, put back.
        column_steps_by_record(c, before, o, n, apply, backward, exit, [&](Particle &p, size_t i) {
            one_at_a_time(*this, b, m.uniform ? 0 : i, f, ds, g, p, from, to, N);
        });
    }
    return exit; // those it moved end inside
}
