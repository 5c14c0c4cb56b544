/*
 * Checks the statistics and the exact bookkeeping of particle bunches built from Twiss parameters
 * or from cathode generator settings. Bunches are constructed from pseudo-random or quasi-random
 * deviates, then each particle is read back and compared with closed-form expectations, either
 * exactly or within five standard errors of the sample size. HVX::rng is shared state, so tests
 * that count or repeat draws clone it or reseed it before constructing a bunch, and that order
 * matters.
 */
#include <gtest/gtest.h>

#include "bunch_test_support.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dT.hpp"
#include "beam/generators/bunch6dT_generator.hpp"
#include "beam/generators/bunch6d_qr.hpp"
#include "beam/generators/twiss_sampling.hpp"
#include "core/hvx.hpp"

namespace {

class BunchFromTwiss : public SeededGenerator<777UL> {};

const double mass = HVX::electronmass, P_ref = 100.0;

// The two planes differ in every parameter, with alpha even of opposite sign, so a mix-up of x and
// y shows in the moments.
Bunch6d_twiss twiss() {
    Bunch6d_twiss w;
    w.emitt_x = 1.0;
    w.beta_x = 5.0;
    w.alpha_x = 1.0;
    w.emitt_y = 2.0;
    w.beta_y = 10.0;
    w.alpha_y = -0.5;
    w.sigma_t = 2.0;
    w.sigma_pt = 1.0;
    w.disp_x = 0.3;
    w.disp_px = 0.1;
    w.disp_y = -0.2;
    w.disp_py = 0.05;
    w.disp_z = 0.4;
    return w;
}

// Energy deviation in per mille of P_ref, from a particle's momentum.
double pt_of(const Particle &p) {
    // The total energies come from hypot(mass, momentum), so mass and momentum must share one
    // unit. An energy 0.1 above the reference gives 0.1 * 1000 / 100 = 1 per mille. The divisor is
    // the reference momentum, not the reference energy.
    return (std::hypot(mass, p.Pc) - std::hypot(mass, P_ref)) * 1000.0 / P_ref;
}

struct Plane {
    double var_p, var_a, cov;
    // Square root of the determinant of the 2x2 covariance matrix, so a correlation between
    // position and angle does not inflate the result.
    double emittance() const { return std::sqrt(var_p * var_a - cov * cov); }
};

// Unbiased moments of (position, angle) with the dispersion taken out again.
Plane plane(const Bunch6d &b, bool horizontal, const Bunch6d_twiss &w) {
    const size_t n = b.size();
    std::vector<double> p(n), a(n);
    for (size_t i = 0; i < n; ++i) {
        const Particle &q = b.get_particle(i);
        const double pt = pt_of(q);
        // Here p is a position, not a momentum. Without the subtraction the energy spread would
        // widen the plane: with disp_x = 0.3, a particle at pt = 2 is shifted by 0.6.
        p[i] = horizontal ? q.x - w.disp_x * pt : q.y - w.disp_y * pt;
        a[i] = horizontal ? q.xp - w.disp_px * pt : q.yp - w.disp_py * pt;
    }
    // The means need a full pass of their own before the second moments can be centred on them.
    double mp = 0, ma = 0;
    for (size_t i = 0; i < n; ++i) {
        mp += p[i] / n;
        ma += a[i] / n;
    }
    Plane m{0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
        // Dividing by n - 1 needs at least two particles; a single one would give 0 / 0, which is
        // NaN.
        m.var_p += (p[i] - mp) * (p[i] - mp) / (n - 1);
        m.var_a += (a[i] - ma) * (a[i] - ma) / (n - 1);
        m.cov += (p[i] - mp) * (a[i] - ma) / (n - 1);
    }
    return m;
}

} // namespace

