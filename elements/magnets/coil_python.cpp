/*
 * Makes the current loop available to Python, with lengths in metres where the class stores the
 * radius in millimetres. The loop's field can be set directly or through a current, and a uniform
 * static field is set separately.
 */
#include "elements/element_python.hpp"
#include "elements/magnets/coil.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

void add_coil_functions(FunctionTable &t) {
    t.shared_class<Coil>("Coil").bases<GenericField>();
    register_element_class<Coil>(7);
    t.constructor<Coil>("new_Coil", overloads(
        candidate("Coil::Coil()", ctor<Coil>()),
        candidate("Coil::Coil(double,double,double)", ctor<Coil, double, double, double>())).any_count());
    // Sets radius and centre field together: 0.5 m and 1000 A give B0 = 1000 / (2 * 0.5 *
    // 795774.715), about 1.257e-3 T.
    t.method("Coil_set_R_and_current", &Coil::set_R_and_current); // m, A
    t.method("Coil_set_B0", &Coil::set_B0);                       // T
    t.method("Coil_get_B0", &Coil::get_B0);
    // Keeps B0, not the current: going from 0.5 m to 1 m leaves the centre field as it was, which
    // then stands for twice the current. The reach F is found again.
    t.method("Coil_set_R", &Coil::set_R); // m
    t.method("Coil_get_R", &Coil::get_R);
    // The static fields add to the loop's and still act beyond its reach F or at zero radius.
    t.method("Coil_set_static_Efield", [](Coil &c, double Ex, double Ey, double Ez) { c.set_static_Efield(Ex, Ey, Ez, Coil::class_name); }); // V/m
    t.method("Coil_set_static_Bfield", [](Coil &c, double Bx, double By, double Bz) { c.set_static_Bfield(Bx, By, Bz, Coil::class_name); }); // T
    t.method("Coil_get_static_Efield", [](const Coil &c) { return c.get_static_Efield(); });
    t.method("Coil_get_static_Bfield", [](const Coil &c) { return c.get_static_Bfield(); });
    t.argument_names({
        {"Coil::Coil(double,double,double)", "L [m], B0 [T], R [m]"},
        {"Coil_set_R_and_current", "R [m], I [A]"},
        {"Coil_set_B0", "B0 [T]"},
        {"Coil_set_R", "R [m]"},
        {"Coil_set_static_Efield", argument_texts::static_E},
        {"Coil_set_static_Bfield", argument_texts::static_B},
    });
    using namespace argument_texts;
    t.notes({{"new_Coil", finite_parameters},
             {"Coil_set_R_and_current", finite_value + " A current needs a radius other than 0."},
             {"Coil_set_B0", finite_value},
             {"Coil_set_R", finite_value},
             {"Coil_set_static_Efield", finite_value},
             {"Coil_set_static_Bfield", finite_value}});
}
