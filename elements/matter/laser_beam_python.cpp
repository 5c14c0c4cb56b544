#include "elements/element_python.hpp"
#include "elements/matter/laser_beam.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

// No constructor: the class exists so that laser beams placed in a beam line
// reach Python under their own name.
void add_laser_beam_functions(FunctionTable &t) {
    t.shared_class<LaserBeam>("LaserBeam").bases<TimeDependent_Field>().no_constructor(
        "No constructor: Halvex does not model laser beams, and a script cannot build\n"
        "one. A laser beam that a beam line holds comes back as this class: a\n"
        "time-dependent field that is zero.");
    register_element_class<LaserBeam>(11);
}
