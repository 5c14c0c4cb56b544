/*
 * Checks the multipole family against the field series written out by hand, against closed-form
 * kicks and against one another. Most cases set a strength, track one particle and compare slopes
 * in mrad; others read fields or strengths back. Strengths pass between field integrals and values
 * normalised by P/Q, and a NaN P/Q keeps the normalised ones until autophasing. Taking the
 * rigidity as 1 T m makes the two forms equal in size, so errors of sign or unit stand out.
 */
#include <cmath>
#include <complex>
#include <stdexcept>

#include "elements/magnets/corrector.hpp"
#include "elements/magnets/multipole.hpp"
#include "elements/magnets/quadrupole.hpp"
#include "elements/magnets/sextupole.hpp"
#include "magnet_test_support.hpp"

namespace {

using Coefficients = Multipole::Coefficients;
constexpr double P1 = 299.792458; // MeV/c: a rigidity of 1 T m

TEST(Multipole, FieldIsTheSeriesInsideTheLength) {
    const Coefficients Bn = {{0.1, -0.2}, {2.0, 0.5}, {-30.0, 4.0}, {500.0, -60.0}}; // T/m^n
    Multipole m(0.5, Bn);
    m.set_static_Bfield(0.01, 0.02, 0.03);
    m.set_static_Efield(1.0, 2.0, 3.0);
    const double x = 7.0, y = -4.0;
    const std::complex<double> w(x / 1000, y / 1000);
    // By + i Bx, with order n divided by n!; w is in metres because the coefficients are in T/m^n
    // while positions are in mm.
    const std::complex<double> sum = Bn[0] + Bn[1] * w + Bn[2] * w * w / 2.0 + Bn[3] * w * w * w / 6.0;
    // Both faces, 0 and 500 mm, belong to the magnet. A nanometre-scale fraction beyond them even
    // the static fields must vanish.
    for (double z : {0.0, 250.0, 500.0}) {
        const FieldPair f = m.get_field(x, y, z, 0.0);
        EXPECT_NEAR(f.second[0], sum.imag() + 0.01, 1e-12) << z;
        EXPECT_NEAR(f.second[1], sum.real() + 0.02, 1e-12) << z;
        EXPECT_EQ(f.second[2], 0.03);
        EXPECT_EQ(f.first[1], 2.0);
    }
    for (double z : {-1e-9, 500.0 + 1e-9}) {
        const FieldPair f = m.get_field(x, y, z, 0.0);
        EXPECT_EQ(f.second[1], 0.0);
        EXPECT_EQ(f.first[0], 0.0);
    }
}

TEST(Multipole, ThinKicksOfOneTeslaMillimetre) {
    struct Case {
        std::complex<double> c0;
        double xp, yp;
    };
    // 0.001 T m over a rigidity of 1 T m is 1 mrad. A positive By bends a positive charge towards
    // -x, a positive Bx towards +y.
    for (const Case &c : {Case{0.001, -1.0, 0.0}, Case{{0.0, 0.001}, 0.0, 1.0}}) {
        Multipole m;
        // Strengths are in momentum units with the skew part of opposite sign, so the conjugate is
        // passed to get c0 back as BnL.
        m.set_strengths({P1 * std::conj(c.c0)});
        EXPECT_NEAR(std::abs(m.BnL[0] - c.c0), 0.0, 1e-18);
        const Particle p = tracked(m, particle(P1));
        EXPECT_NEAR(p.xp, c.xp, 1e-6);
        EXPECT_NEAR(p.yp, c.yp, 1e-6);
        EXPECT_EQ(p.x, 0.0);
        EXPECT_NEAR(tracked(m, p, true).xp, 0.0, 1e-6); // backward undoes it, to first order
    }
    // A thin multipole built from Bn has no field: 0 * Bn.
    Multipole empty(0.0, {1.0});
    EXPECT_EQ(tracked(empty, particle(P1, 1.0, 0.5)).xp, 0.5);
}

TEST(Multipole, ThickQuadrupoleFollowsTheQuadrupoleMap) {
    const double L = 0.4, g = 2.0, Pc = 100.0; // T/m, MeV/c
    Multipole m(L, {0.0, g});
    // Forty steps of 10 mm keep the integration error below the tolerances; the quadrupole needs
    // no splitting.
    m.set_nsteps(40);
    // P1 g L = 239.8 is the integrated strength, so dividing by Pc and L gives K1 = 5.996 1/m^2
    // for both magnets.
    Quadrupole q(L, P1 * g * L);
    const Particle in = particle(Pc, 1.5, -0.5, -1.0, 0.8);
    const Particle a = tracked(m, in), b = tracked(q, in);
    // the map is paraxial: they differ by terms of the order of the squared slopes (1e-5)
    EXPECT_NEAR(a.x, b.x, 1e-4);
    EXPECT_NEAR(a.xp, b.xp, 1e-4);
    EXPECT_NEAR(a.y, b.y, 1e-4);
    EXPECT_NEAR(a.yp, b.yp, 1e-4);
    EXPECT_NEAR(a.t, b.t, 1e-4);
}

TEST(Multipole, NormalisedStrengthsAndAutophaseMarks) {
    const Coefficients K = {{0.001, 0.002}, {0.5, -0.1}};
    Multipole m(0.0, NAN, K);
    EXPECT_TRUE(m.needs_autophase());
    const Coefficients back = m.get_KnL(NAN);
    EXPECT_EQ(back, K);
    m.set_KnL(P1, K); // what autophasing does with the beam's P/Q
    EXPECT_FALSE(m.needs_autophase());
    for (size_t n = 0; n < K.size(); ++n)
        EXPECT_NEAR(std::abs(m.get_KnL(P1)[n] - K[n]), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(m.BnL[0] - std::conj(K[0])), 0.0, 1e-18); // skew part of opposite sign
    Multipole zero(1.0, {0.0, 0.0});
    // Zero strengths must read as zeros even where P/Q is 0 or NaN, instead of turning into NaN by
    // the division. The list keeps its two orders.
    EXPECT_EQ(zero.get_KnL(0.0), Coefficients(2));
    EXPECT_EQ(zero.get_KnL(NAN), Coefficients(2));
    EXPECT_EQ(Multipole().nsteps, 10u);
    auto copy = std::static_pointer_cast<Multipole>(m.clone());
    copy->set_Bn({1.0});
    // The clone owns its coefficients: shortening its list to one order leaves the source with
    // two.
    EXPECT_EQ(m.BnL.size(), 2u);
    EXPECT_EQ(copy->nsteps, 10u);
}

TEST(Corrector, StrengthsKicksAndDeflection) {
    struct Case {
        double h, v, xp, yp;
    };
    // Strengths are in T mm, so 1 gives 1 mrad at this rigidity. A positive vertical strength
    // kicks towards -y.
    for (const Case &c : {Case{1.0, 0.0, 1.0, 0.0}, Case{0.0, 1.0, 0.0, -1.0}}) {
        Corrector k(0.0, c.h, c.v);
        const Particle p = tracked(k, particle(P1));
        EXPECT_NEAR(p.xp, c.xp, 1e-6);
        EXPECT_NEAR(p.yp, c.yp, 1e-6);
    }
    Corrector k(0.5, 1.0, 0.0);
    // 1 T mm spread over 0.5 m is 0.002 T, negative because a kick towards +x needs a negative By.
    EXPECT_NEAR(k.get_Bn()[0].real(), -0.002, 1e-18);
    k.set_kick(P1, 1.0, 0.0);
    EXPECT_NEAR(k.get_strength().first, 1.0, 1e-12);
    // The strength is fixed, so at twice the momentum the kick halves.
    EXPECT_NEAR(k.get_kick(2 * P1).first, 0.5, 1e-12);
    k.set_strength(1.0, 2.0);
    k.vary_strength(0.5, -0.5);
    EXPECT_NEAR(k.get_strength().first, 1.5, 1e-12);
    EXPECT_NEAR(k.get_strength().second, 1.5, 1e-12);
    // the four-number form is the corrector that set_kick gives
    Corrector four(0.0, P1, 2.0, -3.0), two;
    two.set_kick(P1, 2.0, -3.0);
    // Compared exactly: both routes must do the same arithmetic, not merely agree closely.
    EXPECT_EQ(four.BnL, two.BnL);
    EXPECT_EQ(four.KnL, two.KnL);
    // kicks given at an unknown rigidity are kept for autophasing
    Corrector later;
    later.set_kick(NAN, 0.7, 0.2);
    EXPECT_TRUE(later.needs_autophase());
    EXPECT_NEAR(later.get_kick(NAN).first, 0.7, 1e-15);
    // an emptied list reads as zero and varies from zero
    later.set_strengths({});
    EXPECT_EQ(later.get_strength(), std::make_pair(0.0, 0.0));
    EXPECT_EQ(later.get_kick(P1), std::make_pair(0.0, 0.0));
    later.vary_strength(1.0, 0.0);
    EXPECT_NEAR(later.get_strength().first, 1.0, 1e-12);
}

TEST(Sextupole, EqualsTheMultipoleOfItsSecondOrder) {
    const double S = 50.0;
    for (double L : {0.0, 0.3}) {
        Sextupole s(L, S);
        Multipole m(L);
        // Written directly in field units, S over P1, with the dipole and quadrupole orders zero
        // so that only the sextupole term acts.
        m.BnL = {0.0, 0.0, S / P1};
        // One step, as a sextupole has by default; otherwise the thick case would compare
        // different splittings.
        m.set_nsteps(1);
        if (L > 0) {
            const FieldPair a = s.get_field(3.0, -2.0, 100.0, 0.0), b = m.get_field(3.0, -2.0, 100.0, 0.0);
            EXPECT_NEAR(a.second[0], b.second[0], 1e-15);
            EXPECT_NEAR(a.second[1], b.second[1], 1e-15);
        }
        const Particle in = particle(100.0, 3.0, 0.4, -2.0, -0.1);
        const Particle a = tracked(s, in), b = tracked(m, in);
        EXPECT_NEAR(a.xp, b.xp, 1e-12) << L;
        EXPECT_NEAR(a.yp, b.yp, 1e-12) << L;
        EXPECT_NEAR(a.x, b.x, 1e-12) << L;
    }
    // x = 1 mm, thin: dPx = -S/2 10^-6 MeV/c
    Sextupole thin(0.0, S);
    const Particle p = tracked(thin, particle(100.0, 1.0));
    // -0.5 * 50 * 1e-6 = -2.5e-5 MeV/c, over 100 MeV/c and in mrad: -2.5e-4.
    EXPECT_NEAR(p.xp, -0.5 * S * 1e-6 / 100.0 * 1000.0, 1e-12);
    EXPECT_EQ(p.yp, 0.0);
}

TEST(Sextupole, GradientAndAutophaseMarks) {
    Sextupole s(0.5);
    s.set_gradient(4.0);
    EXPECT_NEAR(s.get_gradient(), 4.0, 1e-14);
    EXPECT_NEAR(s.get_K2L(100.0), 4.0 * 0.5 * P1 / 100.0, 1e-14);
    s.set_K2(NAN, 3.0);
    EXPECT_TRUE(s.needs_autophase());
    // While the strength is NaN the stored K2 comes back whatever P/Q is passed, and K2L is 3 *
    // 0.5 = 1.5.
    EXPECT_EQ(s.get_K2(1.0), 3.0);
    EXPECT_EQ(s.get_K2L(1.0), 1.5);
    EXPECT_THROW(Sextupole(0.5, NAN), std::invalid_argument); // only P/Q defers the strength
    EXPECT_EQ(Sextupole().nsteps, 1u);
}

} // namespace
