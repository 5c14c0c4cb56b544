#include <cmath>
#include <cstdint>

#include "beam/tile_columns.hpp"
#include "core/wide_code.hpp"
#include "elements/element.hpp"

namespace {

constexpr size_t block = TileColumns::block;

// Per entry, 1 where nothing is left to do; see column_steps_standing. The
// aperture tests are Aperture's own, written out so that the loops
// vectorise: built unfused, they give its bits.
[[gnu::always_inline]] inline uint64_t standing(const TileColumns &c, const HVX::BlockState &before, size_t first,
                                                size_t n, const uint64_t *__restrict moved, int shape, double rx,
                                                double ry) {
    const double *__restrict x = c.x + first, *__restrict y = c.y + first;
    const double *__restrict lost = c.S_lost + first, *__restrict lifetime = c.lifetime + first;
    uint64_t stands[block];
    if (shape == Aperture::NONE) {
        for (size_t i = 0; i < n; ++i)
            stands[i] = (lost[i] == lost[i]) | !(lifetime[i] > 0.0) | (moved[i] != 0);
    } else if (shape == Aperture::RECTANGULAR) {
        for (size_t i = 0; i < n; ++i) {
            const bool kept = (moved[i] != 0) & (std::fabs(before.x[i]) < rx) & (std::fabs(before.y[i]) < ry) &
                              (std::fabs(x[i]) < rx) & (std::fabs(y[i]) < ry);
            stands[i] = (lost[i] == lost[i]) | !(before.lifetime[i] > 0.0) | kept;
        }
    } else {
        const double rx2 = rx * rx, ry2 = ry * ry;
        for (size_t i = 0; i < n; ++i) {
            const bool kept = (moved[i] != 0) &
                              (rx2 * ry2 > before.x[i] * before.x[i] * ry2 + before.y[i] * before.y[i] * rx2) &
                              (rx2 * ry2 > x[i] * x[i] * ry2 + y[i] * y[i] * rx2);
            stands[i] = (lost[i] == lost[i]) | !(before.lifetime[i] > 0.0) | kept;
        }
    }
    uint64_t packed = 0;
    for (size_t i = 0; i < n; ++i)
        packed |= stands[i] << i;
    return packed;
}

using Kernel = uint64_t (*)(const TileColumns &, const HVX::BlockState &, size_t, size_t, const uint64_t *, int,
                            double, double);
uint64_t standing_plain(const TileColumns &c, const HVX::BlockState &b, size_t first, size_t n, const uint64_t *moved,
                        int shape, double rx, double ry) {
    return standing(c, b, first, n, moved, shape, rx, ry);
}
#if defined(__x86_64__)
[[gnu::target("avx512f")]] uint64_t standing_avx512(const TileColumns &c, const HVX::BlockState &b, size_t first,
                                                    size_t n, const uint64_t *moved, int shape, double rx, double ry) {
    return standing(c, b, first, n, moved, shape, rx, ry);
}
[[gnu::target("avx2")]] uint64_t standing_avx2(const TileColumns &c, const HVX::BlockState &b, size_t first, size_t n,
                                               const uint64_t *moved, int shape, double rx, double ry) {
    return standing(c, b, first, n, moved, shape, rx, ry);
}
const Kernel kernel = HVX::widest<Kernel>(standing_plain, standing_avx2, standing_avx512);
#else
const Kernel kernel = standing_plain;
#endif

} // namespace

uint64_t Element::column_steps_standing(const TileColumns &c, const HVX::BlockState &before, size_t first, size_t n,
                                        const uint64_t *moved) const {
    return kernel(c, before, first, n, moved, is_limited() ? int(shape) : int(NONE), rx, ry);
}
