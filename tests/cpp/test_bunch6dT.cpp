#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "beam/beam.hpp"
#include "beam/beamT.hpp"
#include "beam/bunch6d.hpp"
#include "beam/bunch6dT.hpp"
#include "bunch_test_support.hpp"
#include "core/hvx.hpp"
#include "numerics/rotation.hpp"
#include "file_test_support.hpp"

namespace {

const double nan_ = std::numeric_limits<double>::quiet_NaN();
const double inf_ = std::numeric_limits<double>::infinity();

ParticleT moving(double mass, double Px, double Py, double Pz) {
    ParticleT p;
    p.mass = mass;
    p.Q = 1.0;
    p.N = 1.0;
    p.Px = Px;
    p.Py = Py;
    p.Pz = Pz;
    return p;
}

TEST(ParticleT, DefaultsAreDefinedAndAlive) {
    const ParticleT p;
    for (double v : {p.mass, p.Q, p.N, p.X, p.Px, p.Y, p.Py, p.Z, p.Pz, p.Sx, p.Sy, p.Sz})
        EXPECT_EQ(v, 0.0);
    EXPECT_EQ(p.t0, -inf_);
    EXPECT_TRUE(std::isnan(p.t_lost));
    EXPECT_EQ(p.lifetime, inf_);
    EXPECT_TRUE(std::isnan(p.anomalous_magnetic_moment));
    EXPECT_TRUE(p.is_valid());
}

// The push under a constant force against the exact relativistic motion: the
// second-order step is exact to O(dt^3), so halving dt cuts the error by 8.
TEST(ParticleT, ForcePushConvergesToExactMotionAtThirdOrder) {
    const double m = 0.511, P0 = 2.0, F = 50.0; // MeV/m along z
    auto error_after = [&](double dt) {
        ParticleT p = moving(m, 0.0, 0.0, P0);
        const double f[3] = {0.0, 0.0, F};
        const double T = 200.0;
        for (int k = 0; k < int(std::lround(T / dt)); ++k)
            EXPECT_TRUE(p.apply_force(f, dt));
        // Exact: P(t) = P0 + F t / 1000, z(t) = 1000/F (E(t) - E0).
        const double P = P0 + F * T / 1000.0;
        const double z = 1000.0 / F * (std::hypot(m, P) - std::hypot(m, P0));
        EXPECT_NEAR(p.Pz, P, 1e-12);
        return std::fabs(p.Z - z);
    };
    const double e1 = error_after(4.0), e2 = error_after(2.0);
    EXPECT_LT(e1, 1e-2);
    EXPECT_NEAR(e1 / e2, 4.0, 0.5); // global error of a second-order step: dt^2
}

TEST(ParticleT, NaNForceChangesNothing) {
    ParticleT p = moving(1.0, 1.0, 2.0, 3.0);
    const ParticleT before = p;
    const double f[3] = {nan_, 1.0, 1.0};
    EXPECT_FALSE(p.apply_force(f, 10.0));
    EXPECT_EQ(p.Px, before.Px);
    EXPECT_EQ(p.Z, before.Z);
    EXPECT_EQ(p.lifetime, before.lifetime);
}

TEST(Bunch6dT, RemoveLostParticlesPartitionsWithIndex) {
    Bunch6dT b(4);
    for (size_t i = 0; i < 4; ++i)
        b.get_particle(i).X = double(i);
    b.get_particle(1).t_lost = 1.0;
    b.get_particle(3).lifetime = 0.0;
    std::vector<size_t> index;
    const std::vector<ParticleT> &lost = b.remove_lost_particles(&index);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b.get_particle(0).X, 0.0);
    EXPECT_EQ(b.get_particle(1).X, 2.0);
    ASSERT_EQ(lost.size(), 2u);
    EXPECT_EQ(lost[0].X, 1.0);
    EXPECT_EQ(lost[1].X, 3.0);
    EXPECT_EQ(index, (std::vector<size_t>{0, 2}));
}

