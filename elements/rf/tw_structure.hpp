#ifndef HALVEX_ELEMENTS_RF_TW_STRUCTURE_HPP
#define HALVEX_ELEMENTS_RF_TW_STRUCTURE_HPP

#include "elements/rf/harmonic_structure.hpp"

// A travelling-wave structure: space harmonics n = n0, n0 + 1, ... with
// kz_n = (phase_advance + 2 pi n) / Lc; the cell length Lc = phase_advance /
// omega makes harmonic 0 move at the speed of light.
class TW_Structure : public Harmonic_Structure<TW_Structure> {
public:
    static constexpr const char *class_name = "TW_Structure";

    double phase_advance = 0.0; // rad per cell
    int first_harmonic = 0;     // n0
    std::vector<double> kz;     // 1/mm, signed: < 0 travels towards -z

    // An unusable default (no mesh, zero field) that the setters complete.
    TW_Structure() { set_nsteps(10), enable_end_fields(); }
    TW_Structure(const std::vector<double> &coefficients, int n0, double f, double phase_advance,
                 double ncells); // V/m, -, Hz, rad
    TW_Structure(double coefficient, int n0, double f, double phase_advance, double ncells)
        : TW_Structure(std::vector<double>{coefficient}, n0, f, phase_advance, ncells) {}

    void set_coefficients(const std::vector<double> &c, int n0); // V/m
    void update_variables(); // kz, kr, a_kz, a_omega_c, fast_wave

    RF_MeshKey mesh_key() const;

    // The terms of the analytic sum, each a travelling wave e^{-i kz z'}.
    struct Sums {
        Complex Ez, Er, B;
    };
    double harmonic_number(size_t i) const { return double(first_harmonic) + double(i); }
    double phase(size_t i, double zp) const { return -kz[i] * zp; } // zp in mm
    double beat_rate(size_t i) const { return std::fabs(omega - kz[i]); } // rad/mm along a path at c
    // P: the harmonic's a B0, a_kz g and a_omega_c g; s, c: sine and cosine of its phase.
    static void add_term(const double *P, double s, double c, Sums &S) {
        S.Ez += Complex(P[0] * s, -P[0] * c); // -i a B0 e^{-i kz z'}
        S.Er += Complex(P[1] * c, P[1] * s);
        S.B += Complex(P[2] * c, P[2] * s);
    }
    static RZ_Node node(double r, const Sums &S) { return RZ_Node(S.Ez, S.Er * r, S.B * r); }
};

#endif
