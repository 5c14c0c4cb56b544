/*
 * Checks Lorentz boosts, velocity addition and the weighted covariance against independent
 * formulas. Velocities are fractions of the speed of light, and four-vectors carry time or energy
 * first. The boost matrix is tested on its own first, then serves as the reference for the direct
 * boost, which in turn checks velocity addition. Tolerances grow with gamma or energy, because
 * large terms cancel in the results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "numerics/lorentz.hpp"
#include "numerics/stats.hpp"

using V3 = StaticVector<3>;
using V4 = StaticVector<4>;
using M4 = StaticMatrix<4, 4>;

namespace {
// Time enters with +1 and space with -1, matching the interval t^2 - r^2 used below.
const M4 eta(1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1);

void expect_near(const M4 &a, const M4 &b, double tol) {
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            EXPECT_NEAR(a(i, j), b(i, j), tol) << i << "," << j;
}

// The set mixes axis-aligned and oblique directions with two extremes. At 1e-9 the square is lost
// when subtracted from 1, and at 0.999 gamma is about 22.4.
const std::vector<V3> betas = {
    {0.6, 0.0, 0.0}, {0.0, -0.3, 0.0}, {0.3, 0.4, 0.5}, {-0.1, 0.2, -0.9}, {1e-9, 0.0, 2e-9}, {0.0, 0.0, 0.999},
};
} // namespace

TEST(Lorentz, BoostMatrixPreservesMetricAndInvertsWithOppositeVelocity) {
    for (const auto &b : betas) {
        const M4 L = HVX::lorentz_boost_matrix(b);
        const double g = 1.0 / std::sqrt(1.0 - dot(b, b));
        // Entries grow like gamma, so their products grow like gamma squared before they cancel; a
        // fixed tolerance would fail for the fastest case.
        expect_near(L.transpose() * eta * L, eta, 1e-12 * g * g);
        expect_near(L * HVX::lorentz_boost_matrix(-b), M4::identity(), 1e-12 * g * g);
        EXPECT_DOUBLE_EQ(L(0, 0), g);
    }
    // Zero tolerance demands the exact identity, so a formula dividing by the squared velocity has
    // to treat zero separately.
    expect_near(HVX::lorentz_boost_matrix(V3()), M4::identity(), 0.0);
}

TEST(Lorentz, BoostAgreesWithMatrixAndBothOverloadsAgree) {
    const V4 X(1.0, 2.0, 3.0, 4.0);
    for (const auto &b : betas) {
        const V4 by_matrix = HVX::lorentz_boost_matrix(b) * X;
        const V4 direct = HVX::lorentz_boost(b, X);
        const FourVector f = HVX::lorentz_boost(b, FourVector(1.0, 2.0, 3.0, 4.0));
        const double g = 1.0 / std::sqrt(1.0 - dot(b, b));
        for (int i = 0; i < 4; i++)
            EXPECT_NEAR(direct[i], by_matrix[i], 1e-13 * g * 10);
        // Exact equality here, unlike the matrix comparison above: both overloads must round
        // identically.
        EXPECT_EQ(f.t, direct[0]);
        EXPECT_EQ(f.x, direct[1]);
        EXPECT_EQ(f.y, direct[2]);
        EXPECT_EQ(f.z, direct[3]);
        // The interval t^2 - r^2 is invariant.
        auto interval = [](const V4 &v) { return v[0] * v[0] - v[1] * v[1] - v[2] * v[2] - v[3] * v[3]; };
        EXPECT_NEAR(interval(direct), interval(X), 1e-12 * g * g * 30);
    }
    const V4 r = HVX::lorentz_boost(V3(0.6, 0.0, 0.0), X);
    // Gamma is 1.25 for a speed of 0.6, so t = 1.25 * (1 - 0.6 * 2) = -0.25 and x = 1.25 * (2 -
    // 0.6) = 1.75.
    EXPECT_DOUBLE_EQ(r[0], -0.25);
    EXPECT_DOUBLE_EQ(r[1], 1.75);
    EXPECT_EQ(HVX::lorentz_boost(V3(), X), X);
}

TEST(Lorentz, BoostingFourMomentumByItsVelocityGivesRestFrame) {
    const double m = 938.272;
    for (const auto &p : std::vector<V3>{{0.0, 0.0, 100.0}, {30.0, -40.0, 5000.0}, {1e4, 2e4, -3e4}}) {
        const double E = std::sqrt(m * m + dot(p, p));
        const V4 P(E, p[0], p[1], p[2]);
        // The velocity of a particle is p / E, and boosting by it leaves the mass as energy and no
        // momentum. The residue scales with E, the size of the terms that cancel.
        const V4 rest = HVX::lorentz_boost(p / E, P);
        EXPECT_NEAR(rest[0], m, 1e-12 * E);
        for (int i = 1; i < 4; i++)
            EXPECT_NEAR(rest[i], 0.0, 1e-12 * E);
    }
}

TEST(Lorentz, VelocityAddition) {
    // Collinear: (u + v) / (1 + u v), along any axis and direction.
    const double speeds[][2] = {{0.5, 0.5}, {0.9, -0.9}, {0.99, 0.99}, {-0.3, 0.7}, {0.0, 0.4}};
    for (const auto &s : speeds)
        for (int axis = 0; axis < 3; axis++) {
            V3 u, v;
            u[axis] = s[0];
            v[axis] = s[1];
            const V3 w = HVX::relativistic_velocity_addition(u, v);
            // For 0.5 and 0.5 this is 1 / 1.25 = 0.8, and for 0.9 and -0.9 it is 0.
            EXPECT_NEAR(w[axis], (s[0] + s[1]) / (1.0 + s[0] * s[1]), 1e-15);
            EXPECT_EQ(w[(axis + 1) % 3], 0.0);
        }
    // Perpendicular: the transverse velocity is dilated by 1/gamma.
    const V3 w = HVX::relativistic_velocity_addition(V3(0.6, 0.0, 0.0), V3(0.0, 0.5, 0.0));
    EXPECT_NEAR(w[0], 0.6, 1e-16);
    EXPECT_NEAR(w[1], 0.5 * 0.8, 1e-16);
    const V3 v(0.3, 0.2, 0.1);
    EXPECT_EQ(HVX::relativistic_velocity_addition(V3(), v), v);
    // Same result as composing the boosts' four-velocities: v seen in the lab
    // is the inverse boost by u of v's four-velocity.
    const V3 u(0.3, 0.4, 0.0), vv(0.1, -0.2, 0.5);
    const double gv = 1.0 / std::sqrt(1.0 - dot(vv, vv));
    const V4 lab = HVX::lorentz_boost(-u, V4(gv, gv * vv[0], gv * vv[1], gv * vv[2]));
    const V3 sum = HVX::relativistic_velocity_addition(u, vv);
    // Dividing the space components by the time component removes the common gamma and leaves the
    // velocity.
    for (int i = 0; i < 3; i++)
        EXPECT_NEAR(sum[i], lab[i + 1] / lab[0], 1e-15);
}

TEST(Stats, WeightedCovarianceMatchesTwoPassSum) {
    // Columns live inside 3-double records to exercise the strides.
    const std::vector<double> w = {1.0, 2.0, 0.5, 3.0, 0.0, 1.5};
    std::vector<double> rec;
    // The fifth sample is a far outlier with weight 0, so it must not affect the result. The -7.0
    // between x and y in each record would show up if a stride or offset were wrong.
    const double xs[] = {1.0, 3.0, -2.0, 4.5, 100.0, 0.25}, ys[] = {2.0, 5.0, 1.0, -1.0, -50.0, 3.0};
    for (int i = 0; i < 6; i++)
        rec.insert(rec.end(), {xs[i], -7.0, ys[i]});
    // Two-pass reference: weighted means, then the unbiased weighted sum.
    double W = 0, W2 = 0, mx = 0, my = 0;
    for (int i = 0; i < 6; i++)
        W += w[i], W2 += w[i] * w[i], mx += w[i] * xs[i], my += w[i] * ys[i];
    mx /= W, my /= W;
    double S = 0;
    for (int i = 0; i < 6; i++)
        S += w[i] * (xs[i] - mx) * (ys[i] - my);
    // With unit weights W and W2 both equal n, so the divisor becomes the familiar n - 1.
    const double expected = S / (W - W2 / W);
    EXPECT_NEAR(stats_wcovariance_m(w.data(), 1, rec.data(), 3, rec.data() + 2, 3, 6, mx, my), expected,
                1e-13 * std::fabs(expected));

    // Unit weights give the sample covariance; scaling all weights changes nothing.
    const double one[] = {1.0, 1.0}, two[] = {2.0, 2.0}, x[] = {1.0, 3.0}, y[] = {2.0, 5.0};
    // Deviations of 1 and 1.5 on either side give a sum of 3 over 2 - 2 / 2 = 1. With weights of 2
    // it is 6 over 4 - 8 / 4 = 2, again 3.
    EXPECT_DOUBLE_EQ(stats_wcovariance_m(one, 1, x, 1, y, 1, 2, 2.0, 3.5), 3.0);
    EXPECT_DOUBLE_EQ(stats_wcovariance_m(two, 1, x, 1, y, 1, 2, 2.0, 3.5), 3.0);
    // A count of zero yields NaN instead of a number that could pass for a covariance.
    EXPECT_TRUE(std::isnan(stats_wcovariance_m(one, 1, x, 1, y, 1, 0, 0.0, 0.0)));
}
