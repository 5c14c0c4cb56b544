#ifndef HALVEX_ELEMENTS_RF_SW_STRUCTURE_HPP
#define HALVEX_ELEMENTS_RF_SW_STRUCTURE_HPP

#include "elements/rf/harmonic_structure.hpp"

// A standing-wave structure: cell harmonics n = 1, 2, ... of an axisymmetric
// TM mode, Ez = sum a_n B0(kr_n r) sin(n pi z' / Lc).
class SW_Structure : public Harmonic_Structure<SW_Structure> {
public:
    static constexpr const char *class_name = "SW_Structure";

    // An unusable default (no mesh, zero field) that the setters complete.
    SW_Structure() { set_nsteps(10), enable_end_fields(); }
    SW_Structure(const std::vector<double> &coefficients, double f, double cell_length, double ncells); // V/m, Hz, m
    SW_Structure(double coefficient, double f, double cell_length, double ncells)                     // V/m, Hz, m
        : SW_Structure(std::vector<double>{coefficient}, f, cell_length, ncells) {}

    void set_coefficients(const std::vector<double> &c); // V/m
    void update_variables();
    // New cell length (m): the harmonics, z1 and the mesh of the new key.
    void set_cell_length(double Lc);

    RF_MeshKey mesh_key() const;

    // The terms of the analytic sum: Ez and Er real, Btheta imaginary.
    struct Sums {
        double Ez = 0.0, Er = 0.0, B = 0.0;
    };
    size_t harmonic_number(size_t i) const { return i + 1; }
    double phase(size_t i, double zp) const { return double(i + 1) * rf::pi * zp / cell_length; } // zp in mm
    // rad/mm along a path at c: the faster of the harmonic's two travelling halves.
    double beat_rate(size_t i) const { return std::fabs(omega) + double(i + 1) * rf::pi / cell_length; }
    // P: the harmonic's a B0, a_kz g and a_omega_c g; s, c: sine and cosine of its phase.
    static void add_term(const double *P, double s, double c, Sums &S) {
        S.Ez += P[0] * s;
        S.Er -= P[1] * c;
        S.B += P[2] * s;
    }
    static RZ_Node node(double r, const Sums &S) {
        return RZ_Node(Complex(S.Ez), Complex(r * S.Er), Complex(0.0, r * S.B));
    }
};

#endif
