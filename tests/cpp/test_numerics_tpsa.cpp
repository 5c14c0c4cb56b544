/*
 * Checks truncated power series arithmetic, where TPSA<N, D> holds the coefficients of polynomials
 * in N variables up to total order D. The tests first fix the two static tables: E, which gives
 * the exponents for each coefficient position, and R, which lists the coefficient pairs that a
 * product combines. They then build series from a value and a variable number, run them through
 * the operators and functions, and compare the coefficients with Taylor expansions known in closed
 * form. Terms above order D are dropped throughout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "numerics/tpsa.hpp"

namespace {

// Writes each exponent set as a run of digits, separated by spaces. One character per exponent is
// enough because the orders tested stop at 5.
template <class S> std::string exponent_list() {
    std::string s;
    for (const auto &e : S::E) {
        if (!s.empty())
            s += ' ';
        for (char x : e)
            s += char('0' + x);
    }
    return s;
}

// The constant, the computed count and the size of the exponent table must agree, as positions in
// one are used in the others.
template <class S> void expect_counts(size_t M, size_t triples) {
    EXPECT_EQ(S::M, M);
    EXPECT_EQ(S::compute_M(), M);
    EXPECT_EQ(S::E.size(), M);
    EXPECT_EQ(S::R.size(), triples);
}

// Multiplies and divides in turn, so r is a whole binomial coefficient after each step: for
// binom(4, 2) it goes 1, 3, 6.
double binom(int n, int k) {
    double r = 1.0;
    for (int i = 1; i <= k; ++i)
        r = r * (n - k + i) / i;
    return r;
}

double factorial(int n) { return n <= 1 ? 1.0 : n * factorial(n - 1); }

using S35 = TPSA<3, 5>;
using S25 = TPSA<2, 5>;
using S31 = TPSA<3, 1>;

} // namespace

TEST(TPSA, CoefficientAndProductCountsPerInstance) {
    // N variables up to order D have C(N+D, D) monomials, here C(8, 5) = 56. A product term needs
    // two monomials of joint order at most D, which is the same count in 2N variables: C(11, 5) =
    // 462.
    expect_counts<TPSA<3, 5>>(56, 462);
    expect_counts<TPSA<2, 5>>(21, 126);
    expect_counts<TPSA<3, 1>>(4, 7);
    expect_counts<TPSA<3, 4>>(35, 210);
    expect_counts<TPSA<3, 3>>(20, 84);
    expect_counts<TPSA<2, 4>>(15, 70);
    expect_counts<TPSA<2, 3>>(10, 35);
    static_assert(sizeof(S35) == 56 * sizeof(double), "a series is its coefficients alone");
}

TEST(TPSA, ExponentTablesInGradedOrderFirstVariableFastest) {
    // Total order comes first; within one order the exponent of the last variable rises slowest. A
    // lower order is therefore a prefix of this list, which the substr checks below rely on.
    const std::string three = "000 100 010 001 200 110 020 101 011 002 "
                              "300 210 120 030 201 111 021 102 012 003 "
                              "400 310 220 130 040 301 211 121 031 202 112 022 103 013 004 "
                              "500 410 320 230 140 050 401 311 221 131 041 302 212 122 032 203 113 023 104 014 005";
    const std::string two = "00 10 01 20 11 02 30 21 12 03 40 31 22 13 04 50 41 32 23 14 05";
    EXPECT_EQ(exponent_list<S35>(), three);
    EXPECT_EQ(exponent_list<S25>(), two);
    // lower orders are leading parts of higher ones
    EXPECT_EQ((exponent_list<TPSA<3, 3>>()), three.substr(0, (exponent_list<TPSA<3, 3>>()).size()));
    EXPECT_EQ((exponent_list<TPSA<3, 4>>()), three.substr(0, (exponent_list<TPSA<3, 4>>()).size()));
    EXPECT_EQ((exponent_list<TPSA<3, 1>>()), "000 100 010 001");
    EXPECT_EQ((exponent_list<TPSA<2, 3>>()), two.substr(0, (exponent_list<TPSA<2, 3>>()).size()));
    EXPECT_EQ((exponent_list<TPSA<2, 4>>()), two.substr(0, (exponent_list<TPSA<2, 4>>()).size()));
}

TEST(TPSA, ProductTableOfFirstOrderInThreeVariables) {
    // Each triple is the target position followed by the left and right factors. Products of two
    // first-order terms would be of second order, so 7 of the 16 pairs remain.
    const std::vector<S31::Triple> expected = {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3},
                                               {1, 1, 0}, {2, 2, 0}, {3, 3, 0}};
    EXPECT_EQ(S31::R, expected);
    EXPECT_EQ(S31::print_R(), "000 <- 000 000\n100 <- 000 100\n010 <- 000 010\n001 <- 000 001\n"
                              "100 <- 100 000\n010 <- 010 000\n001 <- 001 000\n");
}

TEST(TPSA, ConstructorsAndLookups) {
    for (unsigned long i = 0; i < 3; ++i)
        EXPECT_EQ(S35(2.0, i)[int(i + 1)], 1.0);
    // The number counts monomials after the constant, so 5 selects position 6, the square of the
    // second variable, and not just a plain variable.
    const S35 x1sq(0.0, 5ul);
    EXPECT_EQ(x1sq[6], 1.0);
    EXPECT_EQ((x1sq[S35::Exponents{0, 2, 0}]), 1.0);
    // Number 3 would mean position 4, but this series ends at position 3, so no unit coefficient
    // is set.
    EXPECT_EQ(S31(4.0, 3ul), S31(4.0)); // only the value

    // Neither exponent set adds a unit term: all zeros names the constant itself, and {3, 3, 0}
    // has order 6, above the limit of 5.
    const S35 zero_e(3.0, S35::Exponents{0, 0, 0}), high(3.0, S35::Exponents{3, 3, 0});
    EXPECT_EQ(zero_e, S35(3.0));
    EXPECT_EQ(high, S35(3.0));
    EXPECT_EQ(S35::da(S35::Exponents{0, 0, 0}), S35());
    EXPECT_EQ(S35::da(S35::Exponents{1, 1, 1})[15], 1.0);

    const S35 a(1.0);
    EXPECT_EQ((a[S35::Exponents{6, 0, 0}]), 0.0);
    S35 b(1.0), c(2.0);
    // Exponents beyond the order have no coefficient, so the reference leads to one dummy shared
    // between series. A value written through b is read through c, and it is set back to zero
    // afterwards so that later lookups read zero again.
    b[S35::Exponents{6, 0, 0}] = 7.0;
    EXPECT_EQ((c[S35::Exponents{0, 9, 0}]), 7.0); // the shared dummy
    c[S35::Exponents{0, 9, 0}] = 0.0;

    S35 g;
    for (int k = 0; k < int(S35::M); ++k)
        g[k] = k;
    const StaticMatrix<3, 3> m = g.get2();
    // The matrix takes nine consecutive coefficients, positions 4 to 12, row by row. The
    // first-order series below has none of them and yields zeros.
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ(m.data()[k], 4.0 + k);
    EXPECT_EQ(g.get1()[2], 3.0);
    S31 h;
    for (int k = 0; k < 4; ++k)
        h[k] = 1.0 + k;
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ(h.get2().data()[k], 0.0);
}

TEST(TPSA, EqualityFollowsFloatingPointRules) {
    S25 a(1.0), b(1.0);
    // Comparing bytes would get both cases wrong: -0.0 equals 0.0 despite different bits, and NaN
    // differs from itself despite equal ones.
    a[3] = -0.0;
    b[3] = 0.0;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    a[4] = NAN;
    EXPECT_FALSE(a == a);
    EXPECT_TRUE(a != a);
}

TEST(TPSA, ScalarOperatorsTouchTheRightCoefficients) {
    S25 a(2.0, 0ul);
    // Adding a number changes the constant term alone, while multiplying and dividing scale the
    // slope too: 2.5 becomes 10 and the slope 1 becomes 4.
    a += 1.0;
    a -= 0.5;
    EXPECT_EQ(a[0], 2.5);
    EXPECT_EQ(a[1], 1.0);
    a *= 4.0;
    EXPECT_EQ(a[0], 10.0);
    EXPECT_EQ(a[1], 4.0);
    a /= 4.0;
    EXPECT_EQ(a[1], 1.0);
}

TEST(TPSA, DistanceAroundThreeFourAgainstItsDerivatives) {
    const S25 X(3.0, 0ul), Y(4.0, 1ul);
    // With X = 3 + x0 and Y = 4 + x1 this is 25 + 6 x0 + 8 x1 + x0^2 + x1^2, with no mixed term at
    // position 4.
    const S25 r2 = X * X + Y * Y;
    EXPECT_DOUBLE_EQ(r2[0], 25.0);
    EXPECT_DOUBLE_EQ(r2[1], 6.0);
    EXPECT_DOUBLE_EQ(r2[2], 8.0);
    EXPECT_DOUBLE_EQ(r2[3], 1.0);
    EXPECT_DOUBLE_EQ(r2[4], 0.0);
    EXPECT_DOUBLE_EQ(r2[5], 1.0);
    const S25 r = sqrt(r2);
    // Taylor coefficients of sqrt(x^2 + y^2) at (3, 4): r, x/r, y/r, y^2/(2r^3), -xy/r^3, x^2/(2r^3)
    const double x = 3.0, y = 4.0, R = 5.0, R3 = R * R * R;
    const double expected[] = {R, x / R, y / R, y * y / (2 * R3), -x * y / R3, x * x / (2 * R3)};
    for (int k = 0; k < 6; ++k)
        EXPECT_NEAR(r[k], expected[k], 1e-15) << k;
    EXPECT_NEAR(r[3], 0.064, 1e-15);
    EXPECT_NEAR(r[4], -0.096, 1e-15);
    EXPECT_NEAR(r[5], 0.036, 1e-15);
    // third order: d^3/dx^3 / 6 of sqrt(x^2 + y^2) is -x y^2 / (2 r^5)
    EXPECT_NEAR(r[6], -x * y * y / (2 * R3 * R * R), 1e-15);
}

TEST(TPSA, ReciprocalIsTheGeometricSeries) {
    // 1 / (a + x0 + 2 x1): the coefficient of x0^i x1^j is (-1)^(i+j) C(i+j, i) 2^j / a^(i+j+1)
    const double a = 1.5;
    S35 b(a, 0ul);
    b[2] = 2.0;
    const S35 inv = S35(1.0) / b;
    for (size_t k = 0; k < S35::M; ++k) {
        const auto &e = S35::E[k];
        const int i = e[0], j = e[1], n = i + j;
        // The divisor lacks x2, so terms containing it vanish. For x0 x1 the formula gives 1 * 2 *
        // 2 / 1.5^3, about 1.185.
        const double expected = e[2] != 0 ? 0.0 : std::pow(-1.0, n) * binom(n, i) * std::pow(2.0, j) / std::pow(a, n + 1);
        EXPECT_NEAR(inv[int(k)], expected, 1e-13 * std::fabs(expected) + 1e-15) << k;
    }
    // (1 + x0) / (1 + x0) is exactly 1 when b0 = 1
    const S35 one_plus_x(1.0, 0ul);
    EXPECT_EQ(one_plus_x / one_plus_x, S35(1.0));
    S35 c = b;
    c[7] = 0.3;
    c[20] = -0.7;
    // Divisor and target are the same object, so the division must not read divisor coefficients
    // it has already overwritten.
    c /= c;
    for (size_t k = 0; k < S35::M; ++k)
        EXPECT_NEAR(c[int(k)], k == 0 ? 1.0 : 0.0, 1e-14) << k;
    // a constant divisor divides every coefficient
    const S35 q = b / S35(4.0);
    for (size_t k = 0; k < S35::M; ++k)
        EXPECT_DOUBLE_EQ(q[int(k)], b[int(k)] / 4.0);
}

TEST(TPSA, ProductAgainstTheMultinomialExpansion) {
    // (1 + x0 + x1 + x2)^2 times (2 + x2): truncated at order 5 nothing is lost;
    // the coefficient of x0^i x1^j x2^l of (1 + u)^2 is 2!/(i! j! l! (2-n)!)
    const S35 u = S35(1.0, 0ul) + S35(0.0, 1ul) + S35(0.0, 2ul);
    S35 sq = u;
    sq *= sq; // the operand may be the series itself
    for (size_t k = 0; k < S35::M; ++k) {
        const auto &e = S35::E[k];
        const int n = e[0] + e[1] + e[2];
        // For x0 x1 this is 2 / (1 * 1 * 1 * 0!) = 2, and for x0^2 it is 2 / (2! * 0!) = 1.
        const double expected = n > 2 ? 0.0 : 2.0 / (factorial(e[0]) * factorial(e[1]) * factorial(e[2]) * factorial(2 - n));
        EXPECT_DOUBLE_EQ(sq[int(k)], expected) << k;
    }
    // truncation: (x0)^3 (x1)^3 has order 6 and is dropped
    const S35 x0 = S35::da(0ul), x1 = S35::da(1ul);
    EXPECT_EQ(x0 * x0 * x0 * x1 * x1 * x1, S35());
    // at (3,1) the square of (a0, 1, 0, 0) loses its second-order term
    const S31 v(3.0, 0ul);
    const S31 v2 = v * v;
    EXPECT_EQ(v2, S31(9.0) + 6.0 * S31::da(0ul));
    EXPECT_EQ(2.0 * v, v + v);
}

TEST(TPSA, TrigonometricAndHyperbolicSeriesAgainstTaylor) {
    const double a0 = 0.7;
    const S35 a(a0, 1ul); // variable x1 around a0
    // The derivatives of all four functions repeat with period four, so four values serve every
    // order through k % 4. The coefficient of x1^k is the k-th derivative divided by k!.
    struct Case {
        S35 (*f)(const S35 &);
        double d[4]; // f, f', f'', f''' at a0
    } cases[] = {
        {cos, {std::cos(a0), -std::sin(a0), -std::cos(a0), std::sin(a0)}},
        {sin, {std::sin(a0), std::cos(a0), -std::sin(a0), -std::cos(a0)}},
        {cosh, {std::cosh(a0), std::sinh(a0), std::cosh(a0), std::sinh(a0)}},
        {sinh, {std::sinh(a0), std::cosh(a0), std::sinh(a0), std::cosh(a0)}},
    };
    for (const Case &c : cases) {
        const S35 r = c.f(a);
        for (int k = 0; k <= 5; ++k) {
            const S35::Exponents e{0, char(k), 0};
            EXPECT_NEAR((r[e]), c.d[k % 4] / factorial(k), 1e-15) << k;
        }
        // The argument does not depend on x0, so the result must not either.
        EXPECT_EQ(r[1], 0.0);
    }
    const S31 x(0.0, 0ul);
    EXPECT_EQ(cos(x), S31(1.0));
    EXPECT_EQ(sin(x), x);
    EXPECT_EQ(cosh(x), S31(1.0));
    EXPECT_EQ(sinh(x), x);
    S31 g(0.4);
    g[1] = 2.0, g[2] = -1.0, g[3] = 0.5;
    const S31 cg = cos(g);
    EXPECT_DOUBLE_EQ(cg[0], std::cos(0.4));
    // By the chain rule the slope is -sin(0.4) times g[2] = -1, which makes it positive.
    EXPECT_DOUBLE_EQ(cg[2], std::sin(0.4));
}

TEST(TPSA, SquareRootOfSpecialValues) {
    EXPECT_EQ(sqrt(S35(9.0)), S35(3.0));
    const S35 z = sqrt(S35(0.0, 0ul));
    // The slope of the square root at zero is 1 / (2 * 0), so the first-order coefficient cannot
    // be finite.
    EXPECT_FALSE(std::isfinite(z[1]));
    EXPECT_TRUE(std::isnan(sqrt(S35(-1.0))[0]));
}

TEST(TPSA, PrintTexts) {
    EXPECT_EQ(S31().print(), "  0.00000000000000000 0 0 0\n");
    TPSA<2, 3> s;
    s[1] = 1.0;
    s[3] = -0.0;
    // The constant is printed even when zero, while other coefficients equal to zero are left out,
    // including -0.0. NaN compares unequal to zero, so it is printed below, padded to the same
    // width of 21.
    EXPECT_EQ(s.print(), "  0.00000000000000000 0 0\n  1.00000000000000000 1 0\n");
    S31 n;
    n[2] = NAN;
    EXPECT_EQ(n.print(), "  0.00000000000000000 0 0 0\n" + std::string(18, ' ') + "nan 0 1 0\n");
}
