#ifndef HALVEX_ELEMENTS_RF_HARMONIC_STRUCTURE_HPP
#define HALVEX_ELEMENTS_RF_HARMONIC_STRUCTURE_HPP

#include <cmath>
#include <map>
#include <vector>

#include <gsl/gsl_sf_bessel.h>

#include "core/parallel.hpp"
#include "elements/rf/rf_field.hpp"
#include "elements/rf/rf_mesh_key.hpp"
#include "elements/rf/rf_region.hpp"
#include "numerics/mesh_cint.hpp"

// Radial functions of one harmonic at x = kr r: J0(x) and J1(x)/x for a fast
// wave, I0(x) and I1(x)/x for a slow one, with their limits on the axis.
inline void rz_radial(bool fast, double x, double &B0, double &g) {
    if (std::fabs(x) > rf::small_bessel_argument) {
        B0 = fast ? gsl_sf_bessel_J0(x) : gsl_sf_bessel_I0(x);
        g = (fast ? gsl_sf_bessel_J1(x) : gsl_sf_bessel_I1(x)) / x;
    } else {
        B0 = 1.0, g = 0.5;
    }
}

// Node of an axisymmetric TM field: (Ez, Er, Btheta) as phasors.
using RZ_Node = StaticVector<3, Complex>;
using RZ_Mesh = TMesh2d_CINT<RZ_Node>;

// The (r, z) core shared by the standing- and travelling-wave structures: an
// analytic sum of harmonics (Derived::analytic_rz) sampled once per key into a
// class-wide table, and a field query of one bicubic read, one phasor and a
// rotation of (Er, Btheta) into x and y.
template <class Derived> class Harmonic_Structure : public RF_Element<Derived>, public RF_Region {
public:
    using KEY = RF_MeshKey;
    // Entries are made on the caller's thread and never changed once filled
    // (a sampling that fails takes its entry with it); a map's nodes stay
    // put, so field_mesh stays valid for every holder.
    static inline std::map<KEY, RZ_Mesh> field_table;

    static constexpr size_t n_r = 101; // radial nodes, the last at the radius

    double cell_length = 0.0; // mm
    std::vector<double> coefficients; // V/m
    std::vector<double> kr;           // 1/mm
    std::vector<double> a_kz;         // V/m/mm
    std::vector<double> a_omega_c;    // T/mm
    std::vector<bool> fast_wave;      // J0, J1 (else I0, I1)
    double ncells = 0.0;              // signed: < 0 shifts the cell origin by half a cell
    const RZ_Mesh *field_mesh = nullptr; // not owned; none: zero field

    double full_length() const { return (cell_length / 1000.0) * std::fabs(ncells) * 1000.0; } // mm
    double get_length() const override { return (z1 - z0) / 1000.0; }                          // m
    double get_cell_length() const { return cell_length / 1000.0; }                            // m
    void set_z1(double z) { set_region_end(z, full_length()); } // m; -1 restores the full length
    const std::vector<double> &get_coefficients() const { return coefficients; }

    // Attaches the mesh of the current key, sampling it if the table lacks it.
    void init_field() {
        const double L = full_length(), R = radius;
        if (!(std::isfinite(L) && L > 0.0 && std::isfinite(R) && R > 0.0)) {
            field_mesh = nullptr; // no finite region to sample
            return;
        }
        const Derived &self = static_cast<const Derived &>(*this);
        field_mesh = &shared_mesh(field_table, self.mesh_key(), [&](RZ_Mesh &mesh) {
            // At least 4 z nodes: the cubic read needs them.
            const size_t nz = std::max<size_t>(4, size_t(101.0 * std::fabs(ncells)));
            mesh.resize(n_r, nz);
            HVX::parallel_for(n_r, [&](size_t, size_t first, size_t last) {
                for (size_t i = first; i < last; i++) {
                    const double r = double(i) * R / double(n_r - 1);
                    for (size_t j = 0; j < nz; j++)
                        mesh.elem(i, j) = self.analytic_rz(r, double(j) * L / double(nz - 1));
                }
            });
        });
    }

    // The analytic field without the phasor: E = (Er, Etheta, Ez), B = (Br, Btheta, Bz).
    ComplexFieldPair get_field_analytic(double r, double z) const { // mm
        const RZ_Node v = static_cast<const Derived &>(*this).analytic_rz(r, z);
        return {ComplexVector3(v[1], Complex(), v[0]), ComplexVector3(Complex(), v[2], Complex())};
    }

    ComplexFieldPair get_field_complex(double x, double y, double z, double t) const override {
        this->warn_if_t0_unset();
        ComplexFieldPair F;
        if (!field_mesh || answered_outside(x, y, z, F))
            return F;
        const Complex P = this->phasor(t);
        const double rho = std::hypot(x, y);
        const double ur = double(field_mesh->size1() - 1) * rho / radius;
        const double uz = z * double(field_mesh->size2() - 1) / full_length();
        const RZ_Node V = (*field_mesh)(ur, uz); // zero outside the nodes
        const Complex Ez = V[0] * P, Er = V[1] * P, Bt = V[2] * P;
        F.first[2] = Ez;
        put_static_Bfield(F);
        if (rho == 0.0)
            return F;
        const double c = x / rho, s = y / rho;
        F.first[0] = Er * c, F.first[1] = Er * s;
        F.second[0] -= Bt * s;
        F.second[1] += Bt * c;
        return F;
    }

protected:
    // Frequency, cell length, number of cells, radius, steps, end fields and
    // aperture as every structure sets them up; the coefficients follow.
    void setup(double f, double cell_length_mm, double n_cells) { // Hz, mm
        this->omega = rf::omega_from_frequency(f);
        ncells = n_cells;
        this->set_nsteps(size_t(std::ceil(10.0 * std::fabs(n_cells))));
        this->enable_end_fields();
        cell_length = cell_length_mm;
        radius = rf::tm010_radius_times_f / rf::frequency_from_omega(this->omega);
    }
    void finish_setup() {
        set_z1(-1.0);
        this->set_aperture(radius / 1000.0, -1.0, "circular");
    }
};

#endif
