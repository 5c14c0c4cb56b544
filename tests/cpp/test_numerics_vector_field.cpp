/*
 * Checks interpolated scalar and vector fields, and the potentials integrated from them, against
 * functions whose derivatives and integrals are known in closed form. A test samples its functions
 * on the nodes of a mesh, builds a field from the meshes plus origin and steps, and compares
 * values, gradients, curls or Jacobians at points between the nodes. The radial integral tests go
 * one stage further: they take the potentials at the nodes, then the curl-free or divergence-free
 * field rebuilt from the same samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "numerics/vector_field.hpp"
#include "thread_test_support.hpp"

namespace {

using Fn = std::function<double(double, double, double)>;

// Origin and steps of every field here: not unit, not zero, unequal.
constexpr double X0 = -3.0, Y0 = 2.0, HX = 0.5, HY = 0.25, HZ = 0.4;

// Samples f at physical coordinates, so the same f can be called again with a query point to get
// the expected value. The third axis has no origin: node k = 0 lies at z = 0.
Mesh3d sampled(size_t nx, size_t ny, size_t nz, const Fn &f) {
    Mesh3d m(nx, ny, nz);
    for (size_t i = 0; i < nx; i++)
        for (size_t j = 0; j < ny; j++)
            for (size_t k = 0; k < nz; k++)
                m.elem(i, j, k) = f(X0 + double(i) * HX, Y0 + double(j) * HY, double(k) * HZ);
    return m;
}

// The node counts differ along the three axes, 7 x 8 x 6 for the default n, so that swapped
// indices or sizes cannot pass unnoticed. Loops over the nodes in the tests below repeat these
// numbers and must follow a change of n.
VectorField vector_field(const Fn &fx, const Fn &fy, const Fn &fz, size_t n = 7) {
    return VectorField(sampled(n, n + 1, n - 1, fx), sampled(n, n + 1, n - 1, fy), sampled(n, n + 1, n - 1, fz), X0,
                       Y0, HX, HY, HZ);
}

// Points between the nodes, away from the first and last intervals, where the
// cubic scheme reproduces polynomials up to the second degree.
template <class F> void for_inner_points(size_t n, F &&f) {
    // These factors count steps from the first node, not lengths. For n = 7 the last w is 3.5,
    // between nodes 3 and 4 of the six along z, which keeps clear of the last interval (4 to 5).
    for (double u : {1.3, 2.5, 3.75})
        for (double v : {1.2, 2.9})
            for (double w : {1.5, double(n) - 3.5})
                f(X0 + u * HX, Y0 + v * HY, w * HZ);
}

} // namespace

TEST(ScalarField, LinearDataGiveTheirConstantGradient) {
    // With the unequal steps 0.5, 0.25 and 0.4, a gradient left in units of one cell would come
    // out as 0.35 instead of 0.7 along x.
    const double a = 0.7, b = -1.3, c = 2.1; // per unit length
    const ScalarField s(sampled(5, 6, 4, [&](double x, double y, double z) { return a * x + b * y + c * z + 3.0; }),
                        X0, Y0, HX, HY, HZ);
    // Linear data must be exact in the end intervals too, so these points include the first node,
    // the last x node (4 of 0 to 4) and a z just short of the last one (2.999 of 3).
    for (double u : {0.0, 0.3, 1.7, 4.0})
        for (double w : {0.0, 2.2, 2.999}) {
            const double x = X0 + u * HX, y = Y0 + 1.4 * HY, z = w * HZ;
            const StaticVector<3> g = s.grad(x, y, z);
            EXPECT_NEAR(g[0], a, 1e-12);
            EXPECT_NEAR(g[1], b, 1e-12);
            EXPECT_NEAR(g[2], c, 1e-12);
            EXPECT_NEAR(s(x, y, z), a * x + b * y + c * z + 3.0, 1e-12);
        }
}

TEST(ScalarField, RegionFacesInsideAndZeroBeyond) {
    ScalarField s(sampled(5, 5, 5, [](double, double, double) { return 1.0; }), X0, Y0, HX, HY, HZ);
    const double y = Y0 + HY, z = HZ;
    // The last node belongs to the region. X0 + 4 HX is exactly -1 in binary, so no rounding
    // pushes this point outside; the next check sits only 2e-12 further and must already read
    // zero.
    EXPECT_DOUBLE_EQ(s(X0 + 4 * HX, y, z), 1.0);
    EXPECT_EQ(s(X0 + 4 * HX * (1 + 1e-12), y, z), 0.0);
    EXPECT_DOUBLE_EQ(s(X0, y, 0.0), 1.0);
    EXPECT_EQ(s(X0, y, -1e-12), 0.0);
    const StaticVector<3> g = s.grad(X0 - 1.0, y, z);
    EXPECT_EQ(g[0], 0.0);
    EXPECT_EQ(g[1], 0.0);
    EXPECT_EQ(g[2], 0.0);
    // clone() hands over a raw pointer, and the caller has to delete it.
    ScalarField *copy = s.clone();
    EXPECT_DOUBLE_EQ((*copy)(X0 + HX, y, z), 1.0);
    delete copy;
}

TEST(VectorField, RotatingFieldHasUniformCurl) {
    const double b = 1.7;
    // V = b/2 (-y, x, 0), whose curl along z is dVy/dx - dVx/dy = 0.85 + 0.85 = 1.7 = b.
    const VectorField V = vector_field([&](double, double y, double) { return -0.5 * b * y; },
                                       [&](double x, double, double) { return 0.5 * b * x; },
                                       [](double, double, double) { return 0.0; });
    for_inner_points(7, [&](double x, double y, double z) {
        const StaticVector<3> c = V.curl(x, y, z);
        EXPECT_NEAR(c[0], 0.0, 1e-12);
        EXPECT_NEAR(c[1], 0.0, 1e-12);
        EXPECT_NEAR(c[2], b, 1e-12);
        // Rows are components and columns are axes: J(0, 1) is dVx/dy. The trace is therefore the
        // divergence, zero for a rotation.
        const StaticMatrix<3, 3> J = V.jacobian(x, y, z);
        EXPECT_NEAR(J(0, 1), -0.5 * b, 1e-12);
        EXPECT_NEAR(J(1, 0), 0.5 * b, 1e-12);
        EXPECT_NEAR(J(0, 0) + J(1, 1) + J(2, 2), 0.0, 1e-12);
    });
    // One unit below the first z node: derivatives beyond the region are exact zeros, not values
    // extrapolated from the edge.
    const StaticMatrix<3, 3> outside = V.jacobian(X0, Y0, -1.0);
    for (double e : outside.m)
        EXPECT_EQ(e, 0.0);
}

TEST(VectorField, SmallerComponentMeshReadsZeroBeyondItsNodes) {
    const Mesh3d one = sampled(6, 5, 5, [](double, double, double) { return 1.0; });
    const Mesh3d fewer = sampled(5, 5, 5, [](double, double, double) { return 1.0; });
    const VectorField V(one, fewer, one, X0, Y0, HX, HY, HZ);
    // At 4.5 steps the point lies between nodes 4 and 5 along x. The six-node meshes cover it, but
    // the y component ends at node 4, so it alone reads zero while its neighbours still read 1.
    const StaticVector<3> f = V(X0 + 4.5 * HX, Y0 + HY, HZ);
    EXPECT_DOUBLE_EQ(f[0], 1.0);
    EXPECT_EQ(f[1], 0.0);
    EXPECT_DOUBLE_EQ(f[2], 1.0);
}

// A uniform B: A = B x r / 2 at every node (r from the first node), and the
// divergence-free field rebuilt from it is B everywhere.
TEST(RadialIntegrals, UniformFieldGivesHalfCrossProductAndComesBack) {
    const double B[3] = {0.3, -1.1, 0.7};
    const VectorField V = vector_field([&](double, double, double) { return B[0]; },
                                       [&](double, double, double) { return B[1]; },
                                       [&](double, double, double) { return B[2]; });
    const VectorField A = V.anti_curl();
    for (size_t i = 0; i < 7; i++)
        for (size_t j = 0; j < 8; j++)
            for (size_t k = 0; k < 6; k++) {
                // Node (1, 2, 1) has r = (0.5, 0.5, 0.4), hence Ax = 0.5 (-1.1 * 0.4 - 0.7 * 0.5)
                // = -0.395. X0 and Y0 do not enter, since the potential is measured from the first
                // node.
                const double r[3] = {double(i) * HX, double(j) * HY, double(k) * HZ};
                EXPECT_NEAR(A.Vx.elem(i, j, k), 0.5 * (B[1] * r[2] - B[2] * r[1]), 1e-14);
                EXPECT_NEAR(A.Vy.elem(i, j, k), 0.5 * (B[2] * r[0] - B[0] * r[2]), 1e-14);
                EXPECT_NEAR(A.Vz.elem(i, j, k), 0.5 * (B[0] * r[1] - B[1] * r[0]), 1e-14);
            }
    // Built from the samples of V, not from A: the class makes its own potential from the field it
    // is given.
    const VectorField_divFree D(V.Vx, V.Vy, V.Vz, X0, Y0, HX, HY, HZ);
    // 6.0 and 5.0 are the last nodes along x and z, so the faces of the region are covered as well
    // as its inside.
    for (double u : {0.0, 0.4, 3.3, 6.0})
        for (double w : {0.0, 2.7, 5.0}) {
            const StaticVector<3> f = D(X0 + u * HX, Y0 + 5.5 * HY, w * HZ);
            for (int c = 0; c < 3; c++)
                EXPECT_NEAR(f[c], B[c], 1e-12);
        }
}

// Node (1, 0, 0) takes one interior sample: (2 F(1/2) + F(1)) / 4.
TEST(RadialIntegrals, ShortRayTakesOneInteriorSample) {
    const VectorField V = vector_field([](double, double, double) { return 0.0; },
                                       [](double x, double, double) { return x * x; },
                                       [](double, double, double) { return 0.0; });
    const VectorField A = V.anti_curl();
    // With x = -3 at the first node and -2.5 here, the mean of the squares is 7.625, while the
    // square at the midpoint would be 7.5625. The tight tolerance thus tells interpolated samples
    // from exact ones.
    const double x_one = X0 + HX;
    // F = V x r_t with r_t = (t hx, 0, 0): only F_z = -Vy t hx; Vy linear between the nodes
    const double F_half = -0.5 * (X0 * X0 + x_one * x_one) * 0.5 * HX, F_one = -x_one * x_one * HX;
    // F_half = -1.90625 and F_one = -3.125 give -1.734375. For a uniform V, where F(1/2) is half
    // of F(1), the same weights return F(1) / 2, the exact integral.
    const double expected = (2.0 * F_half + F_one) / 4.0;
    EXPECT_NEAR(A.Vz.elem(1, 0, 0), expected, 1e-14);
    EXPECT_EQ(A.Vx.elem(0, 0, 0), 0.0);
}

// The scalar potential at full strength: a uniform V gives phi = V . r, a
// linear curl-free V = (a x, b y, c z) (from the first node) gives the exact
// quadratic, and the curl-free field rebuilt from it returns V.
TEST(RadialIntegrals, ScalarPotentialOfUniformAndLinearFields) {
    // The sum a + b + c is 1.5, so the linear field has a divergence; only a vanishing curl is
    // needed for a potential to exist.
    const double a = 0.8, b = -0.6, c = 1.3;
    struct Case {
        Fn vx, vy, vz, phi;
    } cases[] = {
        {[](double, double, double) { return 0.4; }, [](double, double, double) { return -0.9; },
         [](double, double, double) { return 1.5; },
         [](double x, double y, double z) { return 0.4 * (x - X0) - 0.9 * (y - Y0) + 1.5 * z; }},
        {[&](double x, double, double) { return a * (x - X0); }, [&](double, double y, double) { return b * (y - Y0); },
         [&](double, double, double z) { return c * z; },
         [&](double x, double y, double z) {
             return 0.5 * (a * (x - X0) * (x - X0) + b * (y - Y0) * (y - Y0) + c * z * z);
         }},
    };
    for (const Case &k : cases) {
        const VectorField V = vector_field(k.vx, k.vy, k.vz);
        const ScalarField phi = V.anti_grad();
        const VectorField_curlFree F(V.Vx, V.Vy, V.Vz, X0, Y0, HX, HY, HZ);
        for (size_t i = 0; i < 7; i++)
            for (size_t j = 0; j < 8; j++)
                for (size_t l = 0; l < 6; l++) {
                    const double x = X0 + double(i) * HX, y = Y0 + double(j) * HY, z = double(l) * HZ;
                    EXPECT_NEAR(phi.get_mesh().elem(i, j, l), k.phi(x, y, z), 1e-13);
                    // The curl-free field stores the potential with the opposite sign to
                    // anti_grad(), so it is minus the gradient of its own mesh.
                    EXPECT_NEAR(F.get_mesh().elem(i, j, l), -k.phi(x, y, z), 1e-13);
                }
        // The 6 only puts the second z at 2.5 steps; the meshes keep their 7 x 8 x 6 nodes.
        for_inner_points(6, [&](double x, double y, double z) {
            const StaticVector<3> f = F(x, y, z), g = phi.grad(x, y, z);
            const double v[3] = {k.vx(x, y, z), k.vy(x, y, z), k.vz(x, y, z)};
            for (int m = 0; m < 3; m++) {
                EXPECT_NEAR(f[m], v[m], 1e-12);
                EXPECT_NEAR(g[m], v[m], 1e-12);
            }
        });
    }
}

TEST(RadialIntegrals, JacobiansOfRebuiltFieldsAreSymmetricAndTraceless) {
    const VectorField V = vector_field([](double x, double y, double z) { return std::sin(x) * std::cos(y + z); },
                                       [](double x, double y, double z) { return x * y - z * z; },
                                       [](double x, double y, double z) { return std::exp(0.2 * x) * y * z; });
    // This V has both a curl and a divergence, so neither rebuilt field can equal it. What is
    // tested is the structure each must have whatever the input.
    const VectorField_curlFree F(V.Vx, V.Vy, V.Vz, X0, Y0, HX, HY, HZ);
    const VectorField_divFree D(V.Vx, V.Vy, V.Vz, X0, Y0, HX, HY, HZ);
    for_inner_points(6, [&](double x, double y, double z) {
        const StaticMatrix<3, 3> J = F.jacobian(x, y, z), K = D.jacobian(x, y, z);
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                EXPECT_EQ(J(i, j), J(j, i));
        // The diagonal terms cancel in the trace, so the rounding allowed is measured against
        // off-diagonal entries instead.
        const double scale = std::fabs(K(0, 1)) + std::fabs(K(1, 2)) + std::fabs(K(2, 0));
        EXPECT_NEAR(K(0, 0) + K(1, 1) + K(2, 2), 0.0, 1e-12 * scale);
        // the Jacobian of the curl-free field is that of its own evaluation
        const double h = 1e-6;
        // The points lie at least an eighth of a unit from an x node, far more than h, so both
        // samples fall in the same interval. Only the x column of J is compared.
        const StaticVector<3> p = F(x + h, y, z), m = F(x - h, y, z);
        for (int i = 0; i < 3; i++)
            EXPECT_NEAR((p[i] - m[i]) / (2 * h), J(i, 0), 1e-5 * (1 + std::fabs(J(i, 0))));
    });
}

// The test below overwrites the global thread count and does not put it back itself.
class RadialIntegralThreads : public RestoresThreadCount {};

TEST_F(RadialIntegralThreads, SameBitsAtOneAndManyThreads) {
    const VectorField V = vector_field([](double x, double y, double z) { return std::sin(x + 2 * y) + z; },
                                       [](double x, double, double z) { return x * z; },
                                       [](double, double y, double) { return std::cos(y); }, 9);
    HVX::number_of_threads = 1;
    const VectorField A1 = V.anti_curl();
    const ScalarField P1 = V.anti_grad();
    HVX::number_of_threads = 5;
    const VectorField A5 = V.anti_curl();
    const ScalarField P5 = V.anti_grad();
    // Node count for n = 9: 9 x 10 x 8 = 720, the length of the flat arrays compared below.
    const size_t n = 9 * 10 * 8;
    // No tolerance: floating-point sums depend on their order, so a result that varied with how
    // the work is divided would show here.
    for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(A1.Vx.data()[i], A5.Vx.data()[i]);
        EXPECT_EQ(A1.Vy.data()[i], A5.Vy.data()[i]);
        EXPECT_EQ(A1.Vz.data()[i], A5.Vz.data()[i]);
        EXPECT_EQ(P1.get_mesh().data()[i], P5.get_mesh().data()[i]);
    }
}

TEST(RadialIntegrals, NewMeshesMoveTheRegion) {
    VectorField_divFree D(Mesh3d(), Mesh3d(), Mesh3d(), 0.0, 0.0, 1.0, 1.0, 1.0);
    // Default meshes still give a potential of four nodes along x.
    EXPECT_EQ(D.Ax.size1(), 4u);
    // Replacing the meshes must rebuild the potential at the new size, not just swap the samples.
    D.set_Vx_Vy_Vz(Mesh3d(6, 4, 4), Mesh3d(6, 4, 4), Mesh3d(6, 4, 4));
    EXPECT_EQ(D.Ax.size1(), 6u);
    EXPECT_EQ(D.Az.size3(), 4u);
}
