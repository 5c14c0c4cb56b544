/*
 * Checks the space-charge kernels and the field built on them against independent results: closed
 * forms, quadrature, direct sums and tabulated numbers. Most kernel tests fill a KernelMesh
 * through compute_mesh and read nodes back, where an index past the middle of an axis stands for a
 * negative offset. The field tests start from one five-particle bunch at rest, and one of them
 * rebuilds the node potentials from that same kernel, tying the two halves together. Comparisons
 * are exact where values must match bit for bit and use a tolerance where rounding or quadrature
 * error enters.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "collective_effects/greens_function.hpp"
#include "collective_effects/space_charge_field.hpp"
#include "thread_test_support.hpp"

namespace {

using GreensFunction::KernelMesh;
// Kernel values carry a factor 1/(4 pi), so multiplying by this gives plain 1/r numbers.
constexpr double four_pi = 4.0 * M_PI;

// n counts the nodes of the whole mesh per axis, mirrored half included, so a physical grid of N
// nodes needs n = 2N. L is the period, and the default 0 means open boundaries.
KernelMesh coulomb(size_t n, double hx, double hy, double hz, double L = 0.0) {
    KernelMesh G(n, n, n);
    GreensFunction::compute_mesh(GreensFunction::IntegratedCoulomb{}, G, hx, hy, hz, L);
    return G;
}

// Mean of f over [a0, a1] x [b0, b1] by Gauss-Legendre (8 points) on m x m sub-cells.
template <class F> double cell_mean_2d(F f, double a0, double a1, double b0, double b1, int m) {
    // Nodes and weights belong to the interval [-1, 1]; entries of x and w pair up by index and
    // must stay in the same order.
    static const double x[8] = {-0.9602898564975363, -0.7966664774136267, -0.5255324099163290, -0.1834346424956498,
                                0.1834346424956498,  0.5255324099163290,  0.7966664774136267,  0.9602898564975363};
    static const double w[8] = {0.1012285362903763, 0.2223810344533745, 0.3137066458778873, 0.3626837833783620,
                                0.3626837833783620, 0.3137066458778873, 0.2223810344533745, 0.1012285362903763};
    const double da = (a1 - a0) / m, db = (b1 - b0) / m;
    double s = 0.0;
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j)
            for (int p = 0; p < 8; ++p)
                for (int q = 0; q < 8; ++q)
                    s += w[p] * w[q] *
                         f(a0 + da * (i + 0.5 + 0.5 * x[p]), b0 + db * (j + 0.5 + 0.5 * x[q]));
    // The weights sum to 2 per axis, so each sub-cell adds 4 times its mean. Dividing by 4 for
    // that and by m * m for the number of sub-cells leaves the mean of f, not its integral.
    return s / (4.0 * m * m);
}

} // namespace

// The mean of 1/r over the unit cube centred on the source is 2.3800774
// (a triple integral, e.g. scipy.integrate.tplquad); far cells approach the
// point kernel 1/(4 pi r).
TEST(GreensFunction, IntegratedCoulombAgainstTheCellMeanOfOneOverR) {
    const KernelMesh G = coulomb(32, 1, 1, 1);
    EXPECT_NEAR(four_pi * G.elem(0, 0, 0), 2.3800774, 1e-6);
    EXPECT_NEAR(four_pi * G.elem(1, 0, 0), 0.98759, 1e-5);
    // At ten unit steps 1/r is 0.1, so the factor 10 brings the expected value back to 1.
    EXPECT_NEAR(four_pi * 10.0 * G.elem(10, 0, 0), 1.0, 2e-6);
    EXPECT_LT(four_pi * G.elem(1, 0, 0), 1.0);
    // Doubling every step halves every value.
    const KernelMesh G2 = coulomb(32, 2, 2, 2);
    // The indices reach both halves of the 32-node axis: 16 is the fold, 31 mirrors 1, and 17 in k
    // mirrors 15.
    for (size_t i : {0, 1, 5, 16, 31})
        for (size_t k : {0, 3, 17})
            EXPECT_NEAR(G2.elem(i, 2, k), 0.5 * G.elem(i, 2, k), 1e-9 * G.elem(i, 2, k)); // corner sums cancel
}

// With N = 12 the fold is at H = 6 and node 11 must equal node 1. Offsets 0 and H have no partner:
// N - 0 would lie outside the mesh and N - H is H itself. That is why a starts at 1 and the b and
// c checks skip both ends.
TEST(GreensFunction, MirrorLayoutCoversTheDoubledMesh) {
    const size_t N = 12, H = N / 2;
    const KernelMesh G = coulomb(N, 0.7, 1.1, 0.9);
    for (size_t a = 1; a < H; ++a)
        for (size_t b = 0; b <= H; ++b)
            for (size_t c = 0; c <= H; ++c) {
                EXPECT_EQ(G.elem(N - a, b, c), G.elem(a, b, c));
                if (b > 0 && b < H)
                    EXPECT_EQ(G.elem(a, N - b, c), G.elem(a, b, c));
                if (c > 0 && c < H)
                    EXPECT_EQ(G.elem(N - a, b, N - c), G.elem(a, b, c));
            }
    // every node written with a finite value
    for (size_t i = 0; i < N; ++i)
        for (size_t j = 0; j < N; ++j)
            for (size_t k = 0; k < N; ++k)
                EXPECT_TRUE(std::isfinite(G.elem(i, j, k)) && G.elem(i, j, k) > 0.0);
}

// The octant holds the independent nodes of the doubled mesh, the same bits,
// for every kernel and for the periodic and long-cell forms.
TEST(GreensFunction, OctantIsTheIndependentCornerOfTheDoubledMesh) {
    // Offsets 0 to N inclusive are independent, since N is the fold of the 2N mesh, hence N + 1
    // octant nodes per axis.
    const size_t N = 10;
    // The auto parameter lets one body serve every kernel type. A failed ASSERT_EQ leaves only
    // this lambda, so the later variants still run, and the text in what tells them apart.
    auto check = [&](auto kernel, double hx, double hy, double hz, double L, const char *what) {
        KernelMesh doubled(2 * N, 2 * N, 2 * N), octant(N + 1, N + 1, N + 1);
        GreensFunction::compute_mesh(kernel, doubled, hx, hy, hz, L);
        GreensFunction::compute_octant(kernel, octant, hx, hy, hz, L);
        for (size_t a = 0; a <= N; ++a)
            for (size_t b = 0; b <= N; ++b)
                for (size_t c = 0; c <= N; ++c)
                    ASSERT_EQ(octant.elem(a, b, c), doubled.elem(a, b, c)) << what << " at " << a << b << c;
    };
    check(GreensFunction::IntegratedCoulomb{}, 0.7, 1.1, 0.9, 0.0, "free space");
    check(GreensFunction::IntegratedCoulomb{}, 0.7, 1.1, 0.9, 40.0, "periodic");
    check(GreensFunction::IntegratedCoulomb{}, 0.01, 0.01, 50.0, 0.0, "long cells");
    check(GreensFunction::Yukawa{3.0}, 0.7, 1.1, 0.9, 0.0, "screened");
    check(GreensFunction::IntegratedCoulomb_LongCylinder{30.0}, 0.7, 1.1, 0.9, 0.0, "cylinder");
    check(GreensFunction::IntegratedCoulomb_HorizontalPlates{20.0}, 0.7, 1.1, 0.9, 0.0, "plates");
}

// Long cells: each plane sees only itself through the transverse cell mean
// of -ln(x^2 + y^2) / (4 pi hz).
TEST(GreensFunction, LongCellsAreTheCellMeanOfTheLogarithm) {
    const double hx = 0.5, hy = 0.3, hz = 1000.0;
    const KernelMesh G = coulomb(8, hx, hy, hz);
    for (size_t a : {0, 1, 3})
        for (size_t b : {0, 2, 4}) {
            // The lambda captures nothing, so 1000.0 repeats hz by hand; change both together.
            auto f = [](double x, double y) { return -std::log(x * x + y * y) / (4 * M_PI * 1000.0); };
            // For a = b = 0 the logarithm diverges at the cell centre. An even m puts that point
            // on a sub-cell corner, which the Gauss nodes never touch; an odd m would put it in
            // the middle of a sub-cell. Subtracting 0.5 converts a and b to double, so index 0
            // gives -0.5 and does not wrap.
            const double mean = cell_mean_2d(f, (a - 0.5) * hx, (a + 0.5) * hx, (b - 0.5) * hy, (b + 0.5) * hy, 40);
            EXPECT_NEAR(G.elem(a, b, 0), mean, 1e-7 * std::fabs(mean) + 1e-12) << a << " " << b;
            for (size_t c = 1; c < 8; ++c)
                EXPECT_EQ(G.elem(a, b, c), 0.0);
        }
}

// Eight images on each side at distances k L add 2 / (4 pi L) times 1 + 1/2 + ... + 1/8 = 2.718,
// about 4.33e-5. This is far above the 1e-9 tolerance, so leaving out the images would fail the
// test.
TEST(GreensFunction, PeriodicTendsToTheCellMeanPlusThePointImages) {
    const double L = 1e4;
    const KernelMesh G0 = coulomb(8, 1, 1, 1), GL = coulomb(8, 1, 1, 1, L);
    double images = 0.0;
    for (int k = 1; k <= 8; ++k)
        images += 2.0 / (four_pi * k * L);
    for (size_t a : {0, 1, 2})
        EXPECT_NEAR(GL.elem(a, 0, 1), G0.elem(a, 0, 1) + images, 1e-9);
    // any period switches even long cells to the periodic sum
    const KernelMesh Glong = coulomb(8, 0.5, 0.3, 1000.0, 1e7);
    // Without a period this node would be exactly 0, as the long-cell test requires for every c >
    // 0.
    EXPECT_GT(Glong.elem(0, 0, 1), 0.0);
}

// This kernel is sampled at (i + 0.5) times the step rather than averaged, so node 0 sits half a
// cell diagonal from the source and stays finite. Node (2, 1, 3) is therefore evaluated at 2.5,
// 1.5 and 3.5 steps.
TEST(GreensFunction, YukawaAtTheCellCorner) {
    const double hx = 0.4, hy = 0.5, hz = 0.7, lambda = 0.8;
    KernelMesh G(8, 8, 8);
    GreensFunction::compute_mesh(GreensFunction::Yukawa{lambda}, G, hx, hy, hz, 0.0);
    const double rho0 = 0.5 * std::sqrt(hx * hx + hy * hy + hz * hz);
    EXPECT_NEAR(G.elem(0, 0, 0), std::exp(-rho0 / lambda) / (four_pi * rho0), 1e-14);
    const double x = 2.5 * hx, y = 1.5 * hy, z = 3.5 * hz, r = std::sqrt(x * x + y * y + z * z);
    EXPECT_NEAR(G.elem(2, 1, 3), std::exp(-r / lambda) / (four_pi * r), 1e-14);
    // A zero screening length must give a zero mesh, even with a period set. G still holds the
    // earlier nonzero values, so the zeros also show that the nodes are overwritten.
    GreensFunction::compute_mesh(GreensFunction::Yukawa{0.0}, G, hx, hy, hz, 5.0);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(G.elem(i, 3, 5), 0.0);
}

// The test below changes the global HVX::number_of_threads, so it needs this fixture instead of a
// plain TEST.
class GreensFunctionThreads : public RestoresThreadCount {};

TEST_F(GreensFunctionThreads, SameMeshForEveryThreadCountAndAfterAnotherSize) {
    HVX::number_of_threads = 1;
    const KernelMesh one = coulomb(10, 0.3, 0.4, 0.5);
    HVX::number_of_threads = 4;
    coulomb(16, 1.0, 1.0, 1.0); // the scratch mesh grows in between
    const KernelMesh four = coulomb(10, 0.3, 0.4, 0.5);
    for (size_t i = 0; i < 10; ++i)
        for (size_t j = 0; j < 10; ++j)
            for (size_t k = 0; k < 10; ++k)
                ASSERT_EQ(one.elem(i, j, k), four.elem(i, j, k));
}

namespace {
// Charges times populations (columns 7 and 8) are 2, 2, 6, 4 and 10, 24 in total. The uneven
// weights and scattered positions leave no symmetry that could hide a swapped axis or a flipped
// sign.
Bunch6dT small_bunch_at_rest() {
    MatrixNd M(5, 9);
    const double pos[5][3] = {{0, 0, 0}, {1.0, 0.3, -0.2}, {-0.4, 0.9, 0.7}, {0.2, -0.8, 1.1}, {0.6, 0.5, -0.9}};
    for (size_t i = 0; i < 5; ++i) {
        M(i, 0) = pos[i][0], M(i, 2) = pos[i][1], M(i, 4) = pos[i][2];
        M(i, 1) = M(i, 3) = M(i, 5) = 0.0;
        M(i, 6) = 938.272, M(i, 7) = (i % 2) ? 1.0 : 2.0, M(i, 8) = 1.0 + double(i);
    }
    return Bunch6dT(M);
}
} // namespace

// The potentials at the nodes are the open-boundary sum of q G over the
// cloud-in-cell weights: checks the zero padding and the mirrored kernel.
TEST(SpaceChargeField, NodePotentialsAreTheDirectSumOverTheDepositedCharge) {
    const Bunch6dT b = small_bunch_at_rest();
    const size_t N = 8;
    const SpaceCharge_Field f(b, N, N, N);
    // ASSERT rather than EXPECT, because slices[0] is read next.
    ASSERT_EQ(f.slices.size(), 1u);
    const auto &s = f.slices[0];
    EXPECT_EQ(s.gamma, 1.0);
    TMesh3d<double> rho(N, N, N);
    double total = 0.0;
    for (const ParticleT &p : b.get_particles()) {
        // Positions are converted to mesh units with the field's own origin and steps, so this
        // deposit lands on the same nodes as the one inside the field.
        rho.add_value((p.X - f.x0) / f.hx, (p.Y - f.y0) / f.hy, (p.Z - f.z0) / f.hz, p.Q * p.N);
        total += p.Q * p.N;
    }
    const KernelMesh G = coulomb(2 * N, f.hx, f.hy, f.hz);
    // Maps a signed offset to its index on the doubled mesh: with n = 8, 5 stays 5 and -3 becomes
    // 13. Callers cast to long before subtracting, since a size_t difference would wrap below
    // zero.
    auto kernel = [&](long d, size_t n) { return size_t(d >= 0 ? d : long(2 * n) + d); };
    double mesh_sum = 0.0;
    for (size_t i = 0; i < N; ++i)
        for (size_t j = 0; j < N; ++j)
            for (size_t k = 0; k < N; ++k) {
                mesh_sum += f.mesh_Q.elem(i, j, k);
                double phi = 0.0;
                for (size_t a = 0; a < N; ++a)
                    for (size_t c = 0; c < N; ++c)
                        for (size_t e = 0; e < N; ++e)
                            phi += rho.elem(a, c, e) * G.elem(kernel(long(i) - long(a), N), kernel(long(j) - long(c), N),
                                                             kernel(long(k) - long(e), N));
                ASSERT_NEAR(s.mesh.elem(i, j, k)[0], phi, 1e-12 * total) << i << " " << j << " " << k;
                EXPECT_NEAR(s.mesh.elem(i, j, k)[1], 0.0, 1e-12 * total); // no currents at rest
            }
    // Deposition must conserve charge: the weights of each particle add up to one.
    EXPECT_NEAR(mesh_sum, total, 1e-12 * total);
}

// The points -3.0 and 7.0 lie beyond every particle, so the answers outside the bunch are compared
// too. The last argument differs between the two calls (0.0 and 11.0), so equality also requires a
// field that does not depend on it.
TEST(SpaceChargeField, CloneAnswersAlike) {
    const SpaceCharge_Field f(small_bunch_at_rest(), 8, 8, 8);
    const auto c = std::dynamic_pointer_cast<SpaceCharge_Field>(f.clone());
    ASSERT_TRUE(c);
    for (double x : {-3.0, 0.1, 0.5, 7.0}) {
        const auto a = f.get_field(x, 0.2, 0.3, 0.0), b = c->get_field(x, 0.2, 0.3, 11.0);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(a.first[k], b.first[k]);
            EXPECT_EQ(a.second[k], b.second[k]);
        }
        EXPECT_EQ(f.get_Q(x, 0.2, 0.3), c->get_Q(x, 0.2, 0.3));
    }
    EXPECT_EQ(c->get_length(), 0.0);
}

// A default element and one whose particles are all lost both report empty and answer zero,
// whereas a mesh of only 3 nodes along one axis is refused with an exception.
TEST(SpaceChargeField, DefaultAndDegenerateElementsHaveNoField) {
    const SpaceCharge_Field none;
    EXPECT_TRUE(none.empty);
    EXPECT_EQ(none.get_field(0, 0, 0, 0).first[0], 0.0);
    Bunch6dT lost = small_bunch_at_rest();
    for (auto &p : lost.get_particles())
        p.t_lost = 0.0;
    const SpaceCharge_Field f(lost, 8, 8, 8);
    EXPECT_TRUE(f.empty);
    EXPECT_EQ(f.get_Q(0, 0, 0), 0.0);
    EXPECT_THROW(SpaceCharge_Field(small_bunch_at_rest(), 3, 8, 8), std::invalid_argument);
    // a flat bunch (every z equal) gets a thin box instead of a zero step
    Bunch6dT flat = small_bunch_at_rest();
    for (auto &p : flat.get_particles())
        p.Z = 2.0;
    const SpaceCharge_Field g(flat, 8, 8, 8);
    EXPECT_NEAR(g.Lz, 0.001, 1e-15);
    EXPECT_TRUE(std::isfinite(g.get_field(0.0, 0.0, 2.0, 0.0).first[0]));
}

// Grounded cylinder: 1/(4 pi r) plus the wall part, against values of the
// Bessel integral computed independently, and zero on the wall.
TEST(CylinderKernel, PointKernelValuesAndWall) {
    const double four_pi = 12.566370614359172;
    struct Case {
        double rho, zeta, expected; // in units of R, expected times R
    };
    // The potential scales as 1/R, so one table serves both radii once lengths are multiplied by R
    // and the result is too.
    for (double R : {1.0, 25.0})
        for (const Case &c : {Case{0.0, 0.1, 0.7266508193922366}, Case{0.5, 0.2, 0.07712092598054215},
                              Case{0.0, 0.25, 0.2500298917170079}, Case{0.5, 0.4, 0.05588151999117945},
                              Case{1.0, 0.3, 0.0}, Case{1.0, 0.05, 0.0}, Case{1.0, 2.0, 0.0}}) {
            const double r = std::hypot(c.rho, c.zeta) * R;
            // The regular part is finite and negative here: for rho = 0, zeta = 0.1 and R = 1 the
            // point term is 0.79577, and the wall must contribute about -0.06912 to reach 0.72665.
            // In the rows with rho = 1 the two terms must cancel.
            const double G = 1.0 / (four_pi * r) + GreensFunction::cylinder_regular_part(c.rho * R, c.zeta * R, R);
            EXPECT_NEAR(G * R, c.expected, 1e-9) << c.rho << " " << c.zeta << " R=" << R;
        }
}
