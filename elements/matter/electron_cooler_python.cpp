#include "elements/element_python.hpp"
#include "elements/matter/electron_cooler.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

// No constructor: the class exists so that coolers placed in a beam line
// reach Python under their own name.
void add_electron_cooler_functions(FunctionTable &t) {
    t.shared_class<ElectronCooler>("ElectronCooler").bases<Element>().no_constructor(
        "No constructor: Halvex does not model the cooler's electron plasma and its\n"
        "cooling forces, and a script cannot build one. A cooler that a beam line\n"
        "holds comes back as this class: an element of length 0 that leaves the\n"
        "particles untouched.");
    register_element_class<ElectronCooler>(10);
}