// Exact emittance; beta and alpha within sampling errors (sqrt(2/n) relative,
// sqrt((1 + 2 alpha^2)/n) absolute).
TEST_F(BunchFromTwiss, BunchesReproduceTheirTwissParameters) {
    const size_t n = 50000;
    const Bunch6d_twiss w = twiss();
    const Bunch6d random(mass, 2e9, -1.0, P_ref, w, n);
    const Bunch6d quasi = Bunch6d_QR(mass, 2e9, -1.0, P_ref, w, n);
    for (const Bunch6d *b : {&random, &quasi}) {
        ASSERT_EQ(b->size(), n);
        EXPECT_EQ(b->S, 0.0);
        for (bool horizontal : {true, false}) {
            const Plane m = plane(*b, horizontal, w);
            // The Twiss emittance is normalised; mass / P_ref turns it into the geometric one that
            // position and angle moments measure.
            const double eps = (horizontal ? w.emitt_x : w.emitt_y) * mass / P_ref;
            const double beta = horizontal ? w.beta_x : w.beta_y, alpha = horizontal ? w.alpha_x : w.alpha_y;
            // Plain sampling would miss by a fraction of a percent at this n, so 1e-9 holds only
            // if the generated sample is scaled to its own measured emittance.
            EXPECT_NEAR(m.emittance() / eps, 1.0, 1e-9);
            // Five standard errors: 5 * sqrt(2 / 50000) is about 0.032.
            EXPECT_NEAR(m.var_p / eps / beta, 1.0, 5.0 * std::sqrt(2.0 / n));
            // The covariance of position and angle is -alpha * eps, hence the minus sign. For
            // alpha = 1 the tolerance is 5 * sqrt(3 / 50000), about 0.039.
            EXPECT_NEAR(-m.cov / eps, alpha, 5.0 * std::sqrt((1.0 + 2.0 * alpha * alpha) / n));
        }
        // The stride of 997 samples 51 particles, starting with the first, instead of repeating
        // six checks 50000 times.
        for (size_t i = 0; i < n; i += 997) {
            const Particle &p = b->get_particle(i);
            EXPECT_EQ(p.id, int32_t(i));
            EXPECT_EQ(p.mass, mass);
            EXPECT_EQ(p.Q, -1.0);
            // N is the bunch population shared equally: 2e9 / 50000 = 40000 per particle.
            EXPECT_DOUBLE_EQ(p.N, 2e9 / n);
            EXPECT_TRUE(p.is_valid());
            EXPECT_TRUE(std::isnan(p.anomalous_magnetic_moment));
        }
    }
    // The reference particle sits on the reference orbit.
    const Particle &r = random.get_particle(0);
    // Exact zeros hold despite the nonzero dispersion, because this particle has no energy
    // deviation for it to act on.
    EXPECT_EQ(r.x, 0.0);
    EXPECT_EQ(r.xp, 0.0);
    EXPECT_EQ(r.y, 0.0);
    EXPECT_EQ(r.yp, 0.0);
    EXPECT_EQ(r.t, 0.0);
    EXPECT_NEAR(r.Pc, P_ref, 1e-12);
}

TEST_F(BunchFromTwiss, DispersionMovesCoordinatesWithTheEnergyDeviation) {
    Bunch6d_twiss w; // beta 0: the planes are pure dispersion
    w.sigma_pt = 2.0;
    w.disp_x = 0.3;
    w.disp_px = -0.1;
    w.disp_z = 0.25;
    // The braced list owns both bunches for the whole loop, so one body tests both generators.
    for (const Bunch6d &b : {Bunch6d(mass, 1.0, 1.0, P_ref, w, 300), Bunch6d_QR(mass, 1.0, 1.0, P_ref, w, 300)}) {
        for (size_t i = 0; i < b.size(); ++i) {
            const Particle &p = b.get_particle(i);
            const double pt = pt_of(p);
            EXPECT_NEAR(p.x, 0.3 * pt, 1e-9);
            EXPECT_NEAR(p.xp, -0.1 * pt, 1e-9);
            EXPECT_NEAR(p.t, 0.25 * pt, 1e-9);
            // No vertical dispersion is set, so y must stay exactly zero rather than merely small.
            EXPECT_EQ(p.y, 0.0);
            EXPECT_EQ(p.yp, 0.0);
        }
    }
}