TEST(Bunch6dT, AppendToItselfDoubles) {
    Bunch6dT b(3);
    b.get_particle(2).X = 7.0;
    b.append(b);
    ASSERT_EQ(b.size(), 6u);
    EXPECT_EQ(b.get_particle(5).X, 7.0);
}

TEST(Bunch6dT, ForceMatrixTooShortIsRefused) {
    Bunch6dT b(MatrixNd(3, 8, 1.0));
    const double t = b.t;
    const std::string text = stderr_of([&] { b.apply_force(MatrixNd(2, 3, 1.0), 5.0); });
    EXPECT_NE(text.find("requires a force matrix with 3 columns"), std::string::npos);
    EXPECT_EQ(b.t, t);
    EXPECT_EQ(b.get_particle(0).Px, 1.0);
}

TEST(Bunch6dT, IdentifierOutOfRangeIsRefused) {
    MatrixNd M(1, 11, 1.0);
    M(0, 10) = 3e9;
    EXPECT_THROW(Bunch6dT{M}, const char *);
    Bunch6dT b(2);
    MatrixNd S(1, 7, 0.0);
    S(0, 6) = nan_;
    EXPECT_THROW(b.set_phase_space(S), const char *);
    EXPECT_EQ(b.size(), 2u);
}

// A small bunch in space coordinates with distinct slopes, momenta, times,
// lifetimes and spins; particle 3 is lost.
Bunch6d space_bunch() {
    const MatrixNd M = matrix({{1.0, 2.0, -3.0, 4.0, 10.0, 100.0, 0.511, -1.0, 2.0, 0.0},
                               {-2.0, -30.0, 0.5, 15.0, 11.5, 120.0, 0.511, -1.0, 2.0, 1.0},
                               {0.3, 800.0, 1.2, -600.0, 9.0, 80.0, 938.272, 1.0, 3.0, 2.0},
                               {4.0, 0.0, 4.0, 0.0, 12.0, 50.0, 0.511, -1.0, 1.0, 3.0}});
    Bunch6d b(M, 0.25);
    for (size_t i = 0; i < b.size(); ++i) {
        Particle &p = b.get_particle(i);
        p.lifetime = 1e5 * double(i + 1);
        p.Sx = 0.1 * double(i);
        p.Sy = 0.2;
        p.Sz = -0.3;
    }
    b.get_particle(3).S_lost = 0.1;
    return b;
}

// The particle back in space coordinates on the plane z = 0 of F (F identity
// and origin (0, 0, Z0) for a plane at constant Z): slopes and Pc from the
// momentum, x and y from the position.
Particle back_to_space(const ParticleT &q, const Frame &F) {
    const StaticVector<3> r = StaticVector<3>(q.X, q.Y, q.Z) / F;
    const StaticVector<3> P = q.get_Px_Py_Pz() / F.rotation;
    const StaticVector<3> S = q.get_Sx_Sy_Sz() / F.rotation;
    Particle p(r[0], 1000.0 * P[0] / P[2], r[1], 1000.0 * P[1] / P[2], q.t0, q.get_Pc());
    EXPECT_NEAR(r[2], 0.0, 1e-9); // on the plane
    p.Sx = S[0];
    p.Sy = S[1];
    p.Sz = S[2];
    return p;
}

struct FrameCase {
    const char *name;
    Frame frame;
};

class Bunch6dTConversion : public testing::TestWithParam<FrameCase> {};

