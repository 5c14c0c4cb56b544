/*
 * Makes the uniform-field element available to Python: construction by length, and setting and
 * reading its static E and B vectors. The setters go through lambdas because they need the Python
 * object as well as the C++ one, while the getters are bound directly.
 */
#include "elements/element_python.hpp"
#include "elements/magnets/constant_field.hpp"
#include "python/directors.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

void add_constant_field_functions(FunctionTable &t) {
    t.shared_class<ConstantField>("ConstantField").bases<GenericField>();
    // Without an argument the length is 0, and the field then exists at z = 0 alone.
    t.constructor<ConstantField>("new_ConstantField", overloads(
        candidate("ConstantField::ConstantField(double)", ctor<ConstantField, double>()),
        candidate("ConstantField::ConstantField()", ctor<ConstantField>())).any_count());
    // Drifts, monitors and absorbers take these too: refusals name the object's own class.
    using Self = PythonSelf<ConstantField>;
    // The temporary string behind c_str() lives until the call returns, so the setter may use the
    // owner's name but must not keep the pointer.
    t.method("ConstantField_set_static_Efield", [](Self f, double Ex, double Ey, double Ez) { f.object.set_static_Efield(Ex, Ey, Ez, python_class_of(f.python).c_str()); }); // V/m
    // The three components are checked before the assignment, so a refused one leaves the old
    // vector whole.
    t.method("ConstantField_set_static_Bfield", [](Self f, double Bx, double By, double Bz) { f.object.set_static_Bfield(Bx, By, Bz, python_class_of(f.python).c_str()); }); // T
    t.method("ConstantField_get_static_Efield", &ConstantField::get_static_Efield);
    t.method("ConstantField_get_static_Bfield", &ConstantField::get_static_Bfield);
    t.argument_names({
        {"ConstantField::ConstantField(double)", "L [m]"},
        {"ConstantField_set_static_Efield", argument_texts::static_E},
        {"ConstantField_set_static_Bfield", argument_texts::static_B},
    });
    using namespace argument_texts;
    t.notes({{"new_ConstantField", finite_parameters},
             {"ConstantField_set_static_Efield", finite_value},
             {"ConstantField_set_static_Bfield", finite_value}});
}