// alpha_z / beta_z correlates the energy with the arrival time: with sigma_pt
// derived from emitt_z and sigma_t, k = alpha_z emitt_z' / sigma_t^2 and the
// regression slope of pt on t is -k.
TEST_F(BunchFromTwiss, LongitudinalCorrelation) {
    Bunch6d_twiss w;
    w.emitt_z = 50.0;
    w.sigma_t = 3.0;
    w.alpha_z = 2.0;
    const size_t n = 40000;
    const Bunch6d b(mass, 1.0, 1.0, P_ref, w, n);
    // With these inputs ez = 50 * mass / 100 = mass / 2, so k = 2 * (mass / 2) / 9 = mass / 9, and
    // sigma_pt below is mass / 6.
    const double ez = w.emitt_z * mass / P_ref, k = w.alpha_z * ez / (w.sigma_t * w.sigma_t);
    const double sigma_pt = ez / w.sigma_t;
    double st = 0, stt = 0, stp = 0, sp = 0;
    for (size_t i = 0; i < n; ++i) {
        const Particle &p = b.get_particle(i);
        st += p.t;
        sp += pt_of(p);
        stt += p.t * p.t;
        stp += p.t * pt_of(p);
    }
    // Slope is covariance over variance. Both divide by n, so the missing n - 1 correction
    // cancels.
    const double var_t = stt / n - (st / n) * (st / n), slope = (stp / n - st / n * sp / n) / var_t;
    EXPECT_NEAR(std::sqrt(var_t) / w.sigma_t, 1.0, 5.0 / std::sqrt(2.0 * n));
    // The standard error of a regression slope is the residual spread over sigma_t * sqrt(n), with
    // sigma_pt as that spread.
    EXPECT_NEAR(slope, -k, 5.0 * sigma_pt / w.sigma_t / std::sqrt(double(n)));
}

TEST_F(BunchFromTwiss, EdgeCases) {
    const Bunch6d_twiss zero;
    // The clone must be taken before the bunch is built, so that both generators start from the
    // same state.
    gsl_rng *replay = gsl_rng_clone(HVX::rng);
    const Bunch6d z(mass, 1.0, 1.0, P_ref, zero, 10);
    for (size_t i = 0; i < 10; ++i) {
        const Particle &p = z.get_particle(i);
        EXPECT_EQ(p.x, 0.0);
        EXPECT_EQ(p.xp, 0.0);
        EXPECT_EQ(p.t, 0.0);
        EXPECT_NEAR(p.Pc, P_ref, 1e-12);
    }
    // Both longitudinal deviates are drawn for every particle but the first.
    for (size_t i = 0; i < 18; ++i)
        gsl_ran_gaussian(replay, 1.0);
    // Equal next outputs mean equal consumption: 2 * (10 - 1) = 18 deviates, and none for the
    // transverse planes. gsl_ran_gaussian uses rejection and takes a varying count of raw numbers,
    // so the replay has to call it too.
    EXPECT_EQ(gsl_rng_get(replay), gsl_rng_get(HVX::rng));
    gsl_rng_free(replay);

    EXPECT_EQ(Bunch6d(mass, 1.0, 1.0, P_ref, twiss(), 0).size(), 0u);
    EXPECT_EQ(Bunch6d_QR(mass, 1.0, 1.0, P_ref, twiss(), 0).size(), 0u);
    // One particle: no emittance to measure, and no NaN from trying.
    for (const Bunch6d &b : {Bunch6d(mass, 1.0, 1.0, P_ref, twiss(), 1), Bunch6d_QR(mass, 1.0, 1.0, P_ref, twiss(), 1)}) {
        const Particle &p = b.get_particle(0);
        for (double v : {p.x, p.xp, p.y, p.yp, p.t, p.Pc})
            EXPECT_TRUE(std::isfinite(v));
    }
}

