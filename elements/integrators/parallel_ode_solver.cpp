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

// GSL's own control of a driver (plain or scaled), which it decides with,
// but each component's allowed error at least finest_epsrel of its size:
// the error handed on is scaled down where the floor is the larger, and
// is the very same elsewhere.
struct HeldControl {
    gsl_odeiv2_control *own = nullptr;
    double scale = 1.0; // the least of the components' scales of the absolute tolerance
    double least = 0.0; // the least error any component is allowed: below it no floor bites
    // Each component's tolerance is held to 1 / weight (>= 1) of its own
    // where `weighed`, its floor not; `heaviest`: the largest weight.
    double weight[Parallel_ODE_Solver::max_dimension] = {};
    double heaviest = 1.0;
    bool weighed = false;
};

void *held_alloc() { return new (std::nothrow) HeldControl; }

void held_free(void *state) {
    auto *held = static_cast<HeldControl *>(state);
    if (held->own)
        gsl_odeiv2_control_free(held->own);
    delete held;
}

int held_init(void *state, double epsabs, double epsrel, double a_y, double a_dydt) {
    auto *held = static_cast<HeldControl *>(state);
    held->least = epsabs * held->scale;
    return held->own ? gsl_odeiv2_control_init(held->own, epsabs, epsrel, a_y, a_dydt) : GSL_SUCCESS;
}

double allowed(const gsl_odeiv2_control *own, double y, double dydt, double h, size_t i) {
    double D = 0.0;
    own->type->errlevel(own->state, y, dydt, h, i, &D);
    return D;
}

int held_hadjust(void *state, size_t dim, unsigned int ord, const double y[], const double yerr[],
                 const double yp[], double *h) {
    const auto *held = static_cast<const HeldControl *>(state);
    const gsl_odeiv2_control *own = held->own;
    if (dim > Parallel_ODE_Solver::max_dimension)
        return own->type->hadjust(own->state, dim, ord, y, yerr, yp, h);
    const bool weighed = held->weighed;
    // Nearly always no component is large enough for its floor to matter.
    double most = 0.0;
    for (size_t i = 0; i < dim; ++i)
        most = std::max(most, std::fabs(y[i]));
    double err[Parallel_ODE_Solver::max_dimension];
    if (!(Parallel_ODE_Solver::finest_epsrel * most > held->least / held->heaviest)) {
        if (!weighed)
            return own->type->hadjust(own->state, dim, ord, y, yerr, yp, h);
        for (size_t i = 0; i < dim; ++i)
            err[i] = yerr[i] * held->weight[i];
        return own->type->hadjust(own->state, dim, ord, y, err, yp, h);
    }
    for (size_t i = 0; i < dim; ++i) {
        const double weight = weighed ? held->weight[i] : 1.0;
        const double finest = Parallel_ODE_Solver::finest_epsrel * std::fabs(y[i]);
        const double D = finest > 0.0 ? allowed(own, y[i], yp[i], *h, i) : finest;
        err[i] = D < finest * weight ? yerr[i] * (D / finest) : yerr[i] * weight;
    }
    return own->type->hadjust(own->state, dim, ord, y, err, yp, h);
}

int held_errlevel(void *state, const double y, const double dydt, const double h, const size_t i, double *errlev) {
    const gsl_odeiv2_control *own = static_cast<HeldControl *>(state)->own;
    const int status = own->type->errlevel(own->state, y, dydt, h, i, errlev);
    *errlev = std::max(*errlev, Parallel_ODE_Solver::finest_epsrel * std::fabs(y));
    return status;
}

int held_set_driver(void *state, const gsl_odeiv2_driver *d) {
    gsl_odeiv2_control *own = static_cast<HeldControl *>(state)->own;
    return own ? gsl_odeiv2_control_set_driver(own, d) : GSL_SUCCESS;
}

const gsl_odeiv2_control_type held_control = {"held at rounding", held_alloc, held_init, held_hadjust,
                                              held_errlevel, held_set_driver, held_free};

// The driver made with epsabs (times scale_abs[i] in component i where
// given), its control wrapped.
bool hold(gsl_odeiv2_driver *d, double epsabs, const double *scale_abs) {
    gsl_odeiv2_control *held = gsl_odeiv2_control_alloc(&held_control);
    if (!held)
        return false;
    auto *state = static_cast<HeldControl *>(held->state);
    state->own = d->c;
    if (scale_abs)
        state->scale = *std::min_element(scale_abs, scale_abs + d->sys->dimension);
    state->least = epsabs * state->scale;
    d->c = held;
    gsl_odeiv2_control_set_driver(held, d);
    return true;
}

} // namespace

