/*
 * Exposes Sextupole to Python by filling the function table it is handed: the class and its base,
 * then constructors, methods, argument texts and notes. The texts name their entry by its table
 * name, or by signature for a constructor, so the strings have to agree. Strength, gradient and K2
 * methods all work on the one stored strength, with the class's own checks.
 */
#include "elements/element_python.hpp"
#include "elements/magnets/sextupole.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

void add_sextupole_functions(FunctionTable &t) {
    t.shared_class<Sextupole>("Sextupole").bases<GenericField>();
    register_element_class<Sextupole>(21);
    // No two forms take the same number of arguments. With two, the second is the strength itself;
    // with three it is P/Q, and the strength becomes P/Q K2 L: 200 MeV/c, 3 1/m^3 and 0.5 m give
    // 300 MeV/c/m^2.
    t.constructor<Sextupole>("new_Sextupole", overloads(
        candidate("Sextupole::Sextupole(double,double)", ctor<Sextupole, double, double>()),
        candidate("Sextupole::Sextupole(double)", ctor<Sextupole, double>()),
        candidate("Sextupole::Sextupole()", ctor<Sextupole>()),
        candidate("Sextupole::Sextupole(double,double,double)", ctor<Sextupole, double, double, double>()))
            .any_count());
    t.method("Sextupole_set_strength", &Sextupole::set_strength); // MeV/c/m^2
    t.method("Sextupole_get_strength", &Sextupole::get_strength);
    t.method("Sextupole_set_gradient", &Sextupole::set_gradient); // T/m^2
    t.method("Sextupole_get_gradient", &Sextupole::get_gradient);
    t.method("Sextupole_set_K2", &Sextupole::set_K2); // P/Q MeV/c, 1/m^3
    t.method("Sextupole_get_K2", &Sextupole::get_K2);
    // K2L enters the strength without the length, so unlike K2 or a gradient it can give a thin
    // kick (L = 0) a strength.
    t.method("Sextupole_set_K2L", &Sextupole::set_K2L); // P/Q MeV/c, 1/m^2
    t.method("Sextupole_get_K2L", &Sextupole::get_K2L);
    // A lambda, so that Python passes three components and no owner, and a refusal names Sextupole
    // instead of the default StaticFields.
    t.method("Sextupole_set_static_Efield", [](Sextupole &s, double Ex, double Ey, double Ez) { s.set_static_Efield(Ex, Ey, Ez, Sextupole::class_name); }); // V/m
    t.method("Sextupole_set_static_Bfield", [](Sextupole &s, double Bx, double By, double Bz) { s.set_static_Bfield(Bx, By, Bz, Sextupole::class_name); }); // T
    t.argument_names({
        {"Sextupole::Sextupole(double,double)", "L [m], strength [MeV/c/m^2]"},
        {"Sextupole::Sextupole(double)", "L [m]"},
        {"Sextupole::Sextupole(double,double,double)", "L [m], P/Q [MeV/c], K2 [1/m^3]"},
        {"Sextupole_set_strength", "strength [MeV/c/m^2]"},
        {"Sextupole_set_gradient", "gradient [T/m^2]"},
        {"Sextupole_set_K2", "P/Q [MeV/c], K2 [1/m^3]"},
        {"Sextupole_get_K2", "P/Q [MeV/c]", "K2 [1/m^3]"},
        {"Sextupole_set_K2L", "P/Q [MeV/c], K2L [1/m^2]"},
        {"Sextupole_get_K2L", "P/Q [MeV/c]", "K2L [1/m^2]"},
        {"Sextupole_set_static_Efield", argument_texts::static_E},
        {"Sextupole_set_static_Bfield", argument_texts::static_B},
    });
    using namespace argument_texts;
    t.notes({{"new_Sextupole", finite_parameters + "\n" + rigidity_from_beam},
             {"Sextupole_set_strength", finite_value},
             {"Sextupole_set_gradient", finite_value},
             {"Sextupole_set_K2", finite_value + "\n" + rigidity_from_beam},
             {"Sextupole_set_K2L", finite_value + "\n" + rigidity_from_beam},
             {"Sextupole_set_static_Efield", finite_value},
             {"Sextupole_set_static_Bfield", finite_value}});
}