TEST_F(BunchFromTwiss, CutTruncatesTheDeviates) {
    Bunch6d_twiss w;
    w.sigma_t = 1.0;
    const size_t n = 20000;
    const Bunch6d cut(mass, 1.0, 1.0, P_ref, w, n, 2.0), free(mass, 1.0, 1.0, P_ref, w, n, 0.0);
    double widest_cut = 0, widest_free = 0;
    for (size_t i = 0; i < n; ++i) {
        widest_cut = std::max(widest_cut, std::fabs(cut.get_particle(i).t));
        widest_free = std::max(widest_free, std::fabs(free.get_particle(i).t));
    }
    // The sample mean of 20000 deviates strays by roughly 0.007, well inside the 0.05 allowance.
    EXPECT_LE(widest_cut, 2.0 + 0.05); // plus the removed sample mean
    // About 0.27 percent of an uncut Gaussian lies beyond three sigma, some 54 of 20000 particles,
    // so a cut of 0.0 must mean no cut.
    EXPECT_GT(widest_free, 3.0);
}

TEST_F(BunchFromTwiss, QuasiRandomBunchesAreDeterministic) {
    const Bunch6d_twiss w = twiss();
    gsl_rng_set(HVX::rng, 1);
    const Bunch6d a = Bunch6d_QR(mass, 1.0, 1.0, P_ref, w, 200);
    gsl_rng_set(HVX::rng, 2);
    // Both the seed and the trailing argument differ from the first call, yet the coordinates must
    // match bit for bit.
    const Bunch6d b = Bunch6d_QR(mass, 1.0, 1.0, P_ref, w, 200, 6.0);
    for (size_t i = 0; i < 200; ++i) {
        EXPECT_EQ(a.get_particle(i).x, b.get_particle(i).x);
        EXPECT_EQ(a.get_particle(i).Pc, b.get_particle(i).Pc);
    }
}

TEST_F(BunchFromTwiss, GeneratorBuildsCathodeBunches) {
    Bunch6dT_Generator g;
    g.q_total = 0.1;
    g.ref_ekin = 0.001;
    g.sig_x = g.sig_y = 0.5;
    g.sig_px = g.sig_py = 0.2;
    g.sig_ekin = 0.05;
    g.sig_t = 0.002;
    g.ref_zpos = 250.0;

    // Capture has to start before the constructor runs, since the message is written during
    // construction.
    testing::internal::CaptureStderr();
    const Bunch6d refused(g, 100);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: Bunch6d() can only generate cathode-like beams\n");
    EXPECT_EQ(refused.size(), 0u);
    // This refusal leaves S at zero although ref_zpos is 250, unlike the charge refusal at the end
    // of the test.
    EXPECT_EQ(refused.S, 0.0);

    g.cathode = true;
    const Bunch6d b(g, 100);
    // Comparing row by row relies on make_bunch giving the same matrix again for the same
    // settings. Columns 0 and 2 hold the positions, 1, 3 and 5 the momentum components, and 9 the
    // time.
    const MatrixNd G = make_bunch(g, 100);
    ASSERT_EQ(b.size(), 100u);
    EXPECT_DOUBLE_EQ(b.S, 0.25); // mm to m
    for (size_t i = 0; i < 100; ++i) {
        const Particle &p = b.get_particle(i);
        EXPECT_EQ(p.id, int32_t(i));
        EXPECT_TRUE(p.is_valid());
        EXPECT_EQ(p.x, G(i, 0));
        EXPECT_EQ(p.y, G(i, 2));
        // Angles are momentum ratios in per mille: a transverse 0.002 over a longitudinal 0.1
        // gives 20.
        EXPECT_DOUBLE_EQ(p.xp, 1000.0 * G(i, 1) / G(i, 5));
        EXPECT_DOUBLE_EQ(p.yp, 1000.0 * G(i, 3) / G(i, 5));
        EXPECT_EQ(p.t, G(i, 9));
        EXPECT_DOUBLE_EQ(p.Pc, std::sqrt(G(i, 1) * G(i, 1) + G(i, 3) * G(i, 3) + G(i, 5) * G(i, 5)));
        EXPECT_EQ(p.mass, HVX::electronmass);
        EXPECT_EQ(p.Q, -1.0);
        EXPECT_EQ(p.N, 0.1 * HVX::nC / 100);
    }

    // A refused setting leaves an empty bunch at ref_zpos.
    g.q_total = 0.0;
    testing::internal::CaptureStderr();
    const Bunch6d empty(g, 100);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: please define a valid bunch charge q_total (nC)\n");
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_DOUBLE_EQ(empty.S, 0.25);
}

