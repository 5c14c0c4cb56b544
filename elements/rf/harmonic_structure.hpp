#ifndef HALVEX_ELEMENTS_RF_HARMONIC_STRUCTURE_HPP
#define HALVEX_ELEMENTS_RF_HARMONIC_STRUCTURE_HPP

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <stdexcept>
#include <tuple>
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
// analytic sum of harmonics sampled once per key into a class-wide table, and
// a field query of one bicubic read, one phasor and a rotation of (Er,
// Btheta) into x and y. Derived gives a harmonic's longitudinal phase at z'
// (phase), its term (add_term into its Sums), the node of the sums (node),
// its number (harmonic_number), update_variables and mesh_key.
template <class Derived> class Harmonic_Structure : public RF_Element<Derived>, public RF_Region<Derived> {
    using Region = RF_Region<Derived>;

public:
    using Region::radius;
    using Region::z0;
    using Region::z1;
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
    FieldScales field_scales() const override {
        double peak = 0.0; // V/m: on the axis no harmonic's field exceeds its coefficient
        for (double c : coefficients)
            peak += std::fabs(c);
        FieldScales s = this->rf_scales(cell_length / 16.0, peak);
        if (peak == 0.0)
            return RF_Field::without_pattern(s, norm(this->static_Bfield));
        double fastest = 0.0; // rad/mm
        for (size_t i = 0; i < coefficients.size(); i++)
            if (coefficients[i] != 0.0)
                fastest = std::max(fastest, derived().beat_rate(i));
        if (fastest > 0.0 && std::isfinite(fastest))
            s.beat = rf::two_pi / fastest;
        return s;
    }
    void set_z1(double z) { set_region_end(z, full_length()); } // m; -1 restores the full length
    const std::vector<double> &get_coefficients() const { return coefficients; }
    void check_new_frequency(double f) const override { Region::check_frequency(f); }

    // Attaches the mesh of the current key, sampling it if the table lacks it.
    // Refuses (std::invalid_argument) harmonics that are not finite, also
    // where there is no region to sample, and harmonics whose field a double
    // cannot hold within the radius; a refusal or a stop changes nothing.
    void init_field() {
        check_coefficients();
        const double L = full_length(), R = radius;
        if (!(std::isfinite(L) && L > 0.0 && std::isfinite(R) && R > 0.0)) {
            field_mesh = nullptr; // no finite region to sample
            return;
        }
        check_field_range();
        field_mesh = &shared_mesh(field_table, derived().mesh_key(), [&](RZ_Mesh &mesh) { sample(mesh, R, L); });
    }

    // The analytic field without the phasor: E = (Er, Etheta, Ez), B = (Br, Btheta, Bz).
    ComplexFieldPair get_field_analytic(double r, double z) const { // mm
        const RZ_Node v = analytic_rz(r, z);
        return {ComplexVector3(v[1], Complex(), v[0]), ComplexVector3(Complex(), v[2], Complex())};
    }

    // (Ez, Er, Btheta) at (r, z) in mm, summed from the last harmonic to the
    // first. A harmonic without a coefficient adds nothing, also where its
    // I0 overflows (0 * inf would make the sum NaN).
    RZ_Node analytic_rz(double r, double z) const {
        const Derived &self = derived();
        const double zp = shifted(z);
        typename Derived::Sums S;
        for (size_t i = coefficients.size(); i-- > 0;) {
            if (coefficients[i] == 0.0)
                continue;
            double P[3];
            radial_terms(i, r, P);
            const double arg = self.phase(i, zp);
            self.add_term(P, std::sin(arg), std::cos(arg), S);
        }
        return self.node(r, S);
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
    using Region::answered_outside;
    using Region::put_static_Bfield;
    using Region::set_region_end;

    // Frequency, cell length, number of cells, radius, steps, end fields and
    // aperture as every structure sets them up, once the frequency and the
    // number of cells are refused or taken; the coefficients follow.
    void setup(double f, double cell_length_mm, double n_cells) { // Hz, mm
        Region::check_frequency(f);
        Region::check_cells(n_cells, 6.0 * n_r * 101.0); // 101 z nodes of 3 complex values a cell
        this->omega = rf::omega_from_frequency(f);
        ncells = n_cells;
        this->set_own_nsteps(size_t(std::ceil(10.0 * std::fabs(n_cells))));
        this->enable_end_fields();
        cell_length = cell_length_mm;
        radius = rf::tm010_radius_times_f / rf::frequency_from_omega(this->omega);
    }
    void finish_setup() {
        set_z1(-1.0);
        this->set_aperture(radius / 1000.0, -1.0, "circular");
    }

    // Changes the harmonics (change(), then Derived::update_variables) and
    // attaches their mesh. Harmonics refused or a sampling stopped (Ctrl-C,
    // no memory) give back all the change touched, `kept` included: the
    // structure answers with the mesh it had.
    template <class Change, class... Kept> void remesh(Change &&change, Kept &...kept) {
        auto saved = std::make_tuple(coefficients, kr, a_kz, a_omega_c, fast_wave, cell_length, this->z1, kept...);
        try {
            change();
            derived().update_variables();
            init_field();
        } catch (...) {
            std::tie(coefficients, kr, a_kz, a_omega_c, fast_wave, cell_length, this->z1, kept...) = std::move(saved);
            throw;
        }
    }

private:
    // Above this a field (V/m, or T) is refused: far beyond any structure,
    // and with room for the sums and the cubic read to stay finite.
    static constexpr double field_limit = 1e300;
    // Rows sampled together: a node's longitudinal factors serve the block.
    static constexpr size_t rows_per_block = 16;
    static constexpr size_t block_bytes = size_t(16) << 20; // of radial terms, at the most

    const Derived &derived() const { return static_cast<const Derived &>(*this); }
    Derived &derived() { return static_cast<Derived &>(*this); }
    double shifted(double z) const { return ncells < 0.0 ? z + cell_length / 2.0 : z; } // mm

    // Harmonic i's radial factors at r (mm) times its amplitudes: a B0, a_kz g, a_omega_c g.
    void radial_terms(size_t i, double r, double *P) const {
        double B0, g;
        rz_radial(fast_wave[i], r * kr[i], B0, g);
        P[0] = coefficients[i] * B0, P[1] = a_kz[i] * g, P[2] = a_omega_c[i] * g;
    }

    // A NaN passes every range test below, and its field is NaN wherever the
    // harmonic reaches.
    void check_coefficients() const {
        for (size_t i = 0; i < coefficients.size(); i++)
            if (!std::isfinite(coefficients[i]))
                HVX::refuse_parameter(Derived::class_name, coefficient_name(i).c_str(), coefficients[i], "V/m",
                                      "finite");
    }
    // As the caller gave it: E0 alone, or E0[i] of several.
    std::string coefficient_name(size_t i) const {
        return coefficients.size() == 1 ? std::string("E0") : "E0[" + std::to_string(i) + "]";
    }

    // A slow harmonic grows as I0(kr r) and I1(kr r) towards the radius:
    // high ones leave the range of doubles there, and a mesh holding
    // infinities reads NaN near them, on the axis too. The radial factors
    // grow with r (|J0| <= 1 and |J1(x)/x| <= 1/2), so their values at the
    // radius bound every node.
    void check_field_range() const {
        double Ez = 0.0, Er = 0.0, B = 0.0; // bounds of the sums, V/m, V/m, T
        for (size_t i = 0; i < coefficients.size(); i++) {
            if (coefficients[i] == 0.0)
                continue;
            double B0 = 1.0, g = 0.5;
            if (!fast_wave[i])
                rz_radial(false, radius * kr[i], B0, g);
            const double ez = std::fabs(coefficients[i]) * B0, er = radius * std::fabs(a_kz[i]) * g,
                         b = radius * std::fabs(a_omega_c[i]) * g;
            if (ez > field_limit || er > field_limit || b > field_limit) {
                std::ostringstream s;
                s << "small enough to keep the field of harmonic " << derived().harmonic_number(i)
                  << " within the limit of " << field_limit << " V/m inside the radius " << radius << " mm";
                if (!fast_wave[i])
                    s << " (it grows as I0(kr r) up to kr r = " << radius * kr[i] << ")";
                HVX::refuse_parameter(Derived::class_name, coefficient_name(i).c_str(), coefficients[i], "V/m",
                                      s.str().c_str());
            }
            Ez += ez, Er += er, B += b;
        }
        if (Ez > field_limit || Er > field_limit || B > field_limit) {
            std::ostringstream s;
            s << Derived::class_name << ": the harmonics together have a field beyond the limit of " << field_limit
              << " V/m within the radius " << radius << " mm";
            throw std::invalid_argument(s.str());
        }
    }

    // Fills the mesh with the sums of analytic_rz, in its order. The radial
    // factors depend on the row alone and the longitudinal ones on the column
    // alone: the Bessel functions are taken once a row and the sines once a
    // column of a block of rows, not once a node (a row has nz nodes).
    void sample(RZ_Mesh &mesh, double R, double L) const { // mm
        const Derived &self = derived();
        const size_t nz = std::max<size_t>(4, size_t(101.0 * std::fabs(ncells))); // the cubic read needs 4
        mesh = RZ_Mesh(n_r, nz, HVX::zeros_in_blocks<RZ_Node>(n_r * nz));
        std::vector<size_t> live; // harmonics with a coefficient, the last first
        for (size_t i = coefficients.size(); i-- > 0;)
            if (coefficients[i] != 0.0)
                live.push_back(i);
        const size_t M = live.size();
        const size_t block = std::clamp<size_t>(block_bytes / (3 * sizeof(double) * std::max<size_t>(M, 1)), 1,
                                                rows_per_block);
        const auto row_r = [&](size_t i) { return double(i) * R / double(n_r - 1); };
        // A harmonic's radial or longitudinal factors, or its term at a node, count as a sample.
        HVX::StopPoll stop(HVX::field_samples_per_question);
        HVX::parallel_for(n_r, [&](size_t chunk, size_t first, size_t last) {
            std::vector<double> P(3 * block * M), sc(2 * M);
            for (size_t i0 = first; i0 < last; i0 += block) {
                const size_t rows = std::min(block, last - i0);
                for (size_t b = 0; b < rows; b++) {
                    if (stop(chunk, M + 1))
                        return;
                    for (size_t m = 0; m < M; m++)
                        radial_terms(live[m], row_r(i0 + b), &P[3 * (b * M + m)]);
                }
                for (size_t j = 0; j < nz; j++) {
                    if (stop(chunk, (M + 1) * (rows + 1)))
                        return;
                    const double zp = shifted(double(j) * L / double(nz - 1));
                    for (size_t m = 0; m < M; m++) {
                        const double arg = self.phase(live[m], zp);
                        sc[2 * m] = std::sin(arg), sc[2 * m + 1] = std::cos(arg);
                    }
                    for (size_t b = 0; b < rows; b++) {
                        typename Derived::Sums S;
                        const double *Pb = P.data() + 3 * b * M;
                        for (size_t m = 0; m < M; m++)
                            self.add_term(Pb + 3 * m, sc[2 * m], sc[2 * m + 1], S);
                        mesh.elem(i0 + b, j) = self.node(row_r(i0 + b), S);
                    }
                }
            }
        });
        stop.throw_if_stopped();
    }
};

#endif
