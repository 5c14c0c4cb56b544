#ifndef HALVEX_NUMERICS_STATS_HPP
#define HALVEX_NUMERICS_STATS_HPP

#include <cstddef>

// Weighted covariance of two strided columns about known means, with the
// unbiased normalisation W / (W^2 - sum w^2); strides count doubles.
// NaN for n = 0; every weight (zero and negative too) takes part.
double stats_wcovariance_m(const double *w, size_t wstride, const double *x, size_t xstride, const double *y,
                           size_t ystride, size_t n, double mean_x, double mean_y);

#endif
