/*
 * Checks the density tables, the inverse-transform sampler and the random and quasi-random number
 * sources against closed forms, quadrature and a second computation of the same numbers. A table
 * has two columns, the abscissa and the probability per grid step; randPDF() takes a table and one
 * column of a matrix of uniform numbers and returns one sample per row. The helpers in the unnamed
 * namespace compute the expected values from formulas. The randu() tests depend on the state of
 * the global HVX::rng, and the tests of refused input compare the text captured from stderr.
 */
#include <gtest/gtest.h>

#include "bunch_test_support.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_integration.h>
#include <gsl/gsl_rng.h>
#include <gsl/gsl_sf_erf.h>
#include <gsl/gsl_sf_gamma.h>

#include "beam/generators/distributions.hpp"
#include "core/hvx.hpp"

namespace {

// Runs with the global generator present and GSL's aborting handler off, as at start-up.
class Distributions : public SeededGenerator<20261212UL> {};

// A stratified grid of uniform numbers: the midpoints of m equal cells.
MatrixNd midpoint_grid(size_t m) {
    // The values ascend and leave out both 0 and 1: m = 4 gives 0.125, 0.375, 0.625 and 0.875.
    MatrixNd u(m, 1);
    for (size_t i = 0; i < m; ++i)
        u(i, 0) = (double(i) + 0.5) / double(m);
    return u;
}

// Integrates column 1 with a step of one, since the tables already hold density times step. An
// even point count leaves one interval over, which is integrated under the parabola through the
// last three points: with ten points the loop covers 0 to 8 and the extra term 8 to 9. For
// constant values of 1 that term is (5 + 8 - 1) / 12 = 1. An even count must be at least 4,
// because n - 3 is unsigned.
double simpson_sum(const MatrixNd &t) {
    const size_t n = t.size1();
    double s = 0.0;
    for (size_t k = 2; k < n; k += 2)
        s += (t(k - 2, 1) + 4.0 * t(k - 1, 1) + t(k, 1)) / 3.0;
    if (n % 2 == 0)
        s += (5.0 * t(n - 1, 1) + 8.0 * t(n - 2, 1) - t(n - 3, 1)) / 12.0;
    return s;
}

double normal_pdf(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2.0 * M_PI); }

// Second moment of a unit normal truncated to [-c, c].
double truncated_normal_variance(double c) { return 1.0 - 2.0 * c * normal_pdf(c) / gsl_sf_erf(c / M_SQRT2); }

// <x^2> of the generalized Gaussian exp(-(|x|/w)^p), w = sqrt(2) sigma, cut at c sigma.
double generalized_second_moment(double sigma, double c, double p) {
    // Substituting t = (|x|/w)^p turns both integrals into incomplete gamma functions, with the
    // cut at (c/sqrt(2))^p. GSL's P is normalised, hence the extra factors of gamma. For p = 2 and
    // a distant cut the result is 2 sigma^2 * 1/2 = sigma^2, the ordinary Gaussian.
    const double w = M_SQRT2 * sigma, t = std::pow(c / M_SQRT2, p);
    return w * w * gsl_sf_gamma(3.0 / p) * gsl_sf_gamma_inc_P(3.0 / p, t) /
           (gsl_sf_gamma(1.0 / p) * gsl_sf_gamma_inc_P(1.0 / p, t));
}

// k-th moment of a density on [a, b], by adaptive quadrature of its formula.
double quadrature_moment(std::function<double(double)> f, double a, double b, int k) {
    gsl_integration_workspace *w = gsl_integration_workspace_alloc(1000);
    // A gsl_function holds a plain function pointer, so the lambda cannot capture; the integrand
    // and the power travel through params instead.
    struct Ctx {
        std::function<double(double)> *f;
        int k;
    } ctx{&f, k};
    gsl_function F;
    F.function = [](double x, void *p) {
        auto *c = static_cast<Ctx *>(p);
        return std::pow(x, c->k) * (*c->f)(x);
    };
    F.params = &ctx;
    double num, den, err;
    gsl_integration_qags(&F, a, b, 1e-12, 1e-10, 1000, w, &num, &err);
    // F.params points at ctx, so this changes the integrand in place: with k = 0 the power is 1
    // and the second integral is the norm. The density f therefore need not be normalised.
    ctx.k = 0;
    gsl_integration_qags(&F, a, b, 1e-12, 1e-10, 1000, w, &den, &err);
    gsl_integration_workspace_free(w);
    return num / den;
}

