#include <cmath>

#include <gtest/gtest.h>

#include "elements/rf/rf_field.hpp"
#include "tracking/volume.hpp"

namespace {

// Ez = E0 cos(omega (t - t0) + phi) on 0 <= z < L: the transit-time gap.
class Gap : public RF_Field {
public:
    double E0; // V/m
    Gap(double E0_, double L, double f) : E0(E0_) { // V/m, m, Hz
        set_length(L);
        set_frequency(f);
    }
    std::shared_ptr<Element> clone() const override { return std::make_shared<Gap>(*this); }
    double get_length() const override { return length; }
    using Element::get_field;
    FieldPair get_field(double, double, double, double t) const override {
        return {StaticVector<3>(0.0, 0.0, E0 * std::cos(omega * (t - get_t0()) + phi)), StaticVector<3>()};
    }
};

Bunch6dT probe(double Pc) { // MeV/c, one electron on axis
    MatrixNd M(1, 6, 0.0);
    M(0, 5) = Pc;
    return Bunch6dT(0.51099895, 1.0, -1.0, M);
}

} // namespace

// Phased to crest the gap gives Q E0 L T, T = sin x / x with x = pi L / (beta lambda);
// a user phase phi then gives that times cos phi.
TEST(VolumeAutophase, GapAtCrestGivesTheTransitTimeGain) {
    const double E0 = 10e6, L = 0.1, f = 1e9, Pc = 100.0;
    const double lambda = 299792458.0 / f, x = M_PI * L / lambda; // beta ~ 1
    const double gain = E0 * L * 1e-6 * std::sin(x) / x;          // MeV
    for (double phid : {0.0, 30.0}) {
        auto gap = std::make_shared<Gap>(E0, L, f);
        gap->set_phid(phid);
        Volume v;
        v.add_ref(std::static_pointer_cast<Element>(gap), 0, 0, 0);
        v.dt_mm = 2.0;
        v.odeint_algorithm = "rk4";
        const double P = v.autophase(probe(Pc));
        EXPECT_TRUE(gap->t0_is_set());
        EXPECT_NEAR(gap->get_phid(), phid, 1e-12);
        if (phid == 0.0)
            EXPECT_NEAR(P - Pc, gain, 2e-3 * gain);
        else
            EXPECT_NEAR(P - Pc, gain * std::cos(phid * M_PI / 180.0), 2e-3 * gain);
        EXPECT_FALSE(gap->needs_autophase());
    }
}

// Outside the planes or at zero frequency the reference time stays unset.
TEST(VolumeAutophase, ElementsOutsideThePlanesOrStaticAreNotPhased) {
    auto inside = std::make_shared<Gap>(1e6, 0.1, 1e9);
    auto zero_f = std::make_shared<Gap>(1e6, 0.1, 0.0);
    auto behind = std::make_shared<Gap>(1e6, 0.1, 1e9);
    Volume v;
    v.add_ref(std::static_pointer_cast<Element>(inside), 0, 0, 0);
    v.add_ref(std::static_pointer_cast<Element>(zero_f), 0, 0, 0.2);
    v.add_ref(std::static_pointer_cast<Element>(behind), 0, 0, 0.5);
    v.set_s1(0.4);
    v.dt_mm = 5.0;
    const TrackingOptions before = v;
    v.autophase(probe(100.0));
    EXPECT_TRUE(inside->t0_is_set());
    EXPECT_TRUE(behind->t0_is_unset());
    EXPECT_EQ(v.dt_mm, before.dt_mm);
    EXPECT_EQ(v.elements.size(), 3u);
    EXPECT_FALSE(HVX::quiet);
}
