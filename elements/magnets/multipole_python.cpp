/*
 * Registers Multipole with Python, together with the conversions between its coefficient lists and
 * the static fields it carries. Getters go to the C++ methods directly or through a plain lambda.
 * Setters take a PythonSelf, which holds both the C++ object and the Python one, so that an error
 * can name the class the user created. Argument texts and notes are tied to the registrations by
 * equal strings.
 */
#include "elements/element_python.hpp"
#include "elements/magnets/multipole.hpp"
#include "python/directors.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

void add_multipole_functions(FunctionTable &t) {
    using Coefficients = Multipole::Coefficients;
    t.shared_class<Multipole>("Multipole").bases<GenericField>();
    register_element_class<Multipole>(12);
    // The three-argument form reads L, P/Q, KnL and the two-argument form L, Bn: the second number
    // decides whether the list is in 1/m^n or in T/m^n.
    t.constructor<Multipole>("new_Multipole", overloads(
        candidate("Multipole::Multipole(double,std::vector< std::complex< double > > const &)",
                  ctor<Multipole, double, const Coefficients &>()),
        candidate("Multipole::Multipole(double)", ctor<Multipole, double>()),
        candidate("Multipole::Multipole()", ctor<Multipole>()),
        candidate("Multipole::Multipole(double,double,std::vector< std::complex< double > > const &)",
                  ctor<Multipole, double, double, const Coefficients &>())).any_count());
    // A corrector takes these too: refusals name the object's own class.
    using Self = PythonSelf<Multipole>;
    // The class name may be a temporary string, but it lives until the end of the full expression,
    // so the pointer from c_str() stays valid throughout set_Bn. Keep the call in one expression;
    // a stored pointer could outlive its text.
    t.method("Multipole_set_Bn", [](Self m, const Coefficients &Bn) { m.object.set_Bn(Bn, python_class_of(m.python).c_str()); }); // T/m^n
    t.method("Multipole_get_Bn", &Multipole::get_Bn);
    t.method("Multipole_set_strengths", [](Self m, const Coefficients &S) { m.object.set_strengths(S, python_class_of(m.python).c_str()); }); // MeV/c m^-n
    t.method("Multipole_get_strengths", &Multipole::get_strengths);
    // A NaN P/Q is accepted and leaves the coefficients NaN until the rigidity is known; an
    // infinite one is refused.
    t.method("Multipole_set_KnL", [](Self m, double P_over_Q, const Coefficients &K) { m.object.set_KnL(P_over_Q, K, python_class_of(m.python).c_str()); }); // P/Q MeV/c, m^-n
    // Not a pure read: unless the coefficients are all zero or still wait for a rigidity, the
    // result replaces the normalised list stored in the object.
    t.method("Multipole_get_KnL", &Multipole::get_KnL);
    t.method("Multipole_set_static_Efield", [](Self m, double Ex, double Ey, double Ez) { m.object.set_static_Efield(Ex, Ey, Ez, python_class_of(m.python).c_str()); }); // V/m
    t.method("Multipole_set_static_Bfield", [](Self m, double Bx, double By, double Bz) { m.object.set_static_Bfield(Bx, By, Bz, python_class_of(m.python).c_str()); }); // T
    // The static field getters come from a base class, and a pointer to one would have that base
    // as its class; the lambda fixes the argument as a Multipole.
    t.method("Multipole_get_static_Efield", [](const Multipole &m) { return m.get_static_Efield(); });
    t.method("Multipole_get_static_Bfield", [](const Multipole &m) { return m.get_static_Bfield(); });
    // Only get_KnL has a third string, which describes its result; the getters without arguments
    // need no entry.
    t.argument_names({
        {"Multipole::Multipole(double,std::vector< std::complex< double > > const &)", "L [m], Bn [1-D NumPy array, n = 0, 1, ..: T/m^n]"},
        {"Multipole::Multipole(double)", "L [m]"},
        {"Multipole::Multipole(double,double,std::vector< std::complex< double > > const &)",
         "L [m], P/Q [MeV/c], KnL [1-D NumPy array, n = 0, 1, ..: 1/m^n]"},
        {"Multipole_set_Bn", "Bn [1-D NumPy array, n = 0, 1, ..: T/m^n]"},
        {"Multipole_set_strengths", "strengths [1-D NumPy array, n = 0, 1, ..: MeV/c/m^n]"},
        {"Multipole_set_KnL", "P/Q [MeV/c], KnL [1-D NumPy array, n = 0, 1, ..: 1/m^n]"},
        {"Multipole_get_KnL", "P/Q [MeV/c]", "KnL [complex, n = 0 ..: 1/m^n]"},
        {"Multipole_set_static_Efield", argument_texts::static_E},
        {"Multipole_set_static_Bfield", argument_texts::static_B},
    });
    using namespace argument_texts;
    // The rigidity note goes with the two entries that take P/Q, the constructor and set_KnL; the
    // other setters listed need only the note on finite values.
    t.notes({{"new_Multipole", finite_parameters + "\n" + rigidity_from_beam},
             {"Multipole_set_Bn", finite_value}, {"Multipole_set_strengths", finite_value},
             {"Multipole_set_KnL", finite_value + "\n" + rigidity_from_beam},
             {"Multipole_set_static_Efield", finite_value}, {"Multipole_set_static_Bfield", finite_value}});
}
