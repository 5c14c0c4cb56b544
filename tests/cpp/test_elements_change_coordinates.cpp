/*
 * Checks the change of reference frame that turns a bunch into positions and velocities seen from
 * a moving frame. The expected values come from the Lorentz transformation written out by parallel
 * and perpendicular components, and from cases with a simple answer such as a particle at rest in
 * its own frame. Bunches given at one time and bunches given at one place are both covered; the
 * second kind is first brought to its mean time. The result arrays live in the ChangeCoordinates
 * object, so several tests call it repeatedly to see what is kept and what is resized.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "collective_effects/space_charge.hpp"
#include "core/hvx.hpp"
#include "elements/change_coordinates.hpp"
#include "thread_test_support.hpp"

using V3 = StaticVector<3>;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

void expect_near(const V3 &a, const V3 &b, double tol, const std::string &what = "") {
    for (int i = 0; i < 3; i++)
        EXPECT_NEAR(a[i], b[i], tol) << what << " component " << i;
}

ParticleT particleT(double X, double Y, double Z, double Px, double Py, double Pz, double mass = 0.511) {
    ParticleT p;
    p.mass = mass;
    p.Q = -1;
    p.N = 1;
    p.X = X, p.Y = Y, p.Z = Z;
    p.Px = Px, p.Py = Py, p.Pz = Pz;
    return p;
}

// A coasting value of zero means no period; a positive one is the length in z into which positions
// are folded.
Bunch6dT bunchT(const std::vector<ParticleT> &ps, double coasting = 0.0) {
    Bunch6dT b(ps.size());
    for (size_t i = 0; i < ps.size(); i++)
        b.get_particle(i) = ps[i];
    b.set_coasting(coasting);
    return b;
}

// The Lorentz transformation into the frame moving with beta, written out:
// lengths along beta stretched by gamma (positions at one time in the moving
// frame are not asked for), velocities by the transformation of the
// components parallel and perpendicular to beta.
V3 boosted_position(const V3 &r, const V3 &beta) {
    // Dividing by b requires a frame that moves, so tests with a frame at rest compare with other
    // formulas. For beta = 0.8 along z, gamma is 1 / 0.6, and a z of 3 becomes 5 while x and y
    // stay.
    const double b = std::sqrt(dot(beta, beta)), g = 1 / std::sqrt(1 - b * b);
    const V3 n = beta / b;
    const V3 along = n * dot(r, n);
    return (r - along) + along * g;
}
V3 boosted_velocity(const V3 &v, const V3 &beta) {
    const double b = std::sqrt(dot(beta, beta)), g = 1 / std::sqrt(1 - b * b);
    const V3 n = beta / b;
    // For a velocity equal to beta, vpar equals b and perp vanishes, so the result is zero, as for
    // a particle at rest in the frame.
    const double vpar = dot(v, n), den = 1 - dot(beta, v);
    const V3 perp = v - n * vpar;
    return n * ((vpar - b) / den) + perp / (g * den);
}

} // namespace

using ChangeCoordinatesThreads = RestoresThreadCount;

TEST_F(ChangeCoordinatesThreads, TimeBunchAgreesWithTheLorentzTransformation) {
    std::vector<ParticleT> ps;
    for (int i = 0; i < 40; i++)
        ps.push_back(particleT(0.1 * i - 2, 0.3 - 0.05 * i, 1.5 * i - 20, 0.01 * i - 0.2, 0.1, 2.0 + 0.05 * i));
    const Bunch6dT b = bunchT(ps);
    // The frames cover motion along z, an oblique and a purely transverse direction, and a very
    // slow one. At 1e-7 gamma differs from 1 by only about 5e-15, where a formula that divides a
    // small difference by beta squared would lose its digits.
    for (const V3 &beta : {V3(0, 0, 0.9), V3(0.3, -0.2, 0.5), V3(-0.6, 0.1, 0.0), V3(0, 0, 1e-7)}) {
        // Results must not depend on how the 40 particles are shared out among threads.
        for (size_t threads : {1, 3}) {
            HVX::number_of_threads = threads;
            ChangeCoordinates c;
            c.change_reference_frame(b, beta, ParticleSelector());
            ASSERT_EQ(c.boosted_positions.size(), ps.size());
            ASSERT_EQ(c.boosted_velocities.size(), ps.size());
            for (size_t i = 0; i < ps.size(); i++) {
                const ParticleT &p = ps[i];
                const double E = std::sqrt(p.mass * p.mass + p.Px * p.Px + p.Py * p.Py + p.Pz * p.Pz);
                const V3 v(p.Px / E, p.Py / E, p.Pz / E);
                expect_near(c.boosted_positions[i], boosted_position(V3(p.X, p.Y, p.Z), beta), 1e-12);
                expect_near(c.boosted_velocities[i], boosted_velocity(v, beta), 1e-12);
                // The speed stays below light's.
                EXPECT_LT(dot(c.boosted_velocities[i], c.boosted_velocities[i]), 1.0);
            }
        }
    }
}

TEST(ChangeCoordinates, ParticleMovingWithTheFrameIsAtRest) {
    const V3 beta(0.2, -0.4, 0.7);
    const double m = 938.272, g = 1 / std::sqrt(1 - dot(beta, beta));
    const V3 P = beta * (m * g); // MeV/c
    ChangeCoordinates c;
    c.change_reference_frame(bunchT({particleT(1, 2, 3, P[0], P[1], P[2], m)}), beta, ParticleSelector());
    expect_near(c.boosted_velocities[0], V3(0, 0, 0), 1e-15);

    // The same particle in space coordinates.
    Bunch6d b(1);
    Particle &p = b.get_particle(0);
    p.mass = m, p.N = 1, p.Q = 1, p.x = 1, p.y = 2, p.t = 0;
    // The space form holds slopes in thousandths and the size of the momentum, so the same vector
    // is converted: each slope is 1000 times a ratio to the z component, which must not be zero.
    p.xp = 1000 * P[0] / P[2], p.yp = 1000 * P[1] / P[2], p.Pc = std::sqrt(dot(P, P));
    c.change_reference_frame(b, beta, ParticleSelector());
    expect_near(c.boosted_velocities[0], V3(0, 0, 0), 1e-15);
}

TEST(ChangeCoordinates, SpaceBunchAtRestFrameGivesLabPositionsAtTheMeanTime) {
    // Weights N make the mean time differ from the plain mean.
    struct Row {
        double x, xp, y, yp, t, Pc, N;
    } rows[] = {{1, 10, -1, 5, 2, 100, 1}, {0, -3, 2, 0, -4, 50, 3}, {-2, 0, 0, 20, 7, 300, 0.5}};
    Bunch6d b(3);
    double tN = 0, Nsum = 0;
    for (size_t i = 0; i < 3; i++) {
        Particle &p = b.get_particle(i);
        const Row &r = rows[i];
        p = Particle(r.x, r.xp, r.y, r.yp, r.t, r.Pc);
        p.mass = 105.66, p.N = r.N, p.Q = -1;
        tN += r.t * r.N, Nsum += r.N;
    }
    // A lost particle takes no part in the mean time.
    Particle lost(5, 0, 5, 0, 1000, 100);
    lost.mass = 105.66, lost.N = 10, lost.S_lost = 1.0;
    b.append(std::vector<Particle>{lost});
    // By hand: (2*1 - 4*3 + 7*0.5) / 4.5 is about -1.444, whereas the unweighted mean would be
    // about 1.667. The lost particle, with its time of 1000 and a weight of 10, would shift this
    // strongly if it were counted.
    const double tc = tN / Nsum;
    ASSERT_NEAR(b.get_t_mean(), tc, 1e-14);

    ChangeCoordinates c;
    c.change_reference_frame(b, V3(0, 0, 0), ParticleSelector());
    for (size_t i = 0; i < 3; i++) {
        const Row &r = rows[i];
        const double m = 105.66, beta = r.Pc / std::sqrt(r.Pc * r.Pc + m * m);
        const double n = std::sqrt(r.xp * r.xp + r.yp * r.yp + 1e6);
        const V3 v = V3(r.xp, r.yp, 1000.0) * (beta / n);
        // Each particle drifts from its own arrival time to the mean time. One that arrives late
        // has a negative D and therefore lies behind the plane, at negative z for forward motion.
        const double D = tc - r.t;
        expect_near(c.boosted_velocities[i], v, 1e-15);
        expect_near(c.boosted_positions[i], V3(r.x + D * v[0], r.y + D * v[1], D * v[2]), 1e-13);
    }
    // The lost particle keeps its place in the arrays, with zeros, so indices still match those of
    // the bunch.
    EXPECT_EQ(c.boosted_positions[3], V3(0, 0, 0));

    // A particle arriving at the mean time sits on the bunch's plane, and a
    // boost along z leaves that point where it is.
    Bunch6d one(1);
    // A single particle defines the mean time itself, so its drift is zero and the position can be
    // compared exactly.
    one.get_particle(0) = Particle(1.5, 30, -2.5, -10, 4.0, 200);
    one.get_particle(0).mass = 0.511, one.get_particle(0).N = 1;
    c.change_reference_frame(one, V3(0, 0, 0.95), ParticleSelector());
    EXPECT_EQ(c.boosted_positions[0], V3(1.5, -2.5, 0.0));
    EXPECT_EQ(c.boosted_positions.size(), 1u);
}

TEST(ChangeCoordinates, CoastingBeamFoldsZIntoOnePeriod) {
    const double period = 10.0; // mm
    // Each pair is z and its folded value. The range is half open, from -5 up to but not including
    // 5: 5 becomes -5, and 17 becomes 17 - 20 = -3.
    const double cases[][2] = {{7, -3}, {5, -5}, {-5, -5}, {0, 0}, {17, -3}, {-13, -3}, {4.5, 4.5}};
    std::vector<ParticleT> ps;
    for (const auto &k : cases)
        ps.push_back(particleT(0, 0, k[0], 0, 0, 1.0));
    ChangeCoordinates c;
    c.change_reference_frame(bunchT(ps, period), V3(0, 0, 0), ParticleSelector());
    for (size_t i = 0; i < ps.size(); i++)
        EXPECT_NEAR(c.boosted_positions[i][2], cases[i][1], 1e-14) << cases[i][0];
    // Folded first, then stretched.
    const double g = 1 / std::sqrt(1 - 0.8 * 0.8);
    // The order shows in the result: 7 folds to -3 and stretches to -5, whereas stretching first
    // gives 11.67, which would fold to 1.67.
    c.change_reference_frame(bunchT(ps, period), V3(0, 0, 0.8), ParticleSelector());
    for (size_t i = 0; i < ps.size(); i++)
        EXPECT_NEAR(c.boosted_positions[i][2], g * cases[i][1], 1e-13) << cases[i][0];
}

TEST(ChangeCoordinates, RejectedParticlesKeepTheirEntries) {
    std::vector<ParticleT> ps = {particleT(1, 2, 3, 0, 0, 1), particleT(4, 5, 6, 0.1, 0, 1),
                                 particleT(7, 8, 9, 0, 0.2, 1)};
    ps[1].t_lost = 3.0;
    ChangeCoordinates c;
    c.change_reference_frame(bunchT(ps), V3(0.1, 0, 0.3), ParticleSelector());
    EXPECT_EQ(c.boosted_positions[1], V3(0, 0, 0)); // first call: zero
    EXPECT_EQ(c.boosted_velocities[1], V3(0, 0, 0));
    EXPECT_NE(c.boosted_positions[0], V3(0, 0, 0));

    // Now the first particle is lost and moved: its entries stay those of the first call.
    const V3 r0 = c.boosted_positions[0], v0 = c.boosted_velocities[0];
    // A lifetime of zero rejects the particle just as a loss time does. Its changed position and
    // momentum show whether the entries were recomputed after all.
    ps[0].lifetime = 0.0;
    ps[0].X = 100, ps[0].Px = 3;
    c.change_reference_frame(bunchT(ps), V3(0.1, 0, 0.3), ParticleSelector());
    EXPECT_EQ(c.boosted_positions[0], r0);
    EXPECT_EQ(c.boosted_velocities[0], v0);

    // The template form with a function of the caller's own, and fewer particles.
    ps.pop_back();
    int calls = 0;
    // Two particles remain and both are rejected, so the caller's function is never run. The
    // arrays still shrink to the size of the new bunch.
    c.change_reference_frame(bunchT(ps), V3(0, 0, 0), ParticleSelector(),
                             [&](const ParticleT &, V3 &r, V3 &v) { ++calls, r = V3(1, 1, 1), v = V3(0, 0, 0.5); });
    EXPECT_EQ(calls, 0); // both lost
    EXPECT_EQ(c.boosted_positions.size(), 2u);
}

// The object already holds one entry from the first call, so empty arrays prove that old results
// are dropped, for both kinds of bunch.
TEST(ChangeCoordinates, EmptyBunchGivesEmptyArrays) {
    ChangeCoordinates c;
    c.change_reference_frame(bunchT({particleT(1, 2, 3, 0, 0, 1)}), V3(0, 0, 0.5), ParticleSelector());
    c.change_reference_frame(Bunch6dT(0), V3(0, 0, 0.5), ParticleSelector());
    EXPECT_TRUE(c.boosted_positions.empty());
    EXPECT_TRUE(c.boosted_velocities.empty());
    c.change_reference_frame(Bunch6d(0), V3(0, 0, 0.5), ParticleSelector());
    EXPECT_TRUE(c.boosted_positions.empty());
}

TEST(ChangeCoordinates, FrameAtOrAboveLightSpeedGivesNaNEntries) {
    std::vector<ParticleT> ps = {particleT(1, 2, 3, 0, 0, 1), particleT(4, 5, 6, 0, 0, 1)};
    ps[1].t_lost = 0.0;
    // The frames are exactly at light speed, above it through two components together (length
    // about 1.13), undefined, and above it backwards. None of them throws; the accepted particle
    // gets NaN throughout.
    for (const V3 &beta : {V3(0, 0, 1), V3(0.8, 0.8, 0), V3(NaN, 0, 0), V3(0, 0, -1.5)}) {
        ChangeCoordinates c;
        c.change_reference_frame(bunchT(ps), beta, ParticleSelector());
        for (int k = 0; k < 3; k++) {
            EXPECT_TRUE(std::isnan(c.boosted_positions[0][k]));
            EXPECT_TRUE(std::isnan(c.boosted_velocities[0][k]));
        }
        // Rejection comes before the frame matters: the lost particle keeps its zeros even when
        // the frame has no valid gamma.
        EXPECT_EQ(c.boosted_positions[1], V3(0, 0, 0));
    }
}

namespace {
// An engine reaches the boost through its protected base; users of the
// interface do not.
struct BoostingEngine : SpaceCharge {
    // The inherited function and the result array are used from inside the derived class, where
    // the protected base is accessible.
    size_t boost(const Bunch6dT &b) {
        change_reference_frame(b, V3(0, 0, 0.5), ParticleSelector());
        return boosted_positions.size();
    }
    // Both overrides are left empty because only the boost is under test.
    void compute_force(MatrixNd &, const Bunch6d &, const ParticleSelector &) override {}
    void compute_force(MatrixNd &, const Bunch6dT &, const ParticleSelector &) override {}
};
// Checked at compile time: if the base became public, the pointer conversion would be allowed from
// outside and this would stop the build.
static_assert(!std::is_convertible_v<SpaceCharge *, ChangeCoordinates *>);
} // namespace

TEST(ChangeCoordinates, SpaceChargeEnginesBoostThroughTheirBase) {
    BoostingEngine e;
    EXPECT_EQ(e.boost(bunchT({particleT(1, 2, 3, 0, 0, 1), particleT(1, 2, 3, 0, 0, 1)})), 2u);
}
