#ifndef HALVEX_ELEMENTS_INTEGRATORS_PARALLEL_ODE_SOLVER_HPP
#define HALVEX_ELEMENTS_INTEGRATORS_PARALLEL_ODE_SOLVER_HPP

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_odeiv2.h>

#include "core/parameter_checks.hpp"

// The choice of integrator for the particles' equations of motion, the
// tolerances of the adaptive GSL steppers, and one GSL driver per ODE system
// (one per worker thread). Drivers are never copied: a copy takes the
// settings only.
class Parallel_ODE_Solver {
public:
    enum Algorithm : int {
        ANALYTIC = 0, // uniform-field pushers, no driver
        LEAPFROG = 1, // kick-drift-kick, no driver
        RK2 = 2,      // own third-order step with a second-order error estimate
        RK4 = 3,
        RKF45 = 4,
        RKCK = 5,
        RK8PD = 6,
        MSADAMS = 7,
        YOSHIDA4 = 8, // own symplectic triple jump
    };

    int odeint_algorithm = RK4;
    // Owned; driver i serves system i. Mutable: a tracking call, const, may
    // make the driver of its thread when it first needs one.
    mutable std::vector<gsl_odeiv2_driver *> gsl_drivers;
    // The tolerances: below 0 or NaN, GSL can make no driver; infinite, every
    // step is taken whole.
    double odeint_epsabs = 1.0; // absolute tolerance, in each state component's unit
    static constexpr HVX::Domain odeint_epsabs_domain{"odeint_epsabs", "", HVX::Range::nonnegative};
    double odeint_epsrel = 0.0; // relative tolerance
    // mm, MeV/c per step: the loosest absolute tolerance a driver keeps. A
    // looser one (the default 1) bounds nothing: an adaptive scheme would
    // keep steps that the fields' meshes and edges do not allow. It acts as
    // this, along S and in a volume, so that no setting is coarser than the
    // default. An infinite one keeps its meaning: every step whole.
    static constexpr double loosest_epsabs = 1e-4;
    static double driver_epsabs(double epsabs) {
        return std::isinf(epsabs) ? epsabs : std::min(epsabs, loosest_epsabs);
    }
    // A tolerance below the rounding of the state cannot be met: the error
    // estimate of a step-doubling or multistep scheme never falls below a few
    // ulps of |y|, so the step shrinks until it no longer moves z and the
    // stepper creeps on to its step limit (rk4 at 1e-14 through a standing
    // wave at 500 MeV/c; a 7 TeV/c proton at 1e-12). Every driver allows each
    // component at least this share of its own size, and exactly the
    // tolerance's error wherever that is larger (`hold_at_rounding`).
    static constexpr double finest_epsrel = 16.0 * std::numeric_limits<double>::epsilon();
    // Wraps the driver's error control so; false (the driver as it was)
    // where the wrapper cannot be made.
    static bool hold_at_rounding(gsl_odeiv2_driver *d);
    // The tolerance of the components `which` of a driver made here held
    // `share` (<= 1) of what it was made with, the others' as made, until
    // the next call: a particle's own.
    static void share_tolerance(gsl_odeiv2_driver *d, double share, std::initializer_list<int> which);
    // Whether a user's tolerance asks for less than that of some coordinate
    // of the state y (n components; one not finite, a lifetime without end,
    // asks nothing).
    static bool finer_than_held(double epsabs, double epsrel, const double *y, size_t n) {
        if (!(epsrel < finest_epsrel))
            return false;
        for (size_t i = 0; i < n; ++i)
            if (std::isfinite(y[i]) && epsabs + epsrel * std::fabs(y[i]) < finest_epsrel * std::fabs(y[i]))
                return true;
        return false;
    }
    // Says so, the first time in a track (`said`, cleared as it begins).
    static void say_if_held(std::atomic<bool> &said, double epsabs, double epsrel, const double *y, size_t n) {
        if (!said.load(std::memory_order_relaxed) && finer_than_held(epsabs, epsrel, y, n) && !said.exchange(true))
            say_held(epsabs);
    }
    static void say_held(double epsabs);
    // Particles a driver gave up on are lost where their integration
    // stopped: "<n> particles are lost where their integration stopped in
    // <where>", then ": " and the cause of `status` when one is given
    // (GSL's status; max_steps the driver's limit).
    static void say_lost_where_stopped(uint64_t n, const std::string &where, int status = GSL_SUCCESS,
                                       unsigned long max_steps = 0);
    // msadams chooses the order that allows the longest next step: at a
    // tolerance far above its errors that is its lowest, of first order,
    // however short its steps. A looser tolerance acts as this one.
    static constexpr double msadams_loosest_epsabs = 1e-7;
    static double driver_epsabs(int algorithm, double epsabs) {
        return algorithm == MSADAMS ? std::min(epsabs, msadams_loosest_epsabs) : driver_epsabs(epsabs);
    }
    // A tolerance in mm and MeV/c holds a particle of less momentum than
    // this one (MeV/c) to less of its own: its share of the tolerance is
    // its momentum against this one (1 at or above it, and for NaN).
    static constexpr double tolerance_momentum = 5.0;
    static double slow_share(double P) { return P < tolerance_momentum ? P / tolerance_momentum : 1.0; }
    // Its error follows its tolerance more than its steps: held to one
    // tolerance whatever steps the user sets, a finer step gives another
    // error, as often larger as not. The loosest is shared among the steps
    // set over a stretch (`share`, the stretch's part in one of them: 1 at
    // the default), as half the root of the share, down to a ten-thousandth
    // of it, where the rounding of the state nears: the half so that no
    // step finer than the default's errs by more than twice its error (at
    // the root alone a 3-D RF map's at 237 steps was three times that at
    // its 200, now 0.6 times). mm, MeV/c.
    static double msadams_shared_epsabs(double share) {
        return share < 1.0 ? 0.5 * msadams_loosest_epsabs * std::sqrt(std::max(share, 4e-8)) // NaN: the loosest
                           : msadams_loosest_epsabs;
    }
    // Along S an element's own default steps are up to 200 (a map's): the
    // share counts from there.
    static constexpr int msadams_default_steps_along_s = 200;
    // Along S a step of the element (its length over nsteps: one at the
    // default) is crossed in as few steps of its own as the tolerance lets an
    // adaptive Runge-Kutta scheme take: held to 1e-4 in each, a coil's or a
    // uniform field's kick is 1e-4 off. There the loosest is per element,
    // shared among its steps, so that however many steps the user sets its
    // error stays within it: in mm and MeV/c for the transverse position and
    // momentum, 100 times that for the time and the longitudinal momentum,
    // whose gains are large (an RF step's error is a far smaller part of it).
    static constexpr double loosest_epsabs_along_s = 1e-6;
    static constexpr double loosest_longitudinal_along_s = 100.0 * loosest_epsabs_along_s;
    static bool tightened_along_s(int algorithm) { return algorithm >= RK4 && algorithm <= RK8PD; }
    static constexpr HVX::Domain odeint_epsrel_domain{"odeint_epsrel", "", HVX::Range::nonnegative};
    // Internal steps a driver may take between two resets (one particle and
    // call) before it fails; C++ only.
    unsigned long odeint_max_steps = 1000000;

