#ifndef HALVEX_ELEMENTS_MAGNETS_COIL_HPP
#define HALVEX_ELEMENTS_MAGNETS_COIL_HPP

#include <memory>

#include "core/parameter_checks.hpp"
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

    static constexpr const char *class_name = "Coil";

    Coil() { set_F(); }
    Coil(double L, double B0, double R) : GenericField(L), B0(B0), R(1000.0 * R) { // m, T, m
        HVX::require_finite(L, class_name, "length", "m");
        HVX::require_finite(B0, class_name, "B0", "T");
        require_radius(R);
        set_F();
    }

    std::shared_ptr<Element> clone() const override { return std::make_shared<Coil>(*this); }
    using Element::get_field;
    FieldPair get_field(double x, double y, double z, double t) const override;
    FieldScales field_scales() const override {
        FieldScales s;
        if (R > 0.0)
            s.length = R / 4.0;
        // A loop's field is the slope of a winding's end's, of one order
        // rougher: near its wire it varies on a sixth of the distance.
        if (R > 0.0 && std::isfinite(R))
            s.ring = R, s.ring_z0 = s.ring_z1 = 500.0 * length, s.ring_share = 1.0 / 6.0;
        s.B = std::fabs(B0), s.reach = F;
        return s;
    }

    // Each setter refuses (std::invalid_argument) a value that can only give
    // NaN, before it changes anything.
    void set_F();
    void set_R_and_current(double R_m, double I) { // m, A
        require_radius(R_m);
        HVX::require_finite(I, class_name, "current", "A");
        if (R_m == 0.0) // a loop of no radius: no field at its centre
            HVX::refuse_parameter(class_name, "radius", R_m, "m", "other than 0 when a current is set");
        R = 1000.0 * R_m;
        B0 = I / (2.0 * R_m * 795774.7154594767);
        set_F();
    }
    void set_B0(double b) { // T
        HVX::require_finite(b, class_name, "B0", "T");
        B0 = b;
    }
    double get_B0() const { return B0; }
    void set_R(double R_m) { // m
        require_radius(R_m);
        R = 1000.0 * R_m;
        set_F();
    }
    double get_R() const { return R / 1000.0; } // m

private:
    static void require_radius(double R_m) { HVX::require_finite(R_m, class_name, "radius", "m"); }
};

#endif
