/*
 * Carries library objects, plain values and errors between C++ and Python. A library object
 * travels in a WrappedObject, which holds an address, owned or borrowed, or a container and an
 * index looked up again at each use. A call from Python goes through a small call_* function to an
 * Entry, which chooses a candidate by argument count and type tests; conversions report integer
 * codes, which the raise_* functions turn into exceptions. ArgumentScope keeps the `this` objects
 * read during a call alive until it ends. init_runtime must succeed before the module is filled,
 * and the FunctionTable must outlive the module's functions, which point into it.
 */
#include "python/runtime.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cxxabi.h>
#include <new>
#include <stdexcept>

#include "core/hvx.hpp"

namespace hvxpy {

// ---------------------------------------------------------------- errors

PyObject *python_exception_for_error_code(int code) {
    // Codes without a case, ERR_UNKNOWN and ERR_PYTHON_SET among them, end as RuntimeError, so the
    // two raise functions below deal with those two before they ask here.
    switch (code) {
    case ERR_MEMORY: return PyExc_MemoryError;
    case ERR_IO: return PyExc_IOError;
    case ERR_INDEX: return PyExc_IndexError;
    case ERR_TYPE:
    case ERR_NULL_REFERENCE: return PyExc_TypeError;
    case ERR_DIVISION_BY_ZERO: return PyExc_ZeroDivisionError;
    case ERR_OVERFLOW: return PyExc_OverflowError;
    case ERR_SYNTAX: return PyExc_SyntaxError;
    case ERR_VALUE:
    case ERR_EMBEDDED_NUL: return PyExc_ValueError;
    case ERR_SYSTEM: return PyExc_SystemError;
    case ERR_ATTRIBUTE: return PyExc_AttributeError;
    default: return PyExc_RuntimeError;
    }
}

// ERR_PYTHON_SET says that the conversion has already set a Python exception; that one is kept,
// since it tells more than a type mismatch would. ERR_UNKNOWN is reported as a TypeError. The
// position counts from 1.
void raise_argument_error(int code, const char *function, int position, const std::string &type_name) {
    if (code == ERR_PYTHON_SET) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "argument conversion failed");
        return;
    }
    PyErr_Clear();
    if (code == ERR_UNKNOWN)
        code = ERR_TYPE;
    const char *prefix = code == ERR_NULL_REFERENCE ? "invalid null reference "
                         : code == ERR_EMBEDDED_NUL ? "embedded null character "
                                                    : "";
    PyErr_Format(python_exception_for_error_code(code), "%sin method '%s', argument %d of type '%s'", prefix,
                 function, position, type_name.c_str());
}

// Differs from raise_argument_error in one case: ERR_PYTHON_SET with no exception pending becomes
// a TypeError that names the variable, not a RuntimeError.
void raise_variable_error(int code, const char *variable, const char *type_name) {
    if (code == ERR_PYTHON_SET && PyErr_Occurred())
        return;
    PyErr_Clear();
    if (code == ERR_UNKNOWN || code == ERR_PYTHON_SET)
        code = ERR_TYPE;
    const char *prefix = code == ERR_NULL_REFERENCE ? "invalid null reference " : "";
    PyErr_Format(python_exception_for_error_code(code), "%sin variable '%s' of type '%s'", prefix, variable,
                 type_name);
}

// Subclasses of TypeError count too. PyErr_Occurred gives a borrowed reference, so there is
// nothing to release.
bool type_error_is_pending() {
    PyObject *e = PyErr_Occurred();
    return e && PyErr_GivenExceptionMatches(e, PyExc_TypeError);
}

