#ifndef HALVEX_PYTHON_DIRECTORS_HPP
#define HALVEX_PYTHON_DIRECTORS_HPP

// Library classes that Python subclasses may extend. A director is the C++
// object behind a Python subclass instance: it derives from the library
// class and from Swig::Director, and sends the overridable operations to the
// Python methods of the same name.
//
// Lifetime: every director, its clones included, holds one strong reference
// to its Python object (one more while disowned), released with the
// interpreter lock held. While the proxy's shared pointer is the director's
// only owner, the proxy reports that reference to the cycle collector, so an
// unreachable instance is freed.
//
// The interpreter lock: the operations are called only on the thread that
// entered the library from Python (elements whose may_call_python() is true
// are tracked and sampled on that thread), so upcalls take no lock.

#include <exception>
#include <string>

#include "python/runtime.hpp"

namespace Swig {

// A call into Python cannot be made or has failed. Making one sets the Python
// error of its kind with its text unless a Python error is pending already.
class DirectorException : public std::exception {
protected:
    std::string text;
    DirectorException(PyObject *error, const char *header, const char *detail);

public:
    explicit DirectorException(const char *detail);
    const char *what() const noexcept override { return text.c_str(); }
};

// The Python method raised; its own error stays pending.
class DirectorMethodException : public DirectorException {
public:
    explicit DirectorMethodException(const char *detail);
};

// The Python method returned a value of the wrong type: a TypeError.
class DirectorTypeMismatchException : public DirectorException {
public:
    explicit DirectorTypeMismatchException(const char *detail);
};

class Director {
    PyObject *python_self; // strong reference; null once the collector cleared it
    mutable bool disown_flag = false; // true while one more reference is held

public:
    explicit Director(PyObject *self);
    // A clone: the same Python object, with references of its own.
    Director(const Director &other);
    Director &operator=(const Director &) = delete;
    virtual ~Director();

    PyObject *swig_get_self() const { return python_self; }
    bool swig_disowned() const { return disown_flag; }
    void swig_disown() const;
    // The collector's view while the proxy is the only owner.
    int traverse_python_self(visitproc visit, void *arg) const;
    void clear_python_self();

    // Once Python code has raised inside a call, no more of it runs there:
    // an upcall begins with this, which then throws the library's
    // interruption (HVX::Interrupted), leaving the raised error pending.
    static void refuse_python_after_error();
    // Calls method `method` of the Python object with `args` (references
    // stolen, may be null for none): a new reference, or throws the
    // uninitialised-self or the method exception naming `class_name`.
    PyObject *call_python(const char *class_name, const char *method, PyObject *args) const;
    // Whether a delete_ from Python emptied the Python object's wrapper.
    bool released_from_python() const;
    // The Python subclass's name, for messages; `fallback` once there is none.
    std::string python_class_name(const char *fallback) const;
};

// Owns one reference for the length of an upcall.
struct PythonReference {
    PyObject *object;
    explicit PythonReference(PyObject *o) : object(o) {}
    ~PythonReference() { Py_XDECREF(object); }
    PythonReference(const PythonReference &) = delete;
    PythonReference &operator=(const PythonReference &) = delete;
};

// Result conversions of upcalls: the type-mismatch exception on a wrong type.
double director_result_to_double(PyObject *result);
bool director_result_to_bool(PyObject *result);

} // namespace Swig

namespace hvxpy {

using Swig::PythonReference;

// The director behind `address` (an object of registered class T), or null.
template <class T> Swig::Director *director_of(void *address) {
    return dynamic_cast<Swig::Director *>(static_cast<T *>(address));
}
// Marks T as extensible from Python: its proxy passes the instance (None for
// T itself) to the constructor, and its objects report their director's
// reference to the cycle collector.
void register_director_class(TypeInfo &type, Swig::Director *(*director)(void *));
template <class T> void register_director_class() { register_director_class(type_info_of<T>(), director_of<T>); }
// True when `object` is the director of `self`: a method called from the
// subclass itself (an override asking its base, or no override at all) then
// runs the library's version without dispatch, so it cannot recurse.
template <class T> bool called_from_own_python_object(const T &object, PyObject *self) {
    auto *d = dynamic_cast<const Swig::Director *>(&object);
    return d && d->swig_get_self() == self;
}
// The object of a method together with the Python object it came from.
template <class T> struct PythonSelf {
    T &object;
    PyObject *python;
};
template <class T> struct self_arg<PythonSelf<T>> : self_arg_base<T> {
    PyObject *python = nullptr;
    int convert(PyObject *o) {
        python = o;
        return self_arg_base<T>::convert(o);
    }
    PythonSelf<T> get() const { return {*this->v, python}; }
};

// A library object lent to a Python method for one call, detached when the
// call returns: a kept reference then raises the IndexError of a container
// that no longer exists instead of reaching freed memory.
void detach_lent_object(PyObject *o);
class Lent {
    PyObject *object;

public:
    template <class T> explicit Lent(T &o) : object(make_python_object_borrowed(&o, &type_info_of<T>())) {
        if (!object)
            throw python_error_already_set{};
    }
    ~Lent() {
        detach_lent_object(object);
        Py_DECREF(object);
    }
    Lent(const Lent &) = delete;
    Lent &operator=(const Lent &) = delete;
    PyObject *get() const { return object; }
};

// disown_X: the director (not a plain T) holds one more reference to its
// Python object, so that the object outlives the script's own references.
template <class T> void add_disown_function(FunctionTable &t, const char *name) {
    t.method(name, [](T &object) {
        if (auto *d = dynamic_cast<Swig::Director *>(&object))
            d->swig_disown();
    });
}

// The names of the extensible classes, for the proxy package.
PyObject *director_class_names();

} // namespace hvxpy

#endif
