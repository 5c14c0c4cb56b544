/*
 * Derives two views of the field from the virtual get_field: componentwise magnitudes, and complex
 * numbers without an imaginary part.
 */
#include "elements/rf/rf_field.hpp"

FieldPair RF_Field::get_field_abs(double x, double y, double z, double t) const {
    FieldPair F = get_field(x, y, z, t);
    for (size_t k = 0; k < 3; k++)
        F.first[k] = std::fabs(F.first[k]), F.second[k] = std::fabs(F.second[k]);
    return F;
}

// A class whose get_field calls get_field_complex, as RF_Element's does, must override this
// method, or the two call each other without end.
ComplexFieldPair RF_Field::get_field_complex(double x, double y, double z, double t) const {
    const FieldPair F = get_field(x, y, z, t);
    ComplexFieldPair r;
    for (size_t k = 0; k < 3; k++)
        r.first[k] = Complex(F.first[k]), r.second[k] = Complex(F.second[k]);
    return r;
}
