// The Python type of wrapped library objects: allocation, release, the owns
// flag as proxies see it, and how a filled-in object is handed out.
#include "python/runtime/objects.hpp"

#include "python/directors.hpp"

namespace hvxpy {

void release_wrapped_object(WrappedObject *w) {
    if (w->own && w->ptr && w->type && w->type->destroy && w->in_use > 0)
        w->deferred = w->ptr; // a call under way still uses it: deleted when the last one ends
    else if (w->own && w->ptr && w->type && w->type->destroy) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        w->type->destroy(w->ptr);
        PyErr_Restore(type, value, traceback);
    }
    w->ptr = nullptr;
    w->own = w->may_own = 0;
    Py_CLEAR(w->owner);
    w->owner_type = nullptr;
    w->access = nullptr;
    w->owner_address = nullptr;
}

void detach_wrapped_object(WrappedObject *w) {
    TypeInfo *type = w->type;
    release_wrapped_object(w);
    w->owner_type = type; // no owner to look up: every use finds the container gone
}

namespace {

PyObject *wrapped_repr(PyObject *self) {
    auto *w = reinterpret_cast<WrappedObject *>(self);
    const char *type = w->type ? (w->type->cpp_name.empty() ? w->type->demangled_fallback.c_str()
                                                            : w->type->cpp_name.c_str())
                               : "void";
    return PyUnicode_FromFormat("<%s object of type '%s *' at %p>", Py_TYPE(self)->tp_name, type,
                                w->owner ? nullptr : w->ptr);
}

// The director of an owning object whose shared pointer has no other owner:
// its reference to this very object is then a cycle only Python can see.
Swig::Director *director_owned_alone(WrappedObject *w) {
    if (!w->own || !w->ptr || !w->type || !w->type->shared || !w->type->director)
        return nullptr;
    auto *holder = static_cast<std::shared_ptr<void> *>(w->ptr);
    return holder->use_count() == 1 ? w->type->director(holder->get()) : nullptr;
}

int wrapped_traverse(PyObject *self, visitproc visit, void *arg) {
    if (Swig::Director *d = director_owned_alone(reinterpret_cast<WrappedObject *>(self)))
        return d->traverse_python_self(visit, arg);
    return 0;
}

int wrapped_clear(PyObject *self) {
    if (Swig::Director *d = director_owned_alone(reinterpret_cast<WrappedObject *>(self)))
        d->clear_python_self();
    return 0;
}

void wrapped_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    release_wrapped_object(reinterpret_cast<WrappedObject *>(self));
    Py_TYPE(self)->tp_free(self);
}

// The owns flag as proxies know it: `thisown`, and own([flag]), disown(),
// acquire(). Only an object made as the owner may take ownership again, so
// that a view or a borrowed object can never delete what it refers to.
int set_own(WrappedObject *w, PyObject *flag) {
    const int wanted = PyObject_IsTrue(flag);
    if (wanted < 0)
        return -1;
    if (wanted && !w->own && !(w->may_own && w->ptr)) {
        PyErr_SetString(PyExc_ValueError, "this object does not own what it refers to and cannot take it over");
        return -1;
    }
    w->own = wanted;
    return 0;
}

PyObject *get_thisown(PyObject *self, void *) { return PyBool_FromLong(reinterpret_cast<WrappedObject *>(self)->own); }

int set_thisown(PyObject *self, PyObject *value, void *) {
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
    if (flag && set_own(reinterpret_cast<WrappedObject *>(self), flag) < 0)
        Py_CLEAR(before);
    return before;
}

PyObject *wrapped_disown(PyObject *self, PyObject *) {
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

PyTypeObject wrapped_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "_Halvex.WrappedPointer";
    t.tp_basicsize = sizeof(WrappedObject);
    t.tp_dealloc = wrapped_dealloc;
    t.tp_repr = wrapped_repr;
    t.tp_methods = wrapped_methods;
    t.tp_getset = wrapped_getset;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = wrapped_traverse;
    t.tp_clear = wrapped_clear;
    t.tp_doc = "A library object held by Python.";
    t.tp_new = PyType_GenericNew;
    return t;
}();

} // namespace

WrappedObject *new_wrapped_object(TypeInfo *type, bool proxy) {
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
    w->in_use = 0;
    w->deferred = nullptr;
    return w;
}

// Hands a filled-in object out: for a proxy class that keeps it as `this`, a
// new instance of that class (made without running its __init__) holding it.
PyObject *hand_out_wrapped_object(WrappedObject *w, bool proxy) {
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

void move_wrapped_object(WrappedObject *to, WrappedObject *from) {
    if (to == from)
        return;
    release_wrapped_object(to);
    to->ptr = from->ptr;
    to->type = from->type;
    to->own = from->own;
    to->may_own = from->may_own;
    to->owner = from->owner;
    to->owner_type = from->owner_type;
    to->access = from->access;
    to->index = from->index;
    to->owner_address = from->owner_address;
    from->ptr = nullptr;
    from->own = from->may_own = 0;
    from->owner = nullptr;
    from->access = nullptr;
    from->owner_address = nullptr;
}

PyTypeObject *wrapped_pointer_type() { return &wrapped_type; }

bool is_wrapped(PyObject *o) { return PyObject_TypeCheck(o, &wrapped_type); }

} // namespace hvxpy
