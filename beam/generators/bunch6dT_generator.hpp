#ifndef HALVEX_BEAM_GENERATORS_BUNCH6DT_GENERATOR_HPP
#define HALVEX_BEAM_GENERATORS_BUNCH6DT_GENERATOR_HPP

#include <cstddef>
#include <string>

#include "numerics/matrixnd.hpp"

// Settings of the bunch generator: one distribution name per phase-space axis
// with the widths that shape it. Lengths in mm, times in ns, energies in keV,
// momenta in keV/c, emittances in mm mrad, keV mm or keV ns.
class Bunch6dT_Generator {
public:
    std::string species = "electron";
    bool noise_reduc = true;
    std::string rand_generator = "halton";
    bool cathode = false;
    double q_total = 0.0;
    double ref_zpos = 0.0;
    double ref_clock = 0.0;
    double ref_ekin = 0.0;
    std::string dist_z = "gaussian";
    double sig_z = 0.0;
    double shape_z = 2.0;
    double c_sig_z = 4.0;
    double lz = 0.0;
    double rz = 0.0;
    double sig_t = 0.0;
    double shape_t = 2.0;
    double c_sig_t = 4.0;
    double lt = 0.0;
    double rt = 0.0;
    std::string dist_pz = "gaussian";
    double sig_ekin = 0.0;
    double c_sig_ekin = 4.0;
    double le = 0.0;
    double re = 0.0;
    double emit_z = 0.0;
    double emit_t = 0.0;
    double cor_ekin = 0.0;
    double e_photon = 0.0;
    double phi_eff = 0.0;
    std::string dist_x = "gaussian";
    double sig_x = 0.0;
    double shape_x = 2.0;
    double c_sig_x = 4.0;
    double lx = 0.0;
    double rx = 0.0;
    double x_off = 0.0;
    double disp_x = 0.0;
    std::string dist_y = "gaussian";
    double sig_y = 0.0;
    double shape_y = 2.0;
    double c_sig_y = 4.0;
    double ly = 0.0;
    double ry = 0.0;
    double y_off = 0.0;
    double disp_y = 0.0;
    std::string dist_px = "gaussian";
    double nemit_x = 0.0;
    double sig_px = 0.0;
    double c_sig_px = 4.0;
    double lpx = 0.0;
    double rpx = 0.0;
    double cor_px = 0.0;
    std::string dist_py = "gaussian";
    double nemit_y = 0.0;
    double sig_py = 0.0;
    double c_sig_py = 4.0;
    double lpy = 0.0;
    double rpy = 0.0;
    double cor_py = 0.0;
    // Working fields, filled only in the generator's own copy.
    double charge = 0.0;
    double mass = 0.0;
    double p_ref = 0.0;
    double nmacro = 0.0;
};

std::string to_lower(std::string text);
std::string normalize_distribution_name(const std::string &name);

// Settles names, species, reference momentum and position widths; false after
// a refusal, which has been written to HVX::error().
bool prepare_generator(Bunch6dT_Generator &generator, size_t n);
// Settles the momentum widths; sig_x, sig_y, sig_z and sig_t must hold the
// spreads of the positions already generated.
bool prepare_momentum_widths(Bunch6dT_Generator &generator);

// Fills columns 0 (X), 2 (Y), 4 (Z) and 9 (t) of M from the uniform numbers U.
bool generate_positions(Bunch6dT_Generator &generator, MatrixNd &M, const MatrixNd &U);
// Fills columns 1, 3 and 5 of M with Px, Py, Pz in keV/c.
bool generate_momenta(Bunch6dT_Generator &generator, MatrixNd &M, const MatrixNd &U);

// Refuses, as "<owner>: the generator <field> (<value> <unit>) must be
// <condition>", a setting that is not finite or a negative ref_ekin; returns
// the settings.
const Bunch6dT_Generator &require_generator_settings(const char *owner, const Bunch6dT_Generator &generator);

// n x 10 phase space (X, Px, Y, Py, Z, Pz, mass, Q, N, t) in mm, MeV/c,
// MeV/c^2, e and mm/c; the empty matrix when the settings are refused.
MatrixNd make_bunch(Bunch6dT_Generator generator, size_t n);

#endif
