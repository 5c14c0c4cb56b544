/*
 * Checks the small value types that numerical code builds on: fixed-size vectors and matrices,
 * complex numbers with their aligned allocator, compensated sums and the plasma cell. The tests
 * concentrate on what plain arithmetic gets wrong, such as squares that overflow, tiny terms lost
 * beside large ones, and infinities that turn into NaN. The rest pins down zero initialisation,
 * memory layout and operator results with small numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "collective_effects/plasma_cell.hpp"
#include "numerics/fftw_types.hpp"
#include "beam/particle_loops.hpp"
#include "numerics/kahan_sum.hpp"
#include "numerics/static_vector.hpp"

using C = fftwComplex<double>;

TEST(StaticVector, DefaultAndValueInitialisedAreZero) {
    StaticVector<3> a;
    std::vector<StaticVector<4>> grown(5);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(a[i], 0.0);
    for (auto &g : grown)
        for (double x : g)
            EXPECT_EQ(x, 0.0);
    StaticVector<2, C> c;
    EXPECT_EQ(c[1], C(0.0, 0.0));
}

TEST(StaticVector, NormIsScaledAgainstOverflowAndUnderflow) {
    // Squaring 1e200 overflows to infinity and squaring 1e-200 underflows to zero, so a plain root
    // of the sum of squares would fail these cases although the results are representable.
    struct Case {
        StaticVector<3> v;
        double expected;
    } cases[] = {
        {{0.0, 0.0, 0.0}, 0.0},
        {{3.0, 4.0, 0.0}, 5.0},
        {{-3.0, 0.0, 4.0}, 5.0},
        {{1e200, 1e200, 0.0}, std::sqrt(2.0) * 1e200},
        {{1e-200, 0.0, 0.0}, 1e-200},
        {{3e-300, 4e-300, 0.0}, 5e-300},
    };
    // Dividing by the expected norm makes the tolerance relative, which 1e-15 needs at sizes from
    // 1e-300 to 1e200. The zero vector is compared absolutely.
    for (const auto &c : cases)
        EXPECT_NEAR(norm(c.v) / (c.expected == 0 ? 1.0 : c.expected), c.expected == 0 ? 0.0 : 1.0, 1e-15)
            << c.v[0] << " " << c.v[1] << " " << c.v[2];
    // Comparisons with NaN are false, so a search for the largest component can skip it. Both
    // positions are tried, as the outcome may depend on whether NaN comes first.
    EXPECT_TRUE(std::isnan(norm(StaticVector<3>(1.0, NAN, 2.0))));
    EXPECT_TRUE(std::isnan(norm(StaticVector<3>(NAN, 1.0, 2.0))));
    // Scaling by an infinite component would form inf / inf, which is NaN; the norm has to be
    // infinite.
    EXPECT_EQ(norm(StaticVector<2>(INFINITY, 1.0)), INFINITY);
}

TEST(StaticVector, DotCrossAndArithmetic) {
    const StaticVector<3> x(1.0, 0.0, 0.0), y(0.0, 1.0, 0.0), z(0.0, 0.0, 1.0);
    EXPECT_EQ(cross(x, y), z);
    EXPECT_EQ(cross(y, z), x);
    EXPECT_EQ(cross(z, x), y);
    const StaticVector<3> a(1.0, -2.0, 3.0), b(4.0, 5.0, -6.0);
    // a x b is perpendicular to both and |a x b|^2 = |a|^2 |b|^2 - (a.b)^2.
    const auto c = cross(a, b);
    EXPECT_EQ(dot(a, c), 0.0);
    EXPECT_EQ(dot(b, c), 0.0);
    // Here c = (-3, 18, 13), and both sides are 502: 14 * 77 - 24 * 24.
    EXPECT_DOUBLE_EQ(dot(c, c), dot(a, a) * dot(b, b) - dot(a, b) * dot(a, b));
    EXPECT_EQ(a + b, StaticVector<3>(5.0, 3.0, -3.0));
    EXPECT_EQ(a - b, StaticVector<3>(-3.0, -7.0, 9.0));
    EXPECT_EQ(2.0 * a, a * 2.0);
    EXPECT_EQ(a * 2.0 / 2.0, a);
    EXPECT_EQ(-a + a, StaticVector<3>());
}

TEST(StaticVector, ComplexScalingUsesFullComplexProduct) {
    StaticVector<3, C> v(C(INFINITY, 0.0), C(1.0, 2.0), C());
    const auto w = v * 2.0;
    EXPECT_EQ(w[0].real(), INFINITY);
    EXPECT_TRUE(std::isnan(w[0].imag())); // the zero cross term 0 * inf
    EXPECT_EQ(w[1], C(2.0, 4.0));
    const C single = C(INFINITY, 0.0) * 2.0; // a lone complex scales its parts
    EXPECT_EQ(single, C(INFINITY, 0.0));
    EXPECT_EQ(C(1.0, 2.0) * 2.0, C(2.0, 4.0));
    EXPECT_EQ(C(1.0, 2.0) * C(3.0, -1.0), C(5.0, 5.0));
}

TEST(StaticMatrix, RowMajorLayoutAndProducts) {
    const StaticMatrix<3, 3> m(1, 2, 3, 4, 5, 6, 7, 8, 9);
    EXPECT_EQ(m(0, 2), 3.0);
    EXPECT_EQ(m(2, 0), 7.0);
    EXPECT_EQ(m.data()[5], 6.0);
    // The vector (1, 0, -1) subtracts the third column from the first, which is -2 in each row.
    const auto mv = m * StaticVector<3>(1.0, 0.0, -1.0);
    EXPECT_EQ(mv, StaticVector<3>(-2.0, -2.0, -2.0));
    const auto mm = m * StaticMatrix<3, 3>::identity();
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(mm.data()[i], m.data()[i]);
    EXPECT_EQ(m.transpose()(0, 2), 7.0);
}

TEST(FftwTypes, LayoutAndZeroedAlignedStorage) {
    static_assert(sizeof(C) == 2 * sizeof(double));
    std::vector<C, fftwAllocator<C>> buf(8);
    for (const auto &c : buf)
        EXPECT_EQ(c, C(0.0, 0.0));
    // fftw_malloc hands out SIMD-aligned storage.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.data()) % 16, 0u);
    std::vector<double, fftwAllocator<double>> r(3, 1.5);
    EXPECT_EQ(r[2], 1.5);
    fftwAllocator<double> alloc;
    // At eight bytes each, this many doubles need more bytes than size_t can count, so the
    // allocator must throw.
    EXPECT_THROW((void)alloc.allocate(std::numeric_limits<size_t>::max() / 4), std::bad_alloc);
}

TEST(KahanSum, RecoversTheLowOrderPartForDoublesAndVectors) {
    CumulativeKahanSum<double> s;
    // Doubles just above 1.0 are about 2.2e-16 apart, so adding 1e-16 rounds back to 1.0 each
    // time. The compensated sum keeps the lost parts, and ten million of them make 1e-9.
    double naive = 1.0;
    s += 1.0;
    for (int i = 0; i < 10000000; i++) {
        s += 1e-16;
        naive += 1e-16;
    }
    EXPECT_EQ(naive, 1.0);
    EXPECT_NEAR(double(s), 1.0 + 1e-9, 4e-16);

    CumulativeKahanSum<StaticVector<3>> v;
    v += StaticVector<3>(1.0, -1.0, 1e10);
    for (int i = 0; i < 100000; i++)
        v += StaticVector<3>(1e-16, -1e-16, 1e-7);
    EXPECT_NEAR(v.sum()[0], 1.0 + 1e-11, 4e-16);
    EXPECT_NEAR(v.sum()[1], -1.0 - 1e-11, 4e-16);
    // Near 1e10 doubles are about 1.9e-6 apart, which sets this tolerance; a plain sum would lose
    // each 1e-7 term.
    EXPECT_NEAR(v.sum()[2], 1e10 + 1e-2, 2e-6);

    // Merging adds the other's sum as one value.
    CumulativeKahanSum<double> a, b;
    a += 2.0;
    b += 3.0;
    a += b;
    EXPECT_EQ(a.sum(), 5.0);
}

// An infinite term leaves an infinite sum, not NaN: the mean creation time of
// particles present from the start is -inf.
TEST(KahanSum, InfiniteTermsKeepTheirSign) {
    struct Case {
        std::vector<double> terms;
        double sum;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case &c : {Case{{-inf, -inf, -inf}, -inf}, Case{{1.0, inf, 2.0}, inf}, Case{{-inf, 1e-16, 5.0}, -inf}}) {
        // Once the sum is infinite, the usual correction step forms inf - inf, which is NaN and
        // would spoil the result if it were added.
        CumulativeKahanSum<double> s;
        for (double x : c.terms)
            s += x;
        EXPECT_EQ(s.sum(), c.sum);
    }
    CumulativeKahanSum<double> s, part;
    s += 1.0;
    part += -inf;
    part += -inf;
    // Merging has to keep the infinity as well, here from a partial sum that is already -inf into
    // a finite one.
    HVX::merge_into(s, part);
    EXPECT_EQ(s.sum(), -inf);
}

TEST(PlasmaCell, ComponentwiseArithmeticAndZeroNullCell) {
    const Plasma::Cell a{1.0, 2.0, 3.0, 4.0}, b{0.5, -1.0, 0.0, 2.0};
    // The density goes 1.0 + 0.5 = 1.5, then 3.0, then 0.75; the other members follow the same
    // steps.
    const auto c = (a + b) * 2.0 / 4.0;
    EXPECT_EQ(c.density, 0.75);
    EXPECT_EQ(c.Px, 0.5);
    EXPECT_EQ(c.Py, 1.5);
    EXPECT_EQ(c.Pz, 3.0);
    EXPECT_EQ(Plasma::null_cell.density + Plasma::null_cell.Px + Plasma::null_cell.Py + Plasma::null_cell.Pz, 0.0);
    static_assert(sizeof(Plasma::Cell) == 4 * sizeof(double));
}