// Falls to one half at |x| = L/2, so L is the full width at half height. The rise r must not be
// zero here.
double plateau_shape(double x, double L, double r) { return 1.0 / (1.0 + std::exp(2.0 * (2.0 * std::fabs(x) - L) / r)); }

// Raw moments about zero, not about the mean; v must not be empty.
std::vector<double> moments(const std::vector<double> &v) {
    double m1 = 0.0, m2 = 0.0;
    for (double x : v) {
        m1 += x;
        m2 += x * x;
    }
    return {m1 / double(v.size()), m2 / double(v.size())};
}

// Mirrors the digits of k about the radix point. For k = 6 in base 2 the digits come out as 0, 1,
// 1 with weights 1/2, 1/4, 1/8, which gives 0.375.
double radical_inverse(unsigned k, unsigned base) {
    double f = 1.0, r = 0.0;
    for (; k; k /= base) {
        f /= base;
        r += f * double(k % base);
    }
    return r;
}

} // namespace

TEST_F(Distributions, TablesSpanTheirDomainAndHaveUnitSimpsonSum) {
    struct Case {
        const char *name;
        MatrixNd table;
        double a, b;
    };
    // A parabola that reaches zero at +-c has variance c^2/5, so an rms of 0.7 needs the half
    // width sqrt(5) * 0.7.
    const double c5 = std::sqrt(5.0) * 0.7;
    // The Gaussian tables end at cut times sigma, for example 3 * 2 = 6 for hgauss, and the
    // plateaus at twice their width L, so the flat part fills only half of the range.
    const Case cases[] = {
        {"gauss", gauss(1.0, 5.0, 1001), -5.0, 5.0},
        {"hgauss", hgauss(2.0, 3.0, 1001), 0.0, 6.0},
        {"generalized_gauss", generalized_gauss(1.5, 4.0, 1.3, 1001), -6.0, 6.0},
        {"generalized_hgauss", generalized_hgauss(1.5, 4.0, 3.0, 1001), 0.0, 6.0},
        {"uniform", uniform(2.5, 1001), -2.5, 2.5},
        {"huniform", huniform(2.5, 1001), 0.0, 2.5},
        {"plateau", plateau(3.0, 0.4, 1001), -6.0, 6.0},
        {"hplateau", hplateau(3.0, 0.4, 1001), 0.0, 6.0},
        {"parabola", parabola(0.7, 1001), -c5, c5},
        {"hparabola", hparabola(0.7, 1001), 0.0, c5},
        {"gauss, even point count", gauss(1.0, 4.0, 1000), -4.0, 4.0},
        {"uniform, even point count", uniform(1.0, 10), -1.0, 1.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t n = c.table.size1();
        ASSERT_EQ(c.table.size2(), 2u);
        const double step = (c.b - c.a) / double(n - 1);
        for (size_t i = 0; i < n; ++i)
            ASSERT_NEAR(c.table(i, 0), c.a + step * double(i), 1e-12 * (1.0 + std::fabs(c.b)));
        EXPECT_NEAR(simpson_sum(c.table), 1.0, 1e-12);
    }
}

TEST_F(Distributions, GaussTableIsSymmetricWithPeakInTheMiddle) {
    const MatrixNd t = gauss(1.0, 5.0, 1001);
    EXPECT_DOUBLE_EQ(t(0, 0), -5.0);
    EXPECT_DOUBLE_EQ(t(1000, 0), 5.0);
    EXPECT_NEAR(t(1, 0) - t(0, 0), 0.01, 1e-14);
    // The strict comparison below keeps the first of equal maxima, so a peak shared by two
    // neighbouring points would not be reported at index 500.
    size_t peak = 0;
    for (size_t i = 0; i < 1001; ++i) {
        EXPECT_DOUBLE_EQ(t(i, 1), t(1000 - i, 1));
        if (t(i, 1) > t(peak, 1))
            peak = i;
    }
    EXPECT_EQ(peak, 500u);
    // Probability per step: the density times the step, renormalised for the cut.
    EXPECT_NEAR(t(500, 1), normal_pdf(0.0) * 0.01 / gsl_sf_erf(5.0 / M_SQRT2), 1e-13);
}

TEST_F(Distributions, UniformTableHoldsOneThousandthPerStep) {
    // 1001 points make 1000 steps over the full width, each with the same share of the
    // probability.
    const MatrixNd t = uniform(1.0, 1001);
    for (size_t i = 0; i < 1001; ++i)
        EXPECT_NEAR(t(i, 1), 1e-3, 1e-17);
}

// A count of zero in either dimension is a valid request, and so is an empty matrix of uniform
// numbers, even though column 0 is asked for.
TEST_F(Distributions, EmptyRequestsGiveEmptyResults) {
    EXPECT_TRUE(gauss(1.0, 4.0, 0).empty());
    EXPECT_TRUE(hplateau(1.0, 0.1, 0).empty());
    EXPECT_TRUE(randPDF(gauss(1.0, 4.0, 11), MatrixNd(), 0).empty());
    EXPECT_TRUE(qrand(0, 3).empty());
    EXPECT_TRUE(qrand(3, 0).empty());
    EXPECT_TRUE(qrandn(0, 2).empty());
}

// Inverse-transform samples over a stratified grid reproduce the moments of
// each density: closed forms where they exist, quadrature of the formula else.
TEST_F(Distributions, SampledMomentsMatchTheDensities) {
    const double s = 0.8, L = 3.0, r = 0.3, c = std::sqrt(5.0) * s;
    // The mean of a half normal cut at 3 sigma; the exponent 4.5 is 3^2/2, and the error function
    // renormalises for the cut.
    const double half_normal_mean = s * std::sqrt(2.0 / M_PI) * (1.0 - std::exp(-4.5)) / gsl_sf_erf(3.0 / M_SQRT2);
    struct Case {
        const char *name;
        MatrixNd table;
        double mean, second;
    } cases[] = {
        {"gauss", gauss(s, 3.0, 1001), 0.0, s * s * truncated_normal_variance(3.0)},
        {"hgauss", hgauss(s, 3.0, 1001), half_normal_mean, s * s * truncated_normal_variance(3.0)},
        {"generalized_gauss p=2", generalized_gauss(s, 3.0, 2.0, 1001), 0.0, s * s * truncated_normal_variance(3.0)},
        {"generalized_gauss p=1", generalized_gauss(s, 6.0, 1.0, 1001), 0.0, generalized_second_moment(s, 6.0, 1.0)},
        {"generalized_gauss p=4", generalized_gauss(s, 3.0, 4.0, 1001), 0.0, generalized_second_moment(s, 3.0, 4.0)},
        {"generalized_hgauss p=3", generalized_hgauss(s, 4.0, 3.0, 1001),
         quadrature_moment([&](double x) { return std::exp(-std::pow(x / (M_SQRT2 * s), 3.0)); }, 0, 4 * s, 1),
         generalized_second_moment(s, 4.0, 3.0)},
        {"uniform", uniform(L, 1001), 0.0, L * L / 3.0},
        {"huniform", huniform(L, 1001), L / 2.0, L * L / 3.0},
        {"parabola", parabola(s, 1001), 0.0, s * s},
        {"hparabola", hparabola(s, 1001), 3.0 * c / 8.0, s * s},
        {"plateau", plateau(L, r, 1001), 0.0,
         quadrature_moment([&](double x) { return plateau_shape(x, L, r); }, -2 * L, 2 * L, 2)},
        {"hplateau", hplateau(L, r, 1001),
         quadrature_moment([&](double x) { return plateau_shape(x, L, r); }, 0, 2 * L, 1),
         quadrature_moment([&](double x) { return plateau_shape(x, L, r); }, 0, 2 * L, 2)},
    };
    // One ascending grid serves all the tables, which is what lets the loop below require samples
    // that never decrease.
    const MatrixNd u = midpoint_grid(200000);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<double> v = randPDF(k.table, u, 0);
        ASSERT_EQ(v.size(), u.size1());
        const std::vector<double> m = moments(v);
        // The tolerance scales with the rms value because several of the means are zero, where a
        // relative error has no meaning.
        EXPECT_NEAR(m[0], k.mean, 2e-4 * std::sqrt(k.second));
        EXPECT_NEAR(m[1] / k.second, 1.0, 5e-4);
        for (size_t i = 1; i < v.size(); ++i)
            ASSERT_GE(v[i], v[i - 1]) << "the inverse must be monotonic";
    }
}