// Appends the text to a pending TypeError, so that the caller sees both the precise failure and
// the list of prototypes. With no TypeError pending it sets a new one, which replaces an exception
// of another type.
void raise_or_extend_type_error(const std::string &text) {
    if (!type_error_is_pending()) {
        PyErr_SetString(PyExc_TypeError, text.c_str());
        return;
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // A fetched value may still be a bare string or null; normalizing makes it an exception
    // instance, whose text %S can then print.
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject *message = PyUnicode_FromFormat("%S\nAdditional information:\n%s", value, text.c_str());
    // The new exception is built from the pending type, so a subclass of TypeError stays what it
    // was. A class that cannot be made from one string fails here, and the original error goes
    // back.
    PyObject *extended = message ? PyObject_CallOneArg(type, message) : nullptr;
    Py_XDECREF(message);
    if (!extended) { // keep the original error
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return;
    }
    if (traceback)
        PyException_SetTraceback(extended, traceback);
    Py_XDECREF(value);
    // PyErr_Restore takes over all three references, which is why only the replaced value is
    // released by hand.
    PyErr_Restore(type, extended, traceback);
}

// Returns the argument count plus 1, so that 0 is left to mean failure with an exception set. objs
// needs room for max entries: it receives borrowed references, then nulls. With min 1, max 3 and a
// tuple (a, b), objs becomes a, b, null and the result is 3.
Py_ssize_t unpack_argument_tuple(PyObject *args, const char *name, Py_ssize_t min, Py_ssize_t max,
                                 PyObject **objs) {
    const char *at_least = min == max ? "" : "at least ";
    const char *at_most = min == max ? "" : "at most ";
    if (!args) {
        if (min == 0) {
            for (Py_ssize_t i = 0; i < max; ++i)
                objs[i] = nullptr;
            return 1;
        }
        PyErr_Format(PyExc_TypeError, "%s expected %s%d arguments, got none", name, at_least, int(min));
        return 0;
    }
    if (!PyTuple_Check(args)) {
        // An object that is no tuple stands for a single argument where one argument is allowed:
        // count 1, hence the result 2.
        if (min <= 1 && max >= 1) {
            objs[0] = args;
            for (Py_ssize_t i = 1; i < max; ++i)
                objs[i] = nullptr;
            return 2;
        }
        PyErr_SetString(PyExc_SystemError, "UnpackTuple() argument list is not a tuple");
        return 0;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < min) {
        PyErr_Format(PyExc_TypeError, "%s expected %s%d arguments, got %d", name, at_least, int(min), int(n));
        return 0;
    }
    if (n > max) {
        PyErr_Format(PyExc_TypeError, "%s expected %s%d arguments, got %d", name, at_most, int(max), int(n));
        return 0;
    }
    for (Py_ssize_t i = 0; i < n; ++i)
        objs[i] = PyTuple_GET_ITEM(args, i);
    for (Py_ssize_t i = n; i < max; ++i)
        objs[i] = nullptr;
    return n + 1;
}

// ---------------------------------------------------------------- type table

std::string demangle(const char *mangled) {
    // __cxa_demangle allocates its result with malloc, so it is released with free, which also
    // takes the null of a failure. A name that cannot be demangled is returned as it came.
    int status = 0;
    char *s = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string out = status == 0 && s ? s : mangled;
    std::free(s);
    return out;
}

// Being local to the function, the list is constructed on first use, whatever the order in which
// static objects are set up. It holds plain pointers and deletes none of the types.
std::vector<TypeInfo *> &registered_types() {
    static std::vector<TypeInfo *> types;
    return types;
}

// Walks the base links depth first and converts the address at each step, because a base may lie
// at an offset inside the derived object. A null address runs no cast, so it asks only whether the
// types are related. Where two paths lead to `to`, the first one in the order of the links is
// taken. On false, *out is untouched.
bool upcast_address(TypeInfo *from, void *address, TypeInfo *to, void **out) {
    if (from == to) {
        *out = address;
        return true;
    }
    for (const BaseLink &b : from->bases) {
        void *a = address ? b.cast(address) : nullptr;
        if (upcast_address(b.base, a, to, out))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------- object type

namespace {

// An object with an owner prints a null address: a view stores none, and the stored address of a
// borrowed item can be out of date.
PyObject *wrapped_repr(PyObject *self) {
    auto *w = reinterpret_cast<WrappedObject *>(self);
    const char *type = w->type ? (w->type->cpp_name.empty() ? w->type->demangled_fallback.c_str()
                                                            : w->type->cpp_name.c_str())
                               : "void";
    return PyUnicode_FromFormat("<%s object of type '%s *' at %p>", Py_TYPE(self)->tp_name, type,
                                w->owner ? nullptr : w->ptr);
}

// Empties the object but leaves it usable: the type stays, and object_address then yields null, so
// a second release does nothing. The pending exception is put aside because deallocation can
// happen while one is on its way up, and destroy could disturb it. owner_type and index are left,
// as object_address reads them only when access or ptr is set.
void release(WrappedObject *w) {
    if (w->own && w->ptr && w->type && w->type->destroy) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        w->type->destroy(w->ptr);
        PyErr_Restore(type, value, traceback);
    }
    w->ptr = nullptr;
    w->own = w->may_own = 0;
    Py_CLEAR(w->owner);
    w->access = nullptr;
    w->owner_address = nullptr;
}

void wrapped_dealloc(PyObject *self) {
    release(reinterpret_cast<WrappedObject *>(self));
    // The actual type's tp_free is used, since a Python subclass can allocate its instances
    // differently from WrappedPointer.
    Py_TYPE(self)->tp_free(self);
}

// The owns flag as proxies know it: `thisown`, and own([flag]), disown(),
// acquire(). Only an object made as the owner may take ownership again, so
// that a view or a borrowed object can never delete what it refers to.
int set_own(WrappedObject *w, PyObject *flag) {
    // The truth test can run a Python __bool__, and so can fail with its own exception, before
    // anything has changed.
    const int wanted = PyObject_IsTrue(flag);
    if (wanted < 0)
        return -1;
    // Setting the flag on an object that already owns is accepted. One that was released has no
    // ptr, and one handed to the library has may_own 0, so both are refused.
    if (wanted && !w->own && !(w->may_own && w->ptr)) {
        PyErr_SetString(PyExc_ValueError, "this object does not own what it refers to and cannot take it over");
        return -1;
    }
    w->own = wanted;
    return 0;
}

PyObject *get_thisown(PyObject *self, void *) { return PyBool_FromLong(reinterpret_cast<WrappedObject *>(self)->own); }

int set_thisown(PyObject *self, PyObject *value, void *) {
    // Python passes a null value for `del obj.thisown`.
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "thisown cannot be deleted");
        return -1;
    }
    return set_own(reinterpret_cast<WrappedObject *>(self), value);
}

PyObject *wrapped_own(PyObject *self, PyObject *args) {
    PyObject *flag = nullptr;
    if (!PyArg_UnpackTuple(args, "own", 0, 1, &flag))
        return nullptr;
    PyObject *before = get_thisown(self, nullptr);
    // The former flag was read before the change. When set_own refuses, that result is dropped and
    // null goes back with its exception.
    if (flag && set_own(reinterpret_cast<WrappedObject *>(self), flag) < 0)
        Py_CLEAR(before);
    return before;
}

PyObject *wrapped_disown(PyObject *self, PyObject *) {
    // may_own stays set, so acquire() can undo this; convert_python_to_pointer_disown clears both
    // flags and cannot be undone.
    reinterpret_cast<WrappedObject *>(self)->own = 0;
    Py_RETURN_NONE;
}

PyObject *wrapped_acquire(PyObject *self, PyObject *) {
    return set_own(reinterpret_cast<WrappedObject *>(self), Py_True) < 0 ? nullptr : Py_NewRef(Py_None);
}

PyMethodDef wrapped_methods[] = {
    {"own", wrapped_own, METH_VARARGS, "The owns flag; with an argument, sets it and returns the former one."},
    {"disown", wrapped_disown, METH_NOARGS, "Stops owning the library object."},
    {"acquire", wrapped_acquire, METH_NOARGS, "Owns the library object again."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef wrapped_getset[] = {
    {"thisown", get_thisown, set_thisown, "Whether deleting this object deletes the library object.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Filled by name in a lambda, with the other slots left zero until PyType_Ready completes them in
// init_runtime. Py_TPFLAGS_BASETYPE is what lets proxy classes derive from it. PyType_GenericNew
// gives zeroed fields, so an instance made directly from Python has a null type; this is why the
// functions here test w->type before following it.
PyTypeObject wrapped_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "_Halvex.WrappedPointer";
    t.tp_basicsize = sizeof(WrappedObject);
    t.tp_dealloc = wrapped_dealloc;
    t.tp_repr = wrapped_repr;
    t.tp_methods = wrapped_methods;
    t.tp_getset = wrapped_getset;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = "A library object held by Python.";
    t.tp_new = PyType_GenericNew;
    return t;
}();

// A registered class that derives from WrappedPointer is allocated directly, without its __init__.
// One that keeps the object as `this` gets a plain WrappedPointer here, and hand_out builds its
// instance afterwards. With proxy false the result is a plain WrappedPointer in both cases.
WrappedObject *new_wrapped(TypeInfo *type, bool proxy) {
    PyTypeObject *cls = proxy && type->proxy_class && !type->proxy_holds_this
                            ? reinterpret_cast<PyTypeObject *>(type->proxy_class)
                            : &wrapped_type;
    auto *w = reinterpret_cast<WrappedObject *>(cls->tp_alloc(cls, 0));
    if (!w)
        return nullptr;
    w->ptr = nullptr;
    w->type = type;
    w->own = 0;
    w->may_own = 0;
    w->owner = nullptr;
    w->owner_type = nullptr;
    w->access = nullptr;
    w->index = 0;
    w->owner_address = nullptr;
    return w;
}

// Hands a filled-in object out: for a proxy class that keeps it as `this`, a
// new instance of that class (made without running its __init__) holding it.
PyObject *hand_out(WrappedObject *w, bool proxy) {
    // The caller's reference to w is used up in every outcome. If the instance cannot be made,
    // dropping that reference deallocates w, and with it the library object if w owns it.
    PyObject *o = reinterpret_cast<PyObject *>(w);
    if (!proxy || !w->type->proxy_class || !w->type->proxy_holds_this)
        return o;
    auto *cls = reinterpret_cast<PyTypeObject *>(w->type->proxy_class);
    PyObject *no_args = PyTuple_New(0);
    PyObject *instance = no_args && cls->tp_new ? cls->tp_new(cls, no_args, nullptr) : nullptr;
    Py_XDECREF(no_args);
    if (instance && PyObject_SetAttrString(instance, "this", o) < 0)
        Py_CLEAR(instance);
    Py_DECREF(o);
    return instance;
}

} // namespace

namespace {
// Per thread: the `this` objects read by wrapped_of, and the open scopes.
std::vector<PyObject *> &held_this() {
    static thread_local std::vector<PyObject *> held;
    return held;
}
thread_local size_t scope_depth = 0;
} // namespace

PyTypeObject *wrapped_pointer_type() { return &wrapped_type; }

// The check accepts subclasses, so a proxy class derived from WrappedPointer counts as wrapped
// itself.
bool is_wrapped(PyObject *o) { return PyObject_TypeCheck(o, &wrapped_type); }

// Gives a borrowed pointer: to o itself, or to the object that o keeps as `this`. The second one
// is held until the current scope ends, because `this` could be computed on each read and have no
// other reference. Null means that o wraps nothing, and leaves no new exception.
WrappedObject *wrapped_of(PyObject *o) {
    if (is_wrapped(o))
        return reinterpret_cast<WrappedObject *>(o);
    // Numbers, strings and arrays have no instance dictionary: no lookup.
    if (o == Py_None || Py_TYPE(o)->tp_dictoffset == 0)
        return nullptr;
    PyObject *type, *value, *traceback;
    // A missing `this` is an ordinary answer, so its AttributeError is dropped and whatever was
    // pending before is put back.
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *self = PyObject_GetAttrString(o, "this");
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    if (!self)
        return nullptr;
    if (!is_wrapped(self)) {
        Py_DECREF(self);
        return nullptr;
    }
    held_this().push_back(self); // released when the call's scope ends
    return reinterpret_cast<WrappedObject *>(self);
}

// Scopes nest when a library call runs Python code that calls the module again. The mark is where
// this scope's objects begin: if the outer call holds 2, the inner scope marks 2, and with 1 more
// read it cuts the list from 3 back to 2 at its end.
ArgumentScope::ArgumentScope() : mark(held_this().size()) { ++scope_depth; }

ArgumentScope::~ArgumentScope() {
    std::vector<PyObject *> &held = held_this();
    // `this` objects read outside any scope go with the outermost one
    const size_t keep = --scope_depth == 0 ? 0 : mark;
    if (held.size() <= keep)
        return;
    // The objects are moved out and the list is cut before any reference is dropped, since a
    // deallocation can run Python code that opens scopes and adds to the same list.
    std::vector<PyObject *> done(held.begin() + ptrdiff_t(keep), held.end());
    held.resize(keep);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    for (PyObject *o : done)
        Py_DECREF(o);
    PyErr_Restore(type, value, traceback);
}

// Finds the current address of the library object. A null result comes with an exception when a
// container or item is gone, and without one when the object is simply empty, so callers must
// check PyErr_Occurred.
void *object_address(WrappedObject *w) {
    if (w->access) {
        void *container = nullptr;
        // The owner is resolved anew at each use, and it may be a view itself: an item of an item
        // is found by walking up the chain and looking up each index in turn.
        if (convert_python_to_pointer(w->owner, w->owner_type, &container) != 0 || !container) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_IndexError, "the container of this item no longer exists");
            return nullptr;
        }
        // Looking the item up by index at each use survives a container that has moved its items;
        // one that has shrunk gives null, and so an IndexError instead of a stale address.
        void *p = w->access(container, w->index);
        if (!p)
            PyErr_Format(PyExc_IndexError, "item %zu is no longer in its container (index out of range)",
                         w->index);
        return p;
    }
    // A borrowed item has no index to look up. Its stored address is used only while its owner
    // still resolves to the address it had when the item was made.
    if (w->owner_type && w->ptr) {
        void *container = nullptr;
        if (convert_python_to_pointer(w->owner, w->owner_type, &container) != 0 || container != w->owner_address) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_IndexError, "the container of this item no longer exists");
            return nullptr;
        }
    }
    if (!w->ptr)
        return nullptr;
    // For a shared type, ptr is the address of a shared_ptr holder, not of the library object, so
    // one more step is needed.
    if (w->type->shared)
        return static_cast<std::shared_ptr<void> *>(w->ptr)->get();
    return w->ptr;
}

