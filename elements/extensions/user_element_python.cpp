/*
 * Lets a Python subclass act as a beamline element. Tracking calls the virtual track or btrack,
 * the director lends the bunch to the Python method of the same name, and changes are made in that
 * bunch, so nothing is converted back. The registered methods choose between the base version and
 * the virtual one by who is calling.
 */
#include "elements/extensions/user_element.hpp"
#include "python/directors.hpp"
#include "python/registration.hpp"

using namespace hvxpy;

namespace {

class SwigDirector_UserElement : public UserElement, public Swig::Director {
    // Common path of track and btrack. The Python return value is held only to be released.
    void upcall(const char *method, Bunch6d &bunch) {
        refuse_python_after_error();
        Lent lent(bunch);
        PythonReference result(call_python("UserElement", method, PyTuple_Pack(1, lent.get())));
    }

public:
    SwigDirector_UserElement(PyObject *self, double length) : UserElement(length), Swig::Director(self) {}

    // Keeps the director type, so that a cloned element still reaches the Python methods.
    std::shared_ptr<Element> clone() const override { return std::make_shared<SwigDirector_UserElement>(*this); }
    void track(Bunch6d &bunch) override { upcall("track", bunch); }
    void btrack(Bunch6d &bunch) override { upcall("btrack", bunch); }
    double get_length() const override {
        PythonReference result(call_python("UserElement", "get_length", nullptr));
        return Swig::director_result_to_double(result.object);
    }
};

// None gives a plain element, whose track and btrack only report an error; a subclass instance
// gets a director.
UserElement *new_user_element(PyObject *self, double length) {
    if (self == Py_None)
        return new UserElement(length);
    return new SwigDirector_UserElement(self, length);
}

} // namespace

void add_user_element_functions(FunctionTable &t) {
    t.shared_class<UserElement>("UserElement").bases<Element>();
    register_director_class<UserElement>();
    // The form without a length builds the element with L = 0.
    t.constructor<UserElement>("new_UserElement", overloads(
        candidate("UserElement::UserElement(double)",
                  [](PyObject *self, double length) { return new_user_element(self, length); }),
        candidate("UserElement::UserElement(PyObject *)",
                  [](PyObject *self) { return new_user_element(self, 0.0); })).any_count());
    // A subclass calling super().track(bunch) gets the base version; a virtual call there would
    // re-enter its own method endlessly.
    t.method("UserElement_track", [](PythonSelf<UserElement> self, Bunch6d &bunch) {
        if (called_from_own_python_object(self.object, self.python))
            self.object.UserElement::track(bunch);
        else
            self.object.track(bunch);
    });
    t.method("UserElement_btrack", [](PythonSelf<UserElement> self, Bunch6d &bunch) {
        if (called_from_own_python_object(self.object, self.python))
            self.object.UserElement::btrack(bunch);
        else
            self.object.btrack(bunch);
    });
    // Same choice as for track: the base version returns the `length` field, the virtual one may
    // ask Python.
    t.method("UserElement_get_length", [](PythonSelf<const UserElement> self) {
        if (called_from_own_python_object(self.object, self.python))
            return self.object.UserElement::get_length();
        return self.object.get_length();
    });
    add_disown_function<UserElement>(t, "disown_UserElement");
    t.argument_names({{"UserElement::UserElement(double)", "L [m, finite]"},
                      {"UserElement::UserElement(PyObject *)",
                       "self [passed by the class itself: call it without arguments]"},
                      {"UserElement_track", "bunch [changed in place]"},
                      {"UserElement_btrack", "bunch [changed in place]"},
                      {"UserElement_get_length", "", "L [m]"}});
}
