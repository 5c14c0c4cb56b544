#include "elements/element_python.hpp"
#include "elements/matter/laser_beam.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

// No constructor: the class exists so that laser beams placed in a beam line
// reach Python under their own name.
void add_laser_beam_functions(FunctionTable &t) {
    t.shared_class<LaserBeam>("LaserBeam").bases<TimeDependent_Field>();
    register_element_class<LaserBeam>(11);
}
