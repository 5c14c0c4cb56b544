/*
 * Checks single particles: their defaults, the rule that decides whether one is alive, and the
 * kinematic quantities derived from mass, slopes and momentum. Expected momenta, velocities and
 * energies are computed here from the slopes and Pc, then cross-checked through relativistic
 * invariants. The alive rule is tested both on the particle itself and through the selector, which
 * must also accept particles that record a loss time instead of a loss position.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "beam/particle.hpp"
#include "beam/particle_selector.hpp"
#include "beam/particleT.hpp"
#include "tests/cpp/case_names.hpp"

namespace {

const double nan_ = std::numeric_limits<double>::quiet_NaN();
const double inf_ = std::numeric_limits<double>::infinity();

// Position and time stay at zero because the derived quantities tested here depend on mass, slopes
// and Pc.
Particle make(double mass, double xp, double yp, double Pc) {
    Particle p(0.0, xp, 0.0, yp, 0.0, Pc);
    p.mass = mass;
    p.Q = 1.0;
    p.N = 1.0;
    return p;
}

TEST(Particle, ConstructorsGiveAliveDefaults) {
    for (const Particle &p : {Particle(), Particle(1, 2, 3, 4, 5, 6)}) {
        EXPECT_TRUE(std::isnan(p.S_lost));
        EXPECT_EQ(p.lifetime, inf_);
        EXPECT_EQ(p.id, 0);
        EXPECT_EQ(p.pdg_id, 0);
        EXPECT_EQ(p.Sx, 0.0);
        EXPECT_EQ(p.Sy, 0.0);
        EXPECT_EQ(p.Sz, 0.0);
        EXPECT_TRUE(std::isnan(p.anomalous_magnetic_moment));
        EXPECT_TRUE(p.is_valid());
    }
    // Six different values reveal any two constructor arguments that are swapped.
    const Particle p(1, 2, 3, 4, 5, 6);
    EXPECT_EQ(p.x, 1);
    EXPECT_EQ(p.xp, 2);
    EXPECT_EQ(p.y, 3);
    EXPECT_EQ(p.yp, 4);
    EXPECT_EQ(p.t, 5);
    EXPECT_EQ(p.Pc, 6);
}

struct AliveCase {
    double S_lost, lifetime;
    bool alive;
};

class ParticleAliveRule : public testing::TestWithParam<AliveCase> {};

// A particle is alive when its loss marker is NaN and its lifetime is above zero. NaN serves as
// marker because 0 and negative numbers are real positions where a loss can happen. A lifetime of
// 1e-300 still counts as alive, so there is no tolerance around zero.
TEST_P(ParticleAliveRule, FollowsLossMarkerAndLifetime) {
    const AliveCase c = GetParam();
    Particle p(0, 0, 0, 0, 0, 1);
    p.S_lost = c.S_lost;
    p.lifetime = c.lifetime;
    EXPECT_EQ(p.is_valid(), c.alive);
    EXPECT_EQ(ParticleSelector()(p), c.alive);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParticleAliveRule,
                         testing::Values(AliveCase{nan_, inf_, true}, AliveCase{0.0, inf_, false},
                                         AliveCase{-3.0, inf_, false}, AliveCase{nan_, 0.0, false},
                                         AliveCase{nan_, -1.0, false}, AliveCase{nan_, 1e-300, true}),
                         CASE_NAMES(AliveCase, "S_lost", c.S_lost, "lifetime", c.lifetime));

TEST(Particle, LostAtAndBack) {
    Particle p(0, 0, 0, 0, 0, 1);
    p.lost_at(0.0);
    EXPECT_FALSE(p.is_valid());
    EXPECT_EQ(p.S_lost, 0.0);
    // The marker is the whole loss state here: putting NaN back revives the particle, with nothing
    // else to reset.
    p.S_lost = nan_;
    EXPECT_TRUE(p.is_valid());
}

// The same selector serves both particle types; for this one the marker is t_lost, and the
// lifetime rule is unchanged.
TEST(Particle, SelectorOnTimeParticles) {
    ParticleT p(0, 0, 0, 0, 0, 1);
    EXPECT_TRUE(ParticleSelector()(p));
    p.t_lost = 2.0;
    EXPECT_FALSE(ParticleSelector()(p));
    p.t_lost = nan_;
    p.lifetime = 0.0;
    EXPECT_FALSE(ParticleSelector()(p));
}

// Momentum components: P = Pc (xp, yp, 1000) / |(xp, yp, 1000)|.
struct MomentumCase {
    double xp, yp, Pc;
};

class ParticleMomentum : public testing::TestWithParam<MomentumCase> {};

// With xp = 1000 and Pc = 100 the norm is about 1414.2, so the momentum is about (70.7, 0, 70.7).
// The tolerances scale with Pc or with the mass squared where the quantity does, so the cases with
// large values are not held to an unreachable absolute limit.
TEST_P(ParticleMomentum, AgreesWithDirectionAndMagnitude) {
    const MomentumCase c = GetParam();
    const double mass = 938.272;
    const Particle p = make(mass, c.xp, c.yp, c.Pc);
    const double n = std::sqrt(c.xp * c.xp + c.yp * c.yp + 1e6);
    const auto P = p.get_Px_Py_Pz();
    EXPECT_NEAR(P[0], c.Pc * c.xp / n, 1e-12 * std::fabs(c.Pc));
    EXPECT_NEAR(P[1], c.Pc * c.yp / n, 1e-12 * std::fabs(c.Pc));
    EXPECT_NEAR(P[2], c.Pc * 1000 / n, 1e-12 * std::fabs(c.Pc));
    // Velocity follows |Pc|, the direction the slopes: V = |P| / E along (xp, yp, 1000).
    const double E = std::sqrt(mass * mass + c.Pc * c.Pc);
    const auto V = p.get_Vx_Vy_Vz();
    // A negative Pc reverses the momentum but not the velocity, hence fabs here and its absence in
    // the momentum checks above.
    EXPECT_NEAR(V[2], std::fabs(c.Pc) / E * 1000 / n, 1e-14);
    EXPECT_GT(V[2], 0.0);
    EXPECT_NEAR(p.get_beta(), std::fabs(c.Pc) / E, 1e-14);
    EXPECT_NEAR(p.get_beta_sqr(), c.Pc * c.Pc / (E * E), 1e-14);
    EXPECT_NEAR(p.get_gamma(), E / mass, 1e-12);
    EXPECT_NEAR(p.get_gamma_sqr(), E * E / (mass * mass), 1e-10);
    EXPECT_NEAR(p.get_kinetic_energy(), E - mass, 1e-9);
    // Lorentz invariants: E^2 - |P|^2 = m^2 and u.u = 1 for the four-velocity.
    const auto p4 = p.get_four_momentum();
    EXPECT_NEAR(p4[0] * p4[0] - (p4[1] * p4[1] + p4[2] * p4[2] + p4[3] * p4[3]), mass * mass, 1e-6 * mass * mass);
    const auto u = p.get_four_velocity();
    EXPECT_NEAR(u[0] * u[0] - (u[1] * u[1] + u[2] * u[2] + u[3] * u[3]), 1.0, 1e-9);
    const auto s = p.get_xp_yp_zp();
    EXPECT_EQ(s[0], c.xp);
    EXPECT_EQ(s[2], 1000.0);
    // Normalised momenta in thousandths of P0.
    const double P0 = 700.0;
    // For a straight particle with Pc = 100, the last component is 1000 * 100 / 700, about 142.86.
    const auto q = p.get_px_py_pz(P0);
    EXPECT_NEAR(q[0], 1000 * P[0] / P0, 1e-9);
    EXPECT_NEAR(q[2], 1000 * P[2] / P0, 1e-9);
}

// The slope of 1e9 is nearly transverse motion: for Pc = 10 the forward momentum is only about
// 1e-5, yet the forward velocity must stay above zero.
INSTANTIATE_TEST_SUITE_P(Cases, ParticleMomentum,
                         testing::Values(MomentumCase{0, 0, 100}, MomentumCase{1000, 0, 100},
                                         MomentumCase{3, -7, 2500}, MomentumCase{0, 0, -100},
                                         MomentumCase{-20, 15, -50}, MomentumCase{1e9, 0, 10}),
                         CASE_NAMES(MomentumCase, "xp", c.xp, "yp", c.yp, "Pc", c.Pc));

TEST(Particle, FortyFiveDegreeSlope) {
    const Particle p = make(1, 1000, 0, 100);
    const auto P = p.get_Px_Py_Pz();
    EXPECT_NEAR(P[0], 100 / std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(P[2], 100 / std::sqrt(2.0), 1e-12);
    EXPECT_EQ(P[1], 0.0);
}

TEST(Particle, NegativeMomentumPointsBackwards) {
    const Particle p = make(1, 0, 0, -100);
    EXPECT_GT(p.get_beta(), 0.0);
    EXPECT_GT(p.get_Vx_Vy_Vz()[2], 0.0);
    EXPECT_LT(p.get_Px_Py_Pz()[2], 0.0);
}

// Without mass the energy equals the momentum, so beta is exactly 1 and gamma, energy over mass,
// is infinite.
TEST(Particle, MasslessMovesAtLightSpeed) {
    const Particle p = make(0, 0, 0, 5);
    EXPECT_EQ(p.get_beta(), 1.0);
    EXPECT_EQ(p.get_gamma(), inf_);
}

TEST(Particle, RelativeQuantitiesVanishAtTheReferenceMomentum) {
    const Particle p = make(0.511, 2, 3, 10);
    EXPECT_EQ(p.get_delta(10), 0.0);
    EXPECT_EQ(p.get_delta_plus_1(10), 1.0);
    EXPECT_EQ(p.get_pt(10), 0.0);
    // The deviation is a plain fraction, (10 - 8) / 8 = 0.25, whereas the next check shows get_pt
    // in thousandths of the reference momentum.
    EXPECT_NEAR(p.get_delta(8), 0.25, 1e-15);
    EXPECT_NEAR(p.get_pt(8), (std::hypot(0.511, 10) - std::hypot(0.511, 8)) * 1000 / 8, 1e-12);
}

// The largest 32-bit integer and a negative code show that the ids are neither narrowed nor stored
// unsigned.
TEST(Particle, Identifiers) {
    Particle p;
    p.set_id(2147483647);
    p.set_pdg_id(-13);
    EXPECT_EQ(p.get_id(), 2147483647);
    EXPECT_EQ(p.get_pdg_id(), -13);
}

} // namespace
