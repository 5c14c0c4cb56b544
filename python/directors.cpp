/*
 * Carries calls from C++ into Python subclass instances and keeps the reference counts of those
 * instances. call_python() looks the method up on the held object and turns a failure into a C++
 * exception with a Python error left pending; the director_result_ functions check the type of a
 * returned value. The constructors, the destructor and swig_disown() take the interpreter lock
 * themselves, whereas call_python() and the collector's functions expect it to be held. The rest
 * keeps the list of registered director classes.
 */
#include "python/directors.hpp"

#include <cmath>
#include <vector>

#include "core/hvx.hpp"
#include "python/registration.hpp"

namespace Swig {

DirectorException::DirectorException(PyObject *error, const char *header, const char *detail)
    : text(std::string(header) + detail) {
    // A pending error is the real cause, so it is kept and only the C++ text describes the failed
    // call.
    if (!PyErr_Occurred())
        PyErr_SetString(error, text.c_str());
}

DirectorException::DirectorException(const char *detail) : DirectorException(PyExc_RuntimeError, "", detail) {}

DirectorMethodException::DirectorMethodException(const char *detail)
    : DirectorException(PyExc_RuntimeError, "SWIG director method error. ", detail) {}

DirectorTypeMismatchException::DirectorTypeMismatchException(const char *detail)
    : DirectorException(PyExc_TypeError, "SWIG director type mismatch ", detail) {}

namespace {

// Directors may be destroyed late (module teardown): no Python then.
bool python_alive() { return Py_IsInitialized() != 0; }

void add_references(PyObject *o, int n) {
    if (!o || n == 0 || !python_alive())
        return;
    hvxpy::InterpreterLock lock;
    for (int k = 0; k < n; ++k)
        Py_INCREF(o);
}

} // namespace

Director::Director(PyObject *self) : python_self(self) { add_references(python_self, 1); }

// The clone copies the disowned state, so it takes two references when the flag is set, and its
// destructor gives back as many.
Director::Director(const Director &other) : python_self(other.python_self), disown_flag(other.disown_flag) {
    add_references(python_self, disown_flag ? 2 : 1);
}

Director::~Director() {
    if (!python_self || !python_alive())
        return;
    hvxpy::InterpreterLock lock;
    if (disown_flag)
        Py_DECREF(python_self);
    Py_DECREF(python_self);
}

void Director::swig_disown() const {
    if (disown_flag || !python_self)
        return;
    disown_flag = true;
    add_references(python_self, 1);
}

// Reports one reference even while disowned. The second then stays unaccounted for, and the
// collector treats the object as reachable from outside.
int Director::traverse_python_self(visitproc visit, void *arg) const {
    Py_VISIT(python_self);
    return 0;
}

void Director::clear_python_self() {
    PyObject *self = python_self;
    if (!self)
        return;
    // Cleared before any release: the last Py_DECREF may run code that comes back to this director
    // or destroys it, so no member is touched after it.
    python_self = nullptr;
    if (disown_flag) {
        disown_flag = false;
        Py_DECREF(self);
    }
    Py_DECREF(self);
}

void Director::refuse_python_after_error() {
    if (PyErr_Occurred())
        throw HVX::Interrupted();
}

PyObject *Director::call_python(const char *class_name, const char *method, PyObject *args) const {
    if (PyErr_Occurred()) {
        // args is stolen on every path, so it is released before each throw.
        Py_XDECREF(args);
        refuse_python_after_error();
    }
    if (!python_self) {
        Py_XDECREF(args);
        throw DirectorException(
            ("'self' uninitialized, maybe you forgot to call " + std::string(class_name) + ".__init__.").c_str());
    }
    PyObject *name = PyUnicode_FromString(method);
    PyObject *result = nullptr;
    if (name) {
        if (args) {
            // The vector holds borrowed pointers; args keeps its items alive and is therefore
            // released only after the call.
            std::vector<PyObject *> v{python_self};
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(args); ++k)
                v.push_back(PyTuple_GET_ITEM(args, k));
            result = PyObject_VectorcallMethod(name, v.data(), v.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        } else {
            // The offset flag lets the callee overwrite the first slot for a while, so a local
            // copy is passed instead of the member.
            PyObject *self = python_self;
            result = PyObject_VectorcallMethod(name, &self, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        }
        Py_DECREF(name);
    }
    Py_XDECREF(args);
    if (!result) {
        // A method the subclass inherits reaches the library through the
        // object's wrapper, which a delete_ from Python has emptied.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && released_from_python()) {
            PyErr_Clear();
            const std::string name = python_class_name(class_name);
            PyErr_Format(PyExc_RuntimeError,
                         "%s (a %s) was deleted from Python (delete_%s) while the library still holds it: "
                         "its '%s' cannot be called",
                         name.c_str(), class_name, class_name, method);
        }
        throw DirectorMethodException(
            ("Error detected when calling '" + std::string(class_name) + "." + method + "'").c_str());
    }
    return result;
}

bool Director::released_from_python() const {
    hvxpy::ArgumentScope scope; // the `this` that wrapped_of may read
    hvxpy::WrappedObject *w = python_self ? hvxpy::wrapped_of(python_self) : nullptr;
    return w && !w->ptr;
}

std::string Director::python_class_name(const char *fallback) const {
    return python_self ? Py_TYPE(python_self)->tp_name : fallback;
}

double director_result_to_double(PyObject *result) {
    if (PyFloat_Check(result))
        return PyFloat_AsDouble(result);
    if (PyLong_Check(result)) {
        const double d = PyLong_AsDouble(result);
        // -1.0 is both a valid result and the error mark, so only a pending error tells them
        // apart: an int of -1 passes, while 10**400 overflows and is refused.
        if (!(d == -1.0 && PyErr_Occurred()))
            return d;
        PyErr_Clear(); // too large: reported as the wrong type
    }
    throw DirectorTypeMismatchException("in output value of type 'double'");
}

// Strict: an int such as 1 is refused, not tested for truth.
bool director_result_to_bool(PyObject *result) {
    if (PyBool_Check(result))
        return result == Py_True;
    throw DirectorTypeMismatchException("in output value of type 'bool'");
}

} // namespace Swig

namespace hvxpy {

namespace {
std::vector<TypeInfo *> &director_classes() {
    // Built on first use, so registration does not depend on the initialisation order of globals.
    static std::vector<TypeInfo *> types;
    return types;
}
} // namespace

void register_director_class(TypeInfo &type, Swig::Director *(*director)(void *)) {
    type.director = director;
    director_classes().push_back(&type);
}

void detach_lent_object(PyObject *o) {
    if (WrappedObject *w = wrapped_of(o))
        detach_wrapped_object(w);
}

PyObject *director_class_names() {
    PyObject *names = PyTuple_New(Py_ssize_t(director_classes().size()));
    if (!names)
        return nullptr;
    for (size_t k = 0; k < director_classes().size(); ++k) {
        PyObject *name = PyUnicode_FromString(director_classes()[k]->python_name.c_str());
        if (!name) {
            Py_DECREF(names);
            return nullptr;
        }
        // The tuple takes over the reference to name. Slots not yet filled are null, which the
        // early release above copes with.
        PyTuple_SET_ITEM(names, Py_ssize_t(k), name);
    }
    return names;
}

} // namespace hvxpy

void add_director_functions(hvxpy::FunctionTable &t) {
    t.function("_director_classes", [] { return hvxpy::director_class_names(); });
}
