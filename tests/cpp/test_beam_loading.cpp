#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "collective_effects/beam_loading.hpp"

namespace {

Mesh1d profile(std::initializer_list<double> v) {
    Mesh1d m(v.size());
    size_t i = 0;
    for (double x : v)
        m.elem(i++) = x;
    return m;
}

} // namespace

// The stencil sums of the wake set-up against the literal bicubic loops, on a
// tapered structure (every coefficient of the beam-loading equation non-zero).
TEST(BeamLoading, WakeStencilEqualsLiteralBicubicSums) {
    for (size_t ncells : {3u, 6u}) {
        const BeamLoading bl(ncells, 3e9, 2.0 * M_PI / 3.0, profile({9000, 11000, 12000}),
                             profile({4e7, 5e7, 5.5e7, 6e7}), profile({0.03, 0.02, 0.012}));
        const std::vector<double> ref = bl.wake_function_reference();
        ASSERT_EQ(ref.size(), bl.wake_function.size());
        double scale = 0.0;
        for (double w : ref)
            scale = std::max(scale, std::fabs(w));
        for (size_t s = 0; s < ref.size(); ++s)
            EXPECT_NEAR(bl.wake_function.elem(s), ref[s], 1e-12 * scale) << "sample " << s;
    }
}

TEST(BeamLoading, BinCountRoundsToPowerOfTwoMinusOne) {
    const size_t cases[][2] = {{16, 31}, {15, 15}, {1, 1}, {0, 0}};
    for (const auto &c : cases) {
        const BeamLoading bl(2, 3e9, 2.0 * M_PI / 3.0, profile({1e4}), profile({5e7}), profile({0.02}), c[0]);
        EXPECT_EQ(bl.nbins, c[1]);
    }
}

// A one-sample profile holds everywhere; tfill = L / vg, Simpson exact.
TEST(BeamLoading, ConstantProfilesAndFillingTime) {
    const BeamLoading bl(5, 3e9, 2.0 * M_PI / 3.0, profile({1e4}), profile({5e7}), profile({0.02}));
    EXPECT_EQ(bl.vg.size(), 26u);
    EXPECT_NEAR(bl.tfill, bl.Lstructure / 0.02, 1e-9 * bl.tfill);
    for (double d : bl.dvg)
        EXPECT_EQ(d, 0.0);
}
