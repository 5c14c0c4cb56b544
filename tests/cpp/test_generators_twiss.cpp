/*
 * Checks that sampled beams reproduce the requested Twiss parameters, and that the pseudo-random
 * sampler consumes the global generator in a fixed order. A TwissPlanes goes in with mass,
 * momentum, particle count and cut; a TwissSample comes back with one vector per coordinate and
 * the factor k. Statistical tests reduce those vectors to moments, while the draw-order test
 * repeats the draws on a clone of HVX::rng. Tests that compare whole samples set the seed first,
 * since each pseudo-random call moves the shared generator on.
 */
#include <gtest/gtest.h>

#include "bunch_test_support.hpp"

#include <cmath>
#include <vector>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>
#include <gsl/gsl_sf_erf.h>

#include "beam/generators/twiss_sampling.hpp"
#include "core/hvx.hpp"

namespace {

class TwissSampling : public SeededGenerator<31337UL> {};

// The emittance is the square root of the determinant of the 2x2 covariance matrix. The covariance
// keeps its sign, because alpha is -cov / emittance.
struct Moments {
    double var_p, var_a, cov, emittance;
};

// Unbiased moments of a plane over all rows.
Moments plane_moments(const std::vector<double> &p, const std::vector<double> &a) {
    // Needs at least two rows, since the sums are divided by n - 1.
    const double n = double(p.size());
    double mp = 0, ma = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        mp += p[i] / n;
        ma += a[i] / n;
    }
    Moments m{0, 0, 0, 0};
    for (size_t i = 0; i < p.size(); ++i) {
        m.var_p += (p[i] - mp) * (p[i] - mp) / (n - 1);
        m.var_a += (a[i] - ma) * (a[i] - ma) / (n - 1);
        m.cov += (p[i] - mp) * (a[i] - ma) / (n - 1);
    }
    m.emittance = std::sqrt(m.var_p * m.var_a - m.cov * m.cov);
    return m;
}

TwissPlanes planes() {
    TwissPlanes w{};
    w.emitt_x = 2.0;
    w.beta_x = 5.0;
    w.alpha_x = -1.2;
    w.emitt_y = 0.5;
    w.beta_y = 12.0;
    w.alpha_y = 0.7;
    w.sigma_l = 1.0;
    w.sigma_dl = 0.5;
    return w;
}

// Skips the first particle, which is the reference and stays at zero; needs at least two entries.
double mean_after_first(const std::vector<double> &v) {
    double s = 0;
    for (size_t i = 1; i < v.size(); ++i)
        s += v[i];
    return s / double(v.size() - 1);
}

} // namespace

// The emittance comes out exact; beta and alpha within their sampling errors,
// sqrt(2/n) relative for beta and sqrt((1 + 2 alpha^2)/n) for alpha.
TEST_F(TwissSampling, TransversePlanesMatchTheirTwissParameters) {
    const double mass = 0.51099895, P = 100.0, bg = P / mass;
    const size_t n = 100000;
    for (bool quasi : {false, true}) {
        SCOPED_TRACE(quasi ? "quasi-random" : "pseudo-random");
        const TwissPlanes w = planes();
        const TwissSample s = quasi ? sample_twiss_quasi_random(w, mass, P, n, 0.0) : sample_twiss(w, mass, P, n, 0.0);
        const struct {
            const std::vector<double> &p, &a;
            double emitt, beta, alpha;
        } cases[] = {{s.x, s.xp, w.emitt_x, w.beta_x, w.alpha_x}, {s.y, s.yp, w.emitt_y, w.beta_y, w.alpha_y}};
        for (const auto &c : cases) {
            const Moments m = plane_moments(c.p, c.a);
            // The input emittances are normalised, so the geometric one is smaller by beta gamma:
            // 2.0 / 195.7 is about 0.0102 in the horizontal plane.
            const double eps = c.emitt / bg;
            EXPECT_NEAR(m.emittance / eps, 1.0, 1e-12);
            EXPECT_NEAR(m.var_p / eps / c.beta, 1.0, 5.0 * std::sqrt(2.0 / n));
            EXPECT_NEAR(-m.cov / eps, c.alpha, 5.0 * std::sqrt((1.0 + 2.0 * c.alpha * c.alpha) / n));
        }
        if (!quasi) {
            // The first particle is the reference; the others have zero mean.
            for (const std::vector<double> *v : {&s.x, &s.xp, &s.y, &s.yp, &s.l, &s.dl}) {
                EXPECT_EQ((*v)[0], 0.0);
                EXPECT_NEAR(mean_after_first(*v), 0.0, 1e-15);
            }
        }
    }
}

