#ifndef HALVEX_TRACKING_TRACKING_OPTIONS_HPP
#define HALVEX_TRACKING_TRACKING_OPTIONS_HPP

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include "core/hvx.hpp"
#include "core/parameter_checks.hpp"
#include "elements/integrators/parallel_ode_solver.hpp"

// The settings of tracking in time through a volume. Times are c*t in mm; an
// interval of 0 switches its event off. Each number has its domain declared
// beside it: the Python setters refuse a value outside it where it is given,
// and a track checks them all as it begins (a library caller may write the
// fields directly). Infinities keep their meaning: no bound, no step limit,
// never due, every step accepted.
struct TrackingOptions {
    using Range = HVX::Range;
    std::string odeint_algorithm = "rk4"; // integrator name
    double odeint_epsabs = 1.0;           // absolute error bound of the integrator
    static constexpr const HVX::Domain &odeint_epsabs_domain = Parallel_ODE_Solver::odeint_epsabs_domain;
    double odeint_epsrel = 0.0; // relative error bound of the integrator
    static constexpr const HVX::Domain &odeint_epsrel_domain = Parallel_ODE_Solver::odeint_epsrel_domain;
    bool backtrack_at_entrance = false; // drift the beam back so its head sits on the entrance plane
    int verbosity = 0;                  // > 0: progress line and status messages
    double dt_mm = std::numeric_limits<double>::infinity(); // mm/c, integration step; < 0 backward; 0 refused
    static constexpr HVX::Domain dt_mm_domain{"dt_mm", "mm/c", Range::number, "a number other than 0"};
    double t_max_mm = std::numeric_limits<double>::infinity(); // mm/c, end of forward tracking
    static constexpr HVX::Domain t_max_mm_domain{"t_max_mm", "mm/c", Range::number};
    double t_min_mm = -std::numeric_limits<double>::infinity(); // mm/c, end of backward tracking
    static constexpr HVX::Domain t_min_mm_domain{"t_min_mm", "mm/c", Range::number};
    double tt_dt_mm = 0.0; // mm/c, between transport-table rows
    static constexpr HVX::Domain tt_dt_mm_domain{"tt_dt_mm", "mm/c", Range::number};
    std::string tt_select = "all"; // which particles the rows describe
    double sc_dt_mm = 0.0;         // mm/c, between space-charge kicks
    static constexpr HVX::Domain sc_dt_mm_domain{"sc_dt_mm", "mm/c", Range::number};
    double cfx_dt_mm = 0.0; // mm/c, between collective-effect kicks
    static constexpr HVX::Domain cfx_dt_mm_domain{"cfx_dt_mm", "mm/c", Range::number};
    size_t emission_nsteps = 10; // kick and row intervals per emission duration; 0: one
    double emission_range = 2.0; // length of the emission phase, in emission durations
    static constexpr HVX::Domain emission_range_domain{"emission_range", "", Range::number};
    double wp_dt_mm = 0.0; // mm/c, between watch-point files
    static constexpr HVX::Domain wp_dt_mm_domain{"wp_dt_mm", "mm/c", Range::number};
    std::string wp_basename = "watch_beam"; // stem of the watch-point file names
    bool wp_gzip = false;                   // compress watch-point files with gzip -9

    // Refuses `value` for the option of `domain` in the name of `owner`
    // ("Volume", "TrackingOptions"). A NaN compares false with everything; a
    // tolerance below 0 or NaN allocates no integrator; a time step of 0
    // would track nothing (the ranges let the infinities through).
    static void check(const HVX::Domain &domain, const char *owner, double value) {
        if (&domain == &dt_mm_domain && value == 0.0)
            HVX::refuse_parameter(owner, domain.parameter, value, domain.unit, domain.condition);
        domain.check(owner, value);
    }
};

// Refuses, before a track begins, the settings that can only give garbage.
inline void check_tracking_options(const TrackingOptions &o, const char *owner) {
    using T = TrackingOptions;
    const std::pair<const HVX::Domain &, double> numbers[] = {
        {T::dt_mm_domain, o.dt_mm},       {T::odeint_epsabs_domain, o.odeint_epsabs},
        {T::odeint_epsrel_domain, o.odeint_epsrel}, {T::t_max_mm_domain, o.t_max_mm},
        {T::t_min_mm_domain, o.t_min_mm}, {T::tt_dt_mm_domain, o.tt_dt_mm},
        {T::sc_dt_mm_domain, o.sc_dt_mm}, {T::cfx_dt_mm_domain, o.cfx_dt_mm},
        {T::wp_dt_mm_domain, o.wp_dt_mm}, {T::emission_range_domain, o.emission_range}};
    for (const auto &[domain, value] : numbers)
        T::check(domain, owner, value);
    const int algorithm = Parallel_ODE_Solver::algorithm_code(o.odeint_algorithm.c_str());
    Parallel_ODE_Solver::check_tolerances(owner, algorithm < 0 ? Parallel_ODE_Solver::RK4 : algorithm, // as run
                                          o.odeint_epsabs, o.odeint_epsrel);
}

// The integrator name a volume keeps for `name`: its own when it is one,
// else "rk4", which a track would run with anyway; a name it does not know
// is said where it is set, in the name of `owner`, with the names it knows.
inline std::string odeint_algorithm_run(const std::string &name, const char *owner) {
    if (Parallel_ODE_Solver::algorithm_code(name.c_str()) >= 0)
        return name;
    HVX::warning() << owner << ": unknown ODE integration algorithm '" << name
                   << "', so rk4 is used; the algorithms are " << Parallel_ODE_Solver::algorithm_names() << "\n";
    return "rk4";
}

// The fields in declaration order, for tables over all of them:
// X(name) for each field.
#define HVX_TRACKING_OPTIONS_FIELDS(X)                                                                         \
    X(odeint_algorithm) X(odeint_epsabs) X(odeint_epsrel) X(backtrack_at_entrance) X(verbosity) X(dt_mm)       \
    X(t_max_mm) X(t_min_mm) X(tt_dt_mm) X(tt_select) X(sc_dt_mm) X(cfx_dt_mm) X(emission_nsteps)             \
    X(emission_range) X(wp_dt_mm) X(wp_basename) X(wp_gzip)

#endif
