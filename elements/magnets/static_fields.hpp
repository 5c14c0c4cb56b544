#ifndef HALVEX_ELEMENTS_MAGNETS_STATIC_FIELDS_HPP
#define HALVEX_ELEMENTS_MAGNETS_STATIC_FIELDS_HPP

#include "core/parameter_checks.hpp"
#include "numerics/static_vector.hpp"

// Uniform static fields that a field-defined magnet adds inside its length.
// A field that is not finite is refused (std::invalid_argument) in the name
// of `owner`: the Python wrappers pass the class the user knows.
struct StaticFields {
    StaticVector<3> static_Efield; // V/m
    StaticVector<3> static_Bfield; // T

    void set_static_Efield(double Ex, double Ey, double Ez, const char *owner = "StaticFields") {
        HVX::require_finite_field(Ex, Ey, Ez, owner, "static electric field", "V/m");
        static_Efield = StaticVector<3>(Ex, Ey, Ez);
    }
    void set_static_Bfield(double Bx, double By, double Bz, const char *owner = "StaticFields") {
        HVX::require_finite_field(Bx, By, Bz, owner, "static magnetic field", "T");
        static_Bfield = StaticVector<3>(Bx, By, Bz);
    }
    const StaticVector<3> &get_static_Efield() const { return static_Efield; }
    const StaticVector<3> &get_static_Bfield() const { return static_Bfield; }
};

#endif
