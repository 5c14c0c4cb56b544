/*
 * Checks cubic spline meshes in one, two and three dimensions against closed forms, finite
 * differences and each other. Node values act as B-spline coefficients, so the curve smooths the
 * data inside and meets the node values at the ends, where a phantom node continues the last two
 * in a straight line. The one-dimensional tests establish these rules first; the later ones then
 * use one-dimensional meshes as the reference for products along several axes and for vector,
 * complex and plasma nodes. Meshes of fewer than four nodes follow their own rules, and points
 * outside evaluate to zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "collective_effects/plasma_cell.hpp"
#include "numerics/mesh_cint.hpp"

using V4 = StaticVector<4>;
using C = fftwComplex<double>;

namespace {
// Node i sits at coordinate i, so a mesh of n values covers the closed range from 0 to n - 1.
Mesh1d_CINT mesh1(std::vector<double> q) {
    Mesh1d_CINT m(q.size());
    for (size_t i = 0; i < q.size(); i++)
        m.elem(i) = q[i];
    return m;
}

// Samples f at the integers 0 to n - 1 and hands the values to the overload above.
Mesh1d_CINT mesh1(size_t n, const std::function<double(double)> &f) {
    std::vector<double> q(n);
    for (size_t i = 0; i < n; i++)
        q[i] = f(double(i));
    return mesh1(q);
}

// Sample coordinates over [0, n - 1]: every interval class, the nodes, both ends.
std::vector<double> samples(size_t n) {
    std::vector<double> x;
    // Writing i + 1 < n instead of i < n - 1 keeps the unsigned arithmetic from wrapping at n = 0.
    // For n = 4 this gives 3 * 4 + 1 = 13 points.
    for (size_t i = 0; i + 1 < n; i++)
        for (double t : {0.0, 0.125, 0.5, 0.9})
            x.push_back(double(i) + t);
    x.push_back(double(n) - 1.0);
    return x;
}

// The cubic B-spline basis itself, centred on 0: the closed form the mesh must
// follow away from the ends.
double bspline(double u) {
    // The basis is even, so only the distance matters. It gives 2/3 at the centre, 1/6 one node
    // away and 0 from two nodes on; at 0.5 it is 2/3 - 1/4 + 1/16 = 23/48.
    u = std::fabs(u);
    if (u >= 2)
        return 0;
    if (u >= 1)
        return (2 - u) * (2 - u) * (2 - u) / 6;
    return 2.0 / 3.0 - u * u + u * u * u / 2;
}

// Calls f once per node with k running fastest. The order matters when f draws random numbers,
// because it fixes which node gets which draw.
TMesh3d_CINT<double> mesh3(size_t n1, size_t n2, size_t n3, const std::function<double(double, double, double)> &f) {
    TMesh3d_CINT<double> m(n1, n2, n3);
    for (size_t i = 0; i < n1; i++)
        for (size_t j = 0; j < n2; j++)
            for (size_t k = 0; k < n3; k++)
                m.elem(i, j, k) = f(double(i), double(j), double(k));
    return m;
}
} // namespace

TEST(CubicSpline1d, ClosedFormsOfPolynomialNodeData) {
    // Four nodes leave a single inner interval, [1, 2], between the two end intervals; the larger
    // sizes add more inner ones.
    for (size_t n : {4, 5, 8}) {
        // Linear data is reproduced exactly: the phantom nodes continue the line.
        const auto lin = mesh1(n, [](double i) { return 2.5 - 1.5 * i; });
        for (double x : samples(n)) {
            EXPECT_NEAR(lin(x), 2.5 - 1.5 * x, 1e-14) << n << " " << x;
            EXPECT_NEAR(lin.deriv(x), -1.5, 1e-14);
            EXPECT_NEAR(lin.deriv2(x), 0.0, 1e-14);
            EXPECT_NEAR(lin.deriv3(x), 0.0, 1e-14);
        }
        // q = i^2: x^2 + 1/3 away from the end intervals, the node values at the ends.
        const auto sq = mesh1(n, [](double i) { return i * i; });
        EXPECT_EQ(sq(0.0), 0.0);
        // Negative zero compares equal to zero, so it belongs to the mesh and must not be treated
        // as outside.
        EXPECT_EQ(sq(-0.0), 0.0);
        EXPECT_DOUBLE_EQ(sq(double(n - 1)), double((n - 1) * (n - 1)));
        // At node 2 the weights 1/6, 4/6, 1/6 give (1 + 16 + 9) / 6 = 4 + 1/3. The end intervals
        // are left out because their phantom node continues a line and not the parabola.
        for (double x : samples(n))
            if (x >= 1 && x <= double(n) - 2) {
                EXPECT_NEAR(sq(x), x * x + 1.0 / 3.0, 1e-13) << n << " " << x;
                EXPECT_NEAR(sq.deriv(x), 2 * x, 1e-13);
                EXPECT_NEAR(sq.deriv2(x), 2.0, 1e-13);
            }
        // q = i^3: x^3 + x away from the end intervals.
        const auto cu = mesh1(n, [](double i) { return i * i * i; });
        // At node 2 the same weights give (1 + 4 * 8 + 27) / 6 = 10, which is 2^3 + 2.
        for (double x : samples(n))
            if (x >= 1 && x <= double(n) - 2) {
                EXPECT_NEAR(cu(x), x * x * x + x, 1e-12) << n << " " << x;
                EXPECT_NEAR(cu.deriv(x), 3 * x * x + 1, 1e-12);
                EXPECT_NEAR(cu.deriv2(x), 6 * x, 1e-12);
            }
    }
}

TEST(CubicSpline1d, SingleNodeGivesTheBSplineBasis) {
    // The basis around node 4 reaches from 2 to 6, well clear of the end intervals [0, 1] and [7,
    // 8].
    const size_t n = 9, j = 4;
    std::vector<double> q(n, 0.0);
    q[j] = 1.0;
    const auto m = mesh1(q);
    for (double x : samples(n)) {
        if (x >= 1 && x <= double(n) - 2) {
            EXPECT_NEAR(m(x), bspline(x - double(j)), 1e-15) << x;
        }
    }
    EXPECT_DOUBLE_EQ(m(4.0), 2.0 / 3.0);
    // The point is half a node from the centre, so this is the 23/48 of the closed form.
    EXPECT_DOUBLE_EQ(m(3.5), 23.0 / 48.0);
    EXPECT_DOUBLE_EQ(m(5.0), 1.0 / 6.0);
    EXPECT_EQ(m(6.0), 0.0);
}

TEST(CubicSpline1d, DerivativesAgreeWithFiniteDifferencesAndAreContinuous) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> U(-1, 1);
    std::vector<double> q(7);
    for (double &v : q)
        v = U(rng);
    const auto m = mesh1(q);
    const double h = 1e-5;
    // Starting at h keeps x - h inside the mesh, where a point outside would read as zero. With a
    // step of 1/16 the lower stencil point falls on multiples of 1/16, so the stencil can begin at
    // a node without straddling it. The third derivative jumps at nodes, and a straddling
    // difference would miss the 1e-8 tolerance for deriv2.
    for (double x = h; x <= 6 - h; x += 0.0625) {
        EXPECT_NEAR(m.deriv(x), (m(x + h) - m(x - h)) / (2 * h), 1e-8) << x;
        EXPECT_NEAR(m.deriv2(x), (m.deriv(x + h) - m.deriv(x - h)) / (2 * h), 1e-8) << x;
    }
    // Value, slope and curvature are continuous at every node, the ends included.
    for (int node = 1; node <= 6; node++) {
        // The largest double below the node is evaluated in the previous interval, while the node
        // itself starts the next one, or closes the mesh at 6. Agreement therefore compares two
        // different formulas.
        const double below = std::nextafter(double(node), 0.0);
        EXPECT_NEAR(m(below), m(double(node)), 1e-14) << node;
        EXPECT_NEAR(m.deriv(below), m.deriv(double(node)), 1e-14) << node;
        EXPECT_NEAR(m.deriv2(below), m.deriv2(double(node)), 1e-14) << node;
    }
    EXPECT_EQ(m(6.0), q[6]);
    EXPECT_EQ(m(0.0), q[0]);
    // The phantom node past the end is 2 q[6] - q[5]. The centred slope (phantom - q[5]) / 2 is
    // then q[6] - q[5], and the second difference phantom - 2 q[6] + q[5] vanishes, hence the zero
    // curvature below.
    EXPECT_DOUBLE_EQ(m.deriv(6.0), q[6] - q[5]);
    EXPECT_DOUBLE_EQ(m.deriv(0.0), q[1] - q[0]);
    EXPECT_EQ(m.deriv2(0.0), 0.0);
    EXPECT_EQ(m.deriv2(6.0), 0.0);
}

TEST(CubicSpline1d, SmallMeshesAndTheOutside) {
    // Three nodes interpolate, unlike longer meshes: the middle value is exactly 1 instead of
    // being smoothed, and the curvature stays 2 at the ends.
    const auto three = mesh1({0, 1, 4}); // the parabola x^2 through the nodes
    for (double x : {0.0, 0.5, 1.0, 1.5, 2.0}) {
        EXPECT_DOUBLE_EQ(three(x), x * x);
        EXPECT_DOUBLE_EQ(three.deriv(x), 2 * x);
        EXPECT_DOUBLE_EQ(three.deriv2(x), 2.0);
        EXPECT_EQ(three.deriv3(x), 0.0);
    }
    const auto two = mesh1({1, 3});
    EXPECT_DOUBLE_EQ(two(0.25), 1.5);
    EXPECT_DOUBLE_EQ(two.deriv(0.7), 2.0);
    EXPECT_EQ(two.deriv2(0.7), 0.0);
    // A single node covers only the point 0. There it returns its value with zero slope, and at
    // 0.1 the point is already outside.
    const auto one = mesh1({5});
    EXPECT_EQ(one(0.0), 5.0);
    EXPECT_EQ(one(0.1), 0.0);
    EXPECT_EQ(one.deriv(0.0), 0.0);
    const auto none = mesh1(std::vector<double>{});
    EXPECT_EQ(none(0.0), 0.0);

    const auto m = mesh1({0, 1, 4, 9, 16});
    // The range is closed, so the first double above 4 is already outside. NaN needs care because
    // it fails both x < 0 and x > 4, so a test written that way would let it through to the index
    // computation.
    for (double x : {-1e-12, std::nextafter(4.0, 5.0), 4.0000001, double(NAN), double(INFINITY), -double(INFINITY)}) {
        EXPECT_EQ(m(x), 0.0) << x;
        EXPECT_EQ(m.deriv(x), 0.0) << x;
        EXPECT_EQ(m.deriv2(x), 0.0) << x;
        EXPECT_EQ(m.deriv3(x), 0.0) << x;
    }
    // Third derivative: constant per interval, from the phantom-extended data.
    for (double x : {0.0, 0.5})
        EXPECT_DOUBLE_EQ(m.deriv3(x), 2.0);
    // Node 1 belongs to the interval on its right. The third difference of 0, 1, 4, 9 is 9 - 12 +
    // 3 - 0 = 0. In the first interval the phantom -1 replaces the square 1, giving 4 - 3 + 0 + 1
    // = 2.
    for (double x : {1.0, 2.5})
        EXPECT_DOUBLE_EQ(m.deriv3(x), 0.0);
    // The phantom past 16 is 2 * 16 - 9 = 23, so the third difference of 4, 9, 16, 23 is 23 - 48 +
    // 27 - 4 = -2. The end point 4.0 uses the last interval, as there is none to its right.
    for (double x : {3.0, 3.5, 4.0})
        EXPECT_DOUBLE_EQ(m.deriv3(x), -2.0);
}

TEST(CubicSpline1d, ComplexPartsAreIndependentRealMeshes) {
    const std::vector<double> re = {0.3, -1, 2, 0.5, 4, -2}, im = {1, 1, -3, 0, 2, 7};
    // The spline weights are real, so the real and imaginary parts cannot mix.
    ComplexMesh1d_CINT c(6);
    for (size_t i = 0; i < 6; i++)
        c.elem(i) = C(re[i], im[i]);
    const auto r = mesh1(re), s = mesh1(im);
    for (double x : samples(6)) {
        EXPECT_DOUBLE_EQ(c(x).real(), r(x));
        EXPECT_DOUBLE_EQ(c(x).imag(), s(x));
        EXPECT_DOUBLE_EQ(c.deriv(x).imag(), s.deriv(x));
        EXPECT_DOUBLE_EQ(c.deriv3(x).real(), r.deriv3(x));
    }
}

TEST(CubicSpline3d, SeparableDataIsTheProductOfOneDimensionalSplines) {
    // q(i, j, k) = f(i) g(j) h(k); with 3 nodes on the last axis its small-mesh
    // rule (the parabola) applies there as in one dimension.
    const std::vector<double> f = {1, -2, 0.5, 3, 1}, g = {0.2, 1, -1, 2}, h = {2, -1, 0.5};
    const auto F = mesh1(f), G = mesh1(g), H = mesh1(h);
    // The lambda receives node coordinates as doubles; they are whole numbers, so the casts
    // recover the exact indices.
    const auto m = mesh3(5, 4, 3, [&](double i, double j, double k) { return f[size_t(i)] * g[size_t(j)] * h[size_t(k)]; });
    for (double x : samples(5))
        for (double y : samples(4))
            for (double z : samples(3)) {
                const double tol = 1e-13;
                EXPECT_NEAR(m(x, y, z), F(x) * G(y) * H(z), tol);
                // Each derivative acts on the factor of its own axis only, so a mixed derivative
                // is the product of two slopes and the remaining value.
                EXPECT_NEAR(m.deriv_x(x, y, z), F.deriv(x) * G(y) * H(z), tol);
                EXPECT_NEAR(m.deriv_y(x, y, z), F(x) * G.deriv(y) * H(z), tol);
                EXPECT_NEAR(m.deriv_z(x, y, z), F(x) * G(y) * H.deriv(z), tol);
                EXPECT_NEAR(m.deriv2_x2(x, y, z), F.deriv2(x) * G(y) * H(z), tol);
                EXPECT_NEAR(m.deriv2_y2(x, y, z), F(x) * G.deriv2(y) * H(z), tol);
                EXPECT_NEAR(m.deriv2_z2(x, y, z), F(x) * G(y) * H.deriv2(z), tol);
                EXPECT_NEAR(m.deriv2_xy(x, y, z), F.deriv(x) * G.deriv(y) * H(z), tol);
                EXPECT_NEAR(m.deriv2_xz(x, y, z), F.deriv(x) * G(y) * H.deriv(z), tol);
                EXPECT_NEAR(m.deriv2_yz(x, y, z), F(x) * G.deriv(y) * H.deriv(z), tol);
            }
}

TEST(CubicSpline3d, PolynomialDataAndFiniteDifferences) {
    // Affine data: exact value, constant gradient, zero curvature, faces included.
    const auto a = mesh3(5, 4, 6, [](double i, double j, double k) { return 1 + i + 10 * j + 100 * k; });
    for (double x : samples(5))
        for (double y : {0.0, 1.5, 3.0})
            for (double z : {0.0, 2.25, 4.5, 5.0}) {
                // Values reach 1 + 4 + 30 + 500 = 535, where 1e-12 is only about nine units in the
                // last place.
                EXPECT_NEAR(a(x, y, z), 1 + x + 10 * y + 100 * z, 1e-12);
                EXPECT_NEAR(a.deriv_x(x, y, z), 1.0, 1e-12);
                EXPECT_NEAR(a.deriv_y(x, y, z), 10.0, 1e-12);
                EXPECT_NEAR(a.deriv_z(x, y, z), 100.0, 1e-12);
                EXPECT_NEAR(a.deriv2_xz(x, y, z), 0.0, 1e-12);
                EXPECT_NEAR(a.deriv2_z2(x, y, z), 0.0, 1e-12);
            }
    // q = i j: the mixed derivative is 1 everywhere inside.
    const auto b = mesh3(4, 5, 4, [](double i, double j, double) { return i * j; });
    for (double x : samples(4))
        for (double y : samples(5)) {
            EXPECT_NEAR(b.deriv2_xy(x, y, 1.5), 1.0, 1e-13);
            EXPECT_NEAR(b.deriv2_yz(x, y, 1.5), 0.0, 1e-13);
        }
    // Random data: every derivative is the finite difference of the one below it.
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> U(-1, 1);
    // The lambda captures the generator by reference, so the draws for the sample points below
    // continue the same sequence.
    const auto r = mesh3(6, 5, 7, [&](double, double, double) { return U(rng); });
    const double h = 1e-5, tol = 2e-8;
    for (int s = 0; s < 40; s++) {
        // U + 1 over 2 lies in [0, 1], so x runs from 0.01 to 4.99 on a mesh ending at 5. The
        // margin of 0.01 is far larger than h, which keeps the shifted points of each difference
        // inside on all three axes.
        const double x = 0.01 + 4.98 * (U(rng) + 1) / 2, y = 0.01 + 3.98 * (U(rng) + 1) / 2,
                     z = 0.01 + 5.98 * (U(rng) + 1) / 2;
        EXPECT_NEAR(r.deriv_x(x, y, z), (r(x + h, y, z) - r(x - h, y, z)) / (2 * h), tol);
        EXPECT_NEAR(r.deriv_y(x, y, z), (r(x, y + h, z) - r(x, y - h, z)) / (2 * h), tol);
        EXPECT_NEAR(r.deriv_z(x, y, z), (r(x, y, z + h) - r(x, y, z - h)) / (2 * h), tol);
        EXPECT_NEAR(r.deriv2_x2(x, y, z), (r.deriv_x(x + h, y, z) - r.deriv_x(x - h, y, z)) / (2 * h), tol);
        EXPECT_NEAR(r.deriv2_xy(x, y, z), (r.deriv_x(x, y + h, z) - r.deriv_x(x, y - h, z)) / (2 * h), tol);
        EXPECT_NEAR(r.deriv2_yz(x, y, z), (r.deriv_z(x, y + h, z) - r.deriv_z(x, y - h, z)) / (2 * h), tol);
        EXPECT_NEAR(r.deriv2_z2(x, y, z), (r.deriv_z(x, y, z + h) - r.deriv_z(x, y, z - h)) / (2 * h), tol);
        double v, dx, dy, dz;
        r.value_and_gradient(x, y, z, v, dx, dy, dz);
        // Equality is exact, so callers may switch between the combined call and the separate ones
        // without changing a result.
        EXPECT_EQ(v, r(x, y, z));
        EXPECT_EQ(dx, r.deriv_x(x, y, z));
        EXPECT_EQ(dy, r.deriv_y(x, y, z));
        EXPECT_EQ(dz, r.deriv_z(x, y, z));
    }
}

TEST(CubicSpline3d, OutsideAlongAnyAxisIsZeroAndNothingOutsideIsRead) {
    // The data is at least 1 at each node, so a value of 0 cannot be mistaken for a genuine one.
    const auto m = mesh3(4, 5, 6, [](double i, double j, double k) { return 1 + i + j + k; });
    const double eps = 1e-9;
    const double out[][3] = {{-1e-12, 1, 1}, {3 + eps, 1, 1}, {1, 4 + eps, 1}, {1, 1, 5 + eps}, {NAN, 1, 1},
                             {1, NAN, 1},    {1, 1, NAN},     {INFINITY, 1, 1}};
    for (const auto &p : out) {
        EXPECT_EQ(m(p[0], p[1], p[2]), 0.0);
        EXPECT_EQ(m.deriv_y(p[0], p[1], p[2]), 0.0);
        EXPECT_EQ(m.deriv2_xz(p[0], p[1], p[2]), 0.0);
        // Starting from 1 shows that the call writes its outputs for a point outside instead of
        // returning with them untouched.
        double v = 1, dx = 1, dy = 1, dz = 1;
        m.value_and_gradient(p[0], p[1], p[2], v, dx, dy, dz);
        EXPECT_EQ(v + dx + dy + dz, 0.0);
    }
    // The far corner is still inside: 1 + 3 + 4 + 5 = 13.
    EXPECT_DOUBLE_EQ(m(3, 4, 5), 13.0);
    EXPECT_DOUBLE_EQ(m.deriv_x(3, 4, 5), 1.0);
    EXPECT_EQ(m.deriv2_x2(3, 4, 5), 0.0);

    // Axes of 1 to 3 nodes follow the one-dimensional small-mesh rules,
    // also at their far ends, where a 4-node rule would read past the storage.
    for (size_t n : {1, 2, 3}) {
        // At two nodes i^2 takes the values 0 and 1, which is the line x; at three it is the
        // parabola. For n = 3, x = 1 and z = 2 the result is 1 + 1 + 4 = 6.
        const auto s = mesh3(n, 4, n, [](double i, double j, double k) { return i * i + j + 2 * k; });
        const double last = double(n) - 1.0;
        for (double x : {0.0, last / 2, last})
            for (double z : {0.0, last})
                EXPECT_NEAR(s(x, 1.0, z), (n == 3 ? x * x : n == 2 ? x : 0.0) + 1.0 + 2 * z, 1e-13)
                    << n << " " << x << " " << z;
        EXPECT_EQ(s(last + 0.5, 1.0, 0.0), 0.0);
    }
    // One axis without nodes leaves the whole mesh empty, so even the origin is outside.
    TMesh3d_CINT<double> empty(0, 4, 4);
    EXPECT_EQ(empty(0, 0, 0), 0.0);
}

TEST(CubicSpline, VectorComplexAndPlasmaNodesAreEvaluatedComponentwise) {
    TMesh3d_CINT<V4> v(4, 4, 5);
    TMesh3d_CINT<StaticVector<3, C>> c(4, 4, 5);
    TMesh3d_CINT<Plasma::Cell> p(4, 4, 5);
    // Holds each component in a mesh of its own, as the reference for the three packed node types.
    std::vector<TMesh3d_CINT<double>> parts(4, TMesh3d_CINT<double>(4, 4, 5));
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> U(-1, 1);
    for (size_t i = 0; i < 4; i++)
        for (size_t j = 0; j < 4; j++)
            for (size_t k = 0; k < 5; k++) {
                double a[4];
                for (int q = 0; q < 4; q++)
                    parts[q].elem(i, j, k) = a[q] = U(rng);
                v.elem(i, j, k) = V4(a[0], a[1], a[2], a[3]);
                c.elem(i, j, k) = StaticVector<3, C>(C(a[0], a[1]), C(a[2], a[3]), C());
                p.elem(i, j, k) = Plasma::Cell{a[0], a[1], a[2], a[3]};
            }
    // V4 only carries coordinates here and its fourth entry is unused. The points cover inner
    // intervals, the faces x = 0, y = 3 and z = 4, and intervals next to an end.
    for (auto pt : {V4(0.5, 1.5, 2.5, 0), V4(0, 3, 4, 0), V4(2.9, 0.1, 3.3, 0)}) {
        const double x = pt[0], y = pt[1], z = pt[2];
        const V4 val = v(x, y, z), dz = v.deriv_z(x, y, z), dxx = v.deriv2_x2(x, y, z);
        const auto cv = c(x, y, z);
        const Plasma::Cell cell = p(x, y, z);
        const double cell_parts[4] = {cell.density, cell.Px, cell.Py, cell.Pz};
        for (int q = 0; q < 4; q++) {
            EXPECT_DOUBLE_EQ(val[q], parts[q](x, y, z));
            EXPECT_DOUBLE_EQ(dz[q], parts[q].deriv_z(x, y, z));
            EXPECT_DOUBLE_EQ(dxx[q], parts[q].deriv2_x2(x, y, z));
            EXPECT_DOUBLE_EQ(cell_parts[q], parts[q](x, y, z));
        }
        EXPECT_DOUBLE_EQ(cv[0].real(), parts[0](x, y, z));
        EXPECT_DOUBLE_EQ(cv[1].imag(), parts[3](x, y, z));
        EXPECT_EQ(cv[2], C());
    }
    // 2-D: bicubic of separable data is the product of the 1-D splines.
    const std::vector<double> f = {1, 2, -1, 0.5, 3}, g = {0, 1, 1, -2};
    // The second component does not depend on j. The weights along y sum to one, so it must come
    // back as -F(x) for each y.
    TMesh2d_CINT<StaticVector<2>> m2(5, 4);
    for (size_t i = 0; i < 5; i++)
        for (size_t j = 0; j < 4; j++)
            m2.elem(i, j) = StaticVector<2>(f[i] * g[j], -f[i]);
    const auto F = mesh1(f), G = mesh1(g);
    for (double x : samples(5))
        for (double y : samples(4)) {
            EXPECT_NEAR(m2(x, y)[0], F(x) * G(y), 1e-14);
            EXPECT_NEAR(m2(x, y)[1], -F(x), 1e-14);
            EXPECT_NEAR(m2.deriv_x(x, y)[0], F.deriv(x) * G(y), 1e-14);
            EXPECT_NEAR(m2.deriv_y(x, y)[0], F(x) * G.deriv(y), 1e-14);
        }
    EXPECT_EQ(m2(4.5, 0)[0], 0.0);
}

TEST(CubicSpline, KernelsMatchTheMeshOnEachIntervalClass) {
    // Six nodes make five intervals: [0, 1] uses the left kernel, [4, 5] the right one and the
    // three between them the inner one. The inner kernel for [i, i + 1] takes nodes i - 1 to i +
    // 2, so [2, 3] needs q[1] to q[4]. The end kernels take three nodes, as the phantom follows
    // from two of them.
    const std::vector<double> q = {0.5, -1, 2, 4, -3, 1};
    const auto m = mesh1(q);
    for (double t : {0.0, 0.25, 0.625}) { // i + t exact in binary
        EXPECT_DOUBLE_EQ(cint_left(q[0], q[1], q[2], t), m(t));
        EXPECT_DOUBLE_EQ(cint_inner(q[1], q[2], q[3], q[4], t), m(2 + t));
        EXPECT_DOUBLE_EQ(cint_right(q[3], q[4], q[5], t), m(4 + t));
        EXPECT_DOUBLE_EQ(cint_deriv_left(q[0], q[1], q[2], t), m.deriv(t));
        EXPECT_DOUBLE_EQ(cint_deriv_inner(q[1], q[2], q[3], q[4], t), m.deriv(2 + t));
        EXPECT_DOUBLE_EQ(cint_deriv_right(q[3], q[4], q[5], t), m.deriv(4 + t));
    }
    // Every value row sums to one, every derivative row to zero.
    for (double t : {0.0, 0.25, 0.999}) {
        // Feeding ones adds up the weights. A sum other than one would shift constant data, and a
        // derivative sum other than zero would give it a slope.
        EXPECT_NEAR(cint_inner(1.0, 1.0, 1.0, 1.0, t), 1.0, 1e-15);
        EXPECT_NEAR(cint_right(1.0, 1.0, 1.0, t), 1.0, 1e-15);
        EXPECT_NEAR(cint_deriv_left(1.0, 1.0, 1.0, t), 0.0, 1e-15);
    }
}
