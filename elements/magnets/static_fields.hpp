#ifndef HALVEX_ELEMENTS_MAGNETS_STATIC_FIELDS_HPP
#define HALVEX_ELEMENTS_MAGNETS_STATIC_FIELDS_HPP

#include "numerics/static_vector.hpp"

// Uniform static fields that a field-defined magnet adds inside its length.
struct StaticFields {
    StaticVector<3> static_Efield; // V/m
    StaticVector<3> static_Bfield; // T

    void set_static_Efield(double Ex, double Ey, double Ez) { static_Efield = StaticVector<3>(Ex, Ey, Ez); }
    void set_static_Bfield(double Bx, double By, double Bz) { static_Bfield = StaticVector<3>(Bx, By, Bz); }
    const StaticVector<3> &get_static_Efield() const { return static_Efield; }
    const StaticVector<3> &get_static_Bfield() const { return static_Bfield; }
};

#endif
