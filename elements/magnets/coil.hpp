#ifndef HALVEX_ELEMENTS_MAGNETS_COIL_HPP
#define HALVEX_ELEMENTS_MAGNETS_COIL_HPP

#include <memory>

#include "elements/integrators/generic_field.hpp"
#include "elements/magnets/static_fields.hpp"

// A single circular current loop in the middle of the element, coaxial with
// it, given by its field B0 at the centre; moved through by field
// integration. Its field reaches F from the loop, beyond the element's ends.
// A negative radius acts as its magnitude; on the wire itself the field is
// NaN and a particle there is lost.
class Coil : public GenericField, public Boundless, public StaticFields {
public:
    double B0 = 0.0; // T, at the centre of the loop
    double R = 0.0;  // mm
    double F = 0.0;  // mm, reach of the field from the loop

    Coil() { set_F(); }
    Coil(double L, double B0, double R) : GenericField(L), B0(B0), R(1000.0 * R) { set_F(); } // m, T, m

    std::shared_ptr<Element> clone() const override { return std::make_shared<Coil>(*this); }
    using Element::get_field;
    FieldPair get_field(double x, double y, double z, double t) const override;

    void set_F();
    void set_R_and_current(double R_m, double I) { // m, A
        R = 1000.0 * R_m;
        B0 = I / (2.0 * R_m * 795774.7154594767);
        set_F();
    }
    void set_B0(double b) { B0 = b; } // T
    double get_B0() const { return B0; }
    void set_R(double R_m) { // m
        R = 1000.0 * R_m;
        set_F();
    }
    double get_R() const { return R / 1000.0; } // m
};

#endif
