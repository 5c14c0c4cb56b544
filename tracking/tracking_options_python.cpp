#include "python/registration.hpp"
#include "python/runtime.hpp"
#include "tracking/tracking_options.hpp"

using namespace hvxpy;

void add_tracking_options_functions(FunctionTable &t) {
    t.shared_class<TrackingOptions>("TrackingOptions");
    t.constructor<TrackingOptions>("new_TrackingOptions", ctor<TrackingOptions>());
    // One getter and one setter per field; a Volume object stands for its
    // own options (TrackingOptions is its base).
#define HVX_TRACKING_OPTIONS_ACCESSORS(field) t.member("TrackingOptions_" #field, &TrackingOptions::field);
    HVX_TRACKING_OPTIONS_FIELDS(HVX_TRACKING_OPTIONS_ACCESSORS)
#undef HVX_TRACKING_OPTIONS_ACCESSORS
    t.argument_names({
        {"TrackingOptions_dt_mm_set", "dt_mm [mm/c]"},
        {"TrackingOptions_t_max_mm_set", "t_max_mm [mm/c]"},
        {"TrackingOptions_t_min_mm_set", "t_min_mm [mm/c]"},
        {"TrackingOptions_tt_dt_mm_set", "tt_dt_mm [mm/c]"},
        {"TrackingOptions_sc_dt_mm_set", "sc_dt_mm [mm/c]"},
        {"TrackingOptions_cfx_dt_mm_set", "cfx_dt_mm [mm/c]"},
        {"TrackingOptions_wp_dt_mm_set", "wp_dt_mm [mm/c]"},
    });
}