    Parallel_ODE_Solver() = default;
    Parallel_ODE_Solver(const Parallel_ODE_Solver &other)
        : odeint_algorithm(other.odeint_algorithm), odeint_epsabs(other.odeint_epsabs),
          odeint_epsrel(other.odeint_epsrel), odeint_max_steps(other.odeint_max_steps) {}
    Parallel_ODE_Solver &operator=(const Parallel_ODE_Solver &other) {
        odeint_algorithm = other.odeint_algorithm;
        odeint_epsabs = other.odeint_epsabs;
        odeint_epsrel = other.odeint_epsrel;
        odeint_max_steps = other.odeint_max_steps;
        return *this;
    }
    ~Parallel_ODE_Solver() { free_gsl_drivers(); }

    // Exact, case-sensitive keyword; false (with a message) leaves the setting.
    bool set_odeint_algorithm(const char *name);
    const char *get_odeint_algorithm() const;
    // A tolerance outside its domain is refused (std::invalid_argument) in
    // the name of `owner`: the Python wrappers pass the class the user knows.
    void set_odeint_epsabs(double e, const char *owner = "Parallel_ODE_Solver") {
        odeint_epsabs_domain.check(owner, e);
        odeint_epsabs = e;
    }
    void set_odeint_epsrel(double e, const char *owner = "Parallel_ODE_Solver") {
        odeint_epsrel_domain.check(owner, e);
        odeint_epsrel = e;
    }
    // The code of an algorithm's name; -1 for a name it does not know.
    static int algorithm_code(const char *name);
    // Every name it knows, in code order, for the refusals of other names:
    // "analytic, leapfrog, ... and yoshida4".
    static std::string algorithm_names();
    // An adaptive step is accepted within epsabs + epsrel |y| only: with both
    // 0 none is, and every particle off a straight line is lost. Either may
    // be set first, so the pair is refused as a pass or a track begins.
    static void check_tolerances(const char *owner, int algorithm, double epsabs, double epsrel) {
        if (algorithm >= RK2 && algorithm <= MSADAMS && epsabs == 0.0 && epsrel == 0.0)
            HVX::refuse_parameter(owner, odeint_epsabs_domain.parameter, epsabs, odeint_epsabs_domain.unit,
                                  "above 0 while the odeint_epsrel is 0");
    }
    double get_odeint_epsabs() const { return odeint_epsabs; }
    double get_odeint_epsrel() const { return odeint_epsrel; }
    bool uses_gsl_driver() const { return odeint_algorithm > LEAPFROG; }
    // The steps a scheme takes where a Runge-Kutta scheme takes one, for the
    // same accuracy: the uniform-field pusher is of first order, leapfrog of
    // second, msadams keeps to low orders where fields start and end (and
    // whole steps at a loose tolerance), and the triple jump's reach past its
    // step shortens what it resolves. The Runge-Kutta schemes size their own.
    static int substeps_of(int algorithm) {
        switch (algorithm) {
        case ANALYTIC: return 16;
        case LEAPFROG: return 4;
        case YOSHIDA4: return 4;
        case MSADAMS: return 8;
        default: return 1;
        }
    }

