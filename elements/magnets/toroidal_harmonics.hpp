#ifndef HALVEX_ELEMENTS_MAGNETS_TOROIDAL_HARMONICS_HPP
#define HALVEX_ELEMENTS_MAGNETS_TOROIDAL_HARMONICS_HPP

#include <cmath>
#include <memory>

#include "core/parameter_checks.hpp"
#include "elements/integrators/generic_field.hpp"
#include "elements/magnets/static_fields.hpp"
#include "numerics/matrixnd.hpp"

// A magnetic field expanded in toroidal harmonics around a ring of focal
// radius a: B = -mu0 grad Phi with
//   Phi = M00 phi + sqrt(D) sum_nm Q^m_(n-1/2)(cosh eta) T_nm(xi, phi),
// T_nm the four cos/sin products weighted by Mcc, Mcs, Msc, Mss (row n,
// column m; A). Mcc sets the ranges; a coefficient the other matrices lack
// counts as 0. On the focal ring and the coordinate singularities Ex is NaN.
class ToroidalHarmonics : public GenericField, public Boundless, public StaticFields {
    double a; // mm, focal radius

public:
    static constexpr const char *class_name = "ToroidalHarmonics";
    // The torus whose focal radius sqrt(R^2 - r^2) sets the coordinates: R
    // above 0 and r below R in magnitude (r and -r make one torus), else the
    // focal radius is 0 or NaN and so is the field off the axis.
    static constexpr HVX::Domain R_domain{"R", "m", HVX::Range::finite_positive};
    static constexpr HVX::Domain r_domain{"r", "m", HVX::Range::finite, "finite and below R in magnitude"};
    double M00 = 0.0; // A, azimuthal (line-current) term: M00_domain
    MatrixNd Mcc, Mcs, Msc, Mss; // A, each coefficient finite
    static constexpr HVX::Domain M00_domain{"M00", "A", HVX::Range::finite};

    ToroidalHarmonics(double R, double r) : a(focal_radius(R, r)) {} // m, m

    std::shared_ptr<Element> clone() const override { return std::make_shared<ToroidalHarmonics>(*this); }
    using Element::get_field;
    FieldPair get_field(double x, double y, double z, double t) const override;
    FieldScales field_scales() const override {
        // Its field has no length along S and no edge: it acts everywhere
        // within a few focal radii. Near the axis, where a beam passes, the
        // harmonics of m >= 1 grow as the distance to it falls: there the
        // field varies on the scale of that distance, at most a millimetre,
        // not on the focal radius's.
        FieldScales s;
        s.length = std::min(a / 8.0, 1.0);
        s.axis = 1.0;
        s.reach = 8.0 * a;
        return s;
    }

    double get_a() const { return a / 1000.0; } // m

private:
    // A coefficient that is not finite makes the whole field NaN or infinite.
    static void require_finite_coefficients(const MatrixNd &M, const char *name) {
        for (size_t n = 0; n < M.size1(); n++)
            for (size_t m = 0; m < M.size2(); m++)
                if (!std::isfinite(M(n, m)))
                    HVX::refuse_argument(class_name, "the ", name, "[", n, "][", m, "] (", M(n, m),
                                         " A) must be finite");
    }
    static double focal_radius(double R, double r) { // m -> mm
        R_domain.check(class_name, R);
        if (!std::isfinite(1000.0 * R)) // kept in mm
            HVX::refuse_parameter(class_name, R_domain.parameter, R, R_domain.unit, HVX::range_condition(R_domain.range));
        r_domain.check(class_name, r);
        if (!(std::fabs(r) < R))
            HVX::refuse_parameter(class_name, r_domain.parameter, r, r_domain.unit, r_domain.condition);
        return R * std::sqrt(1.0 - (r / R) * (r / R)) * 1000.0;
    }

public:
    void set_M00(double m) { M00_domain.check(class_name, m), M00 = m; } // A
    void set_Mcc(const MatrixNd &M) { require_finite_coefficients(M, "Mcc"), Mcc = M; }
    void set_Mcs(const MatrixNd &M) { require_finite_coefficients(M, "Mcs"), Mcs = M; }
    void set_Msc(const MatrixNd &M) { require_finite_coefficients(M, "Msc"), Msc = M; }
    void set_Mss(const MatrixNd &M) { require_finite_coefficients(M, "Mss"), Mss = M; }
};

#endif
