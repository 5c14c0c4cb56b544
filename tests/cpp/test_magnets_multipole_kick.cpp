#include <cmath>
#include <complex>

#include "beam/bunch6dT.hpp"
#include "elements/magnets/multipole_kick.hpp"
#include "magnet_test_support.hpp"

namespace {

constexpr double C_MEV = 299.792458; // c / 10^6, MeV/m per T for unit charge at beta 1

// A selector that takes every particle, lost ones included.
struct Everyone : ParticleSelector {
    bool operator()(const Particle &) const override { return true; }
    bool operator()(const ParticleT &) const override { return true; }
};

TEST(MultipoleKick, LorentzForceOfDipoleAndQuadrupole) {
    // charge +1, beta 1 (massless) along z, 1 T dipole: F = Q c (beta x B)
    MultipoleKick dipole({1.0});
    Bunch6d bunch(1);
    bunch.get_particle(0) = particle(1000.0, 0, 0, 0, 0, 0.0);
    MatrixNd F;
    EXPECT_EQ(dipole.compute_force(F, bunch, 0.0, 0.0).size(), 0u);
    EXPECT_NEAR(F(0, 0), -C_MEV, 1e-12);
    EXPECT_EQ(F(0, 1), 0.0);
    EXPECT_EQ(F(0, 2), 0.0);

    const double g = 3.0; // T/m
    MultipoleKick quad({0.0, g});
    Bunch6d b(4);
    b.get_particle(0) = particle(100.0, 1.0);                  // x = 1 mm
    b.get_particle(1) = particle(100.0, 0.0, 0.0, 1.0);        // y = 1 mm
    b.get_particle(2) = particle(100.0, 1.0, 1000.0);          // 45 degrees in x-z
    b.get_particle(3) = particle(100.0, 1.0);
    b.get_particle(3).S_lost = 0.5;                             // lost: a zero row
    quad.compute_force(F, b, 0.0, 0.0);
    const double beta = 100.0 / std::hypot(100.0, PROTON_MASS);
    EXPECT_NEAR(F(0, 0), -C_MEV * beta * g * 0.001, 1e-15);
    EXPECT_EQ(F(0, 1), 0.0);
    EXPECT_NEAR(F(1, 0), 0.0, 1e-18);
    EXPECT_NEAR(F(1, 1), C_MEV * beta * g * 0.001, 1e-15);
    EXPECT_NEAR(F(2, 0), -C_MEV * beta / std::sqrt(2.0) * g * 0.001, 1e-15);
    EXPECT_NEAR(F(2, 2), C_MEV * beta / std::sqrt(2.0) * g * 0.001, 1e-15);
    for (int j = 0; j < 3; ++j)
        EXPECT_EQ(F(3, j), 0.0);
    quad.compute_force(F, b, 0.0, 0.0, Everyone());
    EXPECT_NEAR(F(3, 0), F(0, 0), 1e-18);
}

TEST(MultipoleKick, SeriesAgainstTheSumWrittenOut) {
    // By + i Bx = sum Bn (x + i y)^n / n!, x, y in m
    const std::vector<std::complex<double>> Bn = {{0.1, -0.2}, {2.0, 0.5}, {-30.0, 4.0}, {500.0, -60.0}};
    MultipoleKick k(Bn);
    const double x = 7.0, y = -4.0; // mm
    const std::complex<double> w(x / 1000, y / 1000);
    const std::complex<double> sum = Bn[0] + Bn[1] * w + Bn[2] * w * w / 2.0 + Bn[3] * w * w * w / 6.0;
    Bunch6d b(1);
    b.get_particle(0) = particle(200.0, x, 0.0, y, 0.0);
    MatrixNd F;
    k.compute_force(F, b, 0.0, 0.0);
    const double beta = 200.0 / std::hypot(200.0, PROTON_MASS);
    EXPECT_NEAR(F(0, 0), -C_MEV * beta * sum.real(), 1e-12);
    EXPECT_NEAR(F(0, 1), C_MEV * beta * sum.imag(), 1e-12);
    // time coordinates: the same particle gives the same row
    Bunch6dT bt(1);
    bt.get_particle(0) = ParticleT(x, 0.0, y, 0.0, 0.0, 200.0);
    bt.get_particle(0).mass = PROTON_MASS;
    bt.get_particle(0).Q = 1.0;
    MatrixNd FT;
    k.compute_force(FT, bt, 0.0);
    for (int j = 0; j < 3; ++j)
        EXPECT_NEAR(FT(0, j), F(0, j), 1e-12);
    // coefficients round-trip through the mm scaling
    for (size_t n = 0; n < Bn.size(); ++n)
        EXPECT_NEAR(std::abs(k.get_Bn()[n] - Bn[n]), 0.0, 1e-12 * std::abs(Bn[n]));
}

TEST(MultipoleKick, EmptyBunchLeavesNoForce) {
    MultipoleKick k({1.0});
    MatrixNd F(2, 3, 1.0);
    k.compute_force(F, Bunch6d(), 0.0, 0.0);
    EXPECT_TRUE(F.empty());
}

TEST(MultipoleKick, KicksAsACollectiveEffectOfAnElement) {
    // A 1 m drift carrying a 0.01 T dipole: the kick deflects like the field itself.
    class Drift : public Element {
    public:
        double L = 1.0;
        std::shared_ptr<Element> clone() const override { return std::make_shared<Drift>(*this); }
        double get_length() const override { return L; }
    } drift;
    drift.add_collective_effect(std::make_shared<MultipoleKick>(std::vector<std::complex<double>>{0.01}));
    drift.set_cfx_nsteps(4);
    const double Pc = 299.792458; // 1 T m rigidity
    const Particle p = tracked(drift, particle(Pc, 0, 0, 0, 0, 0.0));
    EXPECT_NEAR(p.xp, -10.0, 1e-3); // -B L / Brho, mrad
}

} // namespace
