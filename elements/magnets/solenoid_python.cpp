/*
 * Exposes Solenoid to Python through the function table: the class and its base, constructors,
 * methods, then argument texts and notes keyed by the same strings. Length and radius setters
 * rebuild the winding's field table, while KS, current and current density are three ways to write
 * the one stored B0, which needs no rebuild. The last of these set wins.
 */
#include "elements/element_python.hpp"
#include "elements/magnets/solenoid.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

void add_solenoid_functions(FunctionTable &t) {
    t.shared_class<Solenoid>("Solenoid").bases<Element>();
    register_element_class<Solenoid>(22);
    t.constructor<Solenoid>("new_Solenoid", overloads(
        candidate("Solenoid::Solenoid()", ctor<Solenoid>()),
        candidate("Solenoid::Solenoid(double,double,double)", ctor<Solenoid, double, double, double>()),
        candidate("Solenoid::Solenoid(double,double)", ctor<Solenoid, double, double>()),
        candidate("Solenoid::Solenoid(double)", ctor<Solenoid, double>()),
        candidate("Solenoid::Solenoid(double,double,double,double,int)",
                  ctor<Solenoid, double, double, double, double, int>())).any_count());
    // Recomputes the fringe reach and the field table but keeps B0, so the current read back
    // afterwards scales with the new length.
    t.method("Solenoid_set_length", &Solenoid::set_length); // m
    // Lambdas pick the overload, since a bare &Solenoid::set_R would be ambiguous. Both forms end
    // in init(), which replaces the aperture by the inner radius, or removes it when that is 0.
    t.method("Solenoid_set_R", overloads(
        candidate("Solenoid::set_R(double,double)", [](Solenoid &s, double R_in, double R_out) { s.set_R(R_in, R_out); }),
        candidate("Solenoid::set_R(double)", [](Solenoid &s, double R) { s.set_R(R); })).any_count()); // m
    t.method("Solenoid_get_inner_R", &Solenoid::get_inner_R);
    t.method("Solenoid_get_outer_R", &Solenoid::get_outer_R);
    // P/Q converts once and is not stored: KS = 1 1/m at 300 MeV/c gives B0 = 1.0007 T, and get_KS
    // has to be given P/Q again.
    t.method("Solenoid_set_KS", &Solenoid::set_KS); // 1/m, P/Q MeV/c
    t.method("Solenoid_get_KS", &Solenoid::get_KS);
    // Divides by the length, so the length must be set first; 0 is refused. 795774.7 A over 1 m
    // gives 1 T.
    t.method("Solenoid_set_max_current", &Solenoid::set_max_current); // A
    t.method("Solenoid_get_max_current", &Solenoid::get_max_current);
    // The length cancels, leaving thickness in mm times J / 795774.7: 10 mm at 79577.47 A/(mm m)
    // gives 1 T, and equal radii give 0.
    t.method("Solenoid_set_current_density", &Solenoid::set_current_density); // A/(mm m)
    t.method("Solenoid_get_current_density", &Solenoid::get_current_density);
    t.argument_names({
        {"Solenoid::Solenoid(double,double,double)", "L [m], B0 [T], R [m]"},
        {"Solenoid::Solenoid(double,double)", "L [m], B0 [T]"},
        {"Solenoid::Solenoid(double)", "L [m]"},
        {"Solenoid::Solenoid(double,double,double,double,int)", "L [m], B0 [T], R_in [m], R_out [m], "
         "nlayers [current sheets modelling the winding, at equal steps from R_in to R_out; at least 1]"},
        {"Solenoid_set_length", "L [m]"},
        {"Solenoid::set_R(double,double)", "R_in [m], R_out [m]"},
        {"Solenoid::set_R(double)", "R [m]"},
        {"Solenoid_set_KS", "KS [1/m], P/Q [MeV/c]"},
        {"Solenoid_get_KS", "P/Q [MeV/c]", "KS [1/m]"},
        {"Solenoid_get_inner_R", "", "R [m]"},
        {"Solenoid_get_outer_R", "", "R [m]"},
        {"Solenoid_set_max_current", "I [A]"},
        {"Solenoid_set_current_density", "J [A/(mm m)]"},
    });
    using namespace argument_texts;
    // Length 0 gets its own sentence because both current setters refuse it even when the value
    // passed is finite.
    const std::string current = finite_value + " A current needs a length other than 0.";
    const std::string bore = "A radius must be a number not below 0 (NaN or below 0 raises ValueError and changes "
                             "nothing); 0 is a winding on the axis, without a bore or a wall, whose field off the axis "
                             "is zero; an infinite one is a bore without a wall: along S the map keeps B0 over the "
                             "length, while the winding's field (a volume's), B0 h / R at the centre, is zero.";
    t.notes({{"new_Solenoid", finite_parameters + "\n" + bore},
             {"Solenoid_set_length", finite_value},
             {"Solenoid_set_R", bore},
             {"Solenoid_set_KS", finite_value + " P/Q too: a solenoid takes no rigidity from the beam."},
             {"Solenoid_set_max_current", current},
             {"Solenoid_set_current_density", current}});
}
