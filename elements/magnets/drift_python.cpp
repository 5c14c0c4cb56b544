/*
 * Registers Drift with Python as a kind of ConstantField, with its constructors, argument text and
 * note.
 */
#include "elements/element_python.hpp"
#include "elements/magnets/drift.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

void add_drift_functions(FunctionTable &t) {
    t.shared_class<Drift>("Drift").bases<ConstantField>();
    register_element_class<Drift>(8);
    // ctor does not see C++ default arguments, so the call without a length needs its own
    // candidate; it gives a drift of 0 m.
    t.constructor<Drift>("new_Drift", overloads(
        candidate("Drift::Drift(double)", ctor<Drift, double>()),
        candidate("Drift::Drift()", ctor<Drift>())).any_count());
    t.argument_names({
        {"Drift::Drift(double)", "L [m]"},
    });
    t.notes({{"new_Drift", "L must be finite: NaN or an infinity raises ValueError. A negative length\n"
                           "is taken: the drift overlaps the elements around it."}});
}
