#include "elements/element_python.hpp"
#include "elements/matter/absorber.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

// No constructor: the class exists so that absorbers placed in a beam line
// reach Python under their own name.
void add_absorber_functions(FunctionTable &t) {
    t.shared_class<Absorber>("Absorber").bases<ConstantField>().no_constructor(
        "No constructor: Halvex does not model matter, and a script cannot build an\n"
        "absorber. One that a beam line holds comes back as this class (found by the\n"
        "kind \"absorber\"): a field region of its length shaped by its aperture,\n"
        "field-free unless a field is set as in ConstantField, whose collective effects\n"
        "act only on the particles inside that shape.");
    register_element_class<Absorber>(1);
}