// On [0, 1] the running integral of a flat density is x itself, so each sample must equal its
// uniform number. The last argument picks column 1 of the matrix, not the first.
TEST_F(Distributions, HalfUniformInverseIsTheIdentity) {
    const MatrixNd u = randu(5000, 2);
    const std::vector<double> v = randPDF(huniform(1.0, 1001), u, 1);
    ASSERT_EQ(v.size(), 5000u);
    for (size_t i = 0; i < v.size(); ++i)
        EXPECT_NEAR(v[i], u(i, 1), 1e-14);
}

TEST_F(Distributions, UniformNumbersAtTheEndsStayInsideTheTable) {
    const MatrixNd table = gauss(1.0, 4.0, 1001);
    MatrixNd u(4, 1);
    u(0, 0) = 0.0;
    // The largest double below 1. Together with 1.0 and the out-of-range 1.5 it must land on the
    // upper end of the table, not beyond it.
    u(1, 0) = 0x1.fffffffffffffp-1;
    u(2, 0) = 1.0;
    u(3, 0) = 1.5;
    const std::vector<double> v = randPDF(table, u, 0);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_DOUBLE_EQ(v[0], -4.0);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_TRUE(std::isfinite(v[i]));
        EXPECT_NEAR(v[i], 4.0, 1e-9);
    }
}

