#ifndef HALVEX_PYTHON_RUNTIME_OBJECTS_HPP
#define HALVEX_PYTHON_RUNTIME_OBJECTS_HPP

// The one Python object type for library objects (pointer, type entry, owns
// flag; views and borrowed results also name their owner), and the
// conversions between such objects and library pointers.

#include <memory>
#include <string>

#include "python/runtime/type_table.hpp"


namespace hvxpy {

using ViewAccess = void *(*)(void *container, size_t index);

struct WrappedObject {
    PyObject_HEAD
    void *ptr;       // plain: T*; shared: std::shared_ptr<void>* holder (stored pointer is a T*)
    TypeInfo *type;
    int own;
    int may_own; // made as the owner and not given away since: own may be set again
    // a view: item `index` of the container held by `owner`
    PyObject *owner;
    TypeInfo *owner_type;
    ViewAccess access;
    size_t index;
    // a result that refers into `owner` without being an item (a T& or T*
    // into argument 1): `owner` as `owner_type` stood at this address when the
    // result was made; a use after the owner is gone or moved raises.
    void *owner_address;
    // The calls under way that were given this object (their scopes count
    // them). A release while one runs takes the object from Python at once
    // but keeps what it would delete in `deferred` until the last such call
    // ends: the model is a Python frame, which keeps its arguments alive.
    Py_ssize_t in_use;
    void *deferred;
};

PyTypeObject *wrapped_pointer_type();

// The runtime's own steps. A new empty object of `type`: an instance of its
// proxy class when `proxy` and that class derives from the wrapped type.
WrappedObject *new_wrapped_object(TypeInfo *type, bool proxy);
// Hands a filled-in object out: for a proxy class that keeps it as `this`, a
// new instance of that class (made without running its __init__) holding it.
PyObject *hand_out_wrapped_object(WrappedObject *w, bool proxy);
// Deletes what an owning object refers to and detaches any object.
void release_wrapped_object(WrappedObject *w);
// Releases `w` as a borrowed object whose container is gone: later uses
// raise the IndexError of a stale view (an object lent for one call).
void detach_wrapped_object(WrappedObject *w);
// `to` takes over what `from` refers to (after releasing its own); `from` is left empty.
void move_wrapped_object(WrappedObject *to, WrappedObject *from);
bool is_wrapped(PyObject *o);
// The wrapped object of `o`: `o` itself, or the wrapped object that a proxy
// instance holds as its `this` attribute; nullptr otherwise (no error set).
// A `this` read from `o` is held until the innermost ArgumentScope ends, as a
// property or __getattr__ may have made it for this read alone.
WrappedObject *wrapped_of(PyObject *o);
// The class of the library object of `o` as Python knows it (the one the
// user built, or the most derived one a result was given): what refusals of
// its parameters name. Empty when `o` holds none.
std::string python_class_of(PyObject *o);

// The lifetime of the `this` objects that wrapped_of reads during one call,
// and of the uses of the objects whose addresses the call was given: every
// wrapper call runs inside one (scopes nest, one list per thread). Each also
// makes the error stream forget its last line (HVX::error(int)).
class ArgumentScope {
    size_t mark;

public:
    ArgumentScope();
    ~ArgumentScope();
    ArgumentScope(const ArgumentScope &) = delete;
    ArgumentScope &operator=(const ArgumentScope &) = delete;
};

// Address of the library object (as w->type), or nullptr with IndexError set
// for a stale view / nullptr without error for a deleted object.
void *object_address(WrappedObject *w);

// Conversions of library objects. `target` is the expected class; out may be
// null (a test). None gives a null pointer (code 0); the _not_none twin gives
// ERR_NULL_REFERENCE for None.
int convert_python_to_pointer(PyObject *o, TypeInfo *target, void **out);
int convert_python_to_pointer_not_none(PyObject *o, TypeInfo *target, void **out);
// Also clears the object's owns flag (the caller destroys the object).
int convert_python_to_pointer_disown(PyObject *o, TypeInfo *target, void **out);
// Shared classes: a shared_ptr<void> whose stored pointer is the object's
// address as `target` (sharing ownership with the Python object's holder).
int convert_python_to_shared(PyObject *o, TypeInfo *target, std::shared_ptr<void> *out);

// Results. For a shared type `ptr` is a heap std::shared_ptr<void>* holder.
PyObject *make_python_object_owned(void *ptr, TypeInfo *type);     // instance of the proxy class
PyObject *make_python_object_owned_raw(void *ptr, TypeInfo *type); // bare object (constructors)
// Never deletes; keeps `owner` (if any) alive while it lives, and looks it up
// on every use: once the owner is deleted the object raises IndexError, as a
// view of a deleted container does.
PyObject *make_python_object_borrowed(void *ptr, TypeInfo *type, PyObject *owner = nullptr);
// A T* or T& result that refers into `owner` (argument 1, may be null): for a
// plain class a borrowed object as above; for a shared class one that shares
// the owner's ownership when the owner is shared too (else it never deletes).
PyObject *make_python_object_into(void *ptr, TypeInfo *type, PyObject *owner);
PyObject *make_python_object_shared(std::shared_ptr<void> sp, TypeInfo *type);
PyObject *make_python_view(PyObject *owner, TypeInfo *owner_type, TypeInfo *item_type, ViewAccess access,
                           size_t index);
// A result of several values: the first alone, a list from the second on.
PyObject *append_output_value(PyObject *result, PyObject *value);

// RuntimeError whose single argument is an owning opaque handle of `e`
// (E registered with FunctionTable::opaque). Returns nullptr for the wrapper.
template <class E> PyObject *raise_wrapped_exception(const E &e) {
    PyObject *handle = make_python_object_owned(new E(e), &type_info_of<E>());
    if (handle) {
        PyErr_SetObject(PyExc_RuntimeError, handle);
        Py_DECREF(handle);
    }
    return nullptr;
}

} // namespace hvxpy

#endif