    // One driver per system; the systems must stay in place until the drivers
    // are freed. A driver that cannot be made: message, drivers freed,
    // std::bad_alloc.
    void init_gsl_drivers(const std::vector<gsl_odeiv2_system> &systems);
    void init_gsl_drivers(const std::vector<gsl_odeiv2_system> &systems, double epsabs, double epsrel);
    // The same, each driver made by `make`.
    void init_gsl_drivers(const std::vector<gsl_odeiv2_system> &systems,
                          const std::function<gsl_odeiv2_driver *(const gsl_odeiv2_system &)> &make);
    void free_gsl_drivers();
    // A driver of these settings for one system (which must stay in place
    // while it lives); nullptr when it cannot be made.
    gsl_odeiv2_driver *new_gsl_driver(const gsl_odeiv2_system &system) const;
    // The same held to epsabs, times scale_abs[i] in component i where given.
    gsl_odeiv2_driver *new_gsl_driver(const gsl_odeiv2_system &system, double epsabs, const double *scale_abs) const;
    // The same holding the components `across` (the transverse position and
    // momentum) to `transverse` and the others to `longitudinal`: the plain
    // control where the two are the same.
    gsl_odeiv2_driver *new_gsl_driver(const gsl_odeiv2_system &system, double transverse, double longitudinal,
                                      std::initializer_list<int> across) const;

