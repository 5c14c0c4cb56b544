/*
 * Tests particles held in columns against an element's aperture, a block at a time, and answers
 * with masks of one bit per particle. standing and outside hold the loops, thin wrappers build
 * them for several instruction sets, and the two Element methods call the chosen build through a
 * pointer. column_steps_standing hands its mask to the caller, while lose_outside_aperture acts on
 * its own mask and writes where each particle was lost. Both tests read a NaN in S_lost as "not
 * lost".
 */
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "beam/tile_columns.hpp"
#include "core/wide_code.hpp"
#include "elements/element.hpp"

namespace {

// Must not exceed 64, since packed gives each entry one bit of a uint64_t.
constexpr size_t block = TileColumns::block;

// Aperture's own tests, on its constants taken by value so that the loops
// vectorise; built unfused, they give its bits.
struct Wall {
    int shape;
    double rx, ry; // mm
    Aperture::Ellipse ellipse;
};
[[gnu::always_inline]] inline bool in_rectangle(double x, double y, const Wall &w) {
    return Aperture::inside_rectangle(x, y, w.rx, w.ry);
}
[[gnu::always_inline]] inline bool in_ellipse(double x, double y, const Wall &w) {
    return Aperture::inside_ellipse(x, y, w.ellipse);
}

// flag(i) of entries 0 .. n - 1 (at most a block), bit i for entry i.
template <class Flag> [[gnu::always_inline]] inline uint64_t packed(size_t n, Flag flag) {
    // The flags go through an array so that the loop calling flag has independent entries and can
    // vectorise; the second loop then gathers them, flags 1, 0, 1 becoming bits 5.
    uint64_t flags[block];
    for (size_t i = 0; i < n; ++i)
        flags[i] = flag(i);
    uint64_t bits = 0;
    for (size_t i = 0; i < n; ++i)
        bits |= flags[i] << i;
    return bits;
}

// Per entry, 1 where nothing is left to do; see column_steps_standing.
[[gnu::always_inline]] inline uint64_t standing(const TileColumns &c, const HVX::BlockState &before, size_t first,
                                                size_t n, const uint64_t *__restrict moved, const Wall w) {
    const double *__restrict x = c.x + first, *__restrict y = c.y + first;
    const double *__restrict lost = c.S_lost + first, *__restrict lifetime = c.lifetime + first;
    if (w.shape == Aperture::NONE)
        return packed(n, [&](size_t i) {
            // lost == lost fails only for NaN, so it is 1 for a particle already lost, and
            // !(lifetime > 0) takes in a NaN lifetime too. The single | evaluates every term,
            // which leaves no branch in the loop.
            return uint64_t((lost[i] == lost[i]) | !(lifetime[i] > 0.0) | (moved[i] != 0));
        });
    // With a wall, a moved particle stands only if it was inside both before and after the step;
    // otherwise its bit stays 0. The lifetime tested is the one from before the step.
    const auto stands = [&](size_t i, bool kept) {
        return uint64_t((lost[i] == lost[i]) | !(before.lifetime[i] > 0.0) | ((moved[i] != 0) & kept));
    };
    if (w.shape == Aperture::RECTANGULAR)
        return packed(n, [&](size_t i) {
            return stands(i, in_rectangle(before.x[i], before.y[i], w) & in_rectangle(x[i], y[i], w));
        });
    return packed(n, [&](size_t i) {
        return stands(i, in_ellipse(before.x[i], before.y[i], w) & in_ellipse(x[i], y[i], w));
    });
}

// Per entry, 1 where a valid particle stands outside the aperture (a shape
// other than NONE).
[[gnu::always_inline]] inline uint64_t outside(const TileColumns &c, size_t first, size_t n, const Wall w) {
    const double *__restrict x = c.x + first, *__restrict y = c.y + first;
    const double *__restrict lost = c.S_lost + first, *__restrict lifetime = c.lifetime + first;
    const auto out = [&](size_t i, bool inside) {
        // A NaN coordinate fails the inside test, so a valid particle that has one counts as
        // outside.
        return uint64_t((lost[i] != lost[i]) & (lifetime[i] > 0.0) & !inside);
    };
    if (w.shape == Aperture::RECTANGULAR)
        return packed(n, [&](size_t i) { return out(i, in_rectangle(x[i], y[i], w)); });
    return packed(n, [&](size_t i) { return out(i, in_ellipse(x[i], y[i], w)); });
}

using Kernel = uint64_t (*)(const TileColumns &, const HVX::BlockState &, size_t, size_t, const uint64_t *,
                            const Wall &);
using OutsideKernel = uint64_t (*)(const TileColumns &, size_t, size_t, const Wall &);
uint64_t outside_plain(const TileColumns &c, size_t first, size_t n, const Wall &w) { return outside(c, first, n, w); }
uint64_t standing_plain(const TileColumns &c, const HVX::BlockState &b, size_t first, size_t n, const uint64_t *moved,
                        const Wall &w) {
    return standing(c, b, first, n, moved, w);
}
#if defined(__x86_64__)
[[gnu::target("avx512f")]] uint64_t standing_avx512(const TileColumns &c, const HVX::BlockState &b, size_t first,
                                                    size_t n, const uint64_t *moved, const Wall &w) {
    return standing(c, b, first, n, moved, w);
}
// The target adds avx2 but not fma, although widest asks for both: a fused x * x * cx + y * y * cy
// would round differently from Aperture's own test.
[[gnu::target("avx2")]] uint64_t standing_avx2(const TileColumns &c, const HVX::BlockState &b, size_t first, size_t n,
                                               const uint64_t *moved, const Wall &w) {
    return standing(c, b, first, n, moved, w);
}
// Set during static initialisation and null until then, so static initialisers in other files must
// not reach these kernels.
const Kernel kernel = HVX::widest<Kernel>(standing_plain, standing_avx2, standing_avx512);
[[gnu::target("avx512f")]] uint64_t outside_avx512(const TileColumns &c, size_t first, size_t n, const Wall &w) {
    return outside(c, first, n, w);
}
[[gnu::target("avx2")]] uint64_t outside_avx2(const TileColumns &c, size_t first, size_t n, const Wall &w) {
    return outside(c, first, n, w);
}
const OutsideKernel outside_kernel = HVX::widest<OutsideKernel>(outside_plain, outside_avx2, outside_avx512);
#else
const Kernel kernel = standing_plain;
const OutsideKernel outside_kernel = outside_plain;
#endif

} // namespace

uint64_t Element::column_steps_standing(const TileColumns &c, const HVX::BlockState &before, size_t first, size_t n,
                                        const uint64_t *moved) const {
    // An unset half-width means no limit whatever the shape says, so such an aperture is passed on
    // as NONE.
    return kernel(c, before, first, n, moved, Wall{is_limited() ? int(shape) : int(NONE), rx, ry, ellipse_constants()});
}

void Element::lose_outside_aperture(const TileColumns &c, size_t first, size_t last, bool backward) const {
    if (!is_limited())
        return;
    // The plane a particle leaves by: the entrance, at 0, when tracking backward, else the far
    // end.
    const double exit_plane = backward ? 0.0 : get_length();
    const Wall wall{int(shape), rx, ry, ellipse_constants()};
    for (size_t o = first; o < last; o += block) {
        const size_t n = std::min(block, last - o);
        // Each turn takes the lowest set bit and then clears it: in the block at o = 0, binary
        // 1010 marks entries 1 and 3. A block without losses takes no turn.
        for (uint64_t out = outside_kernel(c, o, n, wall); out != 0; out &= out - 1)
            c.S_lost[o + size_t(__builtin_ctzll(out))] = exit_plane;
    }
}
