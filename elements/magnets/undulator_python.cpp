/*
 * Exposes the undulator element to Python: its construction with or without kx2, and the static
 * fields added to its own. The constructor's checks on period, strength and number of periods thus
 * apply to scripts too.
 */
#include "elements/element_python.hpp"
#include "elements/magnets/undulator.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

#include <string>

using namespace hvxpy;

void add_undulator_functions(FunctionTable &t) {
    t.shared_class<Undulator>("Undulator").bases<GenericField>();
    register_element_class<Undulator>(6);
    // A C++ default argument is not part of the constructor's type, so the three-argument form
    // needs its own candidate. It leaves kx2 at 0, which makes the field uniform in x.
    t.constructor<Undulator>("new_Undulator", overloads(
        candidate("Undulator::Undulator(double,double,double,double)", ctor<Undulator, double, double, double, double>()),
        candidate("Undulator::Undulator(double,double,double)", ctor<Undulator, double, double, double>()))
            .any_count());
    t.method("Undulator_set_static_Efield", [](Undulator &u, double Ex, double Ey, double Ez) { u.set_static_Efield(Ex, Ey, Ez, "Undulator"); }); // V/m
    t.method("Undulator_set_static_Bfield", [](Undulator &u, double Bx, double By, double Bz) { u.set_static_Bfield(Bx, By, Bz, "Undulator"); }); // T
    t.method("Undulator_get_static_Efield", [](const Undulator &u) { return u.get_static_Efield(); });
    t.method("Undulator_get_static_Bfield", [](const Undulator &u) { return u.get_static_Bfield(); });
    const std::string arguments = "lambda_u [m; finite and above 0], K [undulator parameter; finite], "
                                  "N [periods; finite, not below 0 and at most 214748364]";
    // The constructor keys repeat the candidates' signature strings above, so both must change
    // together.
    t.argument_names({
        {"Undulator::Undulator(double,double,double,double)", arguments + ", kx2 [1/m^2; finite]"},
        {"Undulator::Undulator(double,double,double)", arguments},
        {"Undulator_set_static_Efield", argument_texts::static_E},
        {"Undulator_set_static_Bfield", argument_texts::static_B},
    });
}
