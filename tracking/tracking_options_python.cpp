#include "python/registration.hpp"
#include "python/runtime.hpp"
#include "tracking/tracking_options.hpp"

using namespace hvxpy;

namespace {
// What an option's setter takes: its own type, but the watch points' stem is
// a file name (a str, bytes or any os.PathLike).
template <auto Field> struct option_value {
    using type = void;
};
template <> struct option_value<&TrackingOptions::wp_basename> {
    using type = const FileName &;
};

// The domain of a number option: its setter refuses any value outside it.
// Whether a field has one is a flag of its own: the address of a domain is
// no constant expression where the sanitizers instrument addresses.
template <auto Field> constexpr bool has_option_domain = false;
template <auto Field> constexpr const HVX::Domain *option_domain = nullptr;
#define HVX_OPTION_DOMAIN(field)                                                                               \
    template <> constexpr bool has_option_domain<&TrackingOptions::field> = true;                             \
    template <> constexpr const HVX::Domain *option_domain<&TrackingOptions::field> = &TrackingOptions::field##_domain;
HVX_OPTION_DOMAIN(odeint_epsabs)
HVX_OPTION_DOMAIN(odeint_epsrel)
HVX_OPTION_DOMAIN(dt_mm)
HVX_OPTION_DOMAIN(t_max_mm)
HVX_OPTION_DOMAIN(t_min_mm)
HVX_OPTION_DOMAIN(tt_dt_mm)
HVX_OPTION_DOMAIN(sc_dt_mm)
HVX_OPTION_DOMAIN(cfx_dt_mm)
HVX_OPTION_DOMAIN(emission_range)
HVX_OPTION_DOMAIN(wp_dt_mm)
#undef HVX_OPTION_DOMAIN

// The object of an option's setter, with the Python object it came from: a
// refusal names whose options they are (a Volume's own, or a record's).
struct OptionsSelf {
    TrackingOptions *ptr; // null for None: the value is converted, stored nowhere
    PyObject *python;
};
} // namespace

template <> struct hvxpy::self_arg<OptionsSelf> : self_arg<MaybeNone<TrackingOptions>> {
    PyObject *python = nullptr;
    int convert(PyObject *o) {
        python = o;
        return self_arg<MaybeNone<TrackingOptions>>::convert(o);
    }
    OptionsSelf get() const { return {this->v, python}; }
};

namespace {
template <auto Field> void add_number_option(FunctionTable &t, const std::string &name) {
    t.method((name + "_set").c_str(), [](OptionsSelf self, double value) {
        if (!self.ptr)
            return;
        TrackingOptions::check(*option_domain<Field>, python_class_of(self.python).c_str(), value);
        self.ptr->*Field = value;
    });
    t.readonly_member(name, Field);
}

// Fields whose setter is written out below.
template <auto Field> constexpr bool own_setter = false;
template <> constexpr bool own_setter<&TrackingOptions::odeint_algorithm> = true;

// A name the volume does not know reads back as the rk4 it runs.
void add_odeint_algorithm_option(FunctionTable &t, const std::string &name) {
    t.method((name + "_set").c_str(), [](OptionsSelf self, const std::string &algorithm) {
        if (self.ptr)
            self.ptr->odeint_algorithm = odeint_algorithm_run(algorithm, python_class_of(self.python).c_str());
    });
    t.readonly_member(name, &TrackingOptions::odeint_algorithm);
}
} // namespace