namespace {
// A null `out` asks only about types: no address is resolved and no container is visited, which
// suits overload tests. None, and an object that has been emptied, give a null pointer where that
// is allowed and ERR_NULL_REFERENCE where it is not.
int pointer_conversion(PyObject *o, TypeInfo *target, void **out, bool none_allowed) {
    if (o == Py_None) {
        if (!none_allowed)
            return ERR_NULL_REFERENCE;
        if (out)
            *out = nullptr;
        return OK;
    }
    WrappedObject *w = wrapped_of(o);
    if (!w)
        return ERR_UNKNOWN;
    void *ignored;
    if (!w->type || !upcast_address(w->type, nullptr, target, &ignored))
        return ERR_UNKNOWN;
    if (!out)
        return OK;
    void *address = object_address(w);
    if (!address) {
        if (PyErr_Occurred())
            return ERR_PYTHON_SET;
        if (!none_allowed)
            return ERR_NULL_REFERENCE;
        *out = nullptr;
        return OK;
    }
    // This repeats the walk that succeeded above, now with the real address, so its result needs
    // no check.
    upcast_address(w->type, address, target, out);
    return OK;
}
} // namespace

int convert_python_to_pointer(PyObject *o, TypeInfo *target, void **out) {
    return pointer_conversion(o, target, out, true);
}

