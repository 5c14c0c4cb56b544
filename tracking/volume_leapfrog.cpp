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

constexpr size_t lanes = LeapfrogBlock::lanes, group = LeapfrogBlock::group;

// Below 2^-900 or above 2^900 a square of E^2's sum may have been lost: that
// lane takes the careful root.
constexpr double E2_low = norm_plain_low, E2_high = norm_plain_high; // MeV^2

// The step of a block whose lanes are gated (I, w, s set); inline in both
// entries, so that a lane's arithmetic is the same code whichever steps it.
// A lane whose electric field is 0 keeps its energy: the turn takes it as it
// is, and no root is taken. Electric: some lane of the block may have an
// electric field (false: none has, and the same bits come out without the
// roots).
template <bool Electric> [[gnu::always_inline]] inline void kick_drift(LeapfrogBlock &b) {
    double E2[lanes];
    int64_t odd = 0, electric[lanes];
    const size_t used = b.width();
    for (size_t g = 0; g < used; g += group)
        for (size_t k = g; k < g + group; ++k) {
            double Px = b.Px[k], Py = b.Py[k], Pz = b.Pz[k];
            const double h = 0.5 * (b.k[k] * b.w[k]);
            if constexpr (Electric) {
                const double Ex = b.Ef[0][k], Ey = b.Ef[1][k], Ez = b.Ef[2][k];
                electric[k] = (Ex != 0.0) | (Ey != 0.0) | (Ez != 0.0);
                const double m2 = b.m[k] * b.m[k];
                lorentz_kick_at(Px, Py, Pz, m2, b.inv_E[k], electric[k] != 0, h, Ex, Ey, Ez, b.cB[0][k], b.cB[1][k],
                                b.cB[2][k]);
                E2[k] = m2 + Px * Px + Py * Py + Pz * Pz;
                odd |= electric[k] & !(E2[k] >= E2_low && E2[k] <= E2_high);
                b.E[k] = electric[k] ? std::sqrt(E2[k]) : b.E[k];
            } else {
                magnetic_turn(Px, Py, Pz, h * b.inv_E[k], b.cB[0][k], b.cB[1][k], b.cB[2][k]);
            }
            b.Px[k] = Px, b.Py[k] = Py, b.Pz[k] = Pz;
        }
    if (odd)
        for (size_t k = 0; k < used; ++k)
            if (electric[k] && !(E2[k] >= E2_low && E2[k] <= E2_high))
                b.E[k] = hypot4(b.m[k], b.Px[k], b.Py[k], b.Pz[k]);
    for (size_t g = 0; g < used; g += group)
        for (size_t k = g; k < g + group; ++k) {
            if constexpr (Electric)
                b.inv_E[k] = electric[k] ? 1.0 / b.E[k] : b.inv_E[k];
            drift_for(b.X[k], b.Y[k], b.Z[k], b.Px[k], b.Py[k], b.Pz[k], b.inv_E[k], b.I[k]);
            b.life[k] -= b.m[k] * (b.I[k] * b.inv_E[k]);
            const int64_t dies = (b.I[k] != 0.0) & (b.lifetime[k] + b.life[k] <= 0.0);
            b.t_lost[k] = dies ? b.s[k] : b.t_lost[k];
            b.lost[k] |= dies;
        }
}

