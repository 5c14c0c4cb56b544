#ifndef HALVEX_ELEMENTS_RF_RF_FIELDMAP_HPP
#define HALVEX_ELEMENTS_RF_RF_FIELDMAP_HPP

#include <cmath>
#include <limits>
#include <type_traits>

#include "core/parameter_checks.hpp"
#include "elements/fieldmaps/map_window.hpp"

#include "elements/rf/rf_field.hpp"
#include "numerics/mesh.hpp"
#include "numerics/mesh_cint.hpp"
#include "numerics/mesh_lint.hpp"

// An RF element given by complex (E, B) phasors on a regular 3-D grid, stored
// as Cartesian (x, y, z) or cylindrical (r, theta, z) components. Points
// outside the transverse box are folded back into it by mirror symmetry.
template <class Mesh> class RF_FieldMap : public RF_Element<RF_FieldMap<Mesh>> {
    using Base = RF_Element<RF_FieldMap<Mesh>>;

public:
    static constexpr const char *class_name = "RF_FieldMap";
    static constexpr const char *python_name =
        std::is_same_v<Mesh, TMesh3d_CINT<StaticVector<3, fftwComplex<double>>>> ? "RF_FieldMap_CINT" : "RF_FieldMap";
    // The transverse origin and steps; in cylindrical storage ya and hy are angles (rad).
    static constexpr HVX::Domain xa_domain{"xa", "m", HVX::Range::finite};
    static constexpr HVX::Domain ya_domain{"ya", "m or rad", HVX::Range::finite};
    static constexpr HVX::Domain hy_domain{"hy", "m or rad", HVX::Range::finite_positive};

    Mesh E; // V/m
    Mesh B; // T
    size_t nx = 1, ny = 1, nz = 1;
    bool E_absent = true, B_absent = true;
    double xa = 0.0, ya = 0.0;              // mm (ya mrad when cylindrical): xa_domain, ya_domain
    double hx = 1000.0, hy = 1000.0, hz = 1000.0; // mm (hy mrad when cylindrical): fieldmap::hx_domain, hy_domain, fieldmap::hz_domain
    bool cylindrical = false;
    double x0 = 0.0, y0 = 0.0; // mm, lower corner of the transverse box
    double z0 = 0.0, z1 = 0.0; // mm, z window on the map's axis
    double Lx = 0.0, Ly = 0.0; // mm, box widths
    double r2_max = 0.0;       // mm^2, cylindrical storage only
    double direction = 0.0;    // -1, 0, +1: any number's sign, NaN's -1
    double P_map = 1.0, P_actual = 1.0; // any one power unit: RF_Field::P_map_domain, RF_Field::P_actual_domain
    Complex amplitude = Complex(1.0, 0.0);
    StaticVector<3> static_Bfield = StaticVector<3>(0.0, 0.0, 0.0); // T
    double smooth = 0.0; // nodes: fieldmap::smooth_domain
    double E_peak = 0.0, B_peak = 0.0; // V/m, T: the largest nodes at P_actual = P_map (find_peaks)

    RF_FieldMap();
    // Lengths in m, frequency in Hz. Meshes must share the first one's shape.
    RF_FieldMap(const ComplexMesh3d &Ex, const ComplexMesh3d &Ey, const ComplexMesh3d &Ez, const ComplexMesh3d &Bx,
                const ComplexMesh3d &By, const ComplexMesh3d &Bz, double xa, double ya, double hx, double hy,
                double hz, double length, double frequency, double direction, double P_map = 1.0,
                double P_actual = 1.0);
    RF_FieldMap(double, double, double, const ComplexMesh3d &Bx, const ComplexMesh3d &By, const ComplexMesh3d &Bz,
                double xa, double ya, double hx, double hy, double hz, double length, double frequency,
                double direction, double P_map = 1.0, double P_actual = 1.0);
    RF_FieldMap(const ComplexMesh3d &Ex, const ComplexMesh3d &Ey, const ComplexMesh3d &Ez, double, double, double,
                double xa, double ya, double hx, double hy, double hz, double length, double frequency,
                double direction, double P_map = 1.0, double P_actual = 1.0);

    ComplexFieldPair get_field_complex(double x, double y, double z, double t) const override;
    FieldScales field_scales() const override {
        const double a = std::hypot(amplitude.re, amplitude.im);
        FieldScales s = this->rf_scales(std::min({hx, hy, hz}), E_peak * a, B_peak * a);
        s.nodes = hz, s.node0 = -z0, s.node_count = nz;
        // The box's sides mirror the field: its normal E and tangential B
        // flip across them. Beyond the largest radius a particle is lost.
        if (Lx > 0.0)
            s.x_lo = x0, s.x_hi = x0 + Lx;
        if (Ly > 0.0)
            s.y_lo = y0, s.y_hi = y0 + Ly;
        if (cylindrical)
            s.radius = std::sqrt(std::max(r2_max, 0.0));
        if (E_peak * a == 0.0 && B_peak * a == 0.0)
            return RF_Field::without_pattern(s, norm(static_Bfield));
        return s;
    }
    using Base::get_field;
    // The one-point form's numbers at every point, in one parallel loop with
    // no virtual call per point; an unset t0 is reported once per call.
    std::pair<MatrixNd, MatrixNd> get_field(const VectorNd &x, const VectorNd &y, const VectorNd &z,
                                            const VectorNd &t) const override;

    double get_length() const override { return (z1 - z0) / 1000.0; } // m
    void set_length(double L) override;                                 // m; < 0: up to the last node

    void init_bounding_box();
    void set_cylindrical(bool flag);
    bool is_cylindrical() const { return cylindrical; }
    // Gaussian low-pass of width s nodes (1/e distance), mirror-extended at the faces.
    void set_smooth(double s);

    void set_hx(double v) { fieldmap::check_mm(fieldmap::hx_domain, python_name, v), hx = 1000.0 * v, init_bounding_box(); } // m
    void set_hy(double v) { fieldmap::check_mm(hy_domain, python_name, v), hy = 1000.0 * v, init_bounding_box(); }  // m or rad
    void set_hz(double v) { fieldmap::check_mm(fieldmap::hz_domain, python_name, v), hz = 1000.0 * v, init_bounding_box(); } // m
    void set_xa(double v) { fieldmap::check_mm(xa_domain, python_name, v), xa = 1000.0 * v, init_bounding_box(); }  // m
    void set_ya(double v) { fieldmap::check_mm(ya_domain, python_name, v), ya = 1000.0 * v, init_bounding_box(); }  // m or rad
    void set_z0(double v) { fieldmap::check_mm(fieldmap::z0_domain, python_name, v), z0 = 1000.0 * v; }             // m
    void set_z1(double v) { fieldmap::check_mm(fieldmap::z1_domain, python_name, v), z1 = 1000.0 * v; }             // m
    void set_direction(double d) { direction = d == 0.0 ? 0.0 : (d > 0.0 ? 1.0 : -1.0); }
    void set_static_Bfield(double Bx, double By, double Bz) { // T
        HVX::require_finite_field(Bx, By, Bz, python_name, "static magnetic field", "T");
        static_Bfield = StaticVector<3>(Bx, By, Bz);
    }
    const StaticVector<3> &get_static_Bfield() const { return static_Bfield; }

    void check_new_frequency(double f) const override { RF_Field::map_frequency_domain.check(python_name, f); }
    void set_P_map(double P) override { RF_Field::P_map_domain.check(python_name, P), P_map = P, update_amplitude(); }
    void set_P_actual(double P) override {
        RF_Field::P_actual_domain.check(python_name, P), P_actual = P, update_amplitude();
    }
    void set_phi(double p) override { this->phi = p, update_amplitude(); }                  // rad
    void set_phid(double deg) override { this->phi = deg * rf::pi / 180.0, update_amplitude(); } // degrees

    double get_hx() const { return hx / 1000.0; }
    double get_hy() const { return hy / 1000.0; }
    double get_hz() const { return hz / 1000.0; }
    double get_xa() const { return xa / 1000.0; }
    double get_ya() const { return ya / 1000.0; }
    double get_x0() const { return x0 / 1000.0; }
    double get_y0() const { return y0 / 1000.0; }
    double get_z0() const { return z0 / 1000.0; }
    double get_z1() const { return z1 / 1000.0; }
    double get_x1() const { return (x0 + Lx) / 1000.0; }
    double get_y1() const { return (y0 + Ly) / 1000.0; }
    double get_nx() const { return double(nx); }
    double get_ny() const { return double(ny); }
    double get_nz() const { return double(nz); }
    double get_P_map() const { return P_map; }
    double get_P_actual() const { return P_actual; }
    double get_direction() const { return direction; }

private:
    // amplitude e^{i direction omega (t - t0)}, t c*t mm.
    Complex time_factor(double t) const;
    // The phasor field at (x, y, z) mm with the time factor f.
    ComplexFieldPair field_at(double x, double y, double z, Complex f) const;
    void update_amplitude();
    void find_peaks(); // of the nodes as they are now
    // Refuses (std::invalid_argument) what set_geometry would take garbage from.
    static void check_geometry(double xa, double ya, double hx, double hy, double hz, double length, double frequency,
                               double direction, double P_map, double P_actual);
    void set_geometry(double xa, double ya, double hx, double hy, double hz, double length, double frequency,
                      double direction, double P_map, double P_actual);
    static void fill(Mesh &M, const ComplexMesh3d &c1, const ComplexMesh3d &c2, const ComplexMesh3d &c3);
};

using RF_FieldMap_LINT_t = RF_FieldMap<TMesh3d_LINT<StaticVector<3, fftwComplex<double>>>>;
using RF_FieldMap_CINT_t = RF_FieldMap<TMesh3d_CINT<StaticVector<3, fftwComplex<double>>>>;

extern template class RF_FieldMap<TMesh3d_LINT<StaticVector<3, fftwComplex<double>>>>;
extern template class RF_FieldMap<TMesh3d_CINT<StaticVector<3, fftwComplex<double>>>>;

#endif