    // integrate's answer when it was asked to stop.
    static constexpr int stopped = -1000;
    // Steps between two questions inside one integration.
    static constexpr unsigned long steps_per_question = 64;
    // gsl_odeiv2_driver_apply step for step, with its bits and statuses, but
    // asking stopping(steps) every steps_per_question steps: a stepper facing
    // a tolerance it cannot meet takes its million steps, seconds, inside one
    // call. `stopped` when it said yes, y and t where the steps got to.
    // Each step is no longer than limit(t, y, fresh[, whole]) (> 0), which
    // sets `fresh` where the stepper must forget what it knows of the steps
    // before (a field that starts or ends there), and `whole` where the
    // step it allows is to be taken as it is, unrefined (one that carries
    // the particle across an edge it has landed by); a step with a trial
    // point the system refuses (GSL_EBADFUNC, a particle out of the aperture)
    // is tried again at half its length, until half would be below
    // `shortest`: only then does the refusal stand, with y and t at the
    // step's start, for a trial point beyond it is no reason to stop. A
    // refusal for which retried() says false stands at once, and so does a
    // limit of 0.
    static constexpr size_t max_dimension = 16;
    struct EveryRefusal {
        bool operator()() const { return true; }
    };
    // A multistep scheme's next step is built from the lengths of the steps
    // before it: after a sliver left over at the end of a stretch (a step a
    // hair short of it) its coefficients, and its error, run wild. The steps
    // to the end of a stretch are as many as the stepper would take, of one
    // length, the last reaching past the end (cut to it, the end is hit to
    // the bit).
    static bool multistep(const gsl_odeiv2_driver *d) { return d->s->type == gsl_odeiv2_step_msadams; }
    // A multistep scheme's history of one particle, kept from one call that
    // takes it on to the next (a volume's chunks, the pieces of an element
    // between its table rows): the stepper that holds it, its evolution
    // (its steps' count, and the rates where the last one ended, which
    // msadams reads as it goes on) and the driver's next step. Started
    // afresh at each, it climbs from first order every time: with rows
    // every thousandth of the way 1.4e-3 of a sextupole's effect, 7.5e-3 of
    // an undulator's. Kept by the particle, not by the thread's driver,
    // which kept only the last one it took: the track is the same at any
    // number of threads. The evolution too: a driver's own held the rates
    // of another particle, or none yet, and a particle that went on on
    // another thread's driver went on from those. `take` puts the
    // particle's history in the driver, `keep` the driver's in the
    // particle (false, nothing kept, where none could be made).
    struct StepFree {
        void operator()(gsl_odeiv2_step *s) const { gsl_odeiv2_step_free(s); }
    };
    struct EvolveFree {
        void operator()(gsl_odeiv2_evolve *e) const { gsl_odeiv2_evolve_free(e); }
    };
    struct History {
        std::unique_ptr<gsl_odeiv2_step, StepFree> step; // null until first kept
        std::unique_ptr<gsl_odeiv2_evolve, EvolveFree> evolve;
        bool kept = false;
        double h = 0.0; // the driver's next step
    };
    // The first particles of a beam keep one (about 4 kB each); those beyond start afresh.
    static constexpr size_t max_histories = size_t(1) << 16;
    static void take(gsl_odeiv2_driver *d, History &h);
    static bool keep(gsl_odeiv2_driver *d, History &h);
    static void even_out(gsl_odeiv2_driver *d, double rest) {
        const double r = std::fabs(rest), h = std::fabs(d->h);
        if (!(r > 0.0 && h > 0.0))
            return;
        const double n = std::ceil(r / h * (1.0 - 1e-9));
        d->h = std::copysign((n <= 1.0 ? r * (1.0 + 1e-9) : r / n), d->h);
    }
    // What the caller makes of each step taken: y where it ends, y0 where
    // it started (a state the caller knows an invariant of); as it is, by
    // default.
    struct AsTaken {
        void operator()(const double *, double *) const {}
    };
    template <class Stopping, class Limit, class Retried = EveryRefusal, class Taken = AsTaken>
    static int integrate(gsl_odeiv2_driver *d, double *t, double t1, double y[], Stopping &&stopping, Limit &&limit,
                         double shortest, Retried &&retried = {}, bool crosses_jumps = false, Taken &&taken = {}) {
        const double sign = d->h > 0.0 ? 1.0 : -1.0;
        const size_t dim = d->sys->dimension;
        d->n = 0;
        if (sign * (t1 - *t) < 0.0)
            GSL_ERROR("integration limit and/or step direction not consistent", GSL_EINVAL);
        if (dim > max_dimension)
            GSL_ERROR("system too large for the retried steps", GSL_EBADLEN);
        double y0[max_dimension];
        const bool multistep = Parallel_ODE_Solver::multistep(d);
        while (sign * (t1 - *t) > 0.0) {
            bool fresh = false, whole = false;
            // A step cut short by the limit (to land on an edge) is no
            // reason for the next to start from its length.
            const double wanted = std::fabs(d->h);
            double cap;
            if constexpr (std::is_invocable_v<Limit &, double, double *, bool &, bool &>)
                cap = limit(*t, y, fresh, whole);
            else
                cap = limit(*t, y, fresh);
            if (std::fabs(d->h) > cap) {
                if (cap == 0.0)
                    return GSL_EBADFUNC; // the particle goes no further: a refusal where it stands
                d->h = sign * cap;
            }
            whole = whole && cap < sign * (t1 - *t);
            if (whole)
                d->h = sign * cap;
            else if (multistep)
                even_out(d, t1 - *t);
            if (fresh) {
                gsl_odeiv2_evolve_reset(d->e);
                gsl_odeiv2_step_reset(d->s);
            }
            const double t0 = *t, h0 = d->h;
            std::copy(y, y + dim, y0);
            const int status = whole ? gsl_odeiv2_evolve_apply_fixed_step(d->e, nullptr, d->s, d->sys, t, d->h, y)
                                     : gsl_odeiv2_evolve_apply(d->e, d->c, d->s, d->sys, t, t1, &d->h, y);
            if (status == GSL_EBADFUNC && std::isfinite(shortest) && retried()) {
                std::copy(y0, y0 + dim, y);
                *t = t0;
                gsl_odeiv2_evolve_reset(d->e);
                gsl_odeiv2_step_reset(d->s);
                if (!(0.5 * std::fabs(h0) >= shortest))
                    return status;
                d->h = 0.5 * h0;
                continue;
            }
            if (status == GSL_FAILURE && crosses_jumps) {
                // A step across a jump in the field errs by the jump times
                // its length whatever its order: shortened to the rounding
                // of time and still over the tolerance, it is as right as
                // any can be, and is taken so.
                std::copy(y0, y0 + dim, y);
                *t = t0;
                double h = std::max(std::fabs(d->h), 4.0 * std::numeric_limits<double>::epsilon() * std::fabs(t0));
                h = sign * std::min(h, sign * (t1 - t0));
                if (const int forced = gsl_odeiv2_evolve_apply_fixed_step(d->e, nullptr, d->s, d->sys, t, h, y);
                    forced != GSL_SUCCESS)
                    return forced;
                d->h = sign * wanted;
            } else if (status != GSL_SUCCESS) {
                return status;
            }
            taken(y0, y);
            if (std::fabs(h0) < wanted && std::fabs(d->h) >= std::fabs(h0))
                d->h = sign * std::max(std::fabs(d->h), wanted);
            if (d->nmax > 0 && d->n > d->nmax)
                return GSL_EMAXITER;
            if (std::fabs(d->h) > d->hmax)
                d->h = sign * d->hmax;
            if (std::fabs(d->h) < d->hmin)
                return GSL_ENOPROG;
            if (++d->n % steps_per_question == 0 && stopping(steps_per_question))
                return stopped;
        }
        return GSL_SUCCESS;
    }
    // Steps as the driver takes them, a refusal standing at once.
    template <class Stopping>
    static int integrate(gsl_odeiv2_driver *d, double *t, double t1, double y[], Stopping &&stopping) {
        return integrate(
            d, t, t1, y, stopping,
            [](double, const double *, bool &) { return std::numeric_limits<double>::infinity(); },
            std::numeric_limits<double>::infinity());
    }
};

#endif
