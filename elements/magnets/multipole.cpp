/*
 * Holds a multipole's field as one list of integrated coefficients, BnL, and tracks particles
 * through it. The setters turn gradients, strengths or normalised values into that list, and the
 * getters turn it back using the present length or a given rigidity. Tracking then splits three
 * ways: length 0 gives a thin kick, a thick magnet without a field moves particles as a drift, and
 * the rest goes to track_thin_or_integrated. Thin kicks are computed in blocks by a vector kernel,
 * and the particles it cannot settle go one by one through thin_multipole, which sets the
 * reference result.
 */
#include "elements/magnets/multipole.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "elements/magnets/multipole_series.hpp"
#include "elements/magnets/thin_kick.hpp"
#include "elements/magnets/thin_or_integrated.hpp"
#include "beam/tile_columns.hpp"
#include "core/wide_code.hpp"
#include "numerics/static_vector.hpp"

namespace {
// The same factor as 0.299792458 in the kicks, which is in GeV/c per T m and is multiplied by 1000
// there.
constexpr double TM_TO_MEV = 299.792458; // MeV/c per T m, unit charge

bool has_nan(const std::complex<double> &c) { return std::isnan(c.real()) || std::isnan(c.imag()); }

// Entrance aperture test, then the kick of the integrated field; a part
// (to - from) / N of it per call.
inline void thin_multipole(const Multipole &m, Particle &p, int from, int to, int N) {
    if (!m.is_point_inside_aperture(p.x, p.y)) {
        p.S_lost = 0.0;
        return;
    }
    const std::complex<double> sum =
        multipole_series(m.BnL.data(), m.BnL.size(), std::complex<double>(p.x, p.y) / 1000.0); // T m
    // With N = 10, a call from 0 to 2 gives a fifth of the kick, and a call with to below from
    // reverses its sign. The product with Q comes first, so the division by N is not an integer
    // one.
    thin_field_kick(p, p.Q * 0.299792458 * (to - from) / N, sum.real(), sum.imag());
}

// thin_multipole's arithmetic for a block of particles side by side: the
// new slopes, and whether they are its bits (a sum of squares that norm()
// takes one plain root of, and finite slopes: the complex products then
// take no special path).
constexpr size_t thin_block = 64;
// One array per quantity, so that the kernel's loops can take several particles in one
// instruction.
struct ThinBlock {
    double x[thin_block], y[thin_block], xp[thin_block], yp[thin_block], Pc[thin_block], Q[thin_block];
    double new_xp[thin_block], new_yp[thin_block];
    bool plain[thin_block];
};

// c: the n coefficients BnL (T m^(1-k)); steps: to - from of N.
[[gnu::always_inline]] inline void thin_kicks(ThinBlock &b, size_t count, const std::complex<double> *c, size_t n,
                                              double steps, double N) {
    // tr + i ti is the running term w^k / k!, with w = x + iy in m; By and Bx collect the
    // integrated field in T m.
    double wr[thin_block], wi[thin_block], tr[thin_block], ti[thin_block], By[thin_block], Bx[thin_block];
    for (size_t i = 0; i < count; ++i)
        wr[i] = b.x[i] / 1000.0, wi[i] = b.y[i] / 1000.0, tr[i] = 1.0, ti[i] = 0.0, By[i] = 0.0, Bx[i] = 0.0;
    for (size_t k = 0; k < n; ++k) {
        const double cr = c[k].real(), ci = c[k].imag(), d = double(k + 1);
        for (size_t i = 0; i < count; ++i) {
            By[i] += cr * tr[i] - ci * ti[i];
            Bx[i] += cr * ti[i] + ci * tr[i];
            // Both parts are worked out before either is stored, as each needs the old tr and ti.
            // The division by k + 1 then makes w^k / k! into the next term, for instance w^2 / 2
            // into w^3 / 6.
            const double r = tr[i] * wr[i] - ti[i] * wi[i], m = tr[i] * wi[i] + ti[i] * wr[i];
            tr[i] = r / d;
            ti[i] = m / d;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        const double xp = b.xp[i], yp = b.yp[i];
        // The order of the factors follows thin_multipole's expression; regrouping them could
        // change the last bits and break the agreement between the two paths.
        const double v = b.Q[i] * 0.299792458 * steps / N;
        // For c1 = 2 T and x = 5 mm, By is 0.01 T m, so a full kick at unit charge has dPx =
        // -2.998 MeV/c. At Pc = 1000 MeV/c and zero slopes the new xp is -2.998 mrad.
        const double dPx = -1000.0 * v * By[i], dPy = 1000.0 * v * Bx[i], dPz = v * (By[i] * xp - Bx[i] * yp);
        // The slopes are in mrad, so the longitudinal part of the direction is 1000.
        const double s = xp * xp + yp * yp + 1000.0 * 1000.0;
        const double Pz = 1000.0 * b.Pc[i] / std::sqrt(s);
        const double Px = xp * Pz / 1000.0, Py = yp * Pz / 1000.0;
        const double new_xp = 1000.0 * (Px + dPx) / (Pz + dPz), new_yp = 1000.0 * (Py + dPy) / (Pz + dPz);
        b.new_xp[i] = new_xp;
        b.new_yp[i] = new_yp;
        // The comparisons with DBL_MAX are false for NaN as well as for infinities. The single &
        // evaluates every test without a branch, which keeps the loop fit for vector instructions.
        b.plain[i] = (s >= norm_plain_low) & (s <= norm_plain_high) & (std::fabs(new_xp) <= DBL_MAX) &
                     (std::fabs(new_yp) <= DBL_MAX) & (std::fabs(b.x[i]) <= DBL_MAX) & (std::fabs(b.y[i]) <= DBL_MAX);
    }
}

using ThinKernel = void (*)(ThinBlock &, size_t, const std::complex<double> *, size_t, double, double);
// The three kernels share one body: thin_kicks is always inlined, so each copy is compiled for the
// instruction set of the function around it. Change the arithmetic there and not here.
void thin_kicks_plain(ThinBlock &b, size_t count, const std::complex<double> *c, size_t n, double steps, double N) {
    thin_kicks(b, count, c, n, steps, N);
}
#if defined(__x86_64__)
[[gnu::target("avx512f")]] void thin_kicks_avx512(ThinBlock &b, size_t count, const std::complex<double> *c,
                                                  size_t n, double steps, double N) {
    thin_kicks(b, count, c, n, steps, N);
}
[[gnu::target("avx2")]] void thin_kicks_avx2(ThinBlock &b, size_t count, const std::complex<double> *c, size_t n,
                                             double steps, double N) {
    thin_kicks(b, count, c, n, steps, N);
}
// Chosen once, when the program's static objects are set up, and then called through the pointer
// for each block.
const ThinKernel thin_kernel = HVX::widest<ThinKernel>(thin_kicks_plain, thin_kicks_avx2, thin_kicks_avx512);
#else
const ThinKernel thin_kernel = thin_kicks_plain;
#endif

// A thin multipole's kicks of `count` particles, each with the bits of
// thin_multipole: most side by side, the others by it. `at` reads and
// writes them: load(i, block, k), valid(i), x(i), y(i), slopes(i, xp, yp)
// and one(i, f), which passes particle i to f as a record.
template <class Access>
void thin_multipoles(const Multipole &m, size_t count, int from, int to, int N, const Access &at) {
    ThinBlock b;
    // 150 particles make blocks of 64, 64 and 22; entries of b past n are neither filled nor read.
    for (size_t o = 0; o < count; o += thin_block) {
        const size_t n = std::min(thin_block, count - o);
        for (size_t k = 0; k < n; ++k)
            at.load(o + k, b, k);
        thin_kernel(b, n, m.BnL.data(), m.BnL.size(), double(to - from), double(N));
        for (size_t k = 0; k < n; ++k) {
            const size_t i = o + k;
            // Lost particles go through the kernel with their neighbours, but their results are
            // dropped here and their records stay as they were.
            if (!at.valid(i))
                continue;
            // The kernel knows nothing of the aperture. A particle outside it takes the other
            // branch, where thin_multipole repeats the test and records the loss; one that is not
            // plain has its kick computed again from its unchanged slopes.
            if (b.plain[k] && m.is_point_inside_aperture(at.x(i), at.y(i)))
                at.slopes(i, b.new_xp[k], b.new_yp[k]);
            else
                at.one(i, [&](Particle &p) { thin_multipole(m, p, from, to, N); });
        }
    }
}

// Particles first, first + 1, ... as thin_multipoles reads them.
struct RecordAccess {
    // Particle i of the block loop is p[i], changed in place; the particles belong to the caller.
    Particle *p;
    void load(size_t i, ThinBlock &b, size_t k) const {
        b.x[k] = p[i].x, b.y[k] = p[i].y, b.xp[k] = p[i].xp, b.yp[k] = p[i].yp, b.Pc[k] = p[i].Pc, b.Q[k] = p[i].Q;
    }
    bool valid(size_t i) const { return p[i].is_valid(); }
    double x(size_t i) const { return p[i].x; }
    double y(size_t i) const { return p[i].y; }
    void slopes(size_t i, double xp, double yp) const { p[i].xp = xp, p[i].yp = yp; }
    template <class F> void one(size_t i, F &&f) const { f(p[i]); }
};

// Entries first, first + 1, ... of a tile's columns, the same way.
struct ColumnAccess {
    const TileColumns &c;
    size_t first;
    void load(size_t i, ThinBlock &b, size_t k) const {
        const size_t j = first + i;
        b.x[k] = c.x[j], b.y[k] = c.y[j], b.xp[k] = c.xp[j], b.yp[k] = c.yp[j], b.Pc[k] = c.Pc[j], b.Q[k] = c.Q[j];
    }
    bool valid(size_t i) const { return c.valid(first + i); }
    double x(size_t i) const { return c.x[first + i]; }
    double y(size_t i) const { return c.y[first + i]; }
    void slopes(size_t i, double xp, double yp) const { c.xp[first + i] = xp, c.yp[first + i] = yp; }
    // The columns hold no Particle, so one is put together, passed to f and written back whole;
    // without the write-back a loss recorded by f would vanish.
    template <class F> void one(size_t i, F &&f) const {
        Particle p = c.particle(first + i);
        f(p);
        c.set(first + i, p);
    }
};
} // namespace

Multipole::Multipole(double L, const char *owner) : GenericField(L) {
    HVX::require_finite(L, owner, "length", "m");
    // A length of 1e306 m is finite but overflows once it is multiplied by 1000.
    if (!std::isfinite(1000.0 * L)) // its steps are taken in mm
        HVX::refuse_parameter(owner, "length", L, "m", "finite in mm too");
    nsteps = 10;
}

// Also the default constructor and the one with a length alone: an empty list leaves BnL empty,
// which means no field.
Multipole::Multipole(double L, const Coefficients &Bn) : Multipole(L, class_name) { set_Bn(Bn); }

Multipole::Multipole(double L, double P_over_Q, const Coefficients &K) : Multipole(L, class_name) {
    set_KnL(P_over_Q, K);
}

// The length is used once, here: 4 T/m over 0.5 m is stored as 2 T, and a later change of length
// leaves that 2 T alone. At length 0 every product is 0, so a thin magnet must get its kick from
// set_strengths or set_KnL.
void Multipole::set_Bn(const Coefficients &Bn, const char *owner) {
    HVX::require_finite_coefficients(Bn, owner, "Bn", "T/m^n");
    BnL.resize(Bn.size());
    for (size_t n = 0; n < Bn.size(); ++n)
        BnL[n] = length * Bn[n];
}

Multipole::Coefficients Multipole::get_Bn() const {
    Coefficients Bn(BnL.size());
    for (size_t n = 0; n < Bn.size(); ++n)
        Bn[n] = BnL[n] / length;
    return Bn;
}

// Independent of the length, so it serves thin and thick magnets alike. The inverse of
// get_strengths: a strength of 299.792458 MeV/c at n = 0 becomes 1 T m, and the conjugate turns
// the sign of the imaginary, skew part.
void Multipole::set_strengths(const Coefficients &S, const char *owner) {
    HVX::require_finite_coefficients(S, owner, "strengths", "MeV/c/m^n");
    BnL.resize(S.size());
    for (size_t n = 0; n < S.size(); ++n)
        BnL[n] = std::conj(S[n]) / TM_TO_MEV;
}

Multipole::Coefficients Multipole::get_strengths() const {
    Coefficients S(BnL.size());
    for (size_t n = 0; n < S.size(); ++n)
        S[n] = TM_TO_MEV * std::conj(BnL[n]);
    return S;
}

void Multipole::set_KnL(double P_over_Q, const Coefficients &K, const char *owner) {
    HVX::require_rigidity(P_over_Q, owner);
    HVX::require_finite_coefficients(K, owner, "KnL", "1/m^n");
    // Kept because a NaN rigidity makes every coefficient below NaN, even those whose K is 0.
    // needs_autophase then answers true, and this list is all that remains of the user's values.
    KnL = K;
    BnL.resize(K.size());
    // K1 = 0.2 1/m at P/Q = 1498.96229 MeV/c gives 1 T.
    for (size_t n = 0; n < K.size(); ++n)
        BnL[n] = std::conj(K[n]) * P_over_Q / TM_TO_MEV;
}

Multipole::Coefficients Multipole::get_KnL(double P_over_Q) const {
    bool all_zero = true, any_nan = false;
    for (const auto &c : BnL) {
        all_zero = all_zero && c.real() == 0.0 && c.imag() == 0.0;
        any_nan = any_nan || has_nan(c);
    }
    // Zeros are zeros at any rigidity, and dividing them by a NaN P/Q would make them NaN. An
    // empty list ends here too, and KnL is left untouched.
    if (all_zero)
        return BnL;
    if (std::isnan(P_over_Q) && any_nan)
        return KnL;
    // KnL is mutable, so this const method writes to the object: asking at another P/Q replaces
    // the stored list, and two threads must not ask the same object at once.
    KnL.resize(BnL.size());
    for (size_t n = 0; n < BnL.size(); ++n)
        KnL[n] = TM_TO_MEV * std::conj(BnL[n]) / P_over_Q;
    return KnL;
}

bool Multipole::needs_autophase() const {
    for (const auto &c : BnL)
        if (has_nan(c))
            return true;
    return false;
}

// x, y and z are in mm. Both ends belong to the body, and beyond them the static fields are cut
// off as well. With BnL[1] = 2 T over 0.5 m, x = 10 mm sums to 0.02 T m, so By is 0.04 T plus the
// static part.
FieldPair Multipole::get_field(double x, double y, double z, double) const {
    if (z < 0.0 || z > 1000.0 * length)
        return {StaticVector<3>(), StaticVector<3>()};
    const std::complex<double> sum = multipole_series(BnL.data(), BnL.size(), std::complex<double>(x, y) / 1000.0);
    return {static_Efield, StaticVector<3>(sum.imag() / length + static_Bfield[0],
                                           sum.real() / length + static_Bfield[1], static_Bfield[2])};
}

void Multipole::track0(Particle &p, int step_from, int step_to, int nsteps_total, size_t thread) const {
    track_thin_or_integrated(*this, &p, &p + 1, step_from, step_to, nsteps_total, thread, thin_multipole);
}

bool Multipole::is_field_free() const {
    const StaticVector<3> zero;
    // A NaN coefficient does not equal 0, so a magnet still waiting for its rigidity is not
    // mistaken for a drift.
    return static_Efield == zero && static_Bfield == zero &&
           std::all_of(BnL.begin(), BnL.end(), [](std::complex<double> c) { return c == 0.0; });
}

void Multipole::track0_chunk(Particle *first, Particle *last, int from, int to, int N, size_t thread) const {
    track_chunk(first, last, from, to, N, thread, nullptr);
}

void Multipole::track0_steady_chunk(Particle *first, Particle *last, int from, int to, int N, size_t thread,
                                    const SteadyKinematics &steady) const {
    track_chunk(first, last, from, to, N, thread, &steady);
}

// A thick one without a field (a corrector at rest) moves its particles as
// a drift does, in closed form: integrating nothing costs tens of times more.
void Multipole::track_chunk(Particle *first, Particle *last, int from, int to, int N, size_t thread,
                            const SteadyKinematics *steady) const {
    // Length 0 is tested before the field, because a thin magnet with zero coefficients must still
    // apply its aperture.
    if (length == 0.0)
        thin_multipoles(*this, size_t(last - first), from, to, N, RecordAccess{first});
    else if (is_field_free())
        drift_chunk(first, last, from, to, N, thread, steady);
    else
        track_thin_or_integrated(*this, first, last, from, to, N, thread, thin_multipole);
}

// Needs length 0, which moves_columns ensures: there is no drift or integration here, only the
// share of the kick between the two step indices. Entries first up to but not including last are
// treated.
bool Multipole::track_columns(const TileColumns &c, size_t first, size_t last, bool backward, size_t,
                              const SteadyKinematics &, uint64_t k0, uint64_t k1, bool) const {
    const int N = int(step_count()), from = step_index(k0, N, backward), to = step_index(k1, N, backward);
    thin_multipoles(*this, last - first, from, to, N, ColumnAccess{c, first});
    return false;
}