TEST_F(BunchFromTwiss, ImpossibleSizesFailBeforeDrawing) {
    gsl_rng *replay = gsl_rng_clone(HVX::rng);
    EXPECT_THROW(Bunch6d(mass, 1.0, 1.0, P_ref, twiss(), SIZE_MAX), HVX::BeyondMemory);
    Bunch6dT_twiss w;
    w.emitt_x = 1.0;
    w.beta_x = 1.0;
    EXPECT_THROW(Bunch6dT(mass, 1.0, 1.0, P_ref, w, SIZE_MAX), HVX::BeyondMemory);
    // Matching outputs show that both failed constructions left the shared generator untouched.
    EXPECT_EQ(gsl_rng_get(replay), gsl_rng_get(HVX::rng));
    gsl_rng_free(replay);
}

// The time-coordinate twin draws the same deviates: X = x, Y = y, Z = t and
// the transverse momenta are the angles times P_ref / 1000.
TEST_F(BunchFromTwiss, TimeCoordinateTwinSharesTheDeviates) {
    Bunch6d_twiss w = twiss();
    w.emitt_z = 3.0;
    w.alpha_z = 0.5;
    w.sigma_pt = 0.0; // derived from emitt_z and sigma_t, with a correlation
    const size_t n = 1000;
    // Seeding again with the same value before the second build is what makes the two sets of
    // deviates comparable.
    gsl_rng_set(HVX::rng, 2024);
    const Bunch6d space(mass, 5.0, -1.0, P_ref, w, n, 3.0);
    gsl_rng_set(HVX::rng, 2024);
    // The initialiser is positional: emittances, alphas, betas, then the two sigmas.
    const TwissPlanes planes{w.emitt_x, w.emitt_y, w.emitt_z, w.alpha_x, w.alpha_y, w.alpha_z,
                             w.beta_x,  w.beta_y,  w.beta_z,  w.sigma_t, w.sigma_pt};
    const MatrixNd T = twiss_phase_space_T(mass, 5.0, -1.0, P_ref, planes,
                                           {w.disp_x, w.disp_px, w.disp_y, w.disp_py, w.disp_z}, n, 3.0);
    ASSERT_EQ(T.size1(), n);
    ASSERT_EQ(T.size2(), 9u);
    const double ez = w.emitt_z * mass / P_ref, k = w.alpha_z * ez / (w.sigma_t * w.sigma_t);
    for (size_t i = 0; i < n; ++i) {
        const Particle &p = space.get_particle(i);
        EXPECT_NEAR(T(i, 0), p.x, 1e-12);
        EXPECT_NEAR(T(i, 2), p.y, 1e-12);
        EXPECT_NEAR(T(i, 4), p.t, 1e-12);
        // An angle of 2 per mille at P_ref = 100 is a transverse momentum of 0.2.
        EXPECT_NEAR(T(i, 1), p.xp * P_ref / 1000.0, 1e-12);
        EXPECT_NEAR(T(i, 3), p.yp * P_ref / 1000.0, 1e-12);
        EXPECT_EQ(T(i, 6), mass);
        EXPECT_EQ(T(i, 7), -1.0);
        EXPECT_EQ(T(i, 8), 5.0 / n);
    }
    // the momentum deviation falls with z: Pz = (1000 + delta - k z) P_ref / 1000
    double szz = 0, szp = 0;
    for (size_t i = 0; i < n; ++i) {
        // The fit goes through the origin, so no means are subtracted; the momentum is measured
        // from P_ref for that reason.
        szz += T(i, 4) * T(i, 4);
        szp += T(i, 4) * (T(i, 5) - P_ref);
    }
    // The factor P_ref / 1000 converts both the slope and its five standard errors from per mille
    // to momentum units.
    EXPECT_NEAR(szp / szz, -k * P_ref / 1000.0, 5.0 * ez / w.sigma_t / w.sigma_t / std::sqrt(double(n)) * P_ref / 1000.0);
    EXPECT_EQ(T(0, 5), P_ref);
    EXPECT_EQ(T(0, 0), 0.0);
}
