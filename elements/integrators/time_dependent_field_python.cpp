/*
 * Makes the time-dependent field available to Python: the class with its base, its constructors,
 * then its methods under flat names with the class name as prefix. The argument texts and notes
 * that follow are keyed by those same names, except that a constructor's argument text is keyed by
 * its candidate's signature, so renaming a method means changing each table that lists it.
 */
#include "elements/element_python.hpp"
#include "elements/integrators/time_dependent_field.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

void add_time_dependent_field_functions(FunctionTable &t) {
    using TDF = TimeDependent_Field;
    t.shared_class<TDF>("TimeDependent_Field").bases<GenericField>();
    register_element_class<TDF>(37);
    t.constructor<TDF>("new_TimeDependent_Field", overloads(
        candidate("TimeDependent_Field::TimeDependent_Field(double)", ctor<TDF, double>()),
        candidate("TimeDependent_Field::TimeDependent_Field()", ctor<TDF>())).any_count());
    // The checking setter is bound, not store_t0, so a NaN or infinite time from Python does not
    // get past t0_domain.
    t.method("TimeDependent_Field_set_t0", &TDF::set_t0); // c*t, mm
    t.method("TimeDependent_Field_get_t0", &TDF::get_t0);
    // A pointer to a virtual method still dispatches to a derived field's override.
    t.method("TimeDependent_Field_unset_t0", &TDF::unset_t0);
    t.method("TimeDependent_Field_t0_is_unset", &TDF::t0_is_unset);
    t.method("TimeDependent_Field_t0_is_set", &TDF::t0_is_set);
    t.method("TimeDependent_Field_t0_is_synchronized", &TDF::t0_is_synchronized);
    // Taking a shared_ptr lets this field become a co-owner of the one it follows.
    t.method("TimeDependent_Field_synchronize_with",
             [](TDF &f, NotNone<std::shared_ptr<TDF>> other) { f.synchronize_with(other); });
    t.argument_names({
        {"TimeDependent_Field::TimeDependent_Field(double)", "L [m, finite]"},
        {"TimeDependent_Field_set_t0", "t0 [mm/c, finite]"},
        {"TimeDependent_Field_unset_t0", ""},
        {"TimeDependent_Field_t0_is_unset", "", "unset [bool]"},
        {"TimeDependent_Field_t0_is_set", "", "set [bool]"},
        {"TimeDependent_Field_t0_is_synchronized", "", "synchronized [bool]"},
        {"TimeDependent_Field_synchronize_with", "field [whose t0 this one follows]"},
    });
    t.notes({{"TimeDependent_Field_unset_t0",
              "Unsets the reference time t0 (and a link made by synchronize_with): the\n"
              "element takes it again when it next needs it, by autophasing or from the\n"
              "first particle that asks for its field."}});
}
