#include "elements/element_python.hpp"
#include "elements/magnets/constant_field.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

void add_constant_field_functions(FunctionTable &t) {
    t.shared_class<ConstantField>("ConstantField").bases<GenericField>();
    t.constructor<ConstantField>("new_ConstantField", overloads(
        candidate("ConstantField::ConstantField(double)", ctor<ConstantField, double>()),
        candidate("ConstantField::ConstantField()", ctor<ConstantField>())).any_count());
    t.method("ConstantField_set_static_Efield", &ConstantField::set_static_Efield); // V/m
    t.method("ConstantField_set_static_Bfield", &ConstantField::set_static_Bfield); // T
    t.method("ConstantField_get_static_Efield", &ConstantField::get_static_Efield);
    t.method("ConstantField_get_static_Bfield", &ConstantField::get_static_Bfield);
    t.argument_names({
        {"ConstantField::ConstantField(double)", "L [m]"},
        {"ConstantField_set_static_Efield", argument_texts::static_E},
        {"ConstantField_set_static_Bfield", argument_texts::static_B},
    });
}
