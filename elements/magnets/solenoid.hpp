#ifndef HALVEX_ELEMENTS_MAGNETS_SOLENOID_HPP
#define HALVEX_ELEMENTS_MAGNETS_SOLENOID_HPP

#include <cmath>
#include <memory>
#include <utility>
#include <valarray>

#include "core/parameter_checks.hpp"
#include "elements/element.hpp"
#include "numerics/mesh_cint.hpp"

// A solenoid of finite length. Along S it is a hard-edged uniform field B0
// moved by its exact map (edge kicks inside every step); to anyone asking for
// its field it is a real winding of one or several current sheets, whose
// field reaches F beyond each end.
//
// The winding's field near the magnet comes from a table of (Br, Bz) per
// unit B0, so changing B0 needs no rebuild; clones share the immutable table.
// A radius of 0 sets no aperture; the field off the axis of such a solenoid
// is the zero-radius sheet's, which is zero.
class Solenoid : public Element, public Boundless {
public:
    using FieldTable = TMesh2d_CINT<StaticVector<2>>; // (Br, Bz) per unit B0

    double length = 0.0;  // m
    double B0 = 0.0;      // T, field of the equivalent infinitely long solenoid
    double F = 0.0;       // mm, reach of the field beyond each end
    double inner_R = 0.0; // mm
    double outer_R = 0.0; // mm
    std::valarray<double> layer_radii; // mm, nlayers + 1 boundaries
    int nlayers = 1;
    std::shared_ptr<const FieldTable> field_table; // exit half, r in [0, 2 outer_R]; null: no table
    size_t table_nr = 501;  // nodes along r
    size_t table_nz = 1001; // nodes along zeta

    static constexpr const char *class_name = "Solenoid";
    // A winding's radius: 0 is a sheet on the axis (no bore, no wall), an
    // infinite one a bore without a wall; below 0 no winding has one.
    static constexpr const char *radius_condition = "a number not below 0 (0: no bore)";
    static constexpr HVX::Domain R_domain{"R", "m", HVX::Range::nonnegative, radius_condition};
    static constexpr HVX::Domain R_in_domain{"R_in", "m", HVX::Range::nonnegative, radius_condition};
    static constexpr HVX::Domain R_out_domain{"R_out", "m", HVX::Range::nonnegative, radius_condition};

    Solenoid() = default;
    explicit Solenoid(double L, double B0 = 0.0, double R = 0.0) // m, T, m
        : length(L), B0(B0), inner_R(1000.0 * R), outer_R(1000.0 * R) {
        check_construction(L, B0);
        R_domain.check(class_name, R);
        init();
    }
    Solenoid(double L, double B0, double R_in, double R_out, int n) // m, T, m, m
        : length(L), B0(B0), inner_R(1000.0 * R_in), outer_R(1000.0 * R_out), nlayers(n) {
        check_construction(L, B0);
        require_radii(R_in, R_out);
        init();
    }

    // Layer radii, aperture, F and the field table from the geometry.
    void init();
    void set_F();
    // (Br, Bz) T at r mm and zeta mm from the centre (towards the exit)
    std::pair<double, double> get_field_exact(double r, double zeta) const;

    double get_length() const override { return length; }
    std::shared_ptr<Element> clone() const override { return std::make_shared<Solenoid>(*this); }
    using Element::get_field;
    FieldPair get_field(double x, double y, double z, double t) const override;
    // The field changes over the bore, and reaches F beyond each end.
    FieldScales field_scales() const override {
        FieldScales s;
        const double R = inner_R > 0.0 ? inner_R : outer_R;
        if (R > 0.0 && std::isfinite(R))
            s.ring = R, s.ring_z1 = 1000.0 * length;
        if (R > 0.0)
            s.length = R / 4.0;
        s.B = std::fabs(B0), s.reach = F;
        return s;
    }
    void track0(Particle &p, int step_from, int step_to, int nsteps_total, size_t thread) const override;
    void track0_chunk(Particle *first, Particle *last, int step_from, int step_to, int nsteps_total,
                      size_t thread) const override;

    // Each setter refuses (std::invalid_argument) a value that can only give
    // NaN, before it changes anything. The table depends on the length: both
    // are rebuilt here, on the calling thread.
    void set_length(double L) { // m
        HVX::require_finite(L, class_name, "length", "m");
        length = L;
        set_F();
        build_table();
    }
    void set_R(double R) { // m
        R_domain.check(class_name, R);
        set_R(R, R);
    }
    void set_R(double R_in, double R_out) { // m
        require_radii(R_in, R_out);
        inner_R = 1000.0 * R_in;
        outer_R = 1000.0 * R_out;
        init();
    }
    double get_inner_R() const { return inner_R / 1000.0; } // m
    double get_outer_R() const { return outer_R / 1000.0; } // m
    void set_KS(double KS, double P_over_Q) { // 1/m, MeV/c
        HVX::require_finite(KS, class_name, "KS", "1/m");
        HVX::require_finite(P_over_Q, class_name, "P/Q", "MeV/c");
        B0 = KS * P_over_Q * 0.0033356409519815205;
    }
    double get_KS(double P_over_Q) const { return B0 / P_over_Q * 299.792458; } // 1/m
    void set_max_current(double I) { // A (ampere-turns)
        HVX::require_finite(I, class_name, "max current", "A");
        require_length_for_current();
        B0 = I / (795774.715023846 * length);
    }
    double get_max_current() const { return B0 * length * 795774.715023846; }
    // J: A per mm of winding thickness and per m of length
    void set_current_density(double J) {
        HVX::require_finite(J, class_name, "current density", "A/(mm m)");
        require_length_for_current();
        B0 = (outer_R - inner_R) * length * J / (795774.715023846 * length);
    }
    double get_current_density() const {
        return B0 * length * 795774.715023846 / ((outer_R - inner_R) * length);
    }

private:
    static void check_construction(double L, double B0) {
        HVX::require_finite(L, class_name, "length", "m");
        HVX::require_finite(B0, class_name, "B0", "T");
    }
    static void require_radii(double R_in, double R_out) { // m
        R_in_domain.check(class_name, R_in);
        R_out_domain.check(class_name, R_out);
    }
    // A current spread over no length gives no B0.
    void require_length_for_current() const {
        if (length == 0.0)
            HVX::refuse_parameter(class_name, "length", length, "m", "other than 0 when a current is set");
    }
    void build_table();
    // An infinite radius puts a sheet of the winding at infinity, and with it
    // every sheet: the field of the formula tends to zero everywhere as the
    // radius grows (B0 h / R at the centre), where the hard-edge map of a
    // lattice keeps B0 over the length.
    bool at_infinity() const { return std::isinf(inner_R) || std::isinf(outer_R); }
    // (Br, Bz) per unit B0 of the winding
    std::pair<double, double> winding_field(double r, double zeta) const;
};

#endif
