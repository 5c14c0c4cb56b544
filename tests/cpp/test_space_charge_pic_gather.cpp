#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "beam/bunch6d.hpp"
#include "collective_effects/space_charge_pic.hpp"
#include "thread_test_support.hpp"

namespace {

// n protons spread in every coordinate and slope, from a fixed sequence;
// one with no position and one without charge, which the gather must skip
// or leave at zero without disturbing the others.
Bunch6d spread_bunch(size_t n) {
    uint64_t state = 12345;
    auto uniform = [&state] { // in [-0.5, 0.5)
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return double(state >> 11) * 0x1p-53 - 0.5;
    };
    MatrixNd M(n, 9);
    for (size_t i = 0; i < n; ++i) {
        const double row[9] = {2 * uniform(), 0.2 * uniform(), 1.6 * uniform(), 0.2 * uniform(), 6 * uniform(),
                               700 + 20 * uniform(), 938.272, 1.0, 1e3};
        for (size_t k = 0; k < 9; ++k)
            M(i, k) = row[k];
    }
    M(7, 0) = std::numeric_limits<double>::quiet_NaN();
    M(11, 7) = 0.0;
    return Bunch6d(M);
}

class PicGatherOrder : public RestoresThreadCount {};

TEST_F(PicGatherOrder, ByPlaneGivesEachParticleTheBitsOfBunchOrder) {
    // The gather that visits the particles plane by plane (meant for meshes
    // larger than a cache, forced here) must add each particle's own force to
    // its own row: a row given to another particle, skipped or added twice
    // changes the bits.
    const Bunch6d b = spread_bunch(5000);
    for (size_t threads : {1, 3}) {
        HVX::number_of_threads = threads;
        SpaceCharge_PIC_FreeSpace e(12, 10, 16);
        MatrixNd in_order, by_plane;
        e.sorted_gather_bytes = std::numeric_limits<size_t>::max();
        e.compute_force(in_order, b, ParticleSelector());
        e.sorted_gather_bytes = 0;
        e.compute_force(by_plane, b, ParticleSelector());
        ASSERT_EQ(by_plane.size1(), b.size());
        size_t differ = 0;
        for (size_t i = 0; i < b.size(); ++i)
            differ += std::memcmp(in_order.row(i), by_plane.row(i), 3 * sizeof(double)) != 0;
        EXPECT_EQ(differ, 0u) << threads << " threads";
        EXPECT_NE(by_plane(0, 0), 0.0);
        EXPECT_EQ(by_plane(11, 0), 0.0); // no charge, no force
    }
}

} // namespace