TEST_F(Distributions, FlatStretchesOfTheIntegralAreNeverSampled) {
    // The density underflows to 0 far in the tails of a sharp plateau.
    const MatrixNd table = plateau(1.0, 0.001, 1001);
    const std::vector<double> v = randPDF(table, randu(20000, 1), 0);
    ASSERT_EQ(v.size(), 20000u);
    // The half width is 0.5 and the grid step 4/1000 = 0.004, so the bound allows five steps past
    // the edge.
    for (double x : v)
        ASSERT_LE(std::fabs(x), 0.52);
    // A sharp-edged plateau (no rise) is a uniform distribution of full width
    // L, its edges blurred by the grid step h.
    const double h = 4.0 * 2.0 / 1000.0;
    const std::vector<double> w = randPDF(plateau(2.0, 0.0, 1001), midpoint_grid(100000), 0);
    ASSERT_EQ(w.size(), 100000u);
    for (double x : w)
        ASSERT_LE(std::fabs(x), 1.0 + h);
    EXPECT_NEAR(moments(w)[0], 0.0, 1e-6);
    // A uniform density of half width a has second moment a^2/3, so moving the edge at a = 1 by h
    // changes it by 2h/3. The tolerance is twice that, about 0.0107.
    EXPECT_NEAR(moments(w)[1], 1.0 / 3.0, 2.0 * h * 2.0 / 3.0);
}

TEST_F(Distributions, TablesWithoutThreeRisingPointsAreRefused) {
    MatrixNd zero(11, 2, 0.0); // integral never grows
    for (size_t i = 0; i < 11; ++i)
        zero(i, 0) = double(i);
    // Four ways to lack a usable integral: zero density, only two points, NaN values from a zero
    // sigma, and no rows at all.
    const MatrixNd cases[] = {zero, uniform(1.0, 2), gauss(0.0, 4.0, 1001) /* 0/0 */, MatrixNd()};
    for (const MatrixNd &t : cases) {
        testing::internal::CaptureStderr();
        const std::vector<double> v = randPDF(t, midpoint_grid(10), 0);
        // Stays inside the capture, so anything this call writes is part of the text compared
        // below.
        HVX::error(0);
        EXPECT_TRUE(v.empty());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "error: randPDF() needs a density table whose running integral grows over at least 3 points\n");
    }
}

