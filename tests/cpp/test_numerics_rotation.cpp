/*
 * Checks quaternion rotations, directions and placed frames against independent matrix formulas.
 * The helpers build axis rotation matrices and Rodrigues' matrix, and the tests apply both forms
 * to a shared set of probe vectors and compare componentwise. Products act from right to left, and
 * division by a rotation or frame maps back. Cases without a unique axis, such as a zero vector
 * and equal or opposite directions, are covered on their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "numerics/rotation.hpp"

using V3 = StaticVector<3>;
using M3 = StaticMatrix<3, 3>;

namespace {
// Right-handed rotation matrices about the coordinate axes.
M3 Rx(double a) { return M3(1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a)); }
M3 Ry(double a) { return M3(std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)); }
M3 Rz(double a) { return M3(std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1); }

// Rodrigues' formula for a turn by angle about the unit vector k.
M3 rodrigues(const V3 &k, double angle) {
    // The matrix is c times the identity, plus C times the outer product of k with itself, plus s
    // times the cross product matrix of k. It is a rotation only if k has unit length.
    const double c = std::cos(angle), s = std::sin(angle), C = 1 - c;
    return M3(c + k[0] * k[0] * C, k[0] * k[1] * C - k[2] * s, k[0] * k[2] * C + k[1] * s,
              k[1] * k[0] * C + k[2] * s, c + k[1] * k[1] * C, k[1] * k[2] * C - k[0] * s,
              k[2] * k[0] * C - k[1] * s, k[2] * k[1] * C + k[0] * s, c + k[2] * k[2] * C);
}

void expect_near(const V3 &a, const V3 &b, double tol = 1e-15) {
    for (int i = 0; i < 3; i++)
        EXPECT_NEAR(a[i], b[i], tol) << "component " << i;
}

// Agreement on the three coordinate axes fixes the whole linear map; the other two vectors mix
// signs and sizes.
const std::vector<V3> probes = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.3, -1.2, 2.5}, {-4, 0.5, 0.25}};
} // namespace

TEST(Rotation, ThreeAnglesMatchMatrixProduct) {
    const double angles[][3] = {{0, 0, 0}, {M_PI / 2, 0, 0}, {0, M_PI / 2, 0}, {0, 0, M_PI / 2},
                                {0.3, 0.2, 0.1}, {-1.1, 2.5, 0.7}, {3.0, -0.4, -2.9}};
    for (const auto &a : angles) {
        const Rotation q(a[0], a[1], a[2]);
        // first about x by c, then about y by b, then about z by a
        const M3 R = Rz(a[0]) * Ry(a[1]) * Rx(a[2]);
        EXPECT_NEAR(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z, 1.0, 1e-15);
        for (const auto &v : probes)
            expect_near(q * v, R * v, 1e-14);
    }
    // Zero angles must give the identity exactly, with no rounding left over.
    const Rotation id(0.0, 0.0, 0.0);
    EXPECT_EQ(id.w, 1.0);
    EXPECT_EQ(id.x, 0.0);
    EXPECT_EQ(id.y, 0.0);
    EXPECT_EQ(id.z, 0.0);
}

TEST(Rotation, AboutAxisAndRotationVectorMatchRodrigues) {
    const std::vector<V3> dirs = {{0, 0, 1}, {1, 2, 3}, {-0.5, 0.1, 0.0}, {0, -1, -1}};
    for (const auto &d : dirs)
        for (double angle : {0.0, 0.4, -1.3, M_PI, 2.9}) {
            const V3 k = d / norm(d);
            const M3 R = rodrigues(k, angle);
            // Axis takes d at any length, while the length of a rotation vector is itself the
            // angle, so it needs the unit vector k. For -1.3 the vector k * angle points backwards
            // with length 1.3, which is the same turn.
            const Rotation about_axis(angle, Axis(d)), from_vector(k * angle);
            for (const auto &v : probes) {
                expect_near(about_axis * v, R * v, 1e-14);
                expect_near(from_vector * v, R * v, 1e-14);
            }
        }
    // A zero rotation vector has no direction to normalise and must still give the identity, not
    // NaN.
    const Rotation zero(V3(0.0, 0.0, 0.0));
    EXPECT_EQ(zero.w, 1.0);
    EXPECT_EQ(zero.z, 0.0);
}

TEST(Rotation, ProductAppliesRightFactorFirstAndInverseUndoes) {
    const Rotation p(0.3, -0.7, 1.9), q(-2.0, 0.4, 0.05);
    for (const auto &v : probes) {
        expect_near((p * q) * v, p * (q * v), 1e-14);
        expect_near((q * v) / q, v, 1e-14);
        expect_near(q.inverse() * (q * v), v, 1e-14);
    }
}

TEST(Rotation, BetweenTwoAxesTurnsOneDirectionIntoTheOther) {
    const std::vector<V3> dirs = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}, {-0.2, 0.3, -0.9}, {0, 0, -1}};
    // Pairing the list with itself also covers equal directions and the opposite pair +z and -z.
    for (const auto &a : dirs)
        for (const auto &b : dirs) {
            const Axis A(a), B(b);
            const Rotation q(A, B);
            expect_near(q * A.unit_vector(), B.unit_vector(), 1e-14);
            // A turn keeps lengths.
            EXPECT_NEAR(norm(q * V3(3, -4, 12)), 13.0, 1e-13);
        }
    // Equal axes must give the exact identity, so rounding in the angle between them may not leak
    // into the result.
    const Rotation same(Axis(0.7, -2.0), Axis(0.7, -2.0));
    EXPECT_EQ(same.w, 1.0);
    EXPECT_EQ(same.x, 0.0);
    EXPECT_EQ(same.y, 0.0);
    EXPECT_EQ(same.z, 0.0);
}

TEST(Rotation, OppositeDirectionsGiveAHalfTurnThatReversesTheDirection) {
    // The spin of a particle aligned with -z must end up along -z.
    struct Case {
        Axis from, to;
    } cases[] = {
        {Axis(0, 0), Axis(M_PI, 0)},
        {Axis(V3(0, 0, 1)), Axis(V3(0, 0, -1))},
        {Axis(V3(1, 0, 0)), Axis(V3(-1, 0, 0))},
        {Axis(M_PI / 2, M_PI / 2), Axis(M_PI / 2, -M_PI / 2)},
    };
    for (const auto &c : cases) {
        const Rotation q(c.from, c.to);
        expect_near(q * c.from.unit_vector(), c.to.unit_vector(), 1e-15);
        // The scalar part is the cosine of half the angle, which is 0 for a half turn.
        EXPECT_NEAR(q.w, 0.0, 1e-15);
    }
}

TEST(Axis, FromVector) {
    // A zero vector has no direction; it falls back to both angles zero, which is the +z
    // direction.
    const Axis zero(V3(0, 0, 0));
    EXPECT_EQ(zero.theta, 0.0);
    EXPECT_EQ(zero.phi, 0.0);
    const Axis down(V3(0, 0, -1));
    EXPECT_DOUBLE_EQ(down.theta, M_PI);
    for (const auto &v : probes)
        expect_near(Axis(v).unit_vector(), v / norm(v), 1e-15);
    EXPECT_EQ(Axis(0, 0).unit_vector(), V3(0, 0, 1));
}

TEST(Frame, ComposeAssociativelyAndMapPointsBack) {
    const Frame a(V3(1, 2, 3), Rotation(0.3, 0.1, -0.2)), b(V3(-0.5, 4, 0), Rotation(1.2, -0.8, 0.4)),
        c(V3(0, 0, 7), Rotation(-2.0, 0.0, 1.0));
    for (const auto &p : probes) {
        // The product a * b takes coordinates in b through a to a's parent, so b acts first.
        expect_near((a * b) * p, a * (b * p), 1e-13);
        expect_near(((a * b) * c) * p, (a * (b * c)) * p, 1e-13);
        expect_near((a * p) / a, p, 1e-14);
        expect_near(a * (p / a), p, 1e-14);
    }
    // The tolerance is zero because subtracting the origin from itself leaves nothing to round.
    expect_near(a.origin / a, V3(0, 0, 0), 0.0);
    // A frame turned a quarter about z: its x axis is the parent's y axis.
    const Frame f(V3(1, 0, 0), Rotation(M_PI / 2, 0, 0));
    // The turn takes (1, 0, 0) to (0, 1, 0), and adding the origin gives (1, 1, 0).
    expect_near(f * V3(1, 0, 0), V3(1, 1, 0));
    expect_near(V3(1, 1, 0) / f, V3(1, 0, 0));
}