void add_tracking_options_functions(FunctionTable &t) {
    t.shared_class<TrackingOptions>("TrackingOptions");
    t.constructor<TrackingOptions>("new_TrackingOptions", ctor<TrackingOptions>());
    // One getter and one setter per field; a Volume object stands for its
    // own options (TrackingOptions is its base).
#define HVX_TRACKING_OPTIONS_ACCESSORS(field)                                                                  \
    if constexpr (has_option_domain<&TrackingOptions::field>)                                                  \
        add_number_option<&TrackingOptions::field>(t, "TrackingOptions_" #field);                            \
    else if constexpr (own_setter<&TrackingOptions::field>)                                                    \
        add_odeint_algorithm_option(t, "TrackingOptions_" #field);                                           \
    else                                                                                                       \
        t.member<option_value<&TrackingOptions::field>::type>("TrackingOptions_" #field, &TrackingOptions::field);
    HVX_TRACKING_OPTIONS_FIELDS(HVX_TRACKING_OPTIONS_ACCESSORS)
#undef HVX_TRACKING_OPTIONS_ACCESSORS
    // Each says what its setter takes: it refuses any other value, as
    // "<Volume or TrackingOptions>: the <option> (<value>) must be ...".
    t.argument_names({
        {"TrackingOptions_dt_mm_set", "dt_mm [mm/c, a number other than 0; < 0: backward]"},
        {"TrackingOptions_t_max_mm_set", "t_max_mm [mm/c, a number; inf: no bound]"},
        {"TrackingOptions_t_min_mm_set", "t_min_mm [mm/c, a number; -inf: no bound]"},
        {"TrackingOptions_tt_dt_mm_set", "tt_dt_mm [mm/c, a number; 0: none]"},
        {"TrackingOptions_sc_dt_mm_set", "sc_dt_mm [mm/c, a number; 0: none]"},
        {"TrackingOptions_cfx_dt_mm_set", "cfx_dt_mm [mm/c, a number; 0: none]"},
        {"TrackingOptions_wp_dt_mm_set", "wp_dt_mm [mm/c, a number; 0: none]"},
        {"TrackingOptions_odeint_algorithm_set",
         "odeint_algorithm [rk4 (default), rk2, rkf45, rkck, rk8pd, msadams: adaptive; "
         "leapfrog, yoshida4, analytic: fixed steps; any other name: rk4, with a warning]"},
        {"TrackingOptions_odeint_epsabs_set",
         "odeint_epsabs [mm, MeV/c, mm/c per step, a number not below 0, default 1, which a Volume takes as 1e-4: "
         "converged physics; 0 with odeint_epsrel 0 refused as an adaptive track begins]"},
        {"TrackingOptions_odeint_epsrel_set", "odeint_epsrel [1, per step, a number not below 0, default 0]"},
        {"TrackingOptions_backtrack_at_entrance_set", "backtrack_at_entrance [bool]"},
        {"TrackingOptions_verbosity_set", "verbosity [> 0: a progress line while tracking]"},
        {"TrackingOptions_tt_select_set", "tt_select [all, active, all_in_volume or active_in_volume]"},
        {"TrackingOptions_emission_nsteps_set", "emission_nsteps [kicks and rows per emission duration; 0: one]"},
        {"TrackingOptions_emission_range_set", "emission_range [emission durations, a number]"},
        {"TrackingOptions_wp_basename_set",
         argument_texts::file_name("wp_basename", "file-name stem of the watch points")},
        {"TrackingOptions_wp_gzip_set", "wp_gzip [bool]"},
        {"new_TrackingOptions", ""},
    });
    t.notes({{"new_TrackingOptions",
              "Options for one tracking through a Volume, which has its own: at first those\n"
              "of a new volume (rk4, no time step or end time, no table rows, kicks or\n"
              "watch points)."},
             {"TrackingOptions_dt_mm_set",
              "Each step is bounded where the particle is by the fields it meets or is about\n"
              "to enter (a fraction of an RF period and cell, a map's node spacing, a bore,\n"
              "the particle's turning in a magnet or in the volume's own static fields); a\n"
              "step ends just short of a hard edge and a short one carries the particle\n"
              "across, and steps land on a field map's node planes along z (msadams steps\n"
              "over them), so each integrator keeps its order there. Field-free space bounds\n"
              "nothing. Left at its default, inf, dt_mm sets only the\n"
              "time between the loop's continue tests; a value set here also bounds every\n"
              "step, adaptive or fixed, so that it is never coarser than the default."},
             {"TrackingOptions_odeint_epsabs_set",
              "An adaptive integrator sizes its steps so that each step's error, as the\n"
              "step's own stages estimate it, stays below odeint_epsabs + odeint_epsrel |y|\n"
              "in each coordinate (mm, MeV/c, mm/c). It bounds the error per step, not over\n"
              "a track, and sees only the fields that the stages sample (see dt_mm for the\n"
              "longest step). In a Volume a value above 1e-4 acts as 1e-4, so that the\n"
              "default (1) gives converged physics and no setting is coarser."}});
}
