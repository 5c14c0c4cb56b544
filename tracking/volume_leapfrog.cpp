#include "tracking/volume_leapfrog.hpp"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
// GCC 12 takes the placeholder operand inside some AVX-512 intrinsics for an
// uninitialised variable.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#endif

#include "core/wide_code.hpp"
#include "elements/integrators/lorentz_kick.hpp"
#include "tracking/volume_tracking.hpp"

namespace {

constexpr size_t lanes = LeapfrogBlock::lanes;

// Below 2^-900 or above 2^900 a square of E^2's sum may have been lost: that
// lane takes the careful root.
constexpr double E2_low = norm_plain_low, E2_high = norm_plain_high; // MeV^2

// The step of a block whose lanes are gated (I, w, s set); inline in both
// entries, so that a lane's arithmetic is the same code whichever steps it.
[[gnu::always_inline]] inline void kick_drift(LeapfrogBlock &b) {
    double E2[lanes];
    int64_t odd = 0;
    for (size_t k = 0; k < lanes; ++k) {
        double Px = b.Px[k], Py = b.Py[k], Pz = b.Pz[k];
        lorentz_kick(Px, Py, Pz, b.m[k] * b.m[k], b.k[k] * b.w[k], b.Ef[0][k], b.Ef[1][k], b.Ef[2][k], b.cB[0][k],
                     b.cB[1][k], b.cB[2][k]);
        b.Px[k] = Px, b.Py[k] = Py, b.Pz[k] = Pz;
        E2[k] = b.m[k] * b.m[k] + Px * Px + Py * Py + Pz * Pz;
        odd |= !(E2[k] >= E2_low && E2[k] <= E2_high);
        b.E[k] = std::sqrt(E2[k]);
    }
    if (odd)
        for (size_t k = 0; k < lanes; ++k)
            if (!(E2[k] >= E2_low && E2[k] <= E2_high))
                b.E[k] = hypot4(b.m[k], b.Px[k], b.Py[k], b.Pz[k]);
    for (size_t k = 0; k < lanes; ++k) {
        b.inv_E[k] = 1.0 / b.E[k];
        drift_for(b.X[k], b.Y[k], b.Z[k], b.Px[k], b.Py[k], b.Pz[k], b.inv_E[k], b.I[k]);
        b.life[k] -= b.m[k] * (b.I[k] * b.inv_E[k]);
        const int64_t dies = (b.I[k] != 0.0) & (b.lifetime[k] + b.life[k] <= 0.0);
        b.t_lost[k] = dies ? b.s[k] : b.t_lost[k];
        b.lost[k] |= dies;
    }
}

// F, the end of step i of the grid; false when the step is empty.
[[gnu::always_inline]] inline bool step_end(const LeapfrogGrid &grid, size_t i, double &G, double &F) {
    G = grid.t0 + double(i) * grid.dt;
    const double H = G + grid.dt;
    F = grid.t_min > H ? grid.t_min : std::min(grid.t_max, H);
    return !(grid.backward ? F >= G : F <= G);
}

[[gnu::always_inline]] inline void fixed_field_chunk(LeapfrogBlock &b, const LeapfrogGrid &grid) {
    double G, F;
    for (size_t i = grid.first; i < grid.chunk && step_end(grid, i, G, F); ++i) {
        for (size_t k = 0; k < lanes; ++k) {
            const double t0 = b.t0[k];
            const bool born = grid.backward ? t0 >= F : t0 <= F;
            const double s = grid.backward ? std::min(G, t0) : std::max(G, t0);
            const double I = (b.lost[k] == 0) & born ? F - s : 0.0;
            b.s[k] = s, b.I[k] = I;
            b.w[k] = i == 0 ? I / 2 : I;
        }
        kick_drift(b);
    }
}

#if defined(__x86_64__)
// AVX-512: eight lanes a register, each step's kick, root and drift in one
// pass over the columns. The root and the division are the slowest
// instructions by far; the inverse root's 14-bit estimate refined twice by
// Newton's iteration (the error squares each time) is within an ulp or two
// of 1 / sqrt and takes neither.
using V = __m512d;

// Eight lanes as the kick's arithmetic type.
struct W {
    V v;
    [[gnu::target("avx512f")]] W(V x) : v(x) {}
    [[gnu::target("avx512f")]] explicit W(double x) : v(_mm512_set1_pd(x)) {}
};
[[gnu::target("avx512f")]] inline W operator+(W a, W b) { return _mm512_add_pd(a.v, b.v); }
[[gnu::target("avx512f")]] inline W operator-(W a, W b) { return _mm512_sub_pd(a.v, b.v); }
[[gnu::target("avx512f")]] inline W operator*(W a, W b) { return _mm512_mul_pd(a.v, b.v); }
// Newton's iteration on the 14-bit estimates, twice: within an ulp or two,
// without the root's and the division's latency. Beyond the range where the
// squares are safe, the plain root.
[[gnu::target("avx512f")]] inline W lane_inverse_sqrt(W x) {
    const V half_x = _mm512_mul_pd(_mm512_set1_pd(0.5), x.v), three_halves = _mm512_set1_pd(1.5);
    V y = _mm512_rsqrt14_pd(x.v);
    for (int pass = 0; pass < 2; ++pass)
        y = _mm512_mul_pd(y, _mm512_fnmadd_pd(half_x, _mm512_mul_pd(y, y), three_halves));
    const __mmask8 fine = _mm512_cmp_pd_mask(x.v, _mm512_set1_pd(E2_low), _CMP_GE_OQ) &
                          _mm512_cmp_pd_mask(x.v, _mm512_set1_pd(E2_high), _CMP_LE_OQ);
    return fine == 0xff ? y : _mm512_mask_div_pd(y, __mmask8(~fine), _mm512_set1_pd(1.0), _mm512_sqrt_pd(x.v));
}
// x is 1 or more.
[[gnu::target("avx512f")]] inline W lane_reciprocal(W x) {
    const V two = _mm512_set1_pd(2.0);
    V y = _mm512_rcp14_pd(x.v);
    for (int pass = 0; pass < 2; ++pass)
        y = _mm512_mul_pd(y, _mm512_fnmadd_pd(x.v, y, two));
    return y;
}

// One step of the eight lanes from g in the fields Ef, cB (V/m): P kicked by
// w, moved by I; returns E (MeV).
[[gnu::target("avx512f"), gnu::always_inline]] inline V push8(LeapfrogBlock &b, size_t g, const V Ef[3],
                                                              const V cB[3], V w, V I) {
    const V m = _mm512_loadu_pd(b.m + g);
    W px = _mm512_loadu_pd(b.Px + g), py = _mm512_loadu_pd(b.Py + g), pz = _mm512_loadu_pd(b.Pz + g);
    lorentz_kick<W>(px, py, pz, _mm512_mul_pd(m, m), _mm512_mul_pd(_mm512_loadu_pd(b.k + g), w), Ef[0], Ef[1], Ef[2],
                    cB[0], cB[1], cB[2]);
    const V Px = px.v, Py = py.v, Pz = pz.v;
    _mm512_storeu_pd(b.Px + g, Px), _mm512_storeu_pd(b.Py + g, Py), _mm512_storeu_pd(b.Pz + g, Pz);
    const V E2 = _mm512_fmadd_pd(Pz, Pz, _mm512_fmadd_pd(Py, Py, _mm512_fmadd_pd(Px, Px, _mm512_mul_pd(m, m))));
    const V half_E2 = _mm512_mul_pd(_mm512_set1_pd(0.5), E2), three_halves = _mm512_set1_pd(1.5);
    V y = _mm512_rsqrt14_pd(E2);
    for (int pass = 0; pass < 2; ++pass)
        y = _mm512_mul_pd(y, _mm512_fnmadd_pd(half_E2, _mm512_mul_pd(y, y), three_halves));
    V E = _mm512_mul_pd(E2, y);
    const __mmask8 fine = _mm512_cmp_pd_mask(E2, _mm512_set1_pd(E2_low), _CMP_GE_OQ) &
                          _mm512_cmp_pd_mask(E2, _mm512_set1_pd(E2_high), _CMP_LE_OQ);
    if (fine != 0xff) {
        alignas(64) double e[8], inv[8];
        _mm512_store_pd(e, E), _mm512_store_pd(inv, y);
        for (size_t j = 0; j < 8; ++j)
            if (!(fine >> j & 1))
                e[j] = hypot4(b.m[g + j], b.Px[g + j], b.Py[g + j], b.Pz[g + j]), inv[j] = 1.0 / e[j];
        E = _mm512_load_pd(e), y = _mm512_load_pd(inv);
    }
    _mm512_storeu_pd(b.inv_E + g, y);
    W X = _mm512_loadu_pd(b.X + g), Y = _mm512_loadu_pd(b.Y + g), Z = _mm512_loadu_pd(b.Z + g);
    drift_for<W>(X, Y, Z, Px, Py, Pz, y, I);
    _mm512_storeu_pd(b.X + g, X.v), _mm512_storeu_pd(b.Y + g, Y.v), _mm512_storeu_pd(b.Z + g, Z.v);
    _mm512_storeu_pd(b.life + g, _mm512_fnmadd_pd(m, _mm512_mul_pd(I, y), _mm512_loadu_pd(b.life + g)));
    return E;
}

// The lanes of those eight that moved (I != 0) and whose lifetime ran out.
[[gnu::target("avx512f"), gnu::always_inline]] inline __mmask8 dying8(const LeapfrogBlock &b, size_t g, V I) {
    const V zero = _mm512_setzero_pd();
    return _mm512_cmp_pd_mask(I, zero, _CMP_NEQ_UQ) &
           _mm512_cmp_pd_mask(_mm512_add_pd(_mm512_loadu_pd(b.lifetime + g), _mm512_loadu_pd(b.life + g)), zero,
                              _CMP_LE_OQ);
}

[[gnu::target("avx512f"), gnu::flatten]] void kick_drift_avx512(LeapfrogBlock &b) {
    for (size_t g = 0; g < lanes; g += 8) {
        V Ef[3], cB[3];
        for (int c = 0; c < 3; ++c)
            Ef[c] = _mm512_loadu_pd(b.Ef[c] + g), cB[c] = _mm512_loadu_pd(b.cB[c] + g);
        const V I = _mm512_loadu_pd(b.I + g);
        _mm512_storeu_pd(b.E + g, push8(b, g, Ef, cB, _mm512_loadu_pd(b.w + g), I));
        if (const __mmask8 dies = dying8(b, g, I))
            for (size_t j = 0; j < 8; ++j)
                if (dies >> j & 1)
                    b.t_lost[g + j] = b.s[g + j], b.lost[g + j] = 1;
    }
}

[[gnu::target("avx512f"), gnu::flatten]] void chunk_avx512(LeapfrogBlock &b, const LeapfrogGrid &grid) {
    V Ef[3], cB[3]; // the same in every lane: the first's
    for (int c = 0; c < 3; ++c)
        Ef[c] = _mm512_set1_pd(b.Ef[c][0]), cB[c] = _mm512_set1_pd(b.cB[c][0]);
    __mmask8 alive[lanes / 8] = {};
    for (size_t k = 0; k < lanes; ++k)
        alive[k / 8] |= __mmask8((b.lost[k] == 0) << k % 8);
    const V half = _mm512_set1_pd(0.5);
    double G, F;
    for (size_t i = grid.first; i < grid.chunk && step_end(grid, i, G, F); ++i) {
        const V Gv = _mm512_set1_pd(G), Fv = _mm512_set1_pd(F);
        for (size_t g = 0; g < lanes; g += 8) {
            const V t0 = _mm512_loadu_pd(b.t0 + g);
            // The predicate is an immediate operand: a constant in each branch.
            const __mmask8 born = grid.backward ? _mm512_cmp_pd_mask(t0, Fv, _CMP_GE_OQ)
                                                : _mm512_cmp_pd_mask(t0, Fv, _CMP_LE_OQ);
            const V s = grid.backward ? _mm512_min_pd(t0, Gv) : _mm512_max_pd(t0, Gv);
            const V I = _mm512_maskz_sub_pd(alive[g / 8] & born, Fv, s);
            push8(b, g, Ef, cB, i == 0 ? _mm512_mul_pd(I, half) : I, I);
            if (const __mmask8 dies = dying8(b, g, I)) {
                _mm512_mask_storeu_pd(b.t_lost + g, dies, s);
                alive[g / 8] &= __mmask8(~dies);
            }
        }
    }
    for (size_t k = 0; k < lanes; ++k) {
        b.lost[k] = !(alive[k / 8] >> k % 8 & 1);
        b.E[k] = 1.0 / b.inv_E[k]; // read only for spin, which this block has none of
    }
}
#endif

// One build per vector width, chosen when the library loads, so results can
// differ by rounding between machines.
struct Kernels {
    void (*kick_drift)(LeapfrogBlock &);
    void (*chunk)(LeapfrogBlock &, const LeapfrogGrid &);
};

constexpr Kernels plain{[](LeapfrogBlock &b) { kick_drift(b); },
                        [](LeapfrogBlock &b, const LeapfrogGrid &g) { fixed_field_chunk(b, g); }};
#if defined(__x86_64__)
[[gnu::target("avx2,fma")]] void kick_drift_avx2(LeapfrogBlock &b) { kick_drift(b); }
[[gnu::target("avx2,fma")]] void chunk_avx2(LeapfrogBlock &b, const LeapfrogGrid &g) { fixed_field_chunk(b, g); }
const Kernels kernels =
    HVX::widest(plain, Kernels{kick_drift_avx2, chunk_avx2}, Kernels{kick_drift_avx512, chunk_avx512});
#else
const Kernels kernels = plain;
#endif

} // namespace

void leapfrog_kick_drift(LeapfrogBlock &b) { kernels.kick_drift(b); }

void leapfrog_fixed_field_chunk(LeapfrogBlock &b, const LeapfrogGrid &grid) { kernels.chunk(b, grid); }
