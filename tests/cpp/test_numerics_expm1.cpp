#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "numerics/expm1.hpp"

namespace {

// Distance in units in the last place of the exact result (as libm gives it).
double ulps(double got, double want) {
    return std::fabs(got - want) / (std::nextafter(std::fabs(want), INFINITY) - std::fabs(want));
}

} // namespace

// Over the whole range by magnitude, both signs: where the result is tiny
// (x -> 0) its relative accuracy is the point of expm1, and near the limit
// the scaling by 2^n is largest.
TEST(Expm1Near, WithinTwoUlpOfLibm) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> exponent(-40.0, std::log10(expm1_limit)), sign(-1.0, 1.0);
    for (int k = 0; k < 200000; ++k) {
        const double x = std::copysign(std::pow(10.0, exponent(rng)), sign(rng));
        ASSERT_LE(ulps(expm1_near(x), std::expm1(x)), 2.0) << x;
    }
    const double ln2 = std::log(2.0);
    for (double x : {0.0, 1e-300, -1e-300, 0.5 * ln2, -0.5 * ln2, std::nextafter(0.5 * ln2, 1.0), ln2, -ln2, 1.0,
                     -1.0, 36.0, -36.0, 40.0, -40.0, expm1_limit, -expm1_limit})
        EXPECT_LE(ulps(expm1_near(x), std::expm1(x)), 2.0) << x;
    EXPECT_EQ(expm1_near(0.0), 0.0);
}

TEST(Expm1Near, ClampsBeyondTheLimit) {
    EXPECT_EQ(expm1_near(1e6), expm1_near(expm1_limit));
    EXPECT_EQ(expm1_near(-1e6), expm1_near(-expm1_limit));
    EXPECT_TRUE(std::isfinite(expm1_near(1e300)));
}
