#ifndef HALVEX_ELEMENTS_INTEGRATORS_STEP_TYPES_HPP
#define HALVEX_ELEMENTS_INTEGRATORS_STEP_TYPES_HPP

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
// outside the step; a hard field edge inside or next to a step lowers the
// order. No error estimate (yerr 0): with an error control every step is
// accepted.
extern const gsl_odeiv2_step_type *my_odeiv2_step_rk2;
extern const gsl_odeiv2_step_type *gsl_odeiv2_step_yoshida4;

#endif
