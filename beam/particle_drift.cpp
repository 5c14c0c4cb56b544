/*
 * Drifts a stretch of tile columns by L in a loop without branches, so that several particles
 * advance per instruction. The kernel is picked once, at program start; each call then either
 * takes energy and beta from the steady entries, if they hold for its particles, or computes them
 * from mass and Pc. Entries that fail the conditions keep their values and get 0 in moved.
 */
#include "beam/particle_drift.hpp"

#include <cmath>

#include "core/wide_code.hpp"

namespace {

// Known is settled at compile time, so the loop itself never tests where E and beta come from.
template <bool Known>
[[gnu::always_inline]] inline void drift_of(const TileColumns &c, size_t first, size_t count, double L,
                                            const double *__restrict E_known, const double *__restrict beta_known,
                                            uint64_t *__restrict moved) {
    double *__restrict X = c.x + first, *__restrict Y = c.y + first, *__restrict T = c.t + first;
    double *__restrict life = c.lifetime + first;
    const double *__restrict XP = c.xp + first, *__restrict YP = c.yp + first, *__restrict PC = c.Pc + first;
    const double *__restrict mass = c.mass + first, *__restrict lost = c.S_lost + first;
    // The columns are apart: more of them than the compiler checks for overlap.
#pragma GCC ivdep
    for (size_t i = 0; i < count; ++i) {
        const double Pc = PC[i], xp = XP[i], yp = YP[i], m = mass[i];
        // 1e6 is the square of the 1000 in the direction (xp, yp, 1000): with zero slopes and L =
        // 2 the path is 2000 mm.
        const double e2 = m * m + Pc * Pc, d2 = xp * xp + yp * yp + 1e6;
        const double E = Known ? E_known[i] : std::sqrt(e2);
        const double beta = Known ? beta_known[i] : std::fabs(Pc) / E;
        const double path = L * std::sqrt(d2);
        // The ranges in which norm() takes one plain root.
        const bool plain = (Known | ((e2 >= norm_plain_low) & (e2 <= norm_plain_high))) & (d2 <= norm_plain_high);
        // S_lost differs from itself only when it is NaN, that is, while the particle is not lost.
        // Pc > 0 also keeps out a beta of 0, which path is divided by.
        const bool on = plain & (Pc > 0.0) & (lost[i] != lost[i]) & (life[i] > 0.0);
        const double x1 = X[i] + xp * L, y1 = Y[i] + yp * L, t1 = T[i] + path / beta;
        const double life1 = life[i] - (path / beta) * m / E;
        // The new values are computed for every entry, even a rejected one, whose old values are
        // written back here.
        X[i] = on ? x1 : X[i];
        Y[i] = on ? y1 : Y[i];
        T[i] = on ? t1 : T[i];
        life[i] = on ? life1 : life[i];
        moved[i] = on ? 1 : 0;
    }
}

[[gnu::always_inline]] inline void drift(const TileColumns &c, size_t first, size_t n, double L,
                                         const SteadyKinematics &steady, uint64_t *moved) {
    const SteadyKinematics k = steady.from(first);
    // The columns run on past the tile's particles to a whole block.
    const size_t padded = (n + 7) / 8 * 8;
    if (k.hold(c.Pc + first, c.Q + first, c.mass + first, n))
        drift_of<true>(c, first, padded, L, k.E, k.beta, moved);
    else
        drift_of<false>(c, first, padded, L, nullptr, nullptr, moved);
}

using Kernel = void (*)(const TileColumns &, size_t, size_t, double, const SteadyKinematics &, uint64_t *);
void drift_plain(const TileColumns &c, size_t first, size_t n, double L, const SteadyKinematics &k,
                 uint64_t *moved) {
    drift(c, first, n, L, k, moved);
}
#if defined(__x86_64__)
// The inlined body is compiled anew in each wrapper, for that wrapper's instruction set.
[[gnu::target("avx512f")]] void drift_avx512(const TileColumns &c, size_t first, size_t n, double L,
                                             const SteadyKinematics &k, uint64_t *moved) {
    drift(c, first, n, L, k, moved);
}
[[gnu::target("avx2,fma")]] void drift_avx2(const TileColumns &c, size_t first, size_t n, double L,
                                           const SteadyKinematics &k, uint64_t *moved) {
    drift(c, first, n, L, k, moved);
}
const Kernel kernel = HVX::widest<Kernel>(drift_plain, drift_avx2, drift_avx512);
#else
const Kernel kernel = drift_plain;
#endif

} // namespace

void HVX::drift_columns(const TileColumns &c, size_t first, size_t n, double L, const SteadyKinematics &steady,
                        uint64_t *moved) {
    kernel(c, first, n, L, steady, moved);
}