TEST_F(TwissSampling, QuasiRandomIsDeterministicAndCutZeroMeansSix) {
    const TwissPlanes w = planes();
    gsl_rng_set(HVX::rng, 1);
    // Different seeds with equal results show that the global generator plays no part. Cuts of 0
    // and -1 must both act as a cut of 6.
    const TwissSample a = sample_twiss_quasi_random(w, 938.27, 2000.0, 500, 0.0);
    gsl_rng_set(HVX::rng, 2);
    const TwissSample b = sample_twiss_quasi_random(w, 938.27, 2000.0, 500, 6.0);
    const TwissSample c = sample_twiss_quasi_random(w, 938.27, 2000.0, 500, -1.0);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.yp, b.yp);
    EXPECT_EQ(a.l, c.l);
    EXPECT_EQ(a.dl, c.dl);
}

// Longitudinal completion and the order of the draws, checked by replaying the
// generator: horizontal (u, v per row), vertical, then (l, dl) per row.
TEST_F(TwissSampling, LongitudinalCompletionAndDrawOrder) {
    const double mass = 1.0, P = 2.0; // beta gamma 2
    // The geometric emittance is 4/2 = 2. A missing spread is 2 divided by the magnitude of the
    // given one, so 0.5 leads to 4. With one spread given, beta_z is sigma_l^2/2 and k is
    // alpha_z/beta_z: 0.25/2 = 0.125 and 3/0.125 = 24. With both spreads but no beta_z, k stays 0
    // whatever alpha_z is.
    const struct Case {
        const char *what;
        double emitt_z, sigma_l, sigma_dl, beta_z, alpha_z;
        double expect_l, expect_dl, expect_k;
        double beta_x;
    } cases[] = {
        {"spread l given", 4.0, 0.5, 0.0, 0.0, 3.0, 0.5, 4.0, 24.0, 0.0},
        {"spread dl given, uniform", 4.0, 0.0, -0.5, 0.0, 2.0, 4.0, -0.5, 0.25, 0.0},
        {"beta_z given", 4.0, 0.0, 0.0, 2.0, 1.0, 2.0, 1.0, 0.5, 0.0},
        {"both spreads given", 4.0, 1.0, 2.0, 0.0, 5.0, 1.0, 2.0, 0.0, 0.0},
        {"both spreads and beta_z", 4.0, 1.0, 2.0, 4.0, 2.0, 1.0, 2.0, 0.5, 0.0},
        {"no longitudinal settings", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
        {"after a horizontal plane", 0.0, -2.0, 1.0, 0.0, 0.0, -2.0, 1.0, 0.0, 3.0},
    };
    const size_t n = 7;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TwissPlanes w{};
        w.emitt_x = 1.0;
        w.beta_x = c.beta_x;
        w.emitt_z = c.emitt_z;
        w.sigma_l = c.sigma_l;
        w.sigma_dl = c.sigma_dl;
        w.beta_z = c.beta_z;
        w.alpha_z = c.alpha_z;
        // Cloned before sampling, so the replay starts from the same state.
        gsl_rng *replay = gsl_rng_clone(HVX::rng);
        const TwissSample s = sample_twiss(w, mass, P, n, 0.0);
        EXPECT_DOUBLE_EQ(s.k, c.expect_k);
        // A plane with zero beta draws nothing. Otherwise the six particles after the reference
        // take two deviates each. They must come from gsl_ran_gaussian itself, because its
        // rejection loop uses a varying number of raw draws.
        if (c.beta_x != 0.0)
            for (size_t i = 0; i < 2 * (n - 1); ++i)
                gsl_ran_gaussian(replay, 1.0);
        // A negative sigma means a uniform spread of full width |sigma|: -0.5 with a raw value of
        // 0.9 gives -0.2. A sigma of zero still consumes a Gaussian draw, so the order holds
        // without longitudinal settings.
        auto draw = [&](double sigma) {
            return sigma >= 0.0 ? sigma * gsl_ran_gaussian(replay, 1.0) : sigma * (gsl_rng_uniform(replay) - 0.5);
        };
        std::vector<double> l(n, 0.0), dl(n, 0.0);
        for (size_t i = 1; i < n; ++i) {
            l[i] = draw(c.expect_l);
            dl[i] = draw(c.expect_dl);
        }
        // The sampler subtracts the mean over the particles after the first, so the replayed
        // values need the same shift.
        const double ml = mean_after_first(l), mdl = mean_after_first(dl);
        for (size_t i = 1; i < n; ++i) {
            EXPECT_NEAR(s.l[i], l[i] - ml, 1e-12);
            EXPECT_NEAR(s.dl[i], dl[i] - mdl, 1e-12);
        }
        // Nothing else was drawn.
        EXPECT_EQ(gsl_rng_get(replay), gsl_rng_get(HVX::rng));
        gsl_rng_free(replay);
    }
}