int convert_python_to_pointer_not_none(PyObject *o, TypeInfo *target, void **out) {
    return pointer_conversion(o, target, out, false);
}

int convert_python_to_pointer_disown(PyObject *o, TypeInfo *target, void **out) {
    int code = pointer_conversion(o, target, out, true);
    // Ownership is given up only once the conversion has succeeded; after a failed one Python
    // still owns the object. Clearing may_own as well keeps a later `thisown = True` from leading
    // to a second destruction.
    if (code == OK && o != Py_None) {
        WrappedObject *w = wrapped_of(o);
        w->own = w->may_own = 0; // the caller destroys the object
    }
    return code;
}

// Gives the library a share of the ownership, so the object can outlive its Python wrapper. None
// and an emptied wrapper reset *out and count as success.
int convert_python_to_shared(PyObject *o, TypeInfo *target, std::shared_ptr<void> *out) {
    if (o == Py_None) {
        out->reset();
        return OK;
    }
    WrappedObject *w = wrapped_of(o);
    if (!w)
        return ERR_UNKNOWN;
    void *ignored;
    // A view has no shared_ptr of its own to share, so it is refused even where its type is
    // shared.
    if (!w->type || !w->type->shared || w->access || !upcast_address(w->type, nullptr, target, &ignored))
        return ERR_UNKNOWN;
    if (!w->ptr) {
        out->reset();
        return OK;
    }
    const auto &holder = *static_cast<std::shared_ptr<void> *>(w->ptr);
    void *address = nullptr;
    // The result counts with the holder but points to the base part of the object, as the cast may
    // have moved the address.
    upcast_address(w->type, holder.get(), target, &address);
    *out = std::shared_ptr<void>(holder, address);
    return OK;
}

namespace {
// Takes over ptr in every outcome: if no wrapper can be made, the object is destroyed here. For a
// shared type ptr must be a shared_ptr<void> made with new, because object_address reads it as
// one.
PyObject *make_owning(void *ptr, TypeInfo *type, bool proxy) {
    if (!ptr)
        Py_RETURN_NONE;
    WrappedObject *w = new_wrapped(type, proxy);
    if (!w) {
        if (type->destroy)
            type->destroy(ptr);
        return nullptr;
    }
    w->ptr = ptr;
    w->own = w->may_own = 1;
    return hand_out(w, proxy);
}
} // namespace

PyObject *make_python_object_owned(void *ptr, TypeInfo *type) { return make_owning(ptr, type, true); }

// The plain WrappedPointer that a constructor returns; the init function of the class then moves
// its contents into the proxy instance.
PyObject *make_python_object_owned_raw(void *ptr, TypeInfo *type) { return make_owning(ptr, type, false); }

// Refers to an object without owning it, and keeps `owner` alive meanwhile. For a shared type, ptr
// would have to be the address of a shared_ptr holder; make_python_object_into handles a bare
// object address.
PyObject *make_python_object_borrowed(void *ptr, TypeInfo *type, PyObject *owner) {
    if (!ptr)
        Py_RETURN_NONE;
    WrappedObject *w = new_wrapped(type, true);
    if (!w)
        return nullptr;
    w->ptr = ptr;
    w->own = 0;
    Py_XINCREF(owner);
    w->owner = owner;
    // With a wrapped owner its present address is recorded, for object_address to compare later.
    // An owner that is no wrapped object is just kept alive.
    if (WrappedObject *o = owner ? wrapped_of(owner) : nullptr) {
        w->owner_address = object_address(o);
        if (w->owner_address)
            w->owner_type = o->type;
        else
            PyErr_Clear(); // an owner already gone: nothing to look up later
    }
    return hand_out(w, true);
}

PyObject *make_python_object_into(void *ptr, TypeInfo *type, PyObject *owner) {
    if (!type->shared)
        return make_python_object_borrowed(ptr, type, owner);
    if (!ptr)
        Py_RETURN_NONE;
    WrappedObject *o = owner ? wrapped_of(owner) : nullptr;
    // The new shared_ptr points to ptr but counts with the owner's, so the owner's library object
    // lives as long as the item is held.
    if (o && o->type && o->type->shared && !o->access && o->ptr) // share the owner's ownership
        return make_python_object_shared(std::shared_ptr<void>(*static_cast<std::shared_ptr<void> *>(o->ptr), ptr),
                                         type);
    // A holder whose deleter does nothing gives the type the shared form it needs while deletion
    // stays with whoever owns the object.
    return make_python_object_shared(std::shared_ptr<void>(ptr, [](void *) {}), type);
}

PyObject *make_python_object_shared(std::shared_ptr<void> sp, TypeInfo *type) {
    if (!sp)
        Py_RETURN_NONE;
    // Python gets the class that the object really has, not the one in the signature. The
    // shared_ptr is pointed to the derived address and keeps its count; an object whose type is
    // not found becomes None.
    if (type->most_derived) {
        void *derived_address = nullptr;
        TypeInfo *derived = type->most_derived(sp.get(), &derived_address);
        if (!derived)
            Py_RETURN_NONE;
        sp = std::shared_ptr<void>(sp, derived_address);
        type = derived;
    }
    // The wrapper owns this holder, not the object: destroying it drops one share, and the object
    // goes with the last one.
    auto *holder = new std::shared_ptr<void>(std::move(sp));
    return make_python_object_owned(holder, type);
}

