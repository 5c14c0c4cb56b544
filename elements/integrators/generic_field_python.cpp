/*
 * Enters GenericField in the table of functions offered to Python, as a class that scripts can use
 * through its derived classes but not construct. Its methods go in under flat names of the form
 * GenericField_method, and the argument names and help notes are attached afterwards by those same
 * strings. The two end-field switches are bound straight to the C++ members, while set_length goes
 * through a lambda that checks its argument and chooses which implementation runs.
 */
#include "core/parameter_checks.hpp"
#include "elements/integrators/generic_field.hpp"
#include "python/directors.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

void add_generic_field_functions(FunctionTable &t) {
    t.shared_class<GenericField>("GenericField").bases<Element, Parallel_ODE_Solver>().no_constructor(
        "No constructor: the abstract base of the field elements, tracked by\n"
        "integrating the equations of motion through their field, whose methods set\n"
        "that integration. Build one of its classes (ConstantField, Multipole,\n"
        "Solenoid, the RF structures, the field maps such as Static_Magnetic_FieldMap\n"
        "and RF_FieldMap, ...), or derive a field of your own from UserField.");
    // A Python subclass without set_length arrives here from its own
    // director: the library's version then, not the upcall again.
    t.method("GenericField_set_length", [](PythonSelf<GenericField> self, double L) { // m
        // Runs ahead of both branches, so a length is checked whichever implementation takes it.
        // The class name passed comes from the Python object, not fixed as GenericField.
        GenericField::length_domain.check(python_class_of(self.python).c_str(), L);
        // The qualified call switches virtual dispatch off: a virtual one would go back through
        // the director to this lambda and recurse without end. Other objects take the virtual
        // call, so a derived class's own set_length is honoured.
        if (called_from_own_python_object(self.object, self.python))
            self.object.GenericField::set_length(L);
        else
            self.object.set_length(L);
    });
    t.method("GenericField_enable_end_fields", &GenericField::enable_end_fields);
    t.method("GenericField_disable_end_fields", &GenericField::disable_end_fields);
    // The keys repeat the strings given to t.method, so a renamed method must be changed here and
    // in the notes too.
    t.argument_names({{"GenericField_set_length", "L [m, finite]"},
                      {"GenericField_enable_end_fields", ""},
                      {"GenericField_disable_end_fields", ""}});
    t.notes({{"GenericField_enable_end_fields",
              "Gives each bunch the kick of the element's end fields, computed from its\n"
              "field, when it enters and when it leaves the element: a thin radial kick\n"
              "where the longitudinal field starts and ends, standing for the fringe that a\n"
              "field cut at the ends leaves out. Off at first; the RF structures\n"
              "(Pillbox_Cavity, SW_Structure, TW_Structure) switch it on. Along S only: a\n"
              "Volume sums the fields as they are and applies no such kick."},
             {"GenericField_disable_end_fields",
              "Stops the end-field kicks at entrance and exit (the default of a GenericField;\n"
              "the RF structures start with them on). Switch them off along S for a gun cell\n"
              "that starts at a cathode, where the field does not end: there the kick, which\n"
              "grows as the longitudinal momentum falls, would throw the slow beam off. A\n"
              "Volume applies none."},
             {"GenericField_set_length", argument_texts::finite_value}});
}
