/*
 * Lets a Python subclass of UserVisitor take part in a C++ walk. Virtual calls made by the walk go
 * out through a director to the Python object, and calls made from Python come back in through the
 * function table. Where the caller is the director's own Python object, the table runs the base
 * version by its qualified name. Overloaded functions choose a candidate by testing the argument.
 */
#include "elements/extensions/user_visitor.hpp"
#include "elements/element.hpp"
#include "python/directors.hpp"
#include "python/registration.hpp"
#include "tracking/lattice.hpp"
#include "tracking/volume.hpp"

using namespace hvxpy;

namespace {

// A pointer the overload test refuses for None, so that None reaches the
// last candidate and is reported there.
template <class T> struct Given {
    T *value;
};

} // namespace

template <class T> struct hvxpy::arg<Given<T>> : hvxpy::arg<NotNone<T *>> {
    static bool check(PyObject *o) { return o != Py_None && hvxpy::arg<T *>::check(o); }
    Given<T> get() const { return {hvxpy::arg<NotNone<T *>>::get().value}; }
};

namespace {

class SwigDirector_UserVisitor : public UserVisitor, public Swig::Director {
public:
    explicit SwigDirector_UserVisitor(PyObject *self) : Swig::Director(self) {}

    using UserVisitor::visit;
    // The base forwards its Element and Lattice pointer visits to this overload, so overriding it
    // alone brings both kinds of visit to the one Python method.
    void visit(std::shared_ptr<Element> element) override {
        refuse_python_after_error();
        // the element as its most derived listed class (None if unlisted)
        PyObject *object = to_python(element, CallContext{"", nullptr});
        // Without an object there is no argument to pass, so the pending Python error leaves the
        // walk as a C++ exception.
        if (!object)
            throw python_error_already_set{};
        PythonReference result(call_python("UserVisitor", "visit", PyTuple_Pack(1, object)));
        Py_DECREF(object);
    }
    bool should_stop() const override {
        // Python's answer decides here; stop_flag counts only if the Python method asks its base.
        PythonReference result(call_python("UserVisitor", "should_stop", nullptr));
        return Swig::director_result_to_bool(result.object);
    }
};

} // namespace

void add_user_visitor_functions(FunctionTable &t) {
    t.shared_class<UserVisitor>("UserVisitor").bases<Visitor>();
    register_director_class<UserVisitor>();
    t.constructor<UserVisitor>("new_UserVisitor", [](PyObject *self) -> UserVisitor * {
        // None in place of self gives a plain UserVisitor with no Python side, whose visit only
        // reports the missing override.
        if (self == Py_None)
            return new UserVisitor();
        return new SwigDirector_UserVisitor(self);
    });
    using Self = PythonSelf<UserVisitor>;
    // From the subclass itself (no visit of its own, or asking its base):
    // the library's version, which reports the missing override.
    t.method("UserVisitor_visit", overloads(
        candidate("UserVisitor::visit(Element *)",
                  [](Self self, Given<Element> e) {
                      // A virtual call here would re-enter the director and so the Python visit
                      // that is already running, and recurse without end.
                      if (called_from_own_python_object(self.object, self.python))
                          self.object.UserVisitor::visit(e.value->shared_from_this());
                      else
                          self.object.visit(e.value);
                  }),
        candidate("UserVisitor::visit(Lattice *)",
                  [](Self self, Given<Lattice> l) {
                      // A Lattice is also accepted as an Element, which is why this candidate is
                      // tried before the broader one.
                      if (called_from_own_python_object(self.object, self.python))
                          self.object.UserVisitor::visit(l.value->shared_from_this());
                      else
                          self.object.visit(l.value);
                  })
            .tried_first(),
        candidate("UserVisitor::visit(std::shared_ptr< Element >)", [](Self, Given<Element>) {})));
    t.method("UserVisitor_should_stop", [](PythonSelf<const UserVisitor> self) {
        // A Python should_stop that defers to its base arrives here and gets stop_flag instead of
        // calling itself again.
        if (called_from_own_python_object(self.object, self.python))
            return self.object.UserVisitor::should_stop();
        return self.object.should_stop();
    });
    t.method("UserVisitor_stop_at", [](UserVisitor &v, const Element *e) { v.stop_at(e); });
    // Both forms refuse None because process dereferences its pointer at once.
    t.method("UserVisitor_process", overloads(
        candidate("UserVisitor::process(Lattice *)", [](UserVisitor &v, Given<Lattice> l) { v.process(l.value); }),
        candidate("UserVisitor::process(Volume *)", [](UserVisitor &v, Given<Volume> vol) { v.process(vol.value); })));
    add_disown_function<UserVisitor>(t, "disown_UserVisitor");
    // Overloads are keyed by their candidate's prototype, other functions by their table name, so
    // a renamed entry must change here too.
    t.argument_names({
        {"new_UserVisitor", "self [passed by the class itself: call it without arguments]"},
        {"UserVisitor::visit(Element *)", "element [called by the walk for each element]"},
        {"UserVisitor::visit(Lattice *)", "lattice [called by the walk for each lattice, before its elements]"},
        {"UserVisitor::visit(std::shared_ptr< Element >)", "element [called by the walk for each element]"},
        {"UserVisitor_should_stop", "", "stop [bool]"},
        {"UserVisitor_stop_at", "element [where the walk stops]"},
        {"UserVisitor::process(Lattice *)", "lattice [walked: lattice.accept(self)]"},
        {"UserVisitor::process(Volume *)", "volume [walked: volume.accept(self)]"},
    });
}