// A view stores the container and the index but no address; object_address finds the item at each
// use. The container's Python object is kept alive for as long as the view exists.
PyObject *make_python_view(PyObject *owner, TypeInfo *owner_type, TypeInfo *item_type, ViewAccess access,
                           size_t index) {
    if (!owner) {
        PyErr_SetString(PyExc_SystemError, "a view needs the object it refers into");
        return nullptr;
    }
    WrappedObject *w = new_wrapped(item_type, true);
    if (!w)
        return nullptr;
    Py_INCREF(owner);
    w->owner = owner;
    w->owner_type = owner_type;
    w->access = access;
    w->index = index;
    if (!object_address(w)) { // out of range from the start
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_IndexError, "index out of range");
        Py_DECREF(w);
        return nullptr;
    }
    return hand_out(w, true);
}

// Collects a function's results and uses up both references. None and a give a; a and b give [a,
// b]; [a, b] and c give [a, b, c]. A first result that is a list itself is extended, not nested.
PyObject *append_output_value(PyObject *result, PyObject *value) {
    if (!result || result == Py_None) {
        Py_XDECREF(result);
        return value;
    }
    if (!PyList_Check(result)) {
        PyObject *list = PyList_New(1);
        if (!list) {
            Py_DECREF(value);
            return result;
        }
        PyList_SET_ITEM(list, 0, result);
        result = list;
    }
    PyList_Append(result, value);
    Py_DECREF(value);
    return result;
}

// ---------------------------------------------------------------- values

int is_convertible_to_double(PyObject *o) { return convert_python_to_double(o, nullptr); }

// Takes floats and ints, and so True and False, as bool derives from int. An object that offers
// only __float__ is refused. A null `out` makes it a test.
int convert_python_to_double(PyObject *o, double *out) {
    if (PyFloat_Check(o)) {
        if (out)
            *out = PyFloat_AS_DOUBLE(o);
        return OK;
    }
    if (PyLong_Check(o)) {
        double d = PyLong_AsDouble(o);
        // -1.0 is also a valid value, so only a pending exception tells failure. An int too large
        // for a double, such as 10**400, is reported as ERR_TYPE, not ERR_OVERFLOW.
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return ERR_TYPE;
        }
        if (out)
            *out = d;
        return OK;
    }
    return ERR_TYPE;
}

namespace {
// A Python int read by `read`, then narrowed to [low, high].
template <class Wide, class T>
int integer_from(PyObject *o, T *out, Wide (*read)(PyObject *), Wide low, Wide high) {
    // A float is refused even when it is whole, such as 3.0; True and False pass as 1 and 0.
    if (!PyLong_Check(o))
        return ERR_TYPE;
    const Wide v = read(o);
    // -1 converted to Wide is the error mark of both readers; for unsigned long it is the largest
    // value, which can also be genuine, hence the second test. A negative int read as unsigned
    // fails here.
    if (v == static_cast<Wide>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return ERR_OVERFLOW;
    }
    // Catches what fits Wide but not T: where long has 64 bits, 2147483648 is read without
    // trouble, exceeds the high limit of int and gives ERR_OVERFLOW.
    if (v < low || v > high)
        return ERR_OVERFLOW;
    if (out)
        *out = static_cast<T>(v);
    return OK;
}
} // namespace

int convert_python_to_float(PyObject *o, float *out) {
    double d;
    const int code = convert_python_to_double(o, &d);
    if (code == OK && out)
        *out = float(d);
    return code;
}

int convert_python_to_size(PyObject *o, size_t *out) {
    return integer_from<unsigned long>(o, out, PyLong_AsUnsignedLong, 0UL, ~0UL);
}

int convert_python_to_long(PyObject *o, long *out) {
    return integer_from<long>(o, out, PyLong_AsLong, LONG_MIN, LONG_MAX);
}

int convert_python_to_int(PyObject *o, int *out) {
    return integer_from<long>(o, out, PyLong_AsLong, -2147483648L, 2147483647L);
}

int convert_python_to_unsigned_int(PyObject *o, unsigned int *out) {
    return integer_from<unsigned long>(o, out, PyLong_AsUnsignedLong, 0UL, 0xffffffffUL);
}

int convert_python_to_bool(PyObject *o, bool *out) {
    // Only True and False are taken; 1 and 0 are refused, although the integer conversions accept
    // a bool.
    if (!PyBool_Check(o))
        return ERR_TYPE;
    if (out)
        *out = o == Py_True;
    return OK;
}

// The UTF-8 text of a str; null (no error left set) for one without an encoding.
static const char *utf8_of(PyObject *o, Py_ssize_t *n) {
    // The text is cached inside the str object, so the pointer is good only as long as that object
    // lives. A str with a lone surrogate has no UTF-8 form.
    const char *s = PyUnicode_AsUTF8AndSize(o, n);
    if (!s)
        PyErr_Clear();
    return s;
}

// The size includes the terminating NUL: "abc" gives 4. A null pointer, as from None, gives 0.
// *out points into the Python object or the wrapped memory and must not be freed.
int convert_python_to_c_string(PyObject *o, const char **out, Py_ssize_t *size) {
    if (PyUnicode_Check(o)) {
        Py_ssize_t n = 0;
        const char *s = utf8_of(o, &n);
        if (!s)
            return ERR_TYPE;
        *out = s;
        if (size)
            *size = n + 1;
        return OK;
    }
    void *p = nullptr;
    if (convert_python_to_pointer(o, &type_info_of<char>(), &p) == OK) {
        *out = static_cast<const char *>(p);
        if (size)
            *size = p ? Py_ssize_t(std::strlen(*out)) + 1 : 0;
        return OK;
    }
    return ERR_TYPE;
}

int arg<const char *>::convert(PyObject *o) {
    Py_ssize_t size = 0;
    int code = convert_python_to_c_string(o, &v, &size);
    // A C string ends at its first NUL, so the rest of the text would be lost without notice. For
    // "a\0b" the size is 4 but strlen plus 1 is 2, and the mismatch is refused.
    if (code == OK && v && PyUnicode_Check(o) && Py_ssize_t(std::strlen(v)) + 1 != size)
        return ERR_EMBEDDED_NUL;
    return code;
}

