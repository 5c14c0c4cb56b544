#ifndef HALVEX_BEAM_GENERATORS_TWISS_SAMPLING_HPP
#define HALVEX_BEAM_GENERATORS_TWISS_SAMPLING_HPP

#include <cstddef>
#include <vector>

#include "numerics/matrixnd.hpp"

// Twiss parameters in the form both bunch twins share: the longitudinal plane
// is (l, dl) = (t, pt) in space coordinates and (z, delta) in time coordinates.
struct TwissPlanes {
    double emitt_x, emitt_y, emitt_z; // normalised
    double alpha_x, alpha_y, alpha_z;
    double beta_x, beta_y, beta_z;
    double sigma_l, sigma_dl;
};

// Sampled coordinates before dispersion and before the longitudinal
// correlation k (dl - k l) that the assembly applies.
struct TwissSample {
    std::vector<double> x, xp, y, yp, l, dl;
    double k = 0.0;
};

// Pseudo-random: normal deviates from HVX::rng, truncated at +-cut when cut > 0,
// the first particle on the reference orbit and the sample mean removed.
TwissSample sample_twiss(const TwissPlanes &twiss, double mass, double P_ref, size_t n, double cut);
// Quasi-random: a 6-dimensional Halton sequence through a Gaussian truncated at
// +-cut (6 when cut <= 0); deterministic.
TwissSample sample_twiss_quasi_random(const TwissPlanes &twiss, double mass, double P_ref, size_t n, double cut);

// Coordinates gained per unit of the longitudinal deviation dl.
struct TwissDispersion {
    double disp_x, disp_px, disp_y, disp_py, disp_z;
};

// What a twiss record calls its longitudinal fields, with the units of each.
struct TwissLongitudinalNames {
    const char *sigma_l, *sigma_dl;
    const char *emitt_z_unit, *beta_z_unit, *sigma_l_unit, *sigma_dl_unit, *disp_z_unit;
};

// Refuses, as "<owner>: the <parameter> (<value> <unit>) must be <condition>",
// the arguments of a bunch drawn from twiss parameters that can only give NaN
// coordinates: the species of require_species, a reference momentum not above
// 0, a NaN cut, and a record field that is not finite, or an emittance or beta
// below 0 (named "twiss <field>"). An emittance or a beta of 0 is a cold or
// undrawn plane and is kept; so is a negative spread (a uniform distribution).
void require_twiss_bunch(const char *owner, double mass, double population, double Q, double P_ref,
                         const TwissPlanes &twiss, const TwissDispersion &dispersion,
                         const TwissLongitudinalNames &names, double cut);

// The phase space of a bunch in time coordinates from twiss parameters (dl is
// the momentum deviation in per mille): n rows of (X, Px, Y, Py, Z, Pz, mass,
// Q, N), the first particle on the reference orbit with Pz = P_ref. Drawn as
// sample_twiss draws, so that both bunch twins see the same deviates.
MatrixNd twiss_phase_space_T(double mass, double population, double Q, double P_ref, const TwissPlanes &twiss,
                             const TwissDispersion &dispersion, size_t n, double cut);

#endif
