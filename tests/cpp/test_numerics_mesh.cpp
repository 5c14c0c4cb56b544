/*
 * Checks node meshes in one, two and three dimensions along two paths: a point value is shared out
 * onto the surrounding nodes by add_value, and node values are turned back into a value or slope
 * at a point by the call operator and the deriv methods. Tests fill nodes through data() or elem()
 * and compare with weights worked by hand or with affine functions, which linear interpolation
 * reproduces up to rounding. Both paths use the same weights, and one test ties them together.
 * Points outside the mesh, or with a NaN coordinate, deposit nothing and evaluate to zero. The
 * last test adds an origin, a rotation and edge lengths through TGrid3d.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "numerics/mesh_lint.hpp"

using V2 = StaticVector<2>;
using V3 = StaticVector<3>;
using C = fftwComplex<double>;

TEST(Mesh, StorageIsCOrderAndOutOfRangeReachesTheSpare) {
    Mesh3d m(2, 3, 4);
    for (size_t p = 0; p < 24; p++)
        m.data()[p] = double(p);
    // The last index runs fastest: (1, 2, 3) in a 2x3x4 mesh is (1*3 + 2)*4 + 3 = 23, and (1, 0,
    // 2) is (1*3 + 0)*4 + 2 = 14.
    EXPECT_EQ(m.elem(1, 2, 3), 23.0);
    EXPECT_EQ(m.elem(1, 0, 2), 14.0);
    // Each write is one past the end on a single axis. Without a check per axis, (0, 3, 0) would
    // land on position 12 and (0, 0, 4) on position 4, both valid nodes of the array, so the loop
    // below would see them changed.
    m.elem(2, 0, 0) = 7.0;
    m.elem(0, 3, 0) = 7.0;
    m.elem(0, 0, 4) = 7.0;
    for (size_t p = 0; p < 24; p++)
        EXPECT_EQ(m.data()[p], double(p));
    EXPECT_EQ(m.elem(5, 5, 5), 7.0);

    Mesh2d m2(2, 3);
    m2.elem(1, 2) = 5.0;
    EXPECT_EQ(m2.data()[5], 5.0);
    // Unchecked, (0, 3) would be position 3, which is node (1, 0).
    m2.elem(0, 3) = 9.0;
    EXPECT_EQ(m2.data()[3], 0.0);
    Mesh1d m1(3);
    m1.elem(3) = 4.0;
    EXPECT_EQ(m1.data()[2], 0.0);
}

TEST(Mesh, DefaultsAndResizeKeepStorageOrder) {
    const Mesh3d d;
    EXPECT_EQ(d.size1() * d.size2() * d.size3(), 64u);
    EXPECT_EQ(DefaultMesh3d.size1(), 4u);
    for (size_t p = 0; p < 64; p++)
        EXPECT_EQ(DefaultMesh3d.data()[p], 0.0);
    EXPECT_EQ(DefaultMesh1d.size(), 4u);
    EXPECT_EQ(DefaultComplexMesh2d.size2(), 4u);

    Mesh3d m;
    for (size_t p = 0; p < 64; p++)
        m.data()[p] = double(p);
    // Resizing keeps values by storage position, not by index: the value 4 sat at (0, 1, 0) in the
    // 4x4x4 mesh and sits at (1, 0, 0) in the 2x2x2 one.
    m.resize(2, 2, 2);
    for (size_t p = 0; p < 8; p++)
        EXPECT_EQ(m.data()[p], double(p));
    m.resize(3, 3, 3);
    // Node (2, 2, 2) is position 26, which held 26 before the mesh shrank to 8 nodes, so growing
    // again must not bring old values back.
    EXPECT_EQ(m.elem(2, 2, 2), 0.0); // grown nodes are zero

    TMesh2d<V2> m2;
    m2.resize(3, 5);
    EXPECT_EQ(m2.elem(2, 4), V2(0.0, 0.0));
    Mesh1d m1(2);
    m1.resize(6);
    EXPECT_EQ(m1.size(), 6u);
    EXPECT_EQ(m1.elem(5), 0.0);

    // Copies are deep.
    Mesh3d a(2, 2, 2), b = a;
    a.elem(1, 1, 1) = 3.0;
    EXPECT_EQ(b.elem(1, 1, 1), 0.0);
}

TEST(Mesh, DepositSharesByTrilinearWeights) {
    // Positions refer to a 3x3x3 mesh, where node (i, j, k) is stored at 9i + 3j + k. At x = 0.25
    // node 0 gets 0.75 and node 9 gets 0.25; at the centre of a cell, 8.0 splits into 1.0 for each
    // of its eight corners. Both end faces belong to the mesh and -0.0 counts as zero, but even
    // -1e-300 is outside.
    struct Case {
        double x, y, z, value;
        std::vector<std::pair<size_t, double>> expected; // (storage position, amount)
    } cases[] = {
        {0.25, 0, 0, 1.0, {{0, 0.75}, {9, 0.25}}},
        {0.5, 0.5, 0.5, 8.0, {{0, 1}, {1, 1}, {3, 1}, {4, 1}, {9, 1}, {10, 1}, {12, 1}, {13, 1}}},
        {2, 2, 2, 1.0, {{26, 1.0}}},
        {-0.001, 1, 1, 1.0, {}},
        {2.0001, 1, 1, 1.0, {}},
        {1, -1e-300, 1, 1.0, {}},
        {NAN, 1, 1, 1.0, {}},
        {1, 1, NAN, 1.0, {}},
        {-0.0, 0, 0, 2.0, {{0, 2.0}}},
    };
    for (const auto &c : cases) {
        Mesh3d m(3, 3, 3);
        m.add_value(c.x, c.y, c.z, c.value);
        std::vector<double> expected(27, 0.0);
        for (const auto &e : c.expected)
            expected[e.first] = e.second;
        for (size_t p = 0; p < 27; p++)
            EXPECT_DOUBLE_EQ(m.data()[p], expected[p]) << "at (" << c.x << "," << c.y << "," << c.z << ") node " << p;
    }
    // With no nodes along y there is nowhere to put the value; the call just has to return.
    Mesh3d flat(3, 0, 3);
    flat.add_value(0, 0, 0, 1.0);
    Mesh3d nan_spare(2, 2, 2);
    nan_spare.add_value(NAN, NAN, NAN, 1.0);
    EXPECT_EQ(nan_spare.elem(9, 9, 9), 0.0); // not even the spare changes
}

TEST(Mesh, DepositIsTheAdjointOfTrilinearEvaluationAndConservesTheTotal) {
    // The fixed seed repeats the same node values and points on each run.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> U(-1, 1);
    TMesh3d_LINT<double> q(5, 4, 6);
    for (size_t p = 0; p < 5 * 4 * 6; p++)
        q.data()[p] = U(rng);
    // These points lie on corners and faces, where the upper neighbour of the last node does not
    // exist. The random ones below span the full ranges 0 to 4, 0 to 3 and 0 to 5.
    std::vector<V3> points = {{0, 0, 0}, {4, 3, 5}, {4, 1.5, 2.25}, {0.5, 3, 0.1}};
    for (int r = 0; r < 50; r++)
        points.push_back(V3(2 + 2 * U(rng), 1.5 + 1.5 * U(rng), 2.5 + 2.5 * U(rng)));
    for (const auto &p : points) {
        TMesh3d<double, fftwAllocator<double>> deposit(5, 4, 6);
        deposit.add_value(p[0], p[1], p[2], 1.0);
        // A unit deposit leaves the interpolation weights on the nodes. They must sum to 1, and
        // their sum weighted with q must equal q interpolated at the same point.
        double total = 0.0, pairing = 0.0;
        for (size_t k = 0; k < 5 * 4 * 6; k++) {
            total += deposit.data()[k];
            pairing += deposit.data()[k] * q.data()[k];
        }
        EXPECT_NEAR(total, 1.0, 1e-15);
        EXPECT_NEAR(pairing, q(p[0], p[1], p[2]), 1e-14);
    }
    // Vector values deposit component by component.
    TMesh3d<V3> v(3, 3, 3);
    // Node (0, 1, 1) has weight 0.5 * 1 * 0.25 = 0.125 and node (1, 1, 2) has 0.5 * 1 * 0.75 =
    // 0.375, which multiply both nonzero components.
    v.add_value(0.5, 1.0, 1.75, V3(4.0, -8.0, 0.0));
    EXPECT_EQ(v.elem(0, 1, 1), V3(0.5, -1.0, 0.0));
    EXPECT_EQ(v.elem(1, 1, 2), V3(1.5, -3.0, 0.0));
}

TEST(Mesh, LowerDimensionalDepositsConserveAndStayInside) {
    Mesh1d m1(3);
    // Four of the seven points are inside, hence a total of 4. Node 0 collects 1 + 0.7 and node 2
    // collects 0.9 + 1.
    for (double u : {0.0, 0.3, 1.9, 2.0, -0.1, 2.1, double(NAN)})
        m1.add_value(u, 1.0);
    EXPECT_NEAR(m1.elem(0) + m1.elem(1) + m1.elem(2), 4.0, 1e-15);
    EXPECT_DOUBLE_EQ(m1.elem(0), 1.7);
    EXPECT_DOUBLE_EQ(m1.elem(2), 1.9);
    Mesh2d m2(2, 3);
    m2.add_value(0.25, 1.5, 4.0);
    EXPECT_DOUBLE_EQ(m2.elem(0, 1), 1.5);
    EXPECT_DOUBLE_EQ(m2.elem(0, 2), 1.5);
    EXPECT_DOUBLE_EQ(m2.elem(1, 1), 0.5);
    EXPECT_DOUBLE_EQ(m2.elem(1, 2), 0.5);
    // A NaN in one coordinate, or y = 2.5 beyond the last node at 2, drops the whole deposit, so
    // the sum stays at the 4.0 put in before.
    m2.add_value(1.0, NAN, 1.0);
    m2.add_value(1.0, 2.5, 1.0);
    double s = 0;
    for (size_t p = 0; p < 6; p++)
        s += m2.data()[p];
    EXPECT_DOUBLE_EQ(s, 4.0);
}

TEST(MeshLinear, AffineDataIsReproducedInsideAndZeroOutside) {
    // node (i, j, k) = 0.5 + i + 2 j + 4 k reproduces 0.5 + x + 2 y + 4 z.
    TMesh3d_LINT<double> m3(3, 2, 4);
    for (size_t i = 0; i < 3; i++)
        for (size_t j = 0; j < 2; j++)
            for (size_t k = 0; k < 4; k++)
                m3.elem(i, j, k) = 0.5 + i + 2.0 * j + 4.0 * k;
    const double pts[][3] = {{0, 0, 0}, {2, 1, 3}, {0.3, 0.9, 2.2}, {2, 0.5, 1.5}, {1.25, 1, 3}, {1.999, 0.001, 0}};
    for (const auto &p : pts)
        EXPECT_NEAR(m3(p[0], p[1], p[2]), 0.5 + p[0] + 2 * p[1] + 4 * p[2], 1e-14);
    const double out[][3] = {{-1e-9, 0.5, 1}, {2.0000001, 0.5, 1}, {1, 1.5, 1}, {1, 0.5, 3.5}, {NAN, 0.5, 1},
                             {1, NAN, 1},     {1, 0.5, NAN},       {INFINITY, 0, 0}};
    for (const auto &p : out)
        EXPECT_EQ(m3(p[0], p[1], p[2]), 0.0);

    // 2-D vector values: each component is its own affine function.
    TMesh2d_LINT<V2> m2(3, 4);
    for (size_t i = 0; i < 3; i++)
        for (size_t j = 0; j < 4; j++)
            m2.elem(i, j) = V2(1.0 + 3.0 * i - j, -2.0 * i + 0.5 * j);
    // The first and third coordinates of the points are reused, since they fit the 0 to 2 and 0 to
    // 3 ranges of this mesh.
    for (const auto &p : pts) {
        const double x = p[0], y = p[2];
        const V2 v = m2(x, y);
        EXPECT_NEAR(v[0], 1 + 3 * x - y, 1e-14);
        EXPECT_NEAR(v[1], -2 * x + 0.5 * y, 1e-14);
    }
    EXPECT_EQ(m2(2.5, 0), V2(0.0, 0.0));
    EXPECT_EQ(m2(NAN, 1), V2(0.0, 0.0));

    // 1-D complex values: real and imaginary parts interpolate alike.
    TMesh1d_LINT<C> m1(4);
    for (size_t i = 0; i < 4; i++)
        m1.elem(i) = C(2.0 * i - 1.0, -double(i));
    for (double x : {0.0, 0.4, 1.0, 2.75, 3.0}) {
        EXPECT_NEAR(m1(x).real(), 2 * x - 1, 1e-15);
        EXPECT_NEAR(m1(x).imag(), -x, 1e-15);
        EXPECT_EQ(m1.deriv(x), C(2.0, -1.0));
    }
    EXPECT_EQ(m1(NAN), C());
    EXPECT_EQ(m1.deriv(3.5), C());
}

TEST(MeshLinear, OneDimensionalSlopesAndSmallMeshes) {
    Mesh1d_LINT m(3);
    m.elem(0) = 1, m.elem(1) = 3, m.elem(2) = 7;
    // Node values 1, 3, 7 give slopes 2 and 4. At the inner node x = 1 the slope comes from the
    // cell on the right; at the last node there is none, so the cell on the left is used.
    struct Case {
        double x, value, slope;
    } cases[] = {{0, 1, 2}, {0.5, 2, 2}, {1, 3, 4}, {1.5, 5, 4}, {2, 7, 4}, {-0.1, 0, 0}, {2.0001, 0, 0}, {NAN, 0, 0}};
    for (const auto &c : cases) {
        EXPECT_DOUBLE_EQ(m(c.x), c.value) << c.x;
        EXPECT_DOUBLE_EQ(m.deriv(c.x), c.slope) << c.x;
        EXPECT_EQ(m.deriv2(c.x), 0.0);
        EXPECT_EQ(m.deriv3(c.x), 0.0);
    }
    // A single node covers just the point 0. It has a value there but no cell, so its slope is
    // zero.
    Mesh1d_LINT one(1);
    one.elem(0) = 5;
    EXPECT_EQ(one(0.0), 5.0);
    EXPECT_EQ(one(0.5), 0.0);
    EXPECT_EQ(one.deriv(0.0), 0.0);
    Mesh1d_LINT none(0);
    EXPECT_EQ(none(0.0), 0.0);
}

TEST(MeshLinear, TwoDimensionalSlopeAlongTheFirstAxis) {
    TMesh2d_LINT<double> m(3, 2);
    for (size_t i = 0; i < 3; i++)
        for (size_t j = 0; j < 2; j++)
            m.elem(i, j) = 10.0 * i + j;
    for (auto p : {V2(0.5, 0.5), V2(1, 0), V2(2, 1), V2(0, 1), V2(1.7, 0.2)})
        EXPECT_DOUBLE_EQ(m.deriv_x(p[0], p[1]), 10.0);
    EXPECT_EQ(m.deriv_x(2.5, 0), 0.0);
    EXPECT_EQ(m.deriv_x(NAN, 0), 0.0);
    // A single row or column reads nothing before the first node.
    TMesh2d_LINT<double> row(1, 3), column(3, 1);
    row.elem(0, 1) = 1.0;
    column.elem(2, 0) = 4.0;
    EXPECT_EQ(row.deriv_x(0, 1), 0.0);
    // The column holds 0, 0, 4, so its last cell rises by 4, both inside it and on its end node.
    EXPECT_DOUBLE_EQ(column.deriv_x(2, 0), 4.0);
    EXPECT_DOUBLE_EQ(column.deriv_x(1.5, 0), 4.0);
}

TEST(Grid3d, PlacedMeshIsEvaluatedAndDepositedAtLaboratoryPoints) {
    TMesh3d_LINT<double> m(3, 3, 3);
    for (size_t i = 0; i < 3; i++)
        for (size_t j = 0; j < 3; j++)
            for (size_t k = 0; k < 3; k++)
                m.elem(i, j, k) = 100.0 * i + 10.0 * j + k;
    // Three nodes over an edge length of 2 are one unit apart, so coordinates relative to the
    // origin equal node indices. The point (2.5, 3, 4.25) becomes (1.5, 1, 1.25), which gives 150
    // + 10 + 1.25.
    const TGrid3d<TMesh3d_LINT<double>> g(m, V3(1, 2, 3), Rotation(), 2, 2, 2);
    EXPECT_DOUBLE_EQ(g(2, 3, 4), 111.0);
    EXPECT_DOUBLE_EQ(g(2.5, 3, 4.25), 161.25);
    EXPECT_EQ(g(0.9, 3, 4), 0.0);
    EXPECT_EQ(g(3.1, 3, 4), 0.0);
    EXPECT_EQ(g(NAN, 3, 4), 0.0);

    // Turned a quarter about z: the grid's first axis runs along laboratory y.
    const TGrid3d<TMesh3d_LINT<double>> t(m, V3(1, 2, 3), Rotation(M_PI / 2, 0, 0), 2, 2, 2);
    EXPECT_NEAR(t(1, 3, 3), 100.0, 1e-12);
    // The offset from the origin is (-0.5, 2, 0.5). Turning it back gives the grid coordinates (2,
    // 0.5, 0.5), because the grid's second axis points along laboratory -x.
    EXPECT_NEAR(t(0.5, 4, 3.5), 200.0 + 5.0 + 0.5, 1e-12);

    TGrid3d<TMesh3d_LINT<double>> d(TMesh3d_LINT<double>(3, 3, 3), V3(1, 2, 3), Rotation(), 2, 2, 2);
    // Relative to the origin this is (0.5, 0, 0), halfway between two nodes, so each receives 1.0.
    // The next deposit is outside and is dropped.
    d.add_value(1.5, 2, 3, 2.0);
    d.add_value(-5, 2, 3, 2.0);
    EXPECT_DOUBLE_EQ(d.mesh.elem(0, 0, 0), 1.0);
    EXPECT_DOUBLE_EQ(d.mesh.elem(1, 0, 0), 1.0);
}