// The length is passed along, so NULs inside the text are kept. None gives ERR_NULL_REFERENCE, as
// a reference cannot be null. A wrapped std::string is copied, which leaves *out independent of
// the Python object.
int convert_python_to_std_string(PyObject *o, std::string *out) {
    if (PyUnicode_Check(o)) {
        Py_ssize_t n = 0;
        const char *s = utf8_of(o, &n);
        if (!s)
            return ERR_TYPE;
        out->assign(s, size_t(n));
        return OK;
    }
    if (o == Py_None)
        return ERR_NULL_REFERENCE;
    void *p = nullptr;
    if (is_wrapped(o) && convert_python_to_pointer(o, &type_info_of<std::string>(), &p) == OK && p) {
        *out = *static_cast<std::string *>(p);
        return OK;
    }
    return ERR_UNKNOWN;
}

int arg<const FileName &>::convert(PyObject *o) {
    int code = convert_python_to_std_string(o, &v);
    // The system would read the name only up to the NUL and could open another file: "a\0b" would
    // open "a".
    if (code == OK && v.find('\0') != std::string::npos)
        return ERR_EMBEDDED_NUL;
    return code;
}

PyObject *make_python_string(const std::string &s) {
    return PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogateescape");
}

PyObject *make_python_string(const char *s) {
    if (!s)
        Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(s, Py_ssize_t(std::strlen(s)), "surrogateescape");
}

// ---------------------------------------------------------------- exceptions

