#ifndef HALVEX_ELEMENTS_RF_RF_FIELDMAP_2D_HPP
#define HALVEX_ELEMENTS_RF_RF_FIELDMAP_2D_HPP

#include <cmath>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "elements/rf/rf_fieldmap_1d.hpp"

// An axisymmetric RF field given on a (z, r) grid: node (i, j) at map z =
// i hz and r = j hr holds (Ez, Er) in E and (Bz, Btheta) in B. Er points
// along (x, y)/r; Btheta enters as (Bx, By) = Btheta (y, -x)/r, along -theta.
// M is TMesh2d_LINT or TMesh2d_CINT of StaticVector<2, Complex>.
template <class M> class RF_FieldMap_2d : public RF_Element<RF_FieldMap_2d<M>>, public RF_MapScale {
public:
    static constexpr const char *class_name = "RF_FieldMap_2d";
    static constexpr const char *python_name =
        std::is_same_v<M, TMesh2d_CINT<StaticVector<2, Complex>>> ? "RF_FieldMap_2d_CINT" : "RF_FieldMap_2d";
    static const char *owner_name() { return python_name; }
    using RF_Field::omega;
    using RF_Field::phi;
    using Node = StaticVector<2, Complex>;

    // No part, zero length, spacing 1 m.
    RF_FieldMap_2d() {
        P_map = P_actual = 1.0, amplitude = Complex(1.0);
        this->nsteps = 0;
    }
    // Electric part only; the two doubles stand where Btheta and Bz stand.
    RF_FieldMap_2d(const ComplexMesh2d &Er, const ComplexMesh2d &Ez_, double, double, double hr_, double hz_,
                   double length, double frequency, double direction_, double P_map_ = 1.0, double P_actual_ = 1.0)
        : RF_FieldMap_2d(&Er, &Ez_, nullptr, nullptr, hr_, hz_, length, frequency, direction_, P_map_, P_actual_) {}
    // Magnetic part only.
    RF_FieldMap_2d(double, double, const ComplexMesh2d &Bt, const ComplexMesh2d &Bz, double hr_, double hz_,
                   double length, double frequency, double direction_, double P_map_ = 1.0, double P_actual_ = 1.0)
        : RF_FieldMap_2d(nullptr, nullptr, &Bt, &Bz, hr_, hz_, length, frequency, direction_, P_map_, P_actual_) {}
    // Both parts. Four purely real meshes stand for a standing wave whose
    // magnetic field lags a quarter period: B is multiplied by -i.
    RF_FieldMap_2d(const ComplexMesh2d &Er, const ComplexMesh2d &Ez_, const ComplexMesh2d &Bt,
                   const ComplexMesh2d &Bz, double hr_, double hz_, double length, double frequency,
                   double direction_, double P_map_ = 1.0, double P_actual_ = 1.0)
        : RF_FieldMap_2d(&Er, &Ez_, &Bt, &Bz, hr_, hz_, length, frequency, direction_, P_map_, P_actual_) {
        for (const ComplexMesh2d *m : {&Er, &Ez_, &Bt, &Bz})
            for (size_t i = 0; i < m->size1() * m->size2(); i++)
                if (m->data()[i].im != 0.0 || std::isnan(m->data()[i].im))
                    return;
        Node *b = B.data();
        for (size_t i = 0; i < nz * nr; i++)
            for (Complex &c : b[i])
                c = Complex(c.im, -c.re);
    }

    HVX_RF_MAP_SCALE_SETTERS

    double get_length() const override { return (z1 - z0) / 1000.0; }                               // m
    void set_length(double L) override { // m
        fieldmap::check_length(python_name, L);
        z1 = L < 0.0 ? (double(nz) - 1.0) * hz : z0 + 1000.0 * L;
    }

    double get_hr() const { return hr / 1000.0; }                                            // m
    FieldScales field_scales() const override {
        const double a = std::hypot(amplitude.re, amplitude.im);
        FieldScales s = this->rf_scales(hz, E_peak * a, B_peak * a);
        s.nodes = hz, s.node0 = -z0, s.node_count = nz;
        s.radius = (double(nr) - 1.0) * hr; // beyond the last column, no field
        if (E_peak * a == 0.0 && B_peak * a == 0.0)
            return RF_Field::without_pattern(s, norm(this->static_Bfield));
        return s;
    }
    double get_hz() const { return hz / 1000.0; }                                            // m
    void set_hr(double h) { fieldmap::check_mm(fieldmap::hr_domain, python_name, h), hr = 1000.0 * h; } // m
    void set_hz(double h) { fieldmap::check_mm(fieldmap::hz_domain, python_name, h), hz = 1000.0 * h; } // m
    void set_z0(double z) { fieldmap::check_mm(fieldmap::z0_domain, python_name, z), z0 = 1000.0 * z; } // m
    void set_z1(double z) { fieldmap::check_mm(fieldmap::z1_domain, python_name, z), z1 = 1000.0 * z; } // m
    double get_nr() const { return double(nr); }
    double get_nz() const { return double(nz); }

    ComplexFieldPair get_field_complex(double x, double y, double z, double t) const override {
        this->warn_if_t0_unset();
        if (std::isnan(x) || std::isnan(y) || std::isnan(z))
            return nan_field();
        ComplexFieldPair F;
        double zm;
        if (!fieldmap::map_z(z, z0, z1, zm))
            return F;
        const double u = zm / hz; // node coordinates
        const Complex Phi = time_factor(omega, t, this->get_t0());
        if (std::isfinite(u)) {
            if (x == 0.0 && y == 0.0) {
                if (!E_absent)
                    F.first[2] = E(u, 0.0)[0] * Phi;
                if (!B_absent)
                    F.second[2] = B(u, 0.0)[0] * Phi;
            } else {
                const double r = std::hypot(x, y), v = r / hr;
                if (std::isfinite(v)) {
                    if (!E_absent) {
                        const Node e = E(u, v);
                        const Complex g = e[1] * Phi / r;
                        F.first[0] = g * x, F.first[1] = g * y, F.first[2] = e[0] * Phi;
                    }
                    if (!B_absent) {
                        const Node b = B(u, v);
                        const Complex g = b[1] * Phi / r;
                        F.second[0] = g * y, F.second[1] = g * (-x), F.second[2] = b[0] * Phi;
                    }
                }
            }
        }
        add_static_Bfield(F);
        // Where a magnetic-only map is undefined, so is the electric field.
        if (E_absent && std::isnan(F.second[0].re))
            for (size_t k = 0; k < 3; k++)
                F.first[k] = Complex(std::numeric_limits<double>::quiet_NaN());
        return F;
    }

protected:
    M E;                  // V/m, (Ez, Er)
    M B;                  // T, (Bz, Btheta)
    size_t nz = 1;        // nodes along z
    size_t nr = 1;        // nodes along r
    bool E_absent = true;
    bool B_absent = true;
    double hr = 1000.0; // mm: fieldmap::hr_domain
    double hz = 1000.0; // mm: fieldmap::hz_domain
    double z0 = 0.0;    // mm, map z of the entrance
    double z1 = 0.0;    // mm, map z of the exit
    double E_peak = 0.0; // V/m, the largest node of E at P_actual = P_map
    double B_peak = 0.0; // T, of B

private:
    // The first mesh given sets the node counts; the others must agree, and
    // a bicubic map needs four nodes along each axis.
    RF_FieldMap_2d(const ComplexMesh2d *Er, const ComplexMesh2d *Ez_, const ComplexMesh2d *Bt,
                   const ComplexMesh2d *Bz, double hr_, double hz_, double length, double frequency,
                   double direction_, double P_map_, double P_actual_) {
        const ComplexMesh2d *first = Er ? Er : Bt;
        const char *first_name = Er ? "Er" : "Btheta";
        if (first->size1() == 0 || first->size2() == 0)
            throw std::invalid_argument(std::string(first_name) + ": the mesh has no nodes");
        if constexpr (std::is_same_v<M, TMesh2d_CINT<Node>>)
            if (first->size1() < 4 || first->size2() < 4)
                throw std::invalid_argument(std::string(first_name) +
                                            ": a bicubic map needs at least 4 nodes along each axis");
        const std::pair<const ComplexMesh2d *, const char *> given[] = {{Ez_, "Ez"}, {Bt, "Btheta"}, {Bz, "Bz"}};
        for (const auto &[m, name] : given)
            if (m && m != first)
                fieldmap::require_same_shape(*first, *m, name);
        fieldmap::check_mm(fieldmap::hr_domain, python_name, hr_);
        check_map_numbers(python_name, hz_, length, frequency, P_map_, P_actual_);
        omega = rf::omega_from_frequency(frequency);
        hr = 1000.0 * hr_, hz = 1000.0 * hz_, z0 = 0.0;
        nz = first->size1(), nr = first->size2();
        set_scale(direction_, P_map_, P_actual_);
        auto fill = [this](M &mesh, const ComplexMesh2d &axial, const ComplexMesh2d &transverse) {
            mesh.resize(nz, nr);
            for (size_t i = 0; i < nz; i++)
                for (size_t j = 0; j < nr; j++)
                    mesh.elem(i, j) = Node(axial.elem(i, j), transverse.elem(i, j));
        };
        if (Er)
            fill(E, *Ez_, *Er), E_absent = false, E_peak = RF_Field::largest_phasor(E.data(), nz * nr);
        if (Bt)
            fill(B, *Bz, *Bt), B_absent = false, B_peak = RF_Field::largest_phasor(B.data(), nz * nr);
        this->nsteps = nz - 1;
        set_length(length);
    }
};

using RF_FieldMap_2d_LINT = RF_FieldMap_2d<TMesh2d_LINT<StaticVector<2, Complex>>>;
using RF_FieldMap_2d_CINT = RF_FieldMap_2d<TMesh2d_CINT<StaticVector<2, Complex>>>;

#endif