bool Parallel_ODE_Solver::hold_at_rounding(gsl_odeiv2_driver *d) { return hold(d, 0.0, nullptr); }

void Parallel_ODE_Solver::share_tolerance(gsl_odeiv2_driver *d, double share, std::initializer_list<int> which) {
    if (d->c->type != &held_control)
        return;
    auto *held = static_cast<HeldControl *>(d->c->state);
    held->weighed = share < 1.0;
    held->heaviest = held->weighed ? 1.0 / share : 1.0;
    if (!held->weighed)
        return;
    std::fill(held->weight, held->weight + max_dimension, 1.0);
    for (const int i : which)
        if (i >= 0 && size_t(i) < max_dimension)
            held->weight[i] = 1.0 / share;
}

int Parallel_ODE_Solver::algorithm_code(const char *name) {
    if (name)
        for (int code = 0; code <= YOSHIDA4; ++code)
            if (std::strcmp(name, keywords[code]) == 0)
                return code;
    return -1;
}

std::string Parallel_ODE_Solver::algorithm_names() {
    std::string names;
    for (int code = ANALYTIC; code <= YOSHIDA4; ++code)
        names += std::string(code == ANALYTIC ? "" : code == YOSHIDA4 ? " and " : ", ") + keywords[code];
    return names;
}

bool Parallel_ODE_Solver::set_odeint_algorithm(const char *name) {
    if (const int code = algorithm_code(name); code >= 0) {
        odeint_algorithm = code;
        return true;
    }
    HVX::error() << "unknown ODE integration algorithm '" << (name ? name : "") << "'; the algorithms are "
                 << algorithm_names() << "\n";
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
    if (d && !hold(d, epsabs, scale_abs)) {
        gsl_odeiv2_driver_free(d);
        return nullptr;
    }
    if (d) {
        gsl_odeiv2_driver_set_nmax(d, odeint_max_steps);
        cleared(d->e);
    }
    return d;
}

gsl_odeiv2_driver *Parallel_ODE_Solver::new_gsl_driver(const gsl_odeiv2_system &system, double transverse,
                                                       double longitudinal, std::initializer_list<int> across) const {
    // A tolerance the user set at or below the transverse one is the same in
    // each coordinate: the plain control then. Where such a tolerance cannot
    // be met (1e-300) GSL's scaled control ends the step at once, the plain
    // one creeps on to the step limit.
    if (longitudinal == transverse || system.dimension > max_dimension)
        return new_gsl_driver(system, transverse, nullptr);
    double scale[max_dimension];
    std::fill(scale, scale + system.dimension, longitudinal / transverse);
    for (const int i : across)
        scale[i] = 1.0;
    return new_gsl_driver(system, transverse, scale);
}

void Parallel_ODE_Solver::say_held(double epsabs) {
    HVX::warning() << "the odeint_epsabs (" << epsabs << ") is finer than double precision holds of these particles' "
                   << "coordinates: each is held to " << finest_epsrel << " of its size\n";
}

void Parallel_ODE_Solver::say_lost_where_stopped(uint64_t n, const std::string &where, int status,
                                                 unsigned long max_steps) {
    std::ostream &out = HVX::error();
    out << n << " particle" << (n == 1 ? " is" : "s are") << " lost where their integration stopped in " << where;
    if (status == GSL_EMAXITER)
        out << ": a stretch of their track would take more than " << max_steps << " integration steps";
    else if (status == GSL_ENOPROG || status == GSL_FAILURE)
        out << ": no step the integrator could take met its tolerance";
    else if (status != GSL_SUCCESS)
        out << ": " << gsl_strerror(status);
    out << "\n";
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
    init_gsl_drivers(systems, [this](const gsl_odeiv2_system &system) { return new_gsl_driver(system); });
}

void Parallel_ODE_Solver::init_gsl_drivers(const std::vector<gsl_odeiv2_system> &systems,
                                           const std::function<gsl_odeiv2_driver *(const gsl_odeiv2_system &)> &make) {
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
                gsl_drivers[j] = make(systems[j]);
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