void translate_current_exception() {
    // A Python exception that is already set is the earlier cause, so the C++ exception's text
    // does not replace it.
    const bool pending = PyErr_Occurred() != nullptr;
    try {
        // Throws the exception being handled once more to sort it by type, so this function must
        // be called from within a catch block; elsewhere the throw would end the program.
        // std::bad_alloc has to be caught before std::exception, its base.
        throw;
    } catch (const python_error_already_set &) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "an error occurred in Python code called by the library");
    } catch (const std::bad_alloc &) {
        if (!pending)
            PyErr_NoMemory();
    } catch (const std::exception &e) {
        if (!pending)
            PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const char *s) {
        if (!pending)
            PyErr_SetString(PyExc_RuntimeError, s ? s : "");
    } catch (const std::string &s) {
        if (!pending)
            PyErr_SetString(PyExc_RuntimeError, s.c_str());
    } catch (HVX::EXCEPTION e) {
        if (!pending) {
            static const char *what[] = {"integration error", "failure inside an element", "failed autophase"};
            // The number is shown beside the words, and the range test below guards the table: 1
            // gives "tracking error 1 (failure inside an element)", while 3 or a negative value
            // reads "unknown".
            const int k = static_cast<int>(e);
            PyErr_Format(PyExc_RuntimeError, "tracking error %d (%s)", k,
                         k >= 0 && k < 3 ? what[k] : "unknown");
        }
    } catch (...) {
        if (!pending)
            PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// ---------------------------------------------------------------- entries

PyObject *finish_constructor(void *object, TypeInfo *type) {
    if (!object)
        Py_RETURN_NONE;
    // Objects of a shared type are put under a shared_ptr from the start, so that any later share
    // counts with the same one.
    if (type->shared)
        return make_python_object_owned_raw(new std::shared_ptr<void>(type->adopt(object)), type);
    return make_python_object_owned_raw(object, type);
}

// Works out, once per argument count, which candidates to try, in which order, and which argument
// positions each must test first. A count that no candidate takes has an empty plan, which is
// worked out again at each call.
const std::vector<std::pair<size_t, std::vector<size_t>>> &Entry::plan(Py_ssize_t n) {
    if (plans.size() <= size_t(n))
        plans.resize(size_t(n) + 1);
    auto &p = plans[size_t(n)];
    if (!p.empty())
        return p;
    std::vector<size_t> group;
    for (size_t i = 0; i < candidates.size(); ++i)
        if (candidates[i]->min_args <= n && n <= candidates[i]->max_args)
            group.push_back(i);
    // Lower `order` goes first; the stable sort keeps candidates of equal order as they were
    // added.
    std::stable_sort(group.begin(), group.end(),
                     [&](size_t a, size_t b) { return candidates[a]->order < candidates[b]->order; });
    for (size_t k = 0; k < group.size(); ++k) {
        std::vector<size_t> positions;
        // The last candidate gets no positions: with nothing left to fall back on, it is simply
        // called, and its own conversion error says what was wrong.
        if (k + 1 < group.size())
            for (size_t pos = 0; pos < size_t(n); ++pos) {
                const std::string mine = candidates[group[k]]->parameter_name(pos);
                // A position is worth testing only where a later candidate names a different
                // parameter. With (A, X) before (A, Y), the first one tests position 1 alone,
                // since A at position 0 decides nothing.
                for (size_t l = k + 1; l < group.size(); ++l)
                    if (candidates[group[l]]->parameter_name(pos) != mine) {
                        positions.push_back(pos);
                        break;
                    }
            }
        p.emplace_back(group[k], std::move(positions));
    }
    return p;
}

PyObject *Entry::call(PyObject *const *args, Py_ssize_t n) {
    // Opened outside the try block, so the `this` objects read by tests and conversions stay alive
    // through the call and through the translation of a C++ exception.
    ArgumentScope scope;
    try {
        if (!overloaded)
            return candidates[0]->call(name.c_str(), args, n);
        const auto &p = plan(n);
        for (size_t k = 0; k < p.size(); ++k) {
            Invoker &c = *candidates[p[k].first];
            if (k + 1 < p.size()) {
                bool pass = true;
                for (size_t pos : p[k].second)
                    if (!c.test(pos, args[pos])) {
                        pass = false;
                        break;
                    }
                if (!pass)
                    continue;
            }
            PyObject *r = c.call(name.c_str(), args, n);
            // A TypeError from the chosen candidate gets the prototypes added; its other
            // exceptions pass through unchanged.
            if (!r && type_error_is_pending())
                raise_or_extend_type_error(overload_text);
            return r;
        }
        // Reached only with an empty plan, when no candidate takes n arguments: otherwise the last
        // one is called without a test.
        raise_or_extend_type_error(overload_text);
        return nullptr;
    } catch (...) {
        // A C++ exception must not travel through the interpreter's C code, so it becomes a Python
        // one here.
        translate_current_exception();
        return nullptr;
    }
}

PyObject *Entry::call_tuple(PyObject *args) {
    if (!PyTuple_Check(args)) {
        PyErr_SetString(PyExc_SystemError, "UnpackTuple() argument list is not a tuple");
        return nullptr;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    // An overloaded entry has min_args 0, so only too many arguments fail here. With candidates
    // for 1 and 3 arguments, 2 pass this check and are refused in Entry::call by the empty plan.
    if (n < min_args || n > max_args) {
        const bool fixed = min_args == max_args;
        if (n < min_args)
            PyErr_Format(PyExc_TypeError, "%s expected %s%d arguments, got %d", name.c_str(),
                         fixed ? "" : "at least ", int(min_args), int(n));
        else
            PyErr_Format(PyExc_TypeError, "%s expected %s%d arguments, got %d", name.c_str(),
                         fixed ? "" : "at most ", int(max_args), int(n));
        if (overloaded)
            raise_or_extend_type_error(overload_text);
        return nullptr;
    }
    // Passes the tuple's own array of borrowed references, without a copy; the tuple outlives the
    // call.
    return call(&PyTuple_GET_ITEM(args, 0), n);
}

namespace {

// The `self` of each built-in function, which leads it back to its Entry. The pointer is not
// owned, so the entry must outlive the function.
struct EntryObject {
    PyObject_HEAD
    Entry *entry;
};

PyTypeObject entry_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    // Python names a builtin by its __self__'s type: with this name and no
    // __module__ its messages read "_Halvex.f() takes ...", as for any module function.
    t.tp_name = "_Halvex";
    t.tp_basicsize = sizeof(EntryObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    return t;
}();

PyObject *call_varargs(PyObject *self, PyObject *args) {
    return reinterpret_cast<EntryObject *>(self)->entry->call_tuple(args);
}
// The interpreter has already checked the count for METH_O and METH_NOARGS, so this and call_none
// skip call_tuple.
PyObject *call_one(PyObject *self, PyObject *arg) {
    return reinterpret_cast<EntryObject *>(self)->entry->call(&arg, 1);
}
PyObject *call_none(PyObject *self, PyObject *) {
    return reinterpret_cast<EntryObject *>(self)->entry->call(nullptr, 0);
}
PyObject *call_raw(PyObject *self, PyObject *args) {
    // A raw function bypasses Entry::call and needs its own scope. Nothing here catches C++
    // exceptions, so the function must handle them itself.
    ArgumentScope scope;
    return reinterpret_cast<EntryObject *>(self)->entry->raw(nullptr, args);
}

// A built-in function keeps a pointer to its PyMethodDef, so the definitions stay here for the
// life of the process. Each has its own allocation, and growth of the vector does not move it.
struct Definitions {
    std::vector<std::unique_ptr<PyMethodDef>> defs;
};
Definitions &definitions() {
    static Definitions d;
    return d;
}

} // namespace

FunctionTable::FunctionTable() = default;
FunctionTable::~FunctionTable() = default;

// Each entry is allocated by itself, so the returned reference stays valid while more entries are
// added.
Entry &FunctionTable::add(const char *name) {
    entries_.push_back(std::make_unique<Entry>());
    entries_.back()->name = name;
    return *entries_.back();
}

void FunctionTable::raw(const char *name, PyCFunction f, int flags) {
    Entry &e = add(name);
    e.raw = f;
    e.flags = flags;
}

// Needs at least one candidate, and must run before the entry is added to a module. The flag
// chosen fixes how Python passes the arguments: exactly one gives METH_O, none gives METH_NOARGS,
// and 1 to 2 give METH_VARARGS.
void FunctionTable::finish(Entry &e) {
    e.min_args = e.candidates.front()->min_args;
    e.max_args = e.candidates.front()->max_args;
    if (e.overloaded) {
        e.min_args = 0;
        e.overload_text = "Wrong number or type of arguments for overloaded function '" + e.name +
                          "'.\n  Possible C/C++ prototypes are:\n";
        for (auto &c : e.candidates) {
            e.max_args = std::max(e.max_args, c->max_args);
            e.overload_text += "    " + c->prototype + "\n";
        }
        e.flags = METH_VARARGS;
    } else if (e.min_args == 1 && e.max_args == 1) {
        e.flags = METH_O;
    } else if (e.max_args == 0) {
        e.flags = METH_NOARGS;
    } else {
        e.flags = METH_VARARGS;
    }
}

// Registers a type, once even if called again, and adds the functions its Python class needs to
// delete an object, to make the class known and to fill a new instance. The lambdas keep copies of
// the names for their messages, so only the TypeInfo itself must stay alive.
void FunctionTable::add_class_functions(TypeInfo *type) {
    auto &all = registered_types();
    if (std::find(all.begin(), all.end(), type) == all.end())
        all.push_back(type);
    const std::string &py = type->python_name;

    const std::string delete_name = "delete_" + py;
    add_single<Kind::function>(delete_name.c_str(), [type, delete_name](PyObject *o) -> PyObject * {
        if (o == Py_None) // nothing to release
            Py_RETURN_NONE;
        void *ignored;
        WrappedObject *w = wrapped_of(o);
        // Objects of derived classes are accepted as well. The wrapper itself survives the
        // deletion, emptied, so deleting it again does nothing.
        if (!w || !w->type || !upcast_address(w->type, nullptr, type, &ignored)) {
            raise_argument_error(ERR_TYPE, delete_name.c_str(), 1, type->cpp_name + " *");
            return nullptr;
        }
        release(w); // a view or borrowed object is only detached
        Py_RETURN_NONE;
    });

    const std::string register_name = py + "_swigregister";
    add_single<Kind::function>(register_name.c_str(), [type, register_name](PyObject *cls) -> PyObject * {
        if (!PyType_Check(cls)) {
            PyErr_Format(PyExc_TypeError, "%s: the argument must be a class", register_name.c_str());
            return nullptr;
        }
        Py_INCREF(cls);
        Py_XSETREF(type->proxy_class, cls);
        // Tells new_wrapped and hand_out how to build results: a class derived from WrappedPointer
        // is the wrapper itself, any other keeps one as its `this`. Until a class is registered,
        // results are plain WrappedPointers.
        type->proxy_holds_this = !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls), &wrapped_type);
        Py_RETURN_NONE;
    });

    const std::string init_name = py + "_swiginit";
    add_single<Kind::function>(init_name.c_str(), [type, init_name](PyObject *self, PyObject *raw) -> PyObject * {
        void *ignored;
        // a proxy instance that is no wrapped pointer keeps the object as its `this`
        const bool holds_this = !is_wrapped(self);
        // Without an instance dictionary wrapped_of would not look for `this`, so such an object
        // is refused.
        if (holds_this && (self == Py_None || Py_TYPE(self)->tp_dictoffset == 0)) {
            raise_argument_error(ERR_TYPE, init_name.c_str(), 1, type->cpp_name + " *");
            return nullptr;
        }
        if (!is_wrapped(raw) || !reinterpret_cast<WrappedObject *>(raw)->type ||
            !upcast_address(reinterpret_cast<WrappedObject *>(raw)->type, nullptr, type, &ignored)) {
            raise_argument_error(ERR_TYPE, init_name.c_str(), 2, type->cpp_name + " *");
            return nullptr;
        }
        if (holds_this)
            return PyObject_SetAttrString(self, "this", raw) < 0 ? nullptr : Py_NewRef(Py_None);
        auto *s = reinterpret_cast<WrappedObject *>(self);
        auto *r = reinterpret_cast<WrappedObject *>(raw);
        // Filling an object from itself must stop here, or the release below would destroy the
        // very object to be kept.
        if (s == r)
            Py_RETURN_NONE;
        // Running __init__ again on an instance first lets go of what it held.
        release(s);
        s->ptr = r->ptr;
        s->type = r->type;
        s->own = r->own;
        s->may_own = r->may_own;
        s->owner = r->owner;
        s->owner_type = r->owner_type;
        s->access = r->access;
        s->index = r->index;
        s->owner_address = r->owner_address;
        // The contents have moved, the reference to the owner included, with no change to its
        // count. The source must be emptied, or both objects would destroy the library object and
        // drop the owner.
        r->ptr = nullptr;
        r->owner_address = nullptr;
        r->own = r->may_own = 0;
        r->owner = nullptr;
        r->access = nullptr;
        Py_RETURN_NONE;
    });
}