TEST_P(Bunch6dTConversion, RoundTripRecoversEveryParticle) {
    const Bunch6d b = space_bunch();
    const Frame &F = GetParam().frame;
    const bool at_plane = F.rotation.w == 1.0 && F.origin[0] == 0.0 && F.origin[1] == 0.0;
    const Bunch6dT T = at_plane ? Bunch6dT(b, F.origin[2] / 1000.0) : Bunch6dT(b, F);
    ASSERT_EQ(T.size(), b.size());
    EXPECT_EQ(T.t, 9.0); // earliest arrival of the alive particles
    for (size_t i = 0; i < b.size(); ++i) {
        const Particle &p = b.get_particle(i);
        const ParticleT &q = T.get_particle(i);
        const Particle r = back_to_space(q, F);
        EXPECT_NEAR(r.x, p.x, 1e-9);
        EXPECT_NEAR(r.y, p.y, 1e-9);
        EXPECT_NEAR(r.xp, p.xp, 1e-9);
        EXPECT_NEAR(r.yp, p.yp, 1e-9);
        EXPECT_NEAR(r.Pc, p.Pc, 1e-9);
        EXPECT_NEAR(r.Sx, p.Sx, 1e-12);
        EXPECT_NEAR(r.Sy, p.Sy, 1e-12);
        EXPECT_NEAR(r.Sz, p.Sz, 1e-12);
        EXPECT_EQ(q.t0, p.t);
        EXPECT_EQ(q.lifetime, p.lifetime);
        EXPECT_EQ(q.mass, p.mass);
        EXPECT_EQ(q.N, p.N);
        EXPECT_EQ(q.id, p.id);
        EXPECT_EQ(q.is_valid(), p.is_valid());
    }
    EXPECT_EQ(T.get_particle(3).t_lost, 12.0); // lost at its arrival time
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Bunch6dTConversion,
    testing::Values(FrameCase{"plane", Frame(StaticVector<3>(0.0, 0.0, 1500.0), Rotation())},
                    FrameCase{"rotated", Frame(StaticVector<3>(1.0, -2.0, 30.0), Rotation(0.3, -0.7, 1.1))},
                    FrameCase{"half_turn", Frame(StaticVector<3>(0.0, 0.0, 0.0), Rotation(M_PI, Axis(M_PI / 2, 0)))}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Bunch6dT, PlaneConversionUsesOwnSAndLatestTime) {
    const Bunch6d b = space_bunch();
    const Bunch6dT T(b, nan_, true);
    EXPECT_EQ(T.get_particle(0).Z, 250.0);
    EXPECT_EQ(T.t, 11.5); // latest alive arrival; the lost particle's 12 does not count
}

// A drift of the space bunch over L equals drifting each particle in time
// coordinates until it reaches the plane Z = L.
TEST(Bunch6dT, DriftAlongSAgreesWithDriftInTimeToThePlane) {
    Bunch6d b = space_bunch();
    const Bunch6dT T(b, 0.0);
    const double L = 2.5; // m
    b.drift(L);
    for (size_t i = 0; i < 3; ++i) {
        ParticleT q = T.get_particle(i);
        const double dt = (1000.0 * L - q.Z) / (q.Pz / q.get_total_energy());
        q.drift(dt);
        const Particle &p = b.get_particle(i);
        EXPECT_NEAR(q.Z, 1000.0 * L, 1e-9);
        EXPECT_NEAR(q.X, p.x, 1e-9);
        EXPECT_NEAR(q.Y, p.y, 1e-9);
        EXPECT_NEAR(q.t0 + dt, p.t, 1e-9);
        EXPECT_NEAR(q.lifetime, p.lifetime, 1e-6);
    }
}

// Accepts the particles whose X is below a bound, alive or not.
struct XBelow : ParticleSelector {
    double bound;
    explicit XBelow(double b) : bound(b) {}
    bool operator()(const ParticleT &p) const override { return p.X < bound; }
    using ParticleSelector::operator();
};

TEST(Bunch6dT, CustomSelectorsWidenQueriesAndNarrowForces) {
    MatrixNd M(4, 9, 1.0);
    for (size_t i = 0; i < 4; ++i)
        M(i, 0) = double(i); // X = 0, 1, 2, 3
    Bunch6dT b(M);
    b.get_particle(1).t_lost = 0.0;
    const XBelow below2(2.0);
    EXPECT_EQ(b.get_ngood(below2), 2u); // the lost particle 1 included
    EXPECT_EQ(b.get_info(below2).transmission, 2.0);
    EXPECT_EQ(b.get_average_particle(below2).X, 0.5);
    // kick: every accepted particle, lost or not
    b.kick(MatrixNd(4, 3, 1.0), 1000.0, below2);
    EXPECT_EQ(b.get_particle(1).Px, 2.0);
    EXPECT_EQ(b.get_particle(2).Px, 1.0);
    // apply_force: the accepted particles that are alive
    const double Z1 = b.get_particle(1).Z;
    b.apply_force(MatrixNd(4, 3, 0.0), 10.0, below2);
    EXPECT_NE(b.get_particle(0).Z, 1.0);
    EXPECT_EQ(b.get_particle(1).Z, Z1);
    EXPECT_EQ(b.get_particle(2).Z, 1.0);
}

// Each converted bunch of a framed beam is moved so that its alive centroid
// sits at the Z of the first bunch's; lost particles stay where they are.
TEST(BeamT, FrameConversionAlignsCentroidsAndKeepsLostParticles) {
    Beam beam;
    for (int k = 0; k < 3; ++k) {
        Bunch6d b(MatrixNd(2, 8, 1.0));
        b.get_particle(0).x = 1.0 + k;
        b.get_particle(0).t = 10.0 * k;
        b.get_particle(1).t = 10.0 * k + 1.0;
        b.get_particle(1).xp = 100.0 * k;
        if (k == 2)
            b.get_particle(1).S_lost = 0.5;
        beam.append(b);
    }
    // A frame turned by 90 degrees about y: the bunch's x becomes -Z.
    const Frame F(StaticVector<3>(0.0, 0.0, 5.0), Rotation(M_PI / 2, Axis(M_PI / 2, M_PI / 2)));
    const BeamT T(beam, F, true);
    ASSERT_EQ(T.size(), 3u);
    const double Z0 = T[0].get_average_particle().Z;
    EXPECT_NEAR(Z0, 5.0 - 1.0, 1e-12); // both particles at x = 1
    EXPECT_NEAR(T[1].get_average_particle().Z, Z0, 1e-12);
    EXPECT_NEAR(T[2].get_average_particle().Z, Z0, 1e-12);
    EXPECT_NEAR(T[2].get_particle(1).Z, 5.0 - 1.0, 1e-12); // lost: not moved
    EXPECT_EQ(T[1].t, 11.0); // the latest arrival
    EXPECT_EQ(T[2].t, 20.0); // the lost particle's arrival does not count
}

TEST(BeamT, SavedFileHasTheDocumentedSizeAndLoadsBack) {
    Bunch6dT b(MatrixNd(3, 10, 2.0));
    b.t = 4.0;
    const BeamT beam(2, b, 100.0);
    test_files::TempFile file;
    ASSERT_TRUE(beam.save(file.path.c_str()));
    EXPECT_EQ(file.contents().size(), 623u);
    BeamT loaded;
    ASSERT_TRUE(loaded.load(file.path.c_str()));
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[1].t, 4.0);
    EXPECT_EQ(loaded[1].get_particle(2).Z, 102.0);
    EXPECT_EQ(loaded[1].get_particle(2).t0, -inf_); // not stored
}

TEST(BeamT, DamagedFileLeavesBeamUnchanged) {
    const BeamT beam(2, Bunch6dT(MatrixNd(3, 8, 1.0)), 1.0);
    test_files::TempFile file;
    ASSERT_TRUE(beam.save(file.path.c_str()));
    test_files::Bytes bytes = file.contents();
    bytes.resize(bytes.size() - 5);
    file.set_contents(bytes);
    BeamT other(Bunch6dT(7));
    const std::string text = stderr_of([&] { EXPECT_FALSE(other.load(file.path.c_str())); });
    EXPECT_NE(text.find("is truncated or not a valid bunch file"), std::string::npos);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].size(), 7u);
}

} // namespace
