#ifndef HALVEX_TRACKING_TRACKING_OPTIONS_HPP
#define HALVEX_TRACKING_TRACKING_OPTIONS_HPP

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include "core/parameter_checks.hpp"

// The settings of tracking in time through a volume. A plain value: nothing
// is checked when stored; a track checks them as it begins (below) and
// interprets them as it runs. Times are c*t in mm; an interval of 0 switches
// its event off.
struct TrackingOptions {
    std::string odeint_algorithm = "rk4"; // integrator name
    double odeint_epsabs = 1.0;           // absolute error bound of the integrator
    double odeint_epsrel = 0.0;           // relative error bound of the integrator
    bool backtrack_at_entrance = false;   // drift the beam back so its head sits on the entrance plane
    int verbosity = 0;                    // > 0: progress line and status messages
    double dt_mm = std::numeric_limits<double>::infinity();     // mm/c, integration step; < 0 backward
    double t_max_mm = std::numeric_limits<double>::infinity();  // mm/c, end of forward tracking
    double t_min_mm = -std::numeric_limits<double>::infinity(); // mm/c, end of backward tracking
    double tt_dt_mm = 0.0;                // mm/c, between transport-table rows
    std::string tt_select = "all";        // which particles the rows describe
    double sc_dt_mm = 0.0;                // mm/c, between space-charge kicks
    double cfx_dt_mm = 0.0;               // mm/c, between collective-effect kicks
    size_t emission_nsteps = 10;          // kick and row intervals per emission duration
    double emission_range = 2.0;          // length of the emission phase, in emission durations
    double wp_dt_mm = 0.0;                // mm/c, between watch-point files
    std::string wp_basename = "watch_beam"; // stem of the watch-point file names
    bool wp_gzip = false;                 // compress watch-point files with gzip -9
};

// Refuses, before a track begins, the settings that can only give garbage:
// `owner` names whose they are ("Volume", "TrackingOptions"). A time step of
// 0 would track nothing; a NaN (as a bound, an interval or a step) compares
// false with everything; a tolerance below 0 or NaN allocates no integrator.
// Infinities keep their meaning: no bound, no step limit, never due.
inline void check_tracking_options(const TrackingOptions &o, const char *owner) {
    if (!(o.dt_mm != 0.0 && !std::isnan(o.dt_mm)))
        HVX::refuse_parameter(owner, "dt_mm", o.dt_mm, "mm/c", "a number other than 0");
    HVX::require_nonnegative(o.odeint_epsabs, owner, "odeint_epsabs");
    HVX::require_nonnegative(o.odeint_epsrel, owner, "odeint_epsrel");
    const std::pair<const char *, double> times[] = {{"t_max_mm", o.t_max_mm}, {"t_min_mm", o.t_min_mm},
                                                     {"tt_dt_mm", o.tt_dt_mm}, {"sc_dt_mm", o.sc_dt_mm},
                                                     {"cfx_dt_mm", o.cfx_dt_mm}, {"wp_dt_mm", o.wp_dt_mm}};
    for (const auto &[name, value] : times)
        HVX::require_number(value, owner, name, "mm/c");
    HVX::require_number(o.emission_range, owner, "emission_range");
}

// The fields in declaration order, for tables over all of them:
// X(name) for each field.
#define HVX_TRACKING_OPTIONS_FIELDS(X)                                                                         \
    X(odeint_algorithm) X(odeint_epsabs) X(odeint_epsrel) X(backtrack_at_entrance) X(verbosity) X(dt_mm)       \
    X(t_max_mm) X(t_min_mm) X(tt_dt_mm) X(tt_select) X(sc_dt_mm) X(cfx_dt_mm) X(emission_nsteps)             \
    X(emission_range) X(wp_dt_mm) X(wp_basename) X(wp_gzip)

#endif
