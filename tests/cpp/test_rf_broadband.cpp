/*
 * Checks a field given as time slices of six component meshes, using random node values. The
 * expected field is put together by hand from the slices the structure holds, so the tests do not
 * depend on which numbers were drawn. The rest covers independent clones and the smallest number
 * of slices.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "elements/rf/broadband_dielectric_structure.hpp"

namespace {

using BDS = BroadbandDielectricStructure;

// The generator is taken by reference, so successive meshes continue one sequence and differ from
// each other.
Mesh3d random_mesh(std::mt19937 &rng, size_t a, size_t b, size_t c) {
    std::normal_distribution<double> n;
    Mesh3d m(a, b, c);
    for (size_t i = 0; i < a * b * c; i++)
        m.data()[i] = n(rng);
    return m;
}

// Node (i, j, k) at x = -10 + 2 i, y = -5 + i, z = 3 k mm; slices at t = 0, 50, 100.
BDS filled(std::mt19937 &rng) {
    // Lengths are given here in metres, while get_field() takes mm: -0.010 is x = -10.
    BDS s(-0.010, -0.005, 0.002, 0.001, 0.003, 0.030, 0.0, 100.0, 3);
    for (size_t n = 0; n < 3; n++) {
        // meshes of one slice may differ in their node counts
        s.set_field_n(n, random_mesh(rng, 11, 11, 11), random_mesh(rng, 6, 11, 11), random_mesh(rng, 11, 4, 11),
                      random_mesh(rng, 11, 11, 5), random_mesh(rng, 11, 11, 11), random_mesh(rng, 1, 11, 2));
    }
    return s;
}

} // namespace

// The field's own trilinear pass agrees with the mesh's evaluation, inside and
// beyond the last node of the shorter meshes.
TEST(BroadbandStructure, FieldIsTheTimeBlendOfTheMeshEvaluations) {
    std::mt19937 rng(26);
    BDS s = filled(rng);
    s.set_static_Efield(1.0, 2.0, 3.0);
    // Fields go as the root of the power, hence the factor 3 in the expected value; the static
    // field is not scaled.
    s.set_P_actual(9.0);
    std::uniform_real_distribution<double> ux(-10, 10), uy(-5, 5), uz(0, 30), ut(0, 100);
    for (int n = 0; n < 200; n++) {
        const double x = ux(rng), y = uy(rng), z = uz(rng), t = ut(rng);
        // For t = 70, k = 1 and w = 0.4: 60% of slice 1 and 40% of slice 2.
        const size_t k = t < 50 ? 0 : 1;
        const double w = (t - 50.0 * double(k)) / 50.0;
        // Positions in units of nodes: x = 4 mm becomes X = 7.
        const double X = (x + 10) / 2, Y = y + 5, Z = z / 3;
        const FieldPair F = s.get_field(x, y, z, t);
        // The order fixes the meaning of m below: 0 to 2 are E, 3 to 5 are B.
        const BDS::Mesh BDS::FIELD_SLICE::*c[6] = {&BDS::FIELD_SLICE::Ex, &BDS::FIELD_SLICE::Ey,
                                                   &BDS::FIELD_SLICE::Ez, &BDS::FIELD_SLICE::Bx,
                                                   &BDS::FIELD_SLICE::By, &BDS::FIELD_SLICE::Bz};
        for (int m = 0; m < 6; m++) {
            const double a = (s.slices[k].*c[m])(X, Y, Z), b = (s.slices[k + 1].*c[m])(X, Y, Z);
            const double want = (m < 3 ? double(m + 1) : 0.0) + 3.0 * (a + w * (b - a));
            EXPECT_NEAR(m < 3 ? F.first[m] : F.second[m - 3], want, 1e-12) << n << " " << m;
        }
    }
}

TEST(BroadbandStructure, CloneOwnsItsSlices) {
    std::mt19937 rng(1);
    BDS s = filled(rng);
    const auto copy = std::dynamic_pointer_cast<BDS>(s.clone());
    ASSERT_TRUE(copy);
    const double before = s.get_field(1, 1, 10, 30).first[0];
    EXPECT_EQ(copy->get_field(1, 1, 10, 30).first[0], before);
    // Time 30 lies between slices 0 and 1, so a slice 0 shared with the copy would alter the
    // original's value.
    copy->set_field_n(0, Mesh3d(11, 11, 11), Mesh3d(), Mesh3d(), Mesh3d(), Mesh3d(), Mesh3d());
    copy->resize(5);
    EXPECT_EQ(s.get_field(1, 1, 10, 30).first[0], before);
    EXPECT_EQ(s.slices.size(), 3u);
    // Steps are the intervals between slices, one fewer than the slices.
    EXPECT_EQ(s.get_nsteps(), 2u);
    EXPECT_EQ(copy->get_nsteps(), 4u);
}

// A single slice leaves no interval in time to blend over.
TEST(BroadbandStructure, OneSliceIsRefused) {
    EXPECT_THROW(BDS(0, 0, 1, 1, 1, 1, 0, 1, 1), std::invalid_argument);
}
