#ifndef HALVEX_BEAM_GENERATORS_TWISS_SAMPLING_HPP
#define HALVEX_BEAM_GENERATORS_TWISS_SAMPLING_HPP

#include <cstddef>
#include <vector>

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

#endif
