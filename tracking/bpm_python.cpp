/*
 * Registers Bpm in the Python function table: constructors, readings, and the setters for
 * resolution and calibration. The wrappers keep no state and forward to the C++ object, so the
 * finite checks, the noise and the scaling all happen in Bpm itself.
 */
#include "elements/element_python.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"
#include "tracking/bpm.hpp"

using namespace hvxpy;

void add_bpm_functions(FunctionTable &t) {
    t.shared_class<Bpm>("Bpm").bases<ConstantField>();
    register_element_class<Bpm>(4);
    t.constructor<Bpm>("new_Bpm", overloads(
        candidate("Bpm::Bpm(double,double const,double const)", ctor<Bpm, double, double, double>()),
        candidate("Bpm::Bpm(double,double const)", ctor<Bpm, double, double>()),
        candidate("Bpm::Bpm(double)", ctor<Bpm, double>()),
        candidate("Bpm::Bpm()", ctor<Bpm>())).any_count());
    // Each call draws fresh noise from HVX::rng, three numbers here and one in Bpm_get_reading_t,
    // so with a nonzero resolution_t the times from the two functions generally differ.
    t.method("Bpm_get_reading", [](const Bpm &b) { return Flat<3>{b.get_reading()}; }); // x mm, y mm, t mm/c
    t.method("Bpm_get_reading_t", [](const Bpm &b) { return b.get_reading_t(); });
    t.method("Bpm_get_total_charge", &Bpm::get_total_charge);
    t.method("Bpm_get_resolution", &Bpm::get_resolution);
    t.method("Bpm_get_resolution_t", &Bpm::get_resolution_t);
    t.method("Bpm_set_resolution", &Bpm::set_resolution);
    t.method("Bpm_set_resolution_t", &Bpm::set_resolution_t);
    // Lambdas choose the overload, which a bare member pointer would leave ambiguous. With two
    // factors a negative sy copies sx: (1.2, -1) sets both to 1.2.
    t.method("Bpm_set_scaling_factor", overloads(
        candidate("Bpm::set_scaling_factor(double,double)",
                  [](Bpm &b, double sx, double sy) { b.set_scaling_factor(sx, sy); }),
        candidate("Bpm::set_scaling_factor(double)", [](Bpm &b, double s) { b.set_scaling_factor(s); })).any_count());
    // Keys must match the strings registered above: the candidate's signature for an overloaded
    // function, the table name for a plain one.
    t.argument_names({
        {"Bpm::Bpm(double,double const,double const)", "L [m], resolution [mm, finite], resolution_t [mm/c, finite]"},
        {"Bpm::Bpm(double,double const)", "L [m], resolution [mm, finite]"},
        {"Bpm::Bpm(double)", "L [m]"},
        {"Bpm_set_resolution", "resolution [mm, finite]"},
        {"Bpm_set_resolution_t", "resolution_t [mm/c, finite]"},
        {"Bpm::set_scaling_factor(double,double)",
         "sx [scaling factor, times the x reading; finite], sy [scaling factor, times the y reading; finite; < 0: "
         "sx]"},
        {"Bpm::set_scaling_factor(double)", "s [scaling factor, times the x and y readings; finite]"},
        {"Bpm_get_reading", "", "[3: x mm, y mm, t mm/c, with noise; NaN where the last track did not reach it]"},
        {"Bpm_get_reading_t", "", "t [mm/c, with noise; NaN where the last track did not reach it]"},
        {"Bpm_get_total_charge", "", "Q [e, of the alive particles of the first bunch]"},
    });
}
