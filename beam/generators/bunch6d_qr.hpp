#ifndef HALVEX_BEAM_GENERATORS_BUNCH6D_QR_HPP
#define HALVEX_BEAM_GENERATORS_BUNCH6D_QR_HPP

#include <cstddef>

#include "beam/bunch6d.hpp"

// A bunch from twiss parameters sampled with a 6-dimensional Halton sequence:
// equal arguments give equal bunches. A cut of 0 or less means 6 sigma.
Bunch6d Bunch6d_QR(double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t n,
                   double cut = 0.0);

#endif
