/*
 * Exposes Corrector to Python: one function fills the function table with the class, its
 * constructors, its methods and the help texts that go with them. Setters are bound straight to
 * the C++ methods, while the getters pass through small lambdas that repack a pair as a two-number
 * Flat. The argument texts and notes are looked up by the same strings that the registrations use,
 * so a renamed entry has to be renamed in both places.
 */
#include "elements/element_python.hpp"
#include "elements/magnets/corrector.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

namespace {
// Puts a pair in its own order into a Flat, so (h, v) stays (h, v) for both getters below.
Flat<2> flat(std::pair<double, double> v) { return {StaticVector<2>(v.first, v.second)}; }
} // namespace

void add_corrector_functions(FunctionTable &t) {
    t.shared_class<Corrector>("Corrector").bases<Multipole>();
    register_element_class<Corrector>(9);
    // The number of arguments alone separates the strengths from the kicks: (0.5, 1, 2) is L, h, v
    // in T mm, but (0.5, 1000, 1, 2) is L, P/Q, hk, vk with the last two in mrad. Another overload
    // of three or four doubles would be ambiguous.
    t.constructor<Corrector>("new_Corrector", overloads(
        candidate("Corrector::Corrector(double,double,double)", ctor<Corrector, double, double, double>()),
        candidate("Corrector::Corrector(double,double)", ctor<Corrector, double, double>()),
        candidate("Corrector::Corrector(double)", ctor<Corrector, double>()),
        candidate("Corrector::Corrector()", ctor<Corrector>()),
        candidate("Corrector::Corrector(double,double,double,double)", ctor<Corrector, double, double, double, double>()))
            .any_count());
    t.method("Corrector_set_strength", &Corrector::set_strength); // T mm
    t.method("Corrector_get_strength", [](const Corrector &c) { return flat(c.get_strength()); });
    t.method("Corrector_vary_strength", &Corrector::vary_strength); // T mm
    t.method("Corrector_set_kick", &Corrector::set_kick); // P/Q MeV/c, mrad
    t.method("Corrector_get_kick", [](const Corrector &c, double P_over_Q) { return flat(c.get_kick(P_over_Q)); });
    // The third string, given for get_kick alone, describes the returned pair and not an argument.
    t.argument_names({
        {"Corrector::Corrector(double,double,double)", "L [m], h [T mm], v [T mm]"},
        {"Corrector::Corrector(double,double)", "L [m], h [T mm]"},
        {"Corrector::Corrector(double)", "L [m]"},
        {"Corrector::Corrector(double,double,double,double)", "L [m], P/Q [MeV/c], hk [mrad], vk [mrad]"},
        {"Corrector_set_strength", "h [T mm], v [T mm]"},
        {"Corrector_vary_strength", "dh [T mm], dv [T mm]"},
        {"Corrector_set_kick", "P/Q [MeV/c], hk [mrad], vk [mrad]"},
        {"Corrector_get_kick", "P/Q [MeV/c]", "[hk mrad, vk mrad]"},
    });
    using namespace argument_texts;
    t.notes({{"new_Corrector",
              "A positive hk deflects towards +x (raises xp), a positive vk towards -y\n"
              "(lowers yp); the strengths h and v act in the same senses.\n" + finite_parameters + "\n" +
                  rigidity_from_beam},
             {"Corrector_set_strength", finite_value}, {"Corrector_vary_strength", finite_value},
             {"Corrector_set_kick", finite_value + "\n" + rigidity_from_beam}});
}
