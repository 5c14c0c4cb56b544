#include "elements/integrators/generic_field.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

void add_generic_field_functions(FunctionTable &t) {
    t.shared_class<GenericField>("GenericField").bases<Element, Parallel_ODE_Solver>();
    t.method("GenericField_set_length", &GenericField::set_length); // m
    t.method("GenericField_enable_end_fields", &GenericField::enable_end_fields);
    t.method("GenericField_disable_end_fields", &GenericField::disable_end_fields);
}
