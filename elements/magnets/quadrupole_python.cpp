/*
 * Registers the Quadrupole class with the Python function table: its base class, constructors,
 * setters and getters first, then the texts that describe their arguments, units, results and
 * refusals. The texts are attached by name, so their keys repeat the strings used at registration.
 */
#include "elements/element_python.hpp"
#include "elements/magnets/quadrupole.hpp"
#include "python/registration.hpp"

using namespace hvxpy;

void add_quadrupole_functions(FunctionTable &t) {
    t.shared_class<Quadrupole>("Quadrupole").bases<Element>();
    register_element_class<Quadrupole>(2);
    // Each argument count has its own candidate. The second double depends on the count: the
    // integrated strength with two arguments, P/Q with three. Left-out arguments are 0, so no
    // arguments give a thin lens without strength.
    t.constructor<Quadrupole>("new_Quadrupole", overloads(
        candidate("Quadrupole::Quadrupole(double,double)", ctor<Quadrupole, double, double>()),
        candidate("Quadrupole::Quadrupole(double)", ctor<Quadrupole, double>()),
        candidate("Quadrupole::Quadrupole()", ctor<Quadrupole>()),
        candidate("Quadrupole::Quadrupole(double,double,double)", ctor<Quadrupole, double, double, double>())));
    // Keeps the integrated strength, so the gradient changes: 10 T/m over 2 m becomes 20 T/m after
    // a change to 1 m.
    t.method("Quadrupole_set_length", &Quadrupole::set_length);     // m
    t.method("Quadrupole_set_strength", &Quadrupole::set_strength); // MeV/c/m
    t.method("Quadrupole_get_strength", &Quadrupole::get_strength);
    t.method("Quadrupole_set_gradient", &Quadrupole::set_gradient); // T/m
    t.method("Quadrupole_get_gradient", &Quadrupole::get_gradient);
    // Multiplies by the present length, so the length has to be set first; K1L does not depend on
    // it.
    t.method("Quadrupole_set_K1", &Quadrupole::set_K1); // P/Q MeV/c, 1/m^2
    t.method("Quadrupole_get_K1", &Quadrupole::get_K1);
    t.method("Quadrupole_set_K1L", &Quadrupole::set_K1L); // P/Q MeV/c, 1/m
    t.method("Quadrupole_get_K1L", &Quadrupole::get_K1L);
    // The strength is integrated: what a lattice file's K1L times P/Q gives.
    const std::string strength = "strength [MeV/c/m: integrated, K1 L P/Q = 299.792458 G L]";
    // The second text is for the arguments, the third for the result, hence the empty one of a
    // getter without arguments.
    t.argument_names({
        {"Quadrupole::Quadrupole(double,double)", "L [m], " + strength},
        {"Quadrupole::Quadrupole(double)", "L [m]"},
        {"Quadrupole::Quadrupole(double,double,double)", "L [m], P/Q [MeV/c], K1 [1/m^2]"},
        {"Quadrupole_set_length", "L [m]"},
        {"Quadrupole_set_strength", strength},
        {"Quadrupole_get_strength", "", strength},
        {"Quadrupole_set_gradient", "gradient [T/m]"},
        {"Quadrupole_set_K1", "P/Q [MeV/c], K1 [1/m^2]"},
        {"Quadrupole_get_K1", "P/Q [MeV/c]", "K1 [1/m^2]"},
        {"Quadrupole_set_K1L", "P/Q [MeV/c], K1L [1/m]"},
        {"Quadrupole_get_K1L", "P/Q [MeV/c]", "K1L [1/m]"},
    });
    using namespace argument_texts;
    // The getters check nothing and have no note.
    t.notes({{"new_Quadrupole", finite_parameters + "\n" + rigidity_from_beam},
             {"Quadrupole_set_length", finite_value},
             {"Quadrupole_set_strength", finite_value},
             {"Quadrupole_set_gradient", finite_value},
             {"Quadrupole_set_K1", finite_value + "\n" + rigidity_from_beam},
             {"Quadrupole_set_K1L", finite_value + "\n" + rigidity_from_beam}});
}
