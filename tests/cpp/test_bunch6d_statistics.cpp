/*
 * Checks the summary record of get_info() and the temperatures of get_bunch_temperature() against
 * values worked out by hand from small bunches. Each row of a matrix is one particle, and its
 * optional ninth column is the number of real particles it stands for. Loss marks or a selector
 * then decide which rows count. Tests of the whole record go through fields(), which reads it as a
 * plain array, so they depend on the order of its members.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "beam/bunch6d.hpp"
#include "bunch_test_support.hpp"

namespace {

// Relies on S being the first of 44 consecutive doubles in the record; a member added, moved or
// given another type changes what the loops over k compare.
const double* fields(const Bunch6d_info &info) { return &info.S; }

TEST(Bunch6dInfo, EmptyBunchGivesZeroRecordSilently) {
    Bunch6d_info info;
    // A value other than 0 beforehand shows that the record is really overwritten.
    info.S = 1.0;
    EXPECT_EQ(stderr_of([&] { info = Bunch6d().get_info(); }), "");
    for (int k = 0; k < 44; ++k)
        EXPECT_EQ(fields(info)[k], 0.0) << k;
}

TEST(Bunch6dInfo, NoSelectedParticle) {
    Bunch6d b(matrix({{1, 2, 3, 4, 5, 100, 938.272, 1, 1}, {2, 2, 3, 4, 5, 100, 938.272, 1, 1}}));
    b.S = 3.0;
    for (Particle &p : b.get_particles())
        p.lost_at(1.0);
    Bunch6d_info info;
    const std::string text = stderr_of([&] { info = b.get_info(); });
    EXPECT_EQ(text, "warning: as the beam's first particle was lost, Bunch6d::get_info() will use the beam centroid "
                    "as reference particle.\n");
    EXPECT_EQ(info.S, 3.0);
    // Starts at 1 because entry 0 is S, which is still copied from the bunch when no particle is
    // selected.
    for (int k = 1; k < 44; ++k)
        EXPECT_EQ(fields(info)[k], 0.0) << k;
}

TEST(Bunch6dInfo, OneSelectedParticle) {
    Bunch6d b(matrix({{3, 2, 4, 1, 5, 100, 938.272, 1, 7}, {9, 9, 9, 9, 9, 100, 938.272, 1, 1}}));
    b.get_particle(1).lost_at(0.0);
    const Bunch6d_info info = b.get_info();
    EXPECT_EQ(info.mean_x, 3.0);
    EXPECT_EQ(info.mean_yp, 1.0);
    EXPECT_NEAR(info.mean_E, std::hypot(938.272, 100.0), 1e-12);
    EXPECT_NEAR(info.mean_K, std::hypot(938.272, 100.0) - 938.272, 1e-12);
    // x = 3 and y = 4 give the radius 5, and with one particle every percentile falls on it.
    for (double r : {info.rmax, info.rmax90, info.rmax99, info.rmax99p9})
        EXPECT_EQ(r, 5.0);
    EXPECT_EQ(info.transmission, 7.0);
    // Walks the members in declaration order from sigma_x to disp_py; a single particle has no
    // spread, so all of them are 0.
    for (const double *f = &info.sigma_x; f <= &info.disp_py; ++f)
        EXPECT_EQ(*f, 0.0);
}

TEST(Bunch6dInfo, IdenticalParticlesHaveNoEmittance) {
    const Bunch6d b(matrix({{1, 2, 3, 4, 5, 100, 938.272, 1}, {1, 2, 3, 4, 5, 100, 938.272, 1}}));
    const Bunch6d_info info = b.get_info();
    EXPECT_EQ(info.emitt_x, 0.0);
    EXPECT_EQ(info.emitt_6d, 0.0);
    // The spread and the emittance are both 0, so their ratio is not a finite number.
    EXPECT_FALSE(std::isfinite(info.beta_x));
}

TEST(Bunch6dInfo, PercentileRadii) {
    // Radii 1 to 11 mm: 90 % -> entry trunc(9.0) = 9 (10 mm), 99 % -> trunc(9.9) = 9, 99.9 % -> trunc(9.99) = 9.
    MatrixNd M(11, 8, 0.0);
    // (0.6, 0.8) has length 1, so r is the radius itself; it runs from 11 down to 1, and the
    // percentiles come out right only if the radii are sorted first.
    for (size_t i = 0; i < 11; ++i) {
        const double r = double(11 - i); // unsorted on purpose
        M(i, 0) = r * 0.6;
        M(i, 2) = r * 0.8;
        M(i, 5) = 100.0;
        M(i, 6) = 1.0;
    }
    const Bunch6d_info info = Bunch6d(M).get_info();
    EXPECT_NEAR(info.rmax, 11.0, 1e-12);
    EXPECT_NEAR(info.rmax90, 10.0, 1e-12);
    EXPECT_NEAR(info.rmax99, 10.0, 1e-12);
    EXPECT_NEAR(info.rmax99p9, 10.0, 1e-12);
}

TEST(Bunch6dInfo, TransmissionCountsRealParticles) {
    const Bunch6d b(matrix({{0, 0, 0, 0, 0, 100, 1, 1, 1000}, {1, 0, 0, 0, 0, 100, 1, 1, 1000}}));
    EXPECT_EQ(b.get_info().transmission, 2000.0);
}

TEST(Bunch6dInfo, WithoutEnergySpreadBetasAreSigmaOverEmittance) {
    // x and xp uncorrelated, same momentum everywhere: C[d,d] = 0.
    const Bunch6d b(matrix({{1, 0, 0, 1, 0, 100, 1, 1}, {-1, 0, 0, -1, 1, 100, 1, 1},
                            {0, 1, 1, 0, 2, 100, 1, 1}, {0, -1, -1, 0, 3, 100, 1, 1}}));
    const Bunch6d_info info = b.get_info();
    const double sxx = 2.0 / 3.0; // sample variance of (1, -1, 0, 0)
    EXPECT_NEAR(info.emitt_x, sxx * 100.0, 1e-10); // geometric sxx times beta-gamma = 100
    // xp has the same variance 2/3 as x and no covariance with it, so the geometric emittance is
    // sqrt(2/3 * 2/3) = 2/3 and beta is 1.
    EXPECT_NEAR(info.beta_x, sxx / sxx, 1e-12);
    EXPECT_EQ(info.alpha_x, 0.0);
    EXPECT_EQ(info.disp_x, 0.0);
    EXPECT_EQ(info.disp_z, 0.0);
}

TEST(Bunch6dTemperature, KineticEnergySpreadPerSpecies) {
    // Species A: two particles along z with Pz 1 and 3 (mass 1): values 0.5 and 4.5,
    // weights 1 and 3. Species B: one particle, contributes 0.
    const Bunch6d b(matrix({{0, 0, 0, 0, 0, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 3, 1, 1, 3},
                            {0, 0, 0, 0, 0, 7, 2, 1, 5}, {0, 0, 0, 0, 0, 7, 2, 1, 0}}));
    // The values 0.5 and 4.5 are Pz squared over twice the mass. The last row has the mass of
    // species B but weight 0, so it does not count as a second particle there.
    const StaticVector<3> T = b.get_bunch_temperature();
    // Weighted mean 3.5, spread 1 (0.5 - 3.5)^2 + 3 (4.5 - 3.5)^2 = 12; times a / ((a - 1) W) = 2 / 4.
    EXPECT_NEAR(T[2], 12.0 * 2.0 / 4.0 * 1e6, 1e-6);
    EXPECT_EQ(T[0], 0.0);
    EXPECT_EQ(T[1], 0.0);
    // Two masses make two species of one particle each, and one particle alone has no spread.
    const Bunch6d single(matrix({{0, 0, 0, 0, 0, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 3, 2, 1, 1}}));
    EXPECT_EQ(single.get_bunch_temperature()[2], 0.0);
}

TEST(Bunch6dInfo, SelectorDecidesWhichParticlesCount) {
    Bunch6d b(matrix({{1, 0, 0, 0, 0, 100, 1, 1, 10}, {3, 0, 0, 0, 0, 100, 1, 1, 20}, {8, 0, 0, 0, 0, 100, 1, 1, 30}}));
    b.get_particle(2).lost_at(0.0);
    // The using declaration keeps the other call operators of the base class visible, which the
    // override would otherwise hide.
    struct Everything : ParticleSelector {
        using ParticleSelector::operator();
        bool operator()(const Particle &) const override { return true; }
    } everything;
    EXPECT_EQ(b.get_info().transmission, 30.0);
    // The mean ignores the weights: (1 + 3) / 2 = 2, where weights of 10 and 20 would give 2.33.
    // Transmission does add them up.
    EXPECT_EQ(b.get_info().mean_x, 2.0);
    const Bunch6d_info all = b.get_info(everything);
    EXPECT_EQ(all.transmission, 60.0);
    EXPECT_EQ(all.mean_x, 4.0);
    EXPECT_EQ(all.rmax, 8.0);
    // The deviations from the mean 4 are -3, -1 and 4, so the variance is 26 / 2 = 13.
    EXPECT_NEAR(all.sigma_x, std::sqrt(13.0), 1e-12); // sample variance of (1, 3, 8)
}

TEST(Bunch6dInfo, ThreadCountChangesOnlyRounding) {
    // 5001 does not divide evenly by 7, so the seven threads cannot all get equal shares.
    MatrixNd M(5001, 9);
    for (size_t i = 0; i < M.size1(); ++i) {
        const double u = double(i);
        const double row[9] = {std::sin(u), std::cos(1.3 * u), std::sin(0.7 * u), std::cos(u) * 0.5, std::sin(3 * u),
                               100 + std::cos(2 * u), 0.511, -1, 1.0 + double(i % 3)};
        for (size_t j = 0; j < 9; ++j)
            M(i, j) = row[j];
    }
    const Bunch6d b(M);
    const size_t saved = HVX::number_of_threads;
    HVX::number_of_threads = 1;
    const Bunch6d_info one = b.get_info();
    HVX::number_of_threads = 7;
    const Bunch6d_info seven = b.get_info();
    // The thread count is global, so it is put back for the tests that run afterwards.
    HVX::number_of_threads = saved;
    // The tolerance is relative for values above 1 and absolute below, so that entries near 0 are
    // not held to a vanishing margin.
    for (int k = 0; k < 44; ++k)
        EXPECT_NEAR(fields(seven)[k], fields(one)[k], 1e-11 * std::max(1.0, std::fabs(fields(one)[k]))) << k;
}

} // namespace
