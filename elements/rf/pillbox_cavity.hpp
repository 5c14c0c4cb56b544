#ifndef HALVEX_ELEMENTS_RF_PILLBOX_CAVITY_HPP
#define HALVEX_ELEMENTS_RF_PILLBOX_CAVITY_HPP

#include <map>
#include <vector>

#include "elements/rf/rf_field.hpp"
#include "elements/rf/rf_mesh_key.hpp"
#include "elements/rf/rf_region.hpp"
#include "numerics/matrixnd.hpp"
#include "numerics/mesh_cint.hpp"

// A multi-cell pillbox cavity: a sum of TM modes A[n][p] of azimuthal order n
// and longitudinal index p (kz = p pi / Lc), sampled once per key on a
// Cartesian mesh of (Ex, Ey, Ez, Bx, By) phasors.
class Pillbox_Cavity : public RF_Element<Pillbox_Cavity>, public RF_Region<Pillbox_Cavity> {
public:
    static constexpr const char *class_name = "Pillbox_Cavity";
    using Node = StaticVector<5, Complex>;
    using Mesh = TMesh3d_CINT<Node>;
    using KEY = RF_MeshKey;
    // Entries are made on the caller's thread and never changed once filled
    // (a sampling that fails takes its entry with it); a map's nodes stay
    // put, so field_mesh stays valid for every holder.
    static inline std::map<KEY, Mesh> field_table;

    static constexpr size_t n_xy = 203; // nodes across, the axis at node 101

    double cell_length = 0.0;   // mm; the radius is that of TM010: mesh half-width and aperture
    MatrixNd coefficients;      // V/m, rows n (azimuthal), columns p (longitudinal)
    std::vector<double> kr;     // 1/mm, per column
    MatrixNd a_kz;              // V/m/mm
    MatrixNd a_omega_c;         // T/mm
    std::vector<bool> fast_wave; // per column: J_n (else I_n)
    double ncells = 0.0;        // signed: < 0 shifts the cell origin by half a cell
    const Mesh *field_mesh = nullptr; // not owned; none: zero field
    double mesh_scale = 1.0;          // V/m: the mesh holds the field of the coefficients over it
    bool has_dipole = false;    // a non-zero n = 1 row: the field on the axis is transverse too

    // An unusable default (no mesh, zero field) that the setters complete.
    Pillbox_Cavity() { set_nsteps(10), enable_end_fields(); }
    // Takes its arguments unchecked: the table reader builds cavities of
    // length 0, or of a field that is not finite, and warns of them itself.
    // Every other caller refuses them first with check_construction.
    Pillbox_Cavity(const MatrixNd &coefficients, double f, double cell_length, double ncells); // V/m, Hz, m
    // Refuses (std::invalid_argument) what would leave a cavity no region, a
    // NaN length or a field NaN wherever it reaches.
    static void check_construction(const MatrixNd &coefficients, double f, double cell_length, double ncells);
    void check_new_frequency(double f) const override { check_frequency(f); }

    void set_coefficients(const MatrixNd &c); // V/m
    void update_variables();
    void init_field();
    // New cell length (m): the field region becomes one cell from z0 and the
    // mesh of the new key is attached.
    void set_cell_length(double Lc);

    double full_length() const { return std::fabs(ncells) * (cell_length / 1000.0) * 1000.0; } // mm
    double get_length() const override { return (z1 - z0) / 1000.0; }                          // m
    double get_cell_length() const { return cell_length / 1000.0; }                            // m
    void set_z1(double z) { set_region_end(z, full_length()); } // m; -1 restores the full length
    const MatrixNd &get_coefficients() const { return coefficients; }

    RF_MeshKey mesh_key() const;
    // The analytic field without the phasor (Ex, Ey, Ez; Bx, By, Bz) at x, y, z in mm.
    ComplexFieldPair get_field_analytic(double x, double y, double z) const;
    FieldScales field_scales() const override;
    ComplexFieldPair get_field_complex(double x, double y, double z, double t) const override;

private:
    // Mode amplitudes in the three forms the sums read.
    struct Amplitudes {
        const MatrixNd &A;       // V/m
        const MatrixNd &kz;      // A kz, V/m/mm
        const MatrixNd &omega_c; // A omega / c, T/mm
    };
    void derive_amplitudes(const MatrixNd &A, MatrixNd &A_kz, MatrixNd &A_omega_c) const;

    // A non-zero mode's factors at one (x, y), which every z there shares:
    // its angular and radial factors, or its share of the dipole on the axis.
    struct ModeAt {
        size_t n, p;
        double cn, sn, Z, D, Q;
        bool axis_dipole;
    };
    // The modes at (x, y) in the order they are summed; false when
    // abandon(units), asked every row of modes, ends the walk.
    template <class Abandon>
    bool modes_at(const Amplitudes &a, double x, double y, std::vector<ModeAt> &modes, Abandon &&abandon) const;
    // The field at (x, y) of those modes, cz and sz the cos and sin of
    // kz z per column p.
    ComplexFieldPair sum_modes(const Amplitudes &a, const std::vector<ModeAt> &modes, const std::vector<double> &cz,
                               const std::vector<double> &sz, double x, double y) const;
    void longitudinal(double z, std::vector<double> &cz, std::vector<double> &sz) const;
    template <class Change> void remesh(Change &&change);
    static void check_coefficients(const MatrixNd &c);
};

#endif
