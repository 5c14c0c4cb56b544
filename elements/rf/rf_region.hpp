#ifndef HALVEX_ELEMENTS_RF_RF_REGION_HPP
#define HALVEX_ELEMENTS_RF_RF_REGION_HPP

#include <cmath>
#include <limits>

#include "core/parameter_checks.hpp"
#include "core/table_bounds.hpp"
#include "elements/rf/rf_field.hpp"

// The field region of the sampled RF structures: a z window on the element's
// own axis (where its mesh starts), a circular radius beyond which particles
// are lost, and a static magnetic field added inside the window. Owner gives
// the class_name that its refusals start with.
template <class Owner> struct RF_Region {
    double z0 = 0.0;               // mm, start of the field region
    double z1 = 0.0;               // mm, end of the field region
    double radius = 0.0;           // mm, of the mesh and the circular aperture
    StaticVector<3> static_Bfield; // T

    double get_z0() const { return z0 / 1000.0; } // m
    double get_z1() const { return z1 / 1000.0; } // m
    // An end that is not a number would pass the clamps (every comparison
    // with NaN is false) and leave the region, and the length, NaN.
    void set_z0(double z) {                       // m; outside [0, z1]: 0
        HVX::require_number(z, Owner::class_name, "z0", "m");
        z0 = 1000.0 * z;
        if (z0 < 0.0 || z0 > z1)
            z0 = 0.0;
    }
    void set_static_Bfield(double Bx, double By, double Bz) { // T
        HVX::require_finite_field(Bx, By, Bz, Owner::class_name, "static magnetic field", "T");
        static_Bfield = StaticVector<3>(Bx, By, Bz);
    }
    const StaticVector<3> &get_static_Bfield() const { return static_Bfield; }

protected:
    void set_region_end(double z, double full_length) { // m, mm; outside [z0, full length]: the full length
        HVX::require_number(z, Owner::class_name, "z1", "m");
        z1 = 1000.0 * z;
        if (z1 < z0 || z1 > full_length)
            z1 = full_length;
    }

    // Refusals (std::invalid_argument) of what would leave a structure no
    // region, a NaN length or a NaN field: tracking would only find its
    // particles lost. A negative frequency gives a negative radius.
    static void check_frequency(double f) { // Hz
        if (!(std::isfinite(f) && f > 0.0))
            HVX::refuse_argument(Owner::class_name, "the RF frequency (", f, " Hz) must be finite and above 0");
    }
    static void check_cell_length(double Lc) { // m
        if (!(std::isfinite(1000.0 * Lc) && Lc > 0.0))
            HVX::refuse_argument(Owner::class_name, "the cell length (", Lc, " m) must be finite and above 0");
    }
    // Before a count is taken of it: the steps and mesh nodes are integers.
    static void check_cells(double ncells, double values_per_cell) {
        if (!std::isfinite(ncells))
            HVX::refuse_argument(Owner::class_name, "the number of cells (", ncells, ") must be finite");
        HVX::check_table_size(values_per_cell * std::fabs(ncells), Owner::class_name, "the mesh of ", ncells,
                              " cells");
    }

    // Fills F and answers true where no mesh is read: zero outside the window,
    // NaN real parts (a lost particle) beyond the radius or at a NaN coordinate.
    bool answered_outside(double x, double y, double z, ComplexFieldPair &F) const {
        const bool nan_point = std::isnan(x) || std::isnan(y) || std::isnan(z);
        if (!nan_point && (z < z0 || z > z1))
            return true;
        if (nan_point || x * x + y * y > radius * radius) {
            const double nan = std::numeric_limits<double>::quiet_NaN();
            for (size_t k = 0; k < 3; k++)
                F.first[k] = Complex(nan), F.second[k] = Complex(nan);
            return true;
        }
        return false;
    }
    void put_static_Bfield(ComplexFieldPair &F) const {
        for (size_t k = 0; k < 3; k++)
            F.second[k] = Complex(static_Bfield[k]);
    }
};

#endif
