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
#include "temp_file.hpp"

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