// Whether some lane of the block has an electric field.
inline bool any_electric(const LeapfrogBlock &b) {
    int64_t any = 0;
    for (int c = 0; c < 3; ++c)
        for (size_t k = 0; k < b.width(); ++k)
            any |= b.Ef[c][k] != 0.0;
    return any;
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
        for (size_t k = 0; k < b.width(); ++k) {
            const double t0 = b.t0[k];
            const bool born = grid.backward ? t0 >= F : t0 <= F;
            const double s = grid.backward ? std::min(G, t0) : std::max(G, t0);
            const double I = (b.lost[k] == 0) & born ? F - s : 0.0;
            b.s[k] = s, b.I[k] = I;
            b.w[k] = i == 0 ? I / 2 : I;
        }
        kick_drift<false>(b); // the block's field holds no electric part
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
// w, moved by I; as kick_drift<Electric>.
template <bool Electric>
[[gnu::target("avx512f"), gnu::always_inline]] inline void push8(LeapfrogBlock &b, size_t g, const V Ef[3],
                                                                 const V cB[3], V w, V I) {
    const V m = _mm512_loadu_pd(b.m + g);
    W px = _mm512_loadu_pd(b.Px + g), py = _mm512_loadu_pd(b.Py + g), pz = _mm512_loadu_pd(b.Pz + g);
    const W h = _mm512_mul_pd(_mm512_set1_pd(0.5), _mm512_mul_pd(_mm512_loadu_pd(b.k + g), w));
    V y = _mm512_loadu_pd(b.inv_E + g);
    if constexpr (Electric) {
        const V zero = _mm512_setzero_pd();
        const __mmask8 electric = _mm512_cmp_pd_mask(Ef[0], zero, _CMP_NEQ_UQ) |
                                  _mm512_cmp_pd_mask(Ef[1], zero, _CMP_NEQ_UQ) |
                                  _mm512_cmp_pd_mask(Ef[2], zero, _CMP_NEQ_UQ);
        const W m2 = _mm512_mul_pd(m, m), Ex = Ef[0], Ey = Ef[1], Ez = Ef[2];
        px = px + h * Ex, py = py + h * Ey, pz = pz + h * Ez;
        const V ie = _mm512_mask_blend_pd(electric, y, lane_inverse_sqrt(m2 + px * px + py * py + pz * pz).v);
        magnetic_turn<W>(px, py, pz, h * W(ie), cB[0], cB[1], cB[2]);
        px = px + h * Ex, py = py + h * Ey, pz = pz + h * Ez;
        const V Px = px.v, Py = py.v, Pz = pz.v;
        const V E2 = _mm512_fmadd_pd(Pz, Pz, _mm512_fmadd_pd(Py, Py, _mm512_fmadd_pd(Px, Px, _mm512_mul_pd(m, m))));
        const V half_E2 = _mm512_mul_pd(_mm512_set1_pd(0.5), E2), three_halves = _mm512_set1_pd(1.5);
        V z = _mm512_rsqrt14_pd(E2);
        for (int pass = 0; pass < 2; ++pass)
            z = _mm512_mul_pd(z, _mm512_fnmadd_pd(half_E2, _mm512_mul_pd(z, z), three_halves));
        V E = _mm512_mul_pd(E2, z);
        const __mmask8 fine = _mm512_cmp_pd_mask(E2, _mm512_set1_pd(E2_low), _CMP_GE_OQ) &
                              _mm512_cmp_pd_mask(E2, _mm512_set1_pd(E2_high), _CMP_LE_OQ);
        if ((fine | __mmask8(~electric)) != 0xff) {
            alignas(64) double e[8], inv[8];
            _mm512_store_pd(e, E), _mm512_store_pd(inv, z);
            for (size_t j = 0; j < 8; ++j)
                if (!(fine >> j & 1))
                    e[j] = hypot4(b.m[g + j], Px[j], Py[j], Pz[j]), inv[j] = 1.0 / e[j];
            E = _mm512_load_pd(e), z = _mm512_load_pd(inv);
        }
        y = _mm512_mask_blend_pd(electric, y, z);
        _mm512_storeu_pd(b.E + g, _mm512_mask_blend_pd(electric, _mm512_loadu_pd(b.E + g), E));
        _mm512_storeu_pd(b.inv_E + g, y);
    } else {
        magnetic_turn<W>(px, py, pz, h * W(y), cB[0], cB[1], cB[2]);
    }
    const V Px = px.v, Py = py.v, Pz = pz.v;
    _mm512_storeu_pd(b.Px + g, Px), _mm512_storeu_pd(b.Py + g, Py), _mm512_storeu_pd(b.Pz + g, Pz);
    W X = _mm512_loadu_pd(b.X + g), Y = _mm512_loadu_pd(b.Y + g), Z = _mm512_loadu_pd(b.Z + g);
    drift_for<W>(X, Y, Z, Px, Py, Pz, y, I);
    _mm512_storeu_pd(b.X + g, X.v), _mm512_storeu_pd(b.Y + g, Y.v), _mm512_storeu_pd(b.Z + g, Z.v);
    _mm512_storeu_pd(b.life + g, _mm512_fnmadd_pd(m, _mm512_mul_pd(I, y), _mm512_loadu_pd(b.life + g)));
}

// The lanes of those eight that moved (I != 0) and whose lifetime ran out.
[[gnu::target("avx512f"), gnu::always_inline]] inline __mmask8 dying8(const LeapfrogBlock &b, size_t g, V I) {
    const V zero = _mm512_setzero_pd();
    return _mm512_cmp_pd_mask(I, zero, _CMP_NEQ_UQ) &
           _mm512_cmp_pd_mask(_mm512_add_pd(_mm512_loadu_pd(b.lifetime + g), _mm512_loadu_pd(b.life + g)), zero,
                              _CMP_LE_OQ);
}

[[gnu::target("avx512f"), gnu::flatten]] void kick_drift_avx512(LeapfrogBlock &b) {
    for (size_t g = 0; g < b.width(); g += 8) {
        V Ef[3], cB[3];
        for (int c = 0; c < 3; ++c)
            Ef[c] = _mm512_loadu_pd(b.Ef[c] + g), cB[c] = _mm512_loadu_pd(b.cB[c] + g);
        const V I = _mm512_loadu_pd(b.I + g), w = _mm512_loadu_pd(b.w + g), zero = _mm512_setzero_pd();
        if (_mm512_cmp_pd_mask(Ef[0], zero, _CMP_NEQ_UQ) | _mm512_cmp_pd_mask(Ef[1], zero, _CMP_NEQ_UQ) |
            _mm512_cmp_pd_mask(Ef[2], zero, _CMP_NEQ_UQ))
            push8<true>(b, g, Ef, cB, w, I);
        else
            push8<false>(b, g, Ef, cB, w, I);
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
    const size_t used = b.width();
    for (size_t k = 0; k < used; ++k)
        alive[k / 8] |= __mmask8((b.lost[k] == 0) << k % 8);
    const V half = _mm512_set1_pd(0.5);
    double G, F;
    for (size_t i = grid.first; i < grid.chunk && step_end(grid, i, G, F); ++i) {
        const V Gv = _mm512_set1_pd(G), Fv = _mm512_set1_pd(F);
        for (size_t g = 0; g < used; g += 8) {
            const V t0 = _mm512_loadu_pd(b.t0 + g);
            // The predicate is an immediate operand: a constant in each branch.
            const __mmask8 born = grid.backward ? _mm512_cmp_pd_mask(t0, Fv, _CMP_GE_OQ)
                                                : _mm512_cmp_pd_mask(t0, Fv, _CMP_LE_OQ);
            const V s = grid.backward ? _mm512_min_pd(t0, Gv) : _mm512_max_pd(t0, Gv);
            const V I = _mm512_maskz_sub_pd(alive[g / 8] & born, Fv, s);
            push8<false>(b, g, Ef, cB, i == 0 ? _mm512_mul_pd(I, half) : I, I); // no electric field
            if (const __mmask8 dies = dying8(b, g, I)) {
                _mm512_mask_storeu_pd(b.t_lost + g, dies, s);
                alive[g / 8] &= __mmask8(~dies);
            }
        }
    }
    for (size_t k = 0; k < used; ++k)
        b.lost[k] = !(alive[k / 8] >> k % 8 & 1);
}
#endif

// One build per vector width, chosen when the library loads, so results can
// differ by rounding between machines.
struct Kernels {
    void (*kick_drift)(LeapfrogBlock &);
    void (*chunk)(LeapfrogBlock &, const LeapfrogGrid &);
};

constexpr Kernels plain{[](LeapfrogBlock &b) { any_electric(b) ? kick_drift<true>(b) : kick_drift<false>(b); },
                        [](LeapfrogBlock &b, const LeapfrogGrid &g) { fixed_field_chunk(b, g); }};
#if defined(__x86_64__)
[[gnu::target("avx2,fma")]] void kick_drift_avx2(LeapfrogBlock &b) {
    any_electric(b) ? kick_drift<true>(b) : kick_drift<false>(b);
}
[[gnu::target("avx2,fma")]] void chunk_avx2(LeapfrogBlock &b, const LeapfrogGrid &g) { fixed_field_chunk(b, g); }
const Kernels kernels =
    HVX::widest(plain, Kernels{kick_drift_avx2, chunk_avx2}, Kernels{kick_drift_avx512, chunk_avx512});
#else
const Kernels kernels = plain;
#endif

} // namespace

void leapfrog_kick_drift(LeapfrogBlock &b) { kernels.kick_drift(b); }

void leapfrog_fixed_field_chunk(LeapfrogBlock &b, const LeapfrogGrid &grid) { kernels.chunk(b, grid); }