TEST_F(Distributions, HaltonRowsAreRadicalInversesInTheFirstPrimes) {
    const unsigned primes[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29};
    const MatrixNd q = qrand(200, 10, "halton");
    ASSERT_EQ(q.size1(), 200u);
    ASSERT_EQ(q.size2(), 10u);
    // Row r belongs to index r + 1: the sequence leaves out the all-zero point of index 0 and
    // starts with 1/2, 1/3, 1/5.
    for (unsigned r = 0; r < 200; ++r)
        for (unsigned d = 0; d < 10; ++d)
            ASSERT_NEAR(q(r, d), radical_inverse(r + 1, primes[d]), 1e-15) << "row " << r << " dim " << d;
}

TEST_F(Distributions, SequencesRestartAtEveryCallAndCoverTheCube) {
    for (const char *name : {"halton", "reversehalton", "niederreiter", "sobol"}) {
        SCOPED_TRACE(name);
        // Two calls in a row must agree bit for bit, so no position in the sequence may carry over
        // from one call to the next.
        const MatrixNd a = qrand(4096, 3, name), b = qrand(4096, 3, name);
        ASSERT_EQ(a.size1(), 4096u);
        double sum[3] = {0, 0, 0}, sum2[3] = {0, 0, 0};
        for (size_t r = 0; r < 4096; ++r)
            for (size_t d = 0; d < 3; ++d) {
                ASSERT_EQ(a(r, d), b(r, d));
                ASSERT_GE(a(r, d), 0.0);
                ASSERT_LT(a(r, d), 1.0);
                sum[d] += a(r, d);
                sum2[d] += a(r, d) * a(r, d);
            }
        // Low discrepancy: the moments of U(0,1) to far better than 1/sqrt(n).
        for (size_t d = 0; d < 3; ++d) {
            // With independent numbers the standard error of this mean would be 0.289/64, about
            // 0.0045, more than twice the tolerance.
            EXPECT_NEAR(sum[d] / 4096, 0.5, 2e-3);
            EXPECT_NEAR(sum2[d] / 4096, 1.0 / 3.0, 2e-3);
        }
    }
}

TEST_F(Distributions, UnknownSequenceNameFallsBackToHalton) {
    // Names are case-sensitive, so "Sobol" is unknown. The message is expected even when no rows
    // are requested.
    for (size_t rows : {4, 0}) {
        testing::internal::CaptureStderr();
        const MatrixNd q = qrand(rows, 2, "Sobol");
        HVX::error(0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "error: 'Sobol' distribution is unknown, using 'halton' instead. Alternative options are "
                  "'reversehalton', 'niederreiter', and 'sobol'.\n");
        const MatrixNd h = qrand(rows, 2, "halton");
        ASSERT_EQ(q.size1(), h.size1());
        for (size_t r = 0; r < rows; ++r)
            for (size_t d = 0; d < 2; ++d)
                EXPECT_EQ(q(r, d), h(r, d));
    }
}

TEST_F(Distributions, TooManyDimensionsGiveAMessageAndAnEmptyResult) {
    struct Case {
        const char *name;
        size_t largest;
    } cases[] = {{"halton", 1229}, {"reversehalton", 1229}, {"niederreiter", 12}, {"sobol", 40}};
    // Tests both sides of each limit: the largest dimension count works and one more is refused.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qrand(2, c.largest, c.name).size2(), c.largest);
        // Going through a function pointer loses default arguments, so all three are passed.
        for (auto f : {qrand, qrandn}) {
            testing::internal::CaptureStderr();
            const MatrixNd q = f(2, c.largest + 1, c.name);
            HVX::error(0);
            const std::string text = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(q.empty());
            // rfind() with start position 0 can match only at the beginning, which makes this a
            // prefix test.
            EXPECT_EQ(text.rfind("error: the quasi-random sequence '", 0), 0u) << text;
            EXPECT_NE(text.find("has at most " + std::to_string(c.largest) + " dimensions"), std::string::npos)
                << text;
        }
    }
}

