#ifndef HALVEX_ELEMENTS_INTEGRATORS_STEP_TYPES_HPP
#define HALVEX_ELEMENTS_INTEGRATORS_STEP_TYPES_HPP

#include <cmath>

#include <gsl/gsl_odeiv2.h>

// GSL step types of our own, used by GSL drivers like GSL's own. Both keep no
// state and work on the 10-component particle state.
//
// "rk2": third-order Runge-Kutta step with an embedded second-order error
// estimate.
//
// "yoshida4": Yoshida's triple jump of a symmetric kick-drift-kick step,
// fourth order and symplectic for fields that are smooth over the whole step.
// Drifted components 0, 1, 2, 6 (x, y, c t, lifetime) move with the rates after
// the kick; kicked components 3, 4, 5, 7, 8, 9 (momentum, spin) by the
// implicit midpoint rule. Its negative sub-step samples the field up to 0.35 h
// outside the step: a step that would reach outside the stretch StepsWithin
// gives (where the field ends or stops being smooth) is taken instead as
// Suzuki's five-fold composition of the same step, also of fourth order,
// which samples only within the step. No error estimate (yerr 0): with an
// error control every step is accepted.
extern const gsl_odeiv2_step_type *my_odeiv2_step_rk2;
extern const gsl_odeiv2_step_type *gsl_odeiv2_step_yoshida4;

// The farthest points a yoshida4 step from t of length h samples as a triple
// jump, t + w1 h and t + (1 - w1) h with w1 = 1 / (2 - 2^(1/3)); lo <= hi.
inline void triple_jump_reach(double t, double h, double &lo, double &hi) {
    const double w1 = 1.0 / (2.0 - std::cbrt(2.0));
    const double a = t + w1 * h, b = t + (1.0 - w1) * h;
    lo = a < b ? a : b, hi = a < b ? b : a;
}

// The sub-steps of a yoshida4 step as fractions of it, n of them: the triple
// jump, or Suzuki's five-fold composition, which samples within the step.
struct Yoshida4Weights {
    double c[5];
    int n;
};
inline const Yoshida4Weights &yoshida4_weights(bool triple) {
    static const double w1 = 1.0 / (2.0 - std::cbrt(2.0)), p = 1.0 / (4.0 - std::cbrt(4.0));
    static const Yoshida4Weights jump{{w1, 1.0 - 2.0 * w1, w1, 0.0, 0.0}, 3},
        fivefold{{p, p, 1.0 - 4.0 * p, p, p}, 5};
    return triple ? jump : fivefold;
}

// The stretch of the independent variable that yoshida4 steps on this thread
// may sample, for one scope; unbounded outside any.
struct StepsWithin {
    static inline thread_local double lo = -HUGE_VAL, hi = HUGE_VAL;
    double kept_lo, kept_hi;
    StepsWithin(double a, double b) : kept_lo(lo), kept_hi(hi) { lo = a < b ? a : b, hi = a < b ? b : a; }
    ~StepsWithin() { lo = kept_lo, hi = kept_hi; }
    StepsWithin(const StepsWithin &) = delete;
    StepsWithin &operator=(const StepsWithin &) = delete;
};

#endif
