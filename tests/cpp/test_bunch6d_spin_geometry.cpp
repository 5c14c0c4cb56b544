/*
 * Checks what a bunch does to the spins, magnetic moments, lifetimes and positions of its
 * particles, and how lost particles are left out. The spin and lifetime tests start from
 * alive_and_lost(), where particle 1 is lost, and look at both kinds after one call. Where a call
 * may draw random numbers, a SeededRng first replaces the global HVX::rng, so each run sees the
 * same sequence. The displacement tests read the bunch that displaced() returns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <gsl/gsl_rng.h>

#include "beam/bunch6d.hpp"
#include "bunch_test_support.hpp"
#include "tests/cpp/case_names.hpp"

namespace {

const double nan_ = std::numeric_limits<double>::quiet_NaN();

// A seeded global generator for the duration of a test.
struct SeededRng {
    // Initialised before the constructor body replaces HVX::rng, so it still holds the previous
    // generator for the destructor to put back.
    gsl_rng *saved = HVX::rng;
    gsl_rng *rng = gsl_rng_alloc(gsl_rng_mt19937);
    SeededRng() {
        gsl_rng_set(rng, 12345);
        HVX::rng = rng;
    }
    ~SeededRng() {
        // Put back before the free, so that the global never points to a freed generator.
        HVX::rng = saved;
        gsl_rng_free(rng);
    }
};

// Needs n of at least 2, because particle 1 is the one marked as lost.
Bunch6d alive_and_lost(size_t n) {
    Bunch6d b(n);
    for (Particle &p : b.get_particles()) {
        p = Particle(0, 0, 0, 0, 0, 100);
        p.mass = 1.0;
        p.Q = 1.0;
        p.N = 1.0;
    }
    b.get_particle(1).lost_at(0.0);
    return b;
}

struct DirectionCase {
    double x, y, z;
};

class Bunch6dPolarization : public testing::TestWithParam<DirectionCase> {};

TEST_P(Bunch6dPolarization, FullPolarisationAlignsSpinsWithTheDirection) {
    const DirectionCase c = GetParam();
    SeededRng seeded;
    Bunch6d b = alive_and_lost(5);
    b.set_polarization(0.00116, 1.0, c.x, c.y, c.z);
    // The direction need not have unit length: (1, -2, 2) has length 3 and must give the spin
    // (1/3, -2/3, 2/3).
    const double r = std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z);
    for (size_t i = 0; i < b.size(); ++i) {
        const Particle &p = b.get_particle(i);
        // The lost particle keeps its zero spin and its NaN moment; NaN equals nothing, itself
        // included, hence isnan.
        if (i == 1) {
            EXPECT_EQ(p.Sz, 0.0);
            EXPECT_TRUE(std::isnan(p.anomalous_magnetic_moment));
            continue;
        }
        EXPECT_NEAR(p.Sx, c.x / r, 1e-12);
        EXPECT_NEAR(p.Sy, c.y / r, 1e-12);
        EXPECT_NEAR(p.Sz, c.z / r, 1e-12);
        EXPECT_EQ(p.anomalous_magnetic_moment, 0.00116);
    }
}

INSTANTIATE_TEST_SUITE_P(Directions, Bunch6dPolarization,
                         testing::Values(DirectionCase{0, 0, 1}, DirectionCase{0, 1, 0}, DirectionCase{3, 0, 0},
                                         DirectionCase{1, -2, 2}, DirectionCase{0, 0, -1}, DirectionCase{-1, -1, -1}),
                         CASE_NAMES(DirectionCase, c.x, c.y, c.z));

TEST(Bunch6dPolarization, TwoArgumentFormPointsAlongY) {
    SeededRng seeded;
    Bunch6d b = alive_and_lost(3);
    b.set_polarization(1.0, 1.7); // clamped to 1
    EXPECT_NEAR(b.get_particle(0).Sy, 1.0, 1e-12);
    EXPECT_NEAR(b.get_particle(2).Sx, 0.0, 1e-12);
}

TEST(Bunch6dPolarization, UnpolarisedSpinsAreRandomUnitVectors) {
    SeededRng seeded;
    Bunch6d b = alive_and_lost(20000);
    b.set_polarization(1.0, -0.3, 0, 0, 1); // clamped to 0
    double mean_z = 0.0, mean_z2 = 0.0;
    for (const Particle &p : b.get_particles()) {
        if (!p.is_valid())
            continue;
        EXPECT_NEAR(p.Sx * p.Sx + p.Sy * p.Sy + p.Sz * p.Sz, 1.0, 1e-12);
        mean_z += p.Sz;
        mean_z2 += p.Sz * p.Sz;
    }
    // 20000 particles less the lost one. The standard deviations of the two means are about 0.004
    // and 0.002, so the tolerances below are near five of them.
    mean_z /= 19999.0;
    mean_z2 /= 19999.0;
    // Uniform on the sphere: <Sz> = 0, <Sz^2> = 1/3.
    EXPECT_NEAR(mean_z, 0.0, 0.02);
    EXPECT_NEAR(mean_z2, 1.0 / 3.0, 0.01);
}

TEST(Bunch6dPolarization, NaNMomentChangesOnlyTheMoments) {
    Bunch6d b = alive_and_lost(3);
    b.get_particle(0).anomalous_magnetic_moment = 2.0;
    b.get_particle(0).Sx = 0.5;
    // Full polarisation along z would turn Sx into 0, so the 0.5 that remains shows that the spins
    // were left alone.
    b.set_polarization(nan_, 1.0, 0, 0, 1);
    EXPECT_TRUE(std::isnan(b.get_particle(0).anomalous_magnetic_moment));
    EXPECT_EQ(b.get_particle(0).Sx, 0.5);
}

TEST(Bunch6dPolarization, ZeroDirectionIsRefused) {
    Bunch6d b = alive_and_lost(3);
    const std::string text = stderr_of([&] { b.set_polarization(1.0, 1.0, 0, 0, 0); });
    EXPECT_EQ(text, "error: Bunch6d::set_polarization() requires a polarization direction of non-zero length\n");
    // The refusal comes before any change: neither the spin nor the moment is set.
    EXPECT_EQ(b.get_particle(0).Sz, 0.0);
    EXPECT_TRUE(std::isnan(b.get_particle(0).anomalous_magnetic_moment));
}

TEST(Bunch6dPolarization, FromMatrix) {
    Bunch6d b = alive_and_lost(4); // particles 0, 2, 3 alive
    // A single row serves all the particles that are not lost. A vector longer than 1 is cut to
    // unit length, so 2 becomes 1, while the shorter 0.3 below is kept as partial polarisation.
    b.set_polarization(0.5, matrix({{0, 0, 2}}));
    EXPECT_EQ(b.get_particle(3).Sz, 1.0);
    b.set_polarization(0.5, matrix({{0.3, 0, 0}}));
    EXPECT_EQ(b.get_particle(2).Sx, 0.3);
    // With one row per remaining particle the rows skip the lost one: rows 0, 1 and 2 go to
    // particles 0, 2 and 3.
    b.set_polarization(0.5, matrix({{0.1, 0, 0}, {0.2, 0, 0}, {0.3, 0, 0}}));
    EXPECT_EQ(b.get_particle(0).Sx, 0.1);
    EXPECT_EQ(b.get_particle(1).Sx, 0.0);
    EXPECT_EQ(b.get_particle(2).Sx, 0.2);
    EXPECT_EQ(b.get_particle(3).Sx, 0.3);
    // Two rows match neither one nor the three remaining particles, the second matrix lacks a
    // column and the third is empty. The moment must stay 0.5, not become 9.
    for (const MatrixNd &bad : {matrix({{1, 0, 0}, {0, 1, 0}}), MatrixNd(3, 2), MatrixNd()}) {
        const std::string text = stderr_of([&] { b.set_polarization(9.0, bad); });
        EXPECT_EQ(text, "error: Bunch6d::set_polarization() requires a 3-column matrix with as many rows as "
                        "particles in the bunch as an input\n");
        EXPECT_EQ(b.get_particle(0).anomalous_magnetic_moment, 0.5);
    }
}

TEST(Bunch6dLifetime, DrawsForUnlostParticlesOnly) {
    SeededRng seeded;
    Bunch6d b = alive_and_lost(20001);
    b.get_particle(0).lifetime = 0.0; // decayed, not lost: gets a new lifetime
    b.get_particle(1).lifetime = 3.0; // lost: keeps its own
    b.set_lifetime(500.0);
    EXPECT_GT(b.get_particle(0).lifetime, 0.0);
    EXPECT_EQ(b.get_particle(1).lifetime, 3.0);
    double mean = 0.0;
    for (size_t i = 2; i < b.size(); ++i)
        mean += b.get_particle(i).lifetime;
    // Particles 0 and 1 are left out, which leaves 19999. The standard deviation of the mean is
    // about 3.5, so 15 is over four of them.
    EXPECT_NEAR(mean / 19999.0, 500.0, 15.0); // exponential: mean tau, sd tau / sqrt(n)
}

TEST(Bunch6dDisplaced, TranslationKeepsTimesAndDropsLostParticles) {
    Bunch6d b = alive_and_lost(3);
    b.S = 2.0;
    b.set_coasting(5.0);
    b.get_particle(2).t = 7.0;
    const Bunch6d d = b.displaced(1, 0, 0);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d.S, 2.0);
    EXPECT_EQ(d.coasting(), 5.0);
    EXPECT_EQ(d.get_particle(0).x, 1.0);
    // Particle 2 of the source moves up to index 1, as the lost one is dropped.
    EXPECT_EQ(d.get_particle(1).t, 7.0);
    EXPECT_EQ(b.get_particle(0).x, 0.0);
}

TEST(Bunch6dDisplaced, LongitudinalShiftMovesTheArrivalTime) {
    // beta = 0.5 along the axis: 5 mm take c*t = 10 mm, proper time 10 / gamma.
    Bunch6d b(matrix({{0, 0, 0, 0, 0, 1.0 / std::sqrt(3.0), 1.0, 1}}));
    b.get_particle(0).lifetime = 100.0;
    const Bunch6d d = b.displaced(0, 0, 5);
    // Mass 1 and momentum 1/sqrt(3) give the energy 2/sqrt(3), so gamma is about 1.155 and the
    // lifetime grows by about 8.66.
    const double gamma = 2.0 / std::sqrt(3.0);
    EXPECT_NEAR(d.get_particle(0).t, -10.0, 1e-12);
    EXPECT_NEAR(d.get_particle(0).lifetime, 100.0 + 10.0 / gamma, 1e-12);
    EXPECT_EQ(d.get_particle(0).x, 0.0);
}

TEST(Bunch6dDisplaced, HalfTurnAboutY) {
    Bunch6d b(matrix({{2, 3, 0, 4, 0, 100, 1, 1}}));
    // The angle is in mrad, so 1000 pi is half a turn. It reverses x and z but not y: xp is a
    // ratio of two reversed components and stays 3, while in yp only the divisor changes sign.
    const Bunch6d d = b.displaced(0, 0, 0, 0, 0, 1000 * M_PI);
    EXPECT_NEAR(d.get_particle(0).x, -2.0, 1e-9);
    EXPECT_NEAR(d.get_particle(0).xp, 3.0, 1e-9);
    EXPECT_NEAR(d.get_particle(0).yp, -4.0, 1e-9);
}

TEST(Bunch6dDisplaced, SmallRotationAboutYTiltsTheSlopes) {
    // A turn by a about y adds a to the horizontal angle: xp' = 1000 tan(atan(xp / 1000) + a).
    Bunch6d b(matrix({{0, 20, 0, 0, 0, 100, 1, 1}}));
    const double a = 3.0; // mrad
    const Bunch6d d = b.displaced(0, 0, 0, 0, 0, a);
    // About 23.0014, not the plain sum 23: the tolerance is tight enough to tell adding angles
    // from adding slopes.
    EXPECT_NEAR(d.get_particle(0).xp, 1000 * std::tan(std::atan(0.02) + a / 1000), 1e-9);
}

} // namespace
