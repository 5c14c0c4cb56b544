#include "elements/integrators/parallel_ode_solver.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/hvx.hpp"
#include "core/parallel.hpp"
#include "elements/integrators/step_types.hpp"

namespace {

// Keywords in code order.
const char *const keywords[] = {"analytic", "leapfrog", "rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "yoshida4"};

const gsl_odeiv2_step_type *step_type_of(int code) {
    switch (code) {
    case Parallel_ODE_Solver::RK2: return my_odeiv2_step_rk2;
    case Parallel_ODE_Solver::RK4: return gsl_odeiv2_step_rk4;
    case Parallel_ODE_Solver::RKF45: return gsl_odeiv2_step_rkf45;
    case Parallel_ODE_Solver::RKCK: return gsl_odeiv2_step_rkck;
    case Parallel_ODE_Solver::RK8PD: return gsl_odeiv2_step_rk8pd;
    case Parallel_ODE_Solver::MSADAMS: return gsl_odeiv2_step_msadams;
    default: return gsl_odeiv2_step_yoshida4;
    }
}

} // namespace

int Parallel_ODE_Solver::algorithm_code(const char *name) {
    if (name)
        for (int code = 0; code <= YOSHIDA4; ++code)
            if (std::strcmp(name, keywords[code]) == 0)
                return code;
    return -1;
}

bool Parallel_ODE_Solver::set_odeint_algorithm(const char *name) {
    if (const int code = algorithm_code(name); code >= 0) {
        odeint_algorithm = code;
        return true;
    }
    HVX::error() << "unknown ODE integration algorithm '" << (name ? name : "") << "'\n";
    return false;
}

const char *Parallel_ODE_Solver::get_odeint_algorithm() const {
    return odeint_algorithm >= 0 && odeint_algorithm < YOSHIDA4 ? keywords[odeint_algorithm] : keywords[YOSHIDA4];
}

namespace {
// An evolution's work arrays are read before this system writes them (the
// error control takes the rates at a step's end times a weight of 0, which
// a NaN left in memory makes NaN): none holds anything unwritten.
gsl_odeiv2_evolve *cleared(gsl_odeiv2_evolve *e) {
    if (e)
        for (double *a : {e->y0, e->yerr, e->dydt_in, e->dydt_out})
            std::fill(a, a + e->dimension, 0.0);
    return e;
}

// The history's stepper and evolution in the driver, the driver's in the history.
void swap_in(gsl_odeiv2_driver *d, Parallel_ODE_Solver::History &h) {
    gsl_odeiv2_step *step = d->s;
    gsl_odeiv2_evolve *evolve = d->e;
    d->s = h.step.release(), d->e = h.evolve.release();
    h.step.reset(step), h.evolve.reset(evolve);
    gsl_odeiv2_step_set_driver(d->s, d);
    gsl_odeiv2_evolve_set_driver(d->e, d);
}
} // namespace

gsl_odeiv2_driver *Parallel_ODE_Solver::new_gsl_driver(const gsl_odeiv2_system &system) const {
    return new_gsl_driver(system, driver_epsabs(odeint_algorithm, odeint_epsabs), nullptr);
}

gsl_odeiv2_driver *Parallel_ODE_Solver::new_gsl_driver(const gsl_odeiv2_system &system, double epsabs,
                                                       const double *scale_abs) const {
    const gsl_odeiv2_step_type *type = step_type_of(odeint_algorithm);
    gsl_odeiv2_driver *d =
        scale_abs ? gsl_odeiv2_driver_alloc_scaled_new(&system, type, 1.0, epsabs, odeint_epsrel, 1.0, 0.0, scale_abs)
                  : gsl_odeiv2_driver_alloc_y_new(&system, type, 1.0, epsabs, odeint_epsrel);
    // An adaptive stepper facing a tolerance it cannot meet (a field jump, a
    // zero tolerance) may otherwise creep on for ever.
    if (d) {
        gsl_odeiv2_driver_set_nmax(d, odeint_max_steps);
        cleared(d->e);
    }
    return d;
}

void Parallel_ODE_Solver::take(gsl_odeiv2_driver *d, History &h) {
    swap_in(d, h);
    d->h = h.h;
}

bool Parallel_ODE_Solver::keep(gsl_odeiv2_driver *d, History &h) {
    if (!h.step)
        h.step.reset(gsl_odeiv2_step_alloc(d->s->type, d->sys->dimension));
    if (!h.evolve)
        h.evolve.reset(cleared(gsl_odeiv2_evolve_alloc(d->sys->dimension)));
    if (!h.step || !h.evolve)
        return false;
    h.h = d->h;
    swap_in(d, h);
    gsl_odeiv2_driver_reset(d);
    return true;
}

void Parallel_ODE_Solver::init_gsl_drivers(const std::vector<gsl_odeiv2_system> &systems) {
    free_gsl_drivers();
    if (!uses_gsl_driver())
        return;
    gsl_drivers.assign(systems.size(), nullptr);
    // Each driver is made on a thread of its own, so that it lands in that
    // thread's heap: drivers made one after the other share cache lines,
    // which the workers then write at every step.
    HVX::parallel_for(
        systems.size(),
        [&](size_t, size_t first, size_t last) {
            for (size_t j = first; j < last; ++j)
                gsl_drivers[j] = new_gsl_driver(systems[j]);
        },
        systems.size());
    for (gsl_odeiv2_driver *d : gsl_drivers)
        if (!d) {
            HVX::error() << "cannot allocate gsl ODE integrator\n";
            free_gsl_drivers();
            throw std::bad_alloc();
        }
}

void Parallel_ODE_Solver::init_gsl_drivers(const std::vector<gsl_odeiv2_system> &systems, double epsabs,
                                           double epsrel) {
    odeint_epsabs = epsabs;
    odeint_epsrel = epsrel;
    init_gsl_drivers(systems);
}

void Parallel_ODE_Solver::free_gsl_drivers() {
    for (gsl_odeiv2_driver *d : gsl_drivers)
        if (d)
            gsl_odeiv2_driver_free(d);
    gsl_drivers.clear();
}
