#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "elements/fieldmaps/static_electric_fieldmap.hpp"
#include "elements/fieldmaps/static_magnetic_fieldmap.hpp"

namespace {
Mesh3d filled(size_t nx, size_t ny, size_t nz, double v) {
    Mesh3d m(nx, ny, nz);
    m.set_all(v);
    return m;
}
} // namespace

// FFTW takes int sizes: a longer axis is refused before anything is solved.
TEST(StaticFieldMaps, AxisBeyondFftSizesIsRefused) {
    Static_Magnetic_FieldMap m;
    const Mesh3d long_axis(size_t(1) << 30, 1, 0); // no values: the mirrored axis alone is too long
    EXPECT_THROW(m.set_Bx_By_Bz(long_axis, long_axis, long_axis, 1.0), std::invalid_argument);
    EXPECT_EQ(m.nx(), 4u);
    Static_Electric_FieldMap e;
    const Mesh3d longer(size_t(1) << 31, 1, 0);
    EXPECT_THROW(e.set_Ex_Ey_Ez(longer, longer, longer, 1.0), std::invalid_argument);
    EXPECT_EQ(e.nx(), 4u);
}

TEST(StaticFieldMaps, CloneIsAnIndependentCopy) {
    Static_Magnetic_FieldMap m(filled(5, 5, 6, 0.2), filled(5, 5, 6, 0.0), filled(5, 5, 6, -0.1), 0.0, 0.0, 0.001,
                               0.001, 0.001);
    std::shared_ptr<Element> c = m.clone();
    auto &copy = dynamic_cast<Static_Magnetic_FieldMap &>(*c);
    const double x = 1.3, y = 2.1, z = 2.7; // mm
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(copy.get_field(x, y, z, 0.0).second[k], m.get_field(x, y, z, 0.0).second[k]);
    EXPECT_NEAR(m.get_field(x, y, z, 0.0).second[0], 0.2, 1e-13);
    copy.set_Bx_By_Bz(filled(5, 5, 6, 1.0), filled(5, 5, 6, 0.0), filled(5, 5, 6, 0.0), 1.0);
    EXPECT_NEAR(copy.get_field(x, y, z, 0.0).second[0], 1.0, 1e-13);
    EXPECT_NEAR(m.get_field(x, y, z, 0.0).second[0], 0.2, 1e-13);
    EXPECT_EQ(copy.get_length(), m.get_length()); // the window stays with a new mesh
}

TEST(StaticFieldMaps, EmptyMeshGivesNaNMeansAndNoField) {
    // No samples: the means are 0/0 and no point lies inside.
    Static_Magnetic_FieldMap m;
    testing::internal::CaptureStderr();
    m.set_Bx_By_Bz(Mesh3d(0, 4, 4), Mesh3d(0, 4, 4), Mesh3d(0, 4, 4), 1.0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.nx(), 0u);
    EXPECT_TRUE(std::isnan(m.static_Bfield[0]));
    EXPECT_EQ(m.get_field(0.0, 0.0, 0.0, 0.0).second[0], 0.0); // outside: no node at all
}