namespace {
// (WrappedPointer, [(class name, [base class names]), ...]) for the proxy package.
PyObject *class_table(PyObject *, PyObject *) {
    PyObject *list = PyList_New(0);
    if (!list)
        return nullptr;
    // Classes come in the order of their registration. A base without a Python name is left out of
    // the list, although upcast_address still goes through it.
    for (TypeInfo *t : registered_types()) {
        PyObject *bases = PyList_New(0);
        for (const BaseLink &b : t->bases)
            if (!b.base->python_name.empty()) {
                PyObject *n = PyUnicode_FromString(b.base->python_name.c_str());
                PyList_Append(bases, n);
                Py_DECREF(n);
            }
        // The N format hands the reference to `bases` over to the tuple, so it is not released
        // here.
        PyObject *item = Py_BuildValue("(sN)", t->python_name.c_str(), bases);
        PyList_Append(list, item);
        Py_DECREF(item);
    }
    return Py_BuildValue("(ON)", reinterpret_cast<PyObject *>(&wrapped_type), list);
}
PyMethodDef class_table_def = {"_class_table", class_table, METH_NOARGS, nullptr};
} // namespace

// Recognizes this module's functions by the type of their `self`; any other callable gives false.
// One candidate that refers into its object is enough for true. A raw entry has no candidates and
// gives false.
bool result_refers_into_object(PyObject *function) {
    if (!PyCFunction_Check(function))
        return false;
    PyObject *self = PyCFunction_GET_SELF(function);
    if (!self || Py_TYPE(self) != &entry_type)
        return false;
    const Entry *e = reinterpret_cast<EntryObject *>(self)->entry;
    return std::any_of(e->candidates.begin(), e->candidates.end(),
                       [](const std::unique_ptr<Invoker> &c) { return c->refers_into_object; });
}

int init_runtime() {
    if (PyType_Ready(&wrapped_type) < 0 || PyType_Ready(&entry_type) < 0)
        return -1;
    return 0;
}

int add_functions_to_module(PyObject *module, FunctionTable &table) {
    PyObject *module_name = PyModule_GetNameObject(module);
    if (!module_name)
        return -1;
    for (const auto &e : table.entries()) {
        auto def = std::make_unique<PyMethodDef>();
        // The name points into the entry's string, which is one reason why the table must outlive
        // the module.
        def->ml_name = e->name.c_str();
        def->ml_doc = nullptr;
        def->ml_flags = e->flags;
        // The flags decide what Python passes, so each wrapper must match them. Raw entries are
        // tested first because they have no candidates for the other wrappers to call.
        if (e->raw)
            def->ml_meth = call_raw;
        else if (e->flags == METH_O)
            def->ml_meth = call_one;
        else if (e->flags == METH_NOARGS)
            def->ml_meth = call_none;
        else
            def->ml_meth = call_varargs;
        auto *holder = PyObject_New(EntryObject, &entry_type);
        if (!holder) {
            Py_DECREF(module_name);
            return -1;
        }
        holder->entry = e.get();
        // The null module name leaves __module__ unset, as the naming of entry_type needs.
        PyObject *f = PyCFunction_NewEx(def.get(), reinterpret_cast<PyObject *>(holder), nullptr);
        Py_DECREF(holder);
        // PyModule_AddObject takes over f only when it succeeds, so a failure releases it here,
        // while its definition still exists.
        if (!f || PyModule_AddObject(module, e->name.c_str(), f) < 0) {
            Py_XDECREF(f);
            Py_DECREF(module_name);
            return -1;
        }
        definitions().defs.push_back(std::move(def));
    }
    PyObject *f = PyCFunction_NewEx(&class_table_def, nullptr, module_name);
    Py_DECREF(module_name);
    if (!f || PyModule_AddObject(module, "_class_table", f) < 0) {
        Py_XDECREF(f);
        return -1;
    }
    return 0;
}

} // namespace hvxpy
