#include "elements/integrators/step_types.hpp"

#include <cmath>
#include <cstring>

#include <gsl/gsl_errno.h>

namespace {

constexpr size_t DIM = 10; // the particle state

void *alloc_token(size_t) { return reinterpret_cast<void *>(1); }
int no_driver(void *, const gsl_odeiv2_driver *) { return GSL_SUCCESS; }
int no_reset(void *, size_t) { return GSL_SUCCESS; }
void no_free(void *) {}
unsigned int order_rk2(void *) { return 2; }
unsigned int order_yoshida4(void *) { return 4; }

int call(const gsl_odeiv2_system *sys, double t, const double y[], double dydt[]) {
    return GSL_ODEIV_FN_EVAL(sys, t, y, dydt);
}

// Third-order Runge-Kutta with the second-order embedded estimate; y is left
// as it was when any evaluation fails.
int rk2_apply(void *, size_t, double t, double h, double y[], double yerr[], const double dydt_in[],
              double dydt_out[], const gsl_odeiv2_system *sys) {
    double k1[DIM], k2[DIM], k3[DIM], tmp[DIM], ynew[DIM];
    int status;
    if (dydt_in)
        std::memcpy(k1, dydt_in, sizeof k1);
    else if ((status = call(sys, t, y, k1)))
        return status;
    for (size_t i = 0; i < DIM; ++i)
        tmp[i] = y[i] + 0.5 * h * k1[i];
    if ((status = call(sys, t + 0.5 * h, tmp, k2)))
        return status;
    for (size_t i = 0; i < DIM; ++i)
        tmp[i] = y[i] + h * (2.0 * k2[i] - k1[i]);
    if ((status = call(sys, t + h, tmp, k3)))
        return status;
    for (size_t i = 0; i < DIM; ++i)
        ynew[i] = y[i] + h * (k1[i] + 4.0 * k2[i] + k3[i]) / 6.0;
    if (dydt_out && (status = call(sys, t + h, ynew, dydt_out)))
        return status;
    for (size_t i = 0; i < DIM; ++i) {
        yerr[i] = h * (k2[i] - (k1[i] + 4.0 * k2[i] + k3[i]) / 6.0);
        y[i] = ynew[i];
    }
    return GSL_SUCCESS;
}

// Drifted and kicked components of the particle state (and of the volume's
// time state, which uses the same split).
constexpr int drifted[] = {0, 1, 2, 6};
constexpr int kicked[] = {3, 4, 5, 7, 8, 9};
constexpr int fixed_point_passes = 3;

// Half a kick over h/2 by the implicit midpoint rule: the kicked components
// move with the rates at the midpoint of their own update, found by an
// explicit first guess and fixed-point passes, each gaining one order in h
// (three give the local error O(h^5) that fourth order needs); positions stay
// where they are.
int half_kick(const gsl_odeiv2_system *sys, double t, double half_h, double y[], double f[]) {
    double y0[DIM], mid[DIM];
    std::memcpy(y0, y, sizeof y0);
    std::memcpy(mid, y, sizeof mid);
    for (int pass = 0; pass <= fixed_point_passes; ++pass) {
        if (int status = call(sys, t, mid, f))
            return status;
        for (int i : kicked)
            mid[i] = y0[i] + 0.5 * half_h * f[i];
    }
    for (int i : kicked)
        y[i] = 2.0 * mid[i] - y0[i]; // y0 + half_h f(mid)
    return GSL_SUCCESS;
}

// One symmetric kick-drift-kick step of length h from t: second order and
// self-adjoint, so the triple jump of it is fourth order. The drift uses the
// rates taken after the first half kick.
int kick_drift_kick(const gsl_odeiv2_system *sys, double t, double h, double y[], double f[]) {
    if (int status = half_kick(sys, t, 0.5 * h, y, f))
        return status;
    // The drift rates depend on the momentum only, so they are evaluated at
    // the start position with the kicked momentum, then the positions move.
    if (int status = call(sys, t, y, f))
        return status;
    for (int i : drifted)
        y[i] += h * f[i];
    return half_kick(sys, t + h, 0.5 * h, y, f);
}

int yoshida4_apply(void *, size_t dim, double t, double h, double y[], double yerr[], const double[],
                   double dydt_out[], const gsl_odeiv2_system *sys) {
    // The five-fold composition stays within [t, t + h].
    double a, b;
    triple_jump_reach(t, h, a, b);
    const Yoshida4Weights &w = yoshida4_weights(a >= StepsWithin::lo && b <= StepsWithin::hi);
    const int n = w.n;
    double y0[DIM], f[DIM];
    std::memcpy(y0, y, sizeof y0);
    // The last sub-step ends on t + h itself, not on the rounded sum of the
    // others: a field that ends there is still met.
    const double end = t + h;
    double s = t;
    for (int i = 0; i < n; ++i) {
        const double hs = i + 1 < n ? w.c[i] * h : end - s;
        if (int status = kick_drift_kick(sys, s, hs, y, f)) {
            std::memcpy(y, y0, sizeof y0);
            return status;
        }
        s += hs;
    }
    if (dydt_out) {
        if (int status = call(sys, t + h, y, dydt_out)) {
            std::memcpy(y, y0, sizeof y0);
            return status;
        }
    }
    for (size_t i = 0; i < dim; ++i)
        yerr[i] = 0.0;
    return GSL_SUCCESS;
}

const gsl_odeiv2_step_type rk2_type = {"rk2", 1, 1, alloc_token, rk2_apply, no_driver, no_reset, order_rk2, no_free};
const gsl_odeiv2_step_type yoshida4_type = {"yoshida4", 1, 1, alloc_token, yoshida4_apply, no_driver, no_reset,
                                            order_yoshida4, no_free};

} // namespace

const gsl_odeiv2_step_type *my_odeiv2_step_rk2 = &rk2_type;
const gsl_odeiv2_step_type *gsl_odeiv2_step_yoshida4 = &yoshida4_type;