TEST_F(Distributions, QuasiRandomNormalsHaveUnitSpreadWithinTheCut) {
    const MatrixNd q = qrandn(20000, 3, "sobol");
    ASSERT_EQ(q.size1(), 20000u);
    ASSERT_EQ(q.size2(), 3u);
    for (size_t d = 0; d < 3; ++d) {
        double m1 = 0.0, m2 = 0.0;
        for (size_t r = 0; r < 20000; ++r) {
            // The deviates are cut at 5 sigma, which lowers the variance by only about 1.5e-5.
            ASSERT_LE(std::fabs(q(r, d)), 5.0);
            m1 += q(r, d);
            m2 += q(r, d) * q(r, d);
        }
        EXPECT_NEAR(m1 / 20000, 0.0, 2e-3);
        EXPECT_NEAR(m2 / 20000, truncated_normal_variance(5.0), 5e-3);
    }
    const MatrixNd d = qrandn();
    EXPECT_EQ(d.size1(), 1u);
    EXPECT_EQ(d.size2(), 1u);
}

TEST_F(Distributions, RanduIsAMersenneTwisterSeededFromTheGlobalGenerator) {
    // The clone must be taken before randu() advances the global generator, or the seed read from
    // it would differ.
    gsl_rng *twin = gsl_rng_clone(HVX::rng);
    const MatrixNd u = randu(50, 3);
    std::mt19937 mt(static_cast<std::uint32_t>(gsl_rng_get(twin)));
    for (size_t c = 0; c < 3; ++c) // column by column
        for (size_t r = 0; r < 50; ++r) {
            // The first output forms the low 32 bits and the second the high ones; the two
            // declarators are evaluated in order. With a = 0 and b = 2^31 the value is 0.5.
            const std::uint64_t a = mt(), b = mt();
            EXPECT_EQ(u(r, c), std::ldexp(double(a + (b << 32)), -64));
        }
    // One draw per call, also for an empty request.
    EXPECT_TRUE(randu(0, 3).empty());
    // Steps the twin past the draw that the empty request consumed, so that both generators agree
    // again.
    gsl_rng_get(twin);
    EXPECT_EQ(gsl_rng_get(HVX::rng), gsl_rng_get(twin));
    gsl_rng_free(twin);
}

TEST_F(Distributions, RanduRepeatsAfterReseedingAndIsUniform) {
    gsl_rng_set(HVX::rng, 7);
    const MatrixNd a = randu(100000, 2);
    gsl_rng_set(HVX::rng, 7);
    const MatrixNd b = randu(100000, 2);
    const size_t n = 100000;
    double m1 = 0.0, m2 = 0.0;
    for (size_t r = 0; r < n; ++r) {
        // Repeatability is checked on column 1 and uniformity on column 0.
        ASSERT_EQ(a(r, 1), b(r, 1));
        ASSERT_GE(a(r, 0), 0.0);
        ASSERT_LT(a(r, 0), 1.0);
        m1 += a(r, 0);
        m2 += (a(r, 0) - 0.5) * (a(r, 0) - 0.5);
    }
    // Five standard errors of the mean (1/sqrt(12 n)) and of the variance.
    EXPECT_NEAR(m1 / n, 0.5, 5.0 / std::sqrt(12.0 * n));
    // For U(0,1) the fourth central moment is 1/80 and the squared variance 1/144; their
    // difference is the variance of one squared deviation.
    EXPECT_NEAR(m2 / n, 1.0 / 12.0, 5.0 * std::sqrt(1.0 / 80.0 - 1.0 / 144.0) / std::sqrt(double(n)));
    const MatrixNd d = randu();
    EXPECT_EQ(d.size1(), 1u);
    EXPECT_EQ(d.size2(), 1u);
}
