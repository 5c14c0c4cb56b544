#include "elements/element_python.hpp"
#include "elements/matter/absorber.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

// No constructor: the class exists so that absorbers placed in a beam line
// reach Python under their own name.
void add_absorber_functions(FunctionTable &t) {
    t.shared_class<Absorber>("Absorber").bases<ConstantField>();
    register_element_class<Absorber>(1);
}
