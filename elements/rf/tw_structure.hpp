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

    RF_MeshKey mesh_key() const;
    RZ_Node analytic_rz(double r, double z) const; // mm -> (Ez, Er, Btheta)
};

#endif
