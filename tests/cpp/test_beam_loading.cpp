#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bunch_test_support.hpp"
#include "collective_effects/beam_loading.hpp"
#include "elements/rf/sw_structure.hpp"
#include "stop_test_support.hpp"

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

// Ctrl-C at any question of a set-up, from the zeros of the response to the
// last sum of the wake: no object and no message of failure. The wake is the
// same however the set-up before it was stopped.
TEST(BeamLoading, AStopAtAnyQuestionOfASetUpMakesNoObject) {
    const auto make = [] {
        return BeamLoading(12, 3e9, 2.0 * M_PI / 3.0, profile({1e4}), profile({5e7}), profile({0.002}));
    };
    std::vector<double> wake;
    double mb = 0.0; // the response to one charge: rows by steps of the filling time
    const int questions = questions_of([&] {
        const BeamLoading bl = make();
        wake.assign(bl.wake_function.data(), bl.wake_function.data() + bl.wake_function.size());
        mb = double(bl.get_vg().size()) * (std::floor(bl.get_tfill() / bl.get_dt()) + 1.0) * 8.0 / double(1 << 20);
    });
    ASSERT_GT(questions, int(mb) + 1); // the zeros ask once a megabyte, the march and the wake after them
    for (int at : {1, questions / 2, questions}) {
        StoppingHost host(at);
        const std::string err = stderr_of([&] { EXPECT_THROW(make(), HVX::Interrupted) << at; });
        EXPECT_EQ(StoppingHost::questions, at);
        EXPECT_EQ(err, "");
    }
    const BeamLoading again = make();
    ASSERT_EQ(again.wake_function.size(), wake.size());
    EXPECT_TRUE(std::equal(wake.begin(), wake.end(), again.wake_function.data()));
}

// Ctrl-C in a set-up: no object and no message of failure; in a solution or
// an unloaded gradient: the effect exactly as it was before the call.
TEST(BeamLoading, AStopRequestMakesNoObjectAndKeepsEveryTable) {
    const double phase = M_PI;
    {
        StoppingHost host;
        const std::string err = stderr_of([&] {
            EXPECT_THROW(BeamLoading(10, 3e9, phase, profile({1e4}), profile({5e7}), profile({0.001})),
                         HVX::Interrupted);
        });
        EXPECT_EQ(err, "");
    }
    BeamLoading bl(4, 3e9, phase, profile({1e4}), profile({5e7}), profile({0.02}));
    const SW_Structure field(1e7, 3e9, 0.05, 8); // half-wave cells
    bl.solve_pde_transient(1e9, 3e9, 20);
    bl.set_unloaded_gradient(std::vector<double>(50, 2e7), 10.0, 5.0, field);
    const BeamLoading kept = bl;
    {
        StoppingHost host;
        // bunches stacked in one step (f_b far above 1 / dz): every one lays its slices
        EXPECT_THROW(bl.solve_pde_transient(1e9, 1e13, 100000000), HVX::Interrupted);
        EXPECT_THROW(bl.set_unloaded_gradient(std::vector<double>(3, 1e7), 1e5, 7.0, field), HVX::Interrupted);
        EXPECT_THROW(bl.set_early_injection(9.0, field), HVX::Interrupted);
    }
    const auto same = [](const TMesh2d<double> &a, const TMesh2d<double> &b) {
        const size_t n = a.size1() * a.size2();
        return a.size1() == b.size1() && a.size2() == b.size2() && std::equal(a.data(), a.data() + n, b.data());
    };
    EXPECT_TRUE(same(bl.G, kept.G));
    EXPECT_EQ(bl.twindow, kept.twindow);
    EXPECT_TRUE(same(bl.G_unloaded, kept.G_unloaded));
    ASSERT_EQ(bl.G_fieldmap.size(), kept.G_fieldmap.size());
    EXPECT_TRUE(std::equal(bl.G_fieldmap.data(), bl.G_fieldmap.data() + bl.G_fieldmap.size(), kept.G_fieldmap.data()));
    EXPECT_EQ(bl.z0, kept.z0);
    EXPECT_EQ(bl.tinj_offset, 5.0);
    EXPECT_TRUE(bl.unloaded_set);
    EXPECT_TRUE(field.t0_is_unset());
}