TEST_F(TwissSampling, CutTruncatesEveryDeviate) {
    TwissPlanes w{};
    w.sigma_l = 1.0;
    w.sigma_dl = -2.0; // uniform of full width 2
    const size_t n = 100000;
    const TwissSample cut = sample_twiss(w, 1.0, 1.0, n, 2.0);
    // Here a cut of 0 means no truncation, unlike in the quasi-random sampler.
    const TwissSample free = sample_twiss(w, 1.0, 1.0, n, 0.0);
    const double shift = mean_after_first(cut.l); // already removed; tiny
    double var = 0, var_u = 0, widest = 0;
    for (size_t i = 1; i < n; ++i) {
        // The margin of 0.01 allows for the subtracted mean, which can push a deviate slightly
        // past the cut.
        ASSERT_LE(std::fabs(cut.l[i] - shift), 2.0 + 1e-2);
        ASSERT_LE(std::fabs(cut.dl[i]), 1.0 + 1e-2);
        // Of n - 1 sampled particles one degree of freedom goes to the removed mean, which leaves
        // n - 2.
        var += cut.l[i] * cut.l[i] / double(n - 2);
        var_u += cut.dl[i] * cut.dl[i] / double(n - 2);
        widest = std::max(widest, std::fabs(free.l[i]));
    }
    // Truncated at 2 sigma the variance is 1 - 4 phi(2) / erf(sqrt 2).
    const double expected = 1.0 - 4.0 * std::exp(-2.0) / std::sqrt(2.0 * M_PI) / gsl_sf_erf(M_SQRT2);
    EXPECT_NEAR(var / expected, 1.0, 5.0 * std::sqrt(2.0 / n));
    // A uniform deviate on [-1, 1] has variance 1/3, and the relative variance of its square is
    // (1/5 - 1/9) / (1/9) = 0.8.
    EXPECT_NEAR(var_u / (1.0 / 3.0), 1.0, 5.0 * std::sqrt(0.8 / n));
    EXPECT_GT(widest, 3.5);
}

// A single particle has no spread to rescale or mean to remove, yet each coordinate must be
// finite.
TEST_F(TwissSampling, OneParticleStaysFinite) {
    const TwissPlanes w = planes();
    for (bool quasi : {false, true}) {
        const TwissSample s = quasi ? sample_twiss_quasi_random(w, 1.0, 10.0, 1, 0.0) : sample_twiss(w, 1.0, 10.0, 1, 0.0);
        for (const std::vector<double> *v : {&s.x, &s.xp, &s.y, &s.yp, &s.l, &s.dl}) {
            ASSERT_EQ(v->size(), 1u);
            EXPECT_TRUE(std::isfinite((*v)[0]));
        }
    }
    const TwissSample empty = sample_twiss(w, 1.0, 10.0, 0, 0.0);
    EXPECT_TRUE(empty.x.empty());
}

TEST_F(TwissSampling, SameSampleWhateverTheThreadCount) {
    const size_t saved = HVX::number_of_threads;
    std::vector<TwissSample> samples;
    // The generator is reseeded for each run, so the thread count is the only difference. 9999
    // particles do not divide evenly among five threads.
    for (size_t threads : {size_t(1), size_t(5)}) {
        HVX::number_of_threads = threads;
        gsl_rng_set(HVX::rng, 8);
        samples.push_back(sample_twiss(planes(), 1.0, 10.0, 9999, 0.0));
    }
    // The thread count is global and would otherwise carry over into later tests.
    HVX::number_of_threads = saved;
    EXPECT_EQ(samples[0].x, samples[1].x);
    EXPECT_EQ(samples[0].yp, samples[1].yp);
    EXPECT_EQ(samples[0].dl, samples[1].dl);
}
