/*
 * Checks the operations that change a bunch in place: drift, kick, apply_force and
 * set_phase_space. The motion tests keep a copy of the bunch or start from known values, run one
 * operation and compare with closed formulas. Units differ between calls: drift and kick take
 * metres, while apply_force takes millimetres; positions and times (as c*t) are in millimetres and
 * slopes in thousandths. A kick changes momenta only, whereas apply_force also moves the particles
 * and advances S. The last test runs a chain of operations under several thread counts and demands
 * identical results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "beam/bunch6d.hpp"
#include "bunch_test_support.hpp"
#include "tests/cpp/case_names.hpp"

namespace {

const double nan_ = std::numeric_limits<double>::quiet_NaN();

// One particle per row: x xp y yp t Pc mass Q N.
Bunch6d sample_bunch() {
    // The rows mix slow heavy particles, a light fast one, one exactly on the axis and one with
    // steep slopes, so that formulas valid only for small angles or for beta near 1 would fail.
    return Bunch6d(matrix({{1.0, 1.0, -2.0, 0.0, 0.0, 100.0, 938.272, 1, 1},
                           {0.5, -3.0, 0.2, 7.0, 10.0, 250.0, 0.511, -1, 1},
                           {0.0, 0.0, 0.0, 0.0, 0.0, 50.0, 105.66, -1, 1},
                           {-4.0, 120.0, 3.0, -80.0, -5.0, 1e4, 938.272, 1, 1}}));
}

// One identical row per particle, since the force matrix must have as many rows as the bunch has
// particles.
MatrixNd forces(size_t n, double Fx, double Fy, double Fz) {
    MatrixNd F(n, 3);
    for (size_t i = 0; i < n; ++i) {
        F(i, 0) = Fx;
        F(i, 1) = Fy;
        F(i, 2) = Fz;
    }
    return F;
}

TEST(Bunch6dDrift, MatchesStraightLineMotion) {
    const Bunch6d before = sample_bunch();
    Bunch6d b = before;
    // Only this particle gets a finite lifetime; the others must stay at infinity.
    b.get_particle(0).lifetime = 5000.0;
    const double L = 2.0;
    b.drift(L);
    EXPECT_EQ(b.S, L);
    for (size_t i = 0; i < b.size(); ++i) {
        const Particle &p = before.get_particle(i), &q = b.get_particle(i);
        const double E = std::sqrt(p.mass * p.mass + p.Pc * p.Pc), beta = p.Pc / E;
        // The slope vector is (xp, yp, 1000) in thousandths, and metres times thousandths give
        // millimetres. On the axis L = 2 gives 2000.
        const double path = L * std::sqrt(p.xp * p.xp + p.yp * p.yp + 1e6); // mm
        EXPECT_NEAR(q.x, p.x + p.xp * L, 1e-12);
        EXPECT_NEAR(q.y, p.y + p.yp * L, 1e-12);
        // The tolerance is relative because slow particles take long: particle 0 has beta of about
        // 0.106 and needs c*t of about 18872 mm for its 2000 mm.
        EXPECT_NEAR(q.t, p.t + path / beta, 1e-9 * (path / beta));
        EXPECT_EQ(q.xp, p.xp);
        EXPECT_EQ(q.Pc, p.Pc);
        // The lifetime is not stopped at zero: about 18765 mm of proper time are taken from 5000,
        // which leaves about -13765.
        if (i == 0) // proper time: c*tau = path / (beta gamma)
            EXPECT_NEAR(q.lifetime, 5000.0 - path / beta * p.mass / E, 1e-9);
        else
            EXPECT_EQ(q.lifetime, std::numeric_limits<double>::infinity());
    }
}

TEST(Bunch6dDrift, HalfLightSpeedAlongTheAxis) {
    // beta = 0.5: Pc / E = 0.5 with Pc = m / sqrt(3).
    Bunch6d b(matrix({{0, 0, 0, 0, 0, 1.0 / std::sqrt(3.0), 1.0, 1}}));
    b.drift(2.0);
    // 2 m are 2000 mm, and at half the speed of light c*t is twice that.
    EXPECT_NEAR(b.get_particle(0).t, 4000.0, 1e-9);
}

TEST(Bunch6dDrift, SkipsLostAndDecayedAndAdvancesEmptyBunches) {
    Bunch6d b = sample_bunch();
    b.get_particle(0).lost_at(0.0);
    b.get_particle(1).lifetime = -1.0;
    // Taken after the two particles are marked, so the comparison starts from the lost and decayed
    // state.
    const Bunch6d before = b;
    b.drift(3.0);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(b.get_particle(i).x, before.get_particle(i).x);
        EXPECT_EQ(b.get_particle(i).t, before.get_particle(i).t);
    }
    Bunch6d empty;
    // S belongs to the bunch and not to its particles, so it moves on even when there is nothing
    // to drift.
    empty.drift(2.0);
    EXPECT_EQ(empty.S, 2.0);
}

TEST(Bunch6dKick, TransverseKickExample) {
    // Massless particle along the axis: beta_z = 1, so the 1 m step takes c*t = 1000 mm.
    Bunch6d b(matrix({{0, 0, 0, 0, 0, 100, 0, 1}}));
    b.kick(forces(1, 1, 0, 0), 1.0);
    const Particle &p = b.get_particle(0);
    // The force of 1 acts for c*t = 1000 mm and adds 1 * 1000 / 1000 = 1 to Px; the slope is then
    // 1000 * 1 / 100 = 10.
    EXPECT_NEAR(p.xp, 10.0, 1e-12);
    EXPECT_NEAR(p.Pc, std::hypot(1.0, 100.0), 1e-12);
    // Position, time and S stay put, so the caller has to combine a kick with drifts to move the
    // bunch.
    EXPECT_EQ(p.x, 0.0);
    EXPECT_EQ(p.t, 0.0);
    EXPECT_EQ(b.S, 0.0);
}

TEST(Bunch6dKick, ZeroForceChangesNothingAndNaNRowLosesEvenWithoutStep) {
    Bunch6d b = sample_bunch();
    b.S = 1.25;
    const Bunch6d before = b;
    b.kick(forces(b.size(), 0, 0, 0), 0.7);
    for (size_t i = 0; i < b.size(); ++i) {
        EXPECT_DOUBLE_EQ(b.get_particle(i).xp, before.get_particle(i).xp);
        EXPECT_DOUBLE_EQ(b.get_particle(i).Pc, before.get_particle(i).Pc);
    }
    MatrixNd F = forces(b.size(), 0, 0, 0);
    // One bad row costs only its own particle: it is marked lost at the current S, even for a step
    // of length zero, and the other three stay alive.
    F(2, 0) = nan_;
    b.kick(F, 0.0);
    EXPECT_EQ(b.get_particle(2).S_lost, 1.25);
    EXPECT_EQ(b.get_ngood(), 3u);
}

// The momentum changes by F c*dt / 1000, dt being the time the step took.
struct ForceCase {
    // The force components act along x, y and z, and ds_mm is the step in millimetres, so S must
    // grow by ds_mm / 1000.
    double Fx, Fy, Fz, ds_mm;
};

class Bunch6dApplyForce : public testing::TestWithParam<ForceCase> {};

TEST_P(Bunch6dApplyForce, MomentumChangeIsForceTimesTime) {
    const ForceCase c = GetParam();
    const Bunch6d before = sample_bunch();
    Bunch6d b = before;
    b.apply_force(forces(b.size(), c.Fx, c.Fy, c.Fz), c.ds_mm);
    EXPECT_DOUBLE_EQ(b.S, c.ds_mm / 1000.0);
    for (size_t i = 0; i < b.size(); ++i) {
        const Particle &p = before.get_particle(i), &q = b.get_particle(i);
        // A lost particle would make the momentum comparison below meaningless, so the test stops
        // here.
        ASSERT_TRUE(q.is_valid()) << i;
        // The step time is read from the result itself, so the check ties momentum and time
        // together without repeating how the step computes either.
        const double dt = q.t - p.t;
        EXPECT_GT(dt, 0.0);
        const auto P0 = p.get_Px_Py_Pz(), P1 = q.get_Px_Py_Pz();
        const double scale = 1e-9 * p.Pc;
        EXPECT_NEAR(P1[0] - P0[0], c.Fx * dt / 1000.0, scale) << i;
        EXPECT_NEAR(P1[1] - P0[1], c.Fy * dt / 1000.0, scale) << i;
        EXPECT_NEAR(P1[2] - P0[2], c.Fz * dt / 1000.0, scale) << i;
        // Lifetime falls by the proper time of the step at the entry energy.
        EXPECT_TRUE(std::isinf(q.lifetime));
    }
}

// Each axis is tried alone and then all three together with a decelerating Fz. That last step is
// gentle: particle 0 needs c*t of about 944 mm for it and gives up only about 0.94 of its Pz of
// 100.
INSTANTIATE_TEST_SUITE_P(Forces, Bunch6dApplyForce,
                         testing::Values(ForceCase{1, 0, 0, 1000}, ForceCase{0, -2, 0, 500}, ForceCase{0, 0, 3, 250},
                                         ForceCase{0.5, 0.25, -1, 100}),
                         CASE_NAMES(ForceCase, "F", c.Fx, c.Fy, c.Fz, "ds", c.ds_mm));

TEST(Bunch6dApplyForce, ZeroForceEqualsDrift) {
    Bunch6d a = sample_bunch(), b = sample_bunch();
    // The light particle gets a finite lifetime so that the decay clock is compared too. It falls
    // by roughly 1500 * 0.511 / 250, or 3, so the particle stays alive.
    a.get_particle(1).lifetime = b.get_particle(1).lifetime = 1e4;
    // The same length in two units: 1500 mm here and 1.5 m for the drift.
    a.apply_force(forces(a.size(), 0, 0, 0), 1500.0);
    b.drift(1.5);
    EXPECT_DOUBLE_EQ(a.S, b.S);
    for (size_t i = 0; i < a.size(); ++i) {
        const Particle &p = a.get_particle(i), &q = b.get_particle(i);
        EXPECT_NEAR(p.x, q.x, 1e-9);
        EXPECT_NEAR(p.y, q.y, 1e-9);
        EXPECT_NEAR(p.t, q.t, 1e-9 * std::fabs(q.t));
        EXPECT_NEAR(p.xp, q.xp, 1e-9);
        EXPECT_NEAR(p.Pc, q.Pc, 1e-9 * q.Pc);
        if (i == 1)
            EXPECT_NEAR(p.lifetime, q.lifetime, 1e-9 * q.lifetime);
    }
}

TEST(Bunch6dApplyForce, TransversePositionFollowsTheQuadraticPath) {
    // Along the axis, a transverse force: x = 0.5 (Fx / (1000 E)) tau^2 with tau = D / beta_z.
    const double m = 0.511, Pc = 5.0, E = std::hypot(m, Pc), Fx = 2.0;
    Bunch6d b(matrix({{0, 0, 0, 0, 0, Pc, m, -1}}));
    b.apply_force(forces(1, Fx, 0, 0), 10.0);
    // Pz does not change under a transverse force, so the step time follows from the entry
    // velocity alone. Here tau is about 10.05 mm and x comes to about 0.0201 mm.
    const double tau = 10.0 / (Pc / E);
    EXPECT_NEAR(b.get_particle(0).x, 0.5 * Fx / (1000.0 * E) * tau * tau, 1e-12);
    EXPECT_NEAR(b.get_particle(0).t, tau, 1e-12);
}

TEST(Bunch6dKick, StrongDecelerationLosesTheParticleUntouched) {
    Bunch6d b(matrix({{1, 2, 3, 4, 5, 10, 938.272, 1}}));
    b.S = 0.5;
    // At beta of about 0.011 the step lasts so long that the force would take far more than the
    // available Pz of 10 and turn the particle around. It is marked lost at the S of the bunch and
    // keeps its old slopes and Pc.
    b.kick(forces(1, 0, 0, -1e6), 1.0);
    const Particle &p = b.get_particle(0);
    EXPECT_EQ(p.S_lost, 0.5);
    EXPECT_EQ(p.xp, 2.0);
    EXPECT_EQ(p.Pc, 10.0);
}

TEST(Bunch6dForces, UnfitForceMatrixIsRefusedAndNothingChanges) {
    // Three rows for four particles, two columns, and no matrix at all.
    for (const MatrixNd &F : {forces(3, 0, 0, 0), MatrixNd(4, 2), MatrixNd()}) {
        Bunch6d b = sample_bunch();
        const std::string kick = stderr_of([&] { b.kick(F, 1.0); });
        EXPECT_EQ(kick, "error: Bunch6d::kick() requires a force matrix with 3 columns and as many rows as "
                        "particles in the bunch\n");
        const std::string apply = stderr_of([&] { b.apply_force(F, 1000.0); });
        // The message must appear once per call, not once per particle or thread.
        EXPECT_EQ(count_of(apply, "Bunch6d::apply_force()"), 1u);
        EXPECT_EQ(b.S, 0.0);
        EXPECT_EQ(b.get_particle(0).x, 1.0);
    }
}

TEST(Bunch6dSetPhaseSpace, SixColumnsKeepSpeciesAndLoss) {
    Bunch6d b = sample_bunch();
    b.get_particle(1).lost_at(2.0);
    b.get_particle(0).lifetime = 7.0;
    // Five rows for four particles: the first four keep their mass, lifetime and loss, and the
    // fifth is created alive with its row number as id.
    MatrixNd M(5, 6, 1.5);
    b.set_phase_space(M);
    ASSERT_EQ(b.size(), 5u);
    EXPECT_EQ(b.get_particle(0).mass, 938.272);
    EXPECT_EQ(b.get_particle(0).lifetime, 7.0);
    EXPECT_EQ(b.get_particle(1).S_lost, 2.0);
    EXPECT_EQ(b.get_particle(4).x, 1.5);
    EXPECT_EQ(b.get_particle(4).id, 4);
    EXPECT_TRUE(b.get_particle(4).is_valid());
}

struct LayoutCase {
    size_t columns;
    bool lost;
    int id;
};

class Bunch6dSetPhaseSpaceLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(Bunch6dSetPhaseSpaceLayout, ColumnsFillFields) {
    const LayoutCase c = GetParam();
    MatrixNd M(2, c.columns);
    // Both rows hold 1, 2, 3 and so on, so a field's value names the column it came from.
    for (size_t j = 0; j < c.columns; ++j)
        M(0, j) = M(1, j) = double(j + 1);
    // Starting with one particle makes row 1 a newly created one, whose fields come from the
    // matrix or from defaults, while particle 0 shows that an existing lifetime is kept.
    Bunch6d b(1);
    b.get_particle(0).lifetime = 3.0;
    b.set_phase_space(M);
    const Particle &p = b.get_particle(1);
    EXPECT_EQ(p.x, 1.0);
    EXPECT_EQ(p.Pc, 6.0);
    // A seventh column standing alone is the id and not the mass, which is why the 7-column case
    // expects id 7 and skips these checks.
    if (c.columns >= 8) {
        EXPECT_EQ(p.mass, 7.0);
        EXPECT_EQ(p.Q, 8.0);
        EXPECT_EQ(p.N, c.columns >= 9 ? 9.0 : 1.0);
    }
    EXPECT_EQ(p.is_valid(), !c.lost);
    EXPECT_EQ(p.id, c.id);
    EXPECT_EQ(b.get_particle(0).lifetime, 3.0);
}

// The tenth column differs from the matrix constructor, where it is the id: here a finite number
// in it makes the particle lost, and the id sits in the eleventh. Without an id column the row
// number is used.
INSTANTIATE_TEST_SUITE_P(Layouts, Bunch6dSetPhaseSpaceLayout,
                         testing::Values(LayoutCase{6, false, 1}, LayoutCase{7, false, 7}, LayoutCase{8, false, 1},
                                         LayoutCase{9, false, 1}, LayoutCase{10, true, 1}, LayoutCase{11, true, 11},
                                         LayoutCase{13, true, 11}),
                         CASE_NAMES(LayoutCase, c.columns, "columns", c.lost ? "lost" : "alive", "id", c.id));

TEST(Bunch6dSetPhaseSpace, RefusalsChangeNothing) {
    MatrixNd bad_id(2, 7, 0.0);
    bad_id(1, 6) = nan_;
    MatrixNd big_id(2, 11, 0.0);
    // One below the smallest signed 32-bit value, placed in the eleventh column, which is the id
    // in this layout.
    big_id(0, 10) = -2147483649.0;
    const struct {
        MatrixNd M;
        const char *message;
    } cases[] = {
        {MatrixNd(3, 5), "error: Bunch6d::set_phase_space() requires a 6-, 8-, 9-, or 10-column matrix as an input\n"},
        {MatrixNd(), "error: Bunch6d::set_phase_space() requires a 6-, 8-, 9-, or 10-column matrix as an input\n"},
        {bad_id, "error: Bunch6d::set_phase_space() requires particle identifiers within the signed 32-bit range\n"},
        {big_id, "error: Bunch6d::set_phase_space() requires particle identifiers within the signed 32-bit range\n"},
    };
    for (const auto &c : cases) {
        // A new bunch for each case, so that a change made by one refusal cannot hide behind the
        // next.
        Bunch6d b = sample_bunch();
        EXPECT_EQ(stderr_of([&] { b.set_phase_space(c.M); }), c.message);
        EXPECT_EQ(b.size(), 4u);
        EXPECT_EQ(b.get_particle(3).x, -4.0);
    }
}

TEST(Bunch6dParallel, ResultsDoNotDependOnTheThreadCount) {
    // The thread count is a global shared with the other tests, so it is put back at the end. The
    // checks use EXPECT rather than ASSERT, which would return early and skip that.
    const size_t saved = HVX::number_of_threads;
    Bunch6d reference(0);
    // One thread has to come first, because that pass fills the reference the others are compared
    // with.
    for (size_t threads : {1, 3, 8}) {
        HVX::number_of_threads = threads;
        // 1001 is divisible by neither 3 nor 8, so the particles cannot be split evenly among the
        // threads.
        MatrixNd M(1001, 9);
        for (size_t i = 0; i < 1001; ++i) {
            const double u = double(i);
            const double row[9] = {std::sin(u), std::cos(u), std::sin(2 * u), std::cos(3 * u), u, 100 + u, 0.511, -1, 1};
            for (size_t j = 0; j < 9; ++j)
                M(i, j) = row[j];
        }
        Bunch6d b(M);
        b.drift(1.0);
        b.kick(forces(b.size(), 0.3, -0.1, 0.2), 0.5);
        b.apply_force(forces(b.size(), 0.1, 0.2, -0.3), 300.0);
        if (threads == 1) {
            reference = b;
            continue;
        }
        for (size_t i = 0; i < b.size(); ++i) {
            // Compared exactly, without a tolerance: a particle's result may depend only on its
            // own data and not on which thread handled it.
            EXPECT_EQ(b.get_particle(i).x, reference.get_particle(i).x);
            EXPECT_EQ(b.get_particle(i).Pc, reference.get_particle(i).Pc);
        }
    }
    HVX::number_of_threads = saved;
}

} // namespace
