/*
 * Lets a Python subclass supply the field of an element. For each point, the director passes the
 * four coordinates to the Python get_field and converts the returned pair into E and B; length
 * queries and changes go to Python in the same way. The registered methods call the base version
 * when the subclass itself is calling and the virtual one otherwise.
 */
#include "elements/extensions/user_field.hpp"
#include "python/directors.hpp"
#include "python/registration.hpp"

using namespace hvxpy;

namespace {

class SwigDirector_UserField : public UserField, public Swig::Director {
public:
    SwigDirector_UserField(PyObject *self, double length) : UserField(length), Swig::Director(self) {}

    // A clone made by UserField would have zero field, because it would lose the link to the
    // Python get_field.
    std::shared_ptr<Element> clone() const override { return std::make_shared<SwigDirector_UserField>(*this); }
    using UserField::get_field;
    ::FieldPair get_field(double x, double y, double z, double t) const override {
        // Comes before the arguments are built, so that no further Python work starts once an
        // error has been raised.
        refuse_python_after_error();
        PyObject *args = Py_BuildValue("(dddd)", x, y, z, t);
        if (!args)
            throw python_error_already_set{};
        PythonReference result(call_python("UserField", "get_field", args));
        // An item NumPy cannot read at all stops tracking; a malformed pair
        // is reported and costs the particle its field at this point only.
        if ((PyTuple_Check(result.object) || PyList_Check(result.object)) && PySequence_Size(result.object) == 2)
            for (Py_ssize_t k = 0; k < 2; ++k) {
                // PySequence_GetItem returns a new reference, which `item` releases at the end of
                // each pass, also when the exception is thrown.
                PythonReference item(PySequence_GetItem(result.object, k));
                if (!item.object || python_array_dimensions(item.object) < 0) {
                    // Drops the Python error, since the exception thrown next takes its place.
                    PyErr_Clear();
                    throw Swig::DirectorTypeMismatchException("in output value of type 'FieldPair'");
                }
            }
        ::FieldPair f;
        // Writes E into the first vector and B into the second. Results that are not a tuple or
        // list of two skip the loop above and are judged here alone.
        convert_python_field_pair(result.object, f.first.data(), f.second.data());
        return f;
    }
    double get_length() const override {
        PythonReference result(call_python("UserField", "get_length", nullptr));
        return Swig::director_result_to_double(result.object);
    }
    // Passes the new length to Python and leaves the C++ `length` field untouched here; the
    // returned value is ignored.
    void set_length(double L) override {
        refuse_python_after_error();
        PyObject *args = Py_BuildValue("(d)", L);
        if (!args)
            throw python_error_already_set{};
        PythonReference result(call_python("UserField", "set_length", args));
    }
};

// Only a subclass instance needs the director; with None the field stays the zero of UserField.
UserField *new_user_field(PyObject *self, double length) {
    if (self == Py_None)
        return new UserField(length);
    return new SwigDirector_UserField(self, length);
}

} // namespace

void add_user_field_functions(FunctionTable &t) {
    t.shared_class<UserField>("UserField").bases<GenericField>();
    register_director_class<UserField>();
    t.constructor<UserField>("new_UserField", overloads(
        candidate("UserField::UserField(double)",
                  [](PyObject *self, double length) { return new_user_field(self, length); }),
        candidate("UserField::UserField(PyObject *)", [](PyObject *self) { return new_user_field(self, 0.0); }))
            .any_count());
    t.method("UserField_get_field",
             [](PythonSelf<const UserField> self, double x, double y, double z, double time) {
                 // The qualified call lets super().get_field(...) return zero field instead of
                 // recursing. FieldPair exists both globally and in hvxpy, so each use names its
                 // scope.
                 const ::FieldPair f = called_from_own_python_object(self.object, self.python)
                                           ? self.object.UserField::get_field(x, y, z, time)
                                           : self.object.get_field(x, y, z, time);
                 // Repacked into the hvxpy type for the return to Python, with E first and B
                 // second.
                 return hvxpy::FieldPair<double>{f.first, f.second};
             });
    // For a call from the subclass itself this returns the `length` field; otherwise a Python
    // get_length may answer.
    t.method("UserField_get_length", [](PythonSelf<const UserField> self) {
        if (called_from_own_python_object(self.object, self.python))
            return self.object.UserField::get_length();
        return self.object.get_length();
    });
    add_disown_function<UserField>(t, "disown_UserField");
    t.argument_names({
        {"UserField::UserField(double)", "L [m, finite]"},
        {"UserField_get_field", "x [mm], y [mm], z [mm], t [mm/c]", "[E [3: V/m], B [3: T]]"},
        {"UserField_get_length", "", "L [m]"},
        {"UserField::UserField(PyObject *)", "self [passed by the class itself: call it without arguments]"},
    });
}
