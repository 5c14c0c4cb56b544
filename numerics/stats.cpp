/*
 * Gathers the sums in one pass over the strided columns and normalises once at the end.
 */
#include "numerics/stats.hpp"

#include <cmath>

double stats_wcovariance_m(const double *w, size_t wstride, const double *x, size_t xstride, const double *y,
                           size_t ystride, size_t n, double mean_x, double mean_y) {
    if (n == 0)
        return NAN;
    double W = 0.0, W2 = 0.0, S = 0.0;
    for (size_t i = 0; i < n; i++) {
        const double wi = w[i * wstride];
        W += wi;
        W2 += wi * wi;
        S += ((x[i * xstride] - mean_x) * wi) * (y[i * ystride] - mean_y);
    }
    // With all weights 1, W and W2 both equal n, leaving S / (n - 1).
    return (S * W) / (W * W - W2);
}
