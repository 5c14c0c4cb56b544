#ifndef HALVEX_ELEMENTS_RF_BROADBAND_DIELECTRIC_STRUCTURE_HPP
#define HALVEX_ELEMENTS_RF_BROADBAND_DIELECTRIC_STRUCTURE_HPP

#include <cmath>
#include <memory>
#include <vector>

#include "core/parameter_checks.hpp"
#include "elements/fieldmaps/map_window.hpp"
#include "elements/integrators/generic_field.hpp"
#include "elements/rf/rf_field.hpp"
#include "elements/magnets/static_fields.hpp"
#include "numerics/mesh_lint.hpp"

// A broadband (not time-harmonic) field given as N snapshots of real 3-D
// maps at equally spaced times t0 .. t1: linear in time between two slices,
// trilinear in space, scaled by sqrt(P_actual / P_map), plus uniform static
// fields. Outside the time window the field is NaN, so a bunch that meets
// the structure at the wrong time is lost.
class BroadbandDielectricStructure : public GenericField, public StaticFields {
public:
    using Mesh = Mesh3d_LINT;
    struct FIELD_SLICE {
        Mesh Ex, Ey, Ez; // V/m
        Mesh Bx, By, Bz; // T
    };

    double x0 = 0.0; // mm, x of the nodes i = 0
    double y0 = 0.0; // mm, y of the nodes j = 0
    double hx = 0.0; // mm
    double hy = 0.0; // mm
    double hz = 0.0; // mm
    double z0 = 0.0; // mm, grid z of the entrance
    double z1 = 0.0; // mm, grid z of the exit
    double t0 = 0.0; // c*t mm, first slice (read by resize)
    double t1 = 0.0; // c*t mm, last slice (read by resize)
    double dt = 0.0; // c*t mm, divisor of the time weight
    double P_map = 1.0;    // any power unit: RF_Field::P_map_domain
    double P_actual = 1.0; // unit of P_map: RF_Field::P_actual_domain
    // Steps and ends as the static maps take them (fieldmap::hx_domain, ...); times finite.
    static constexpr const char *class_name = "BroadbandDielectricStructure";
    static constexpr HVX::Domain t0_domain{"t0", "mm/c", HVX::Range::finite};
    static constexpr HVX::Domain t1_domain{"t1", "mm/c", HVX::Range::finite};
    static constexpr HVX::Domain dt_domain{"dt", "mm/c", HVX::Range::finite_nonzero};
    std::vector<FIELD_SLICE> slices;
    double amplitude_scale = 1.0; // sqrt(P_actual / P_map)
    std::vector<double> slice_times; // c*t mm, one per slice

    // Lengths in m, times in c*t mm. N = 1 is refused (std::invalid_argument):
    // one slice has no time step.
    BroadbandDielectricStructure(double x0, double y0, double hx, double hy, double hz, double L, double t0,
                                 double t1, size_t N, double P_map = 1.0, double P_actual = 1.0);

    std::shared_ptr<Element> clone() const override {
        return std::make_shared<BroadbandDielectricStructure>(*this);
    }

    // N = 1 is refused with a message and changes nothing; N = 0 leaves only
    // the static fields and one integration step.
    void resize(size_t N);
    // False (after the message) when slice n does not exist.
    bool set_field_n(size_t n, const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez, const Mesh3d &Bx,
                     const Mesh3d &By, const Mesh3d &Bz);

    double get_length() const override { return (z1 - z0) / 1000.0; } // m
    void set_length(double L) override;                              // m; < 0: the whole grid

    using Element::get_field;
    FieldPair get_field(double x, double y, double z, double t) const override;
    // A node spacing, and a time slice, a step; the trilinear field's slope
    // jumps on the node planes across z, and at each slice in time.
    FieldScales field_scales() const override {
        FieldScales s;
        s.length = std::min({hx, hy, hz});
        if (dt > 0.0)
            s.period = dt;
        if (!slices.empty())
            s.nodes = hz, s.node0 = -z0, s.node_count = slices[0].Ex.size3();
        if (slice_times.size() > 1) {
            s.slice0 = slice_times.front(), s.slice_count = slice_times.size();
            s.slices = (slice_times.back() - s.slice0) / double(s.slice_count - 1);
        }
        return s;
    }

    double get_x0() const { return x0 / 1000.0; } // m
    double get_y0() const { return y0 / 1000.0; }
    double get_z0() const { return z0 / 1000.0; }
    double get_z1() const { return z1 / 1000.0; }
    double get_hx() const { return hx / 1000.0; }
    double get_hy() const { return hy / 1000.0; }
    double get_hz() const { return hz / 1000.0; }
    void set_x0(double v) { fieldmap::check_mm(fieldmap::x0_domain, class_name, v), x0 = 1000.0 * v; } // m
    void set_y0(double v) { fieldmap::check_mm(fieldmap::y0_domain, class_name, v), y0 = 1000.0 * v; }
    void set_z0(double v) { fieldmap::check_mm(fieldmap::z0_domain, class_name, v), z0 = 1000.0 * v; }
    void set_z1(double v) { fieldmap::check_mm(fieldmap::z1_domain, class_name, v), z1 = 1000.0 * v; } // not cut to the grid
    void set_hx(double v) { fieldmap::check_mm(fieldmap::hx_domain, class_name, v), hx = 1000.0 * v; }
    void set_hy(double v) { fieldmap::check_mm(fieldmap::hy_domain, class_name, v), hy = 1000.0 * v; }
    void set_hz(double v) { fieldmap::check_mm(fieldmap::hz_domain, class_name, v), hz = 1000.0 * v; }
    double get_t0() const { return t0; } // c*t mm
    double get_t1() const { return t1; }
    double get_dt() const { return dt; }
    void set_t0(double t) { t0_domain.check(class_name, t), t0 = t; } // enters the slice times at the next resize
    void set_dt(double t) { dt_domain.check(class_name, t), dt = t; } // changes the time weight at once
    double get_P_map() const { return P_map; }
    double get_P_actual() const { return P_actual; }
    void set_P_map(double P) {
        RF_Field::P_map_domain.check(class_name, P);
        P_map = P, amplitude_scale = std::sqrt(P_actual / P_map);
    }
    void set_P_actual(double P) {
        RF_Field::P_actual_domain.check(class_name, P);
        P_actual = P, amplitude_scale = std::sqrt(P_actual / P_map);
    }

private:
    // Refuses (std::invalid_argument) what the constructor would take garbage from.
    static double checked_x0(double x0, double y0, double hx, double hy, double hz, double L, double t0, double t1,
                             double P_map, double P_actual);

public:
};

#endif
