// Methods of the proxy classes. `_method(function, name)` makes a descriptor
// that calls the flat function with the instance as argument 1. Its type is a
// method descriptor, so `b.size()` reaches the flat function through one
// vectorcall, without a bound method or a Python frame in between.
#include <cstddef>

#include "python/runtime/function_table.hpp"

namespace hvxpy {

namespace {

struct ProxyMethod {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *function; // the flat function, called with the instance first
    PyObject *name;     // str
    Entry *entry;       // the function's entry when it is one of ours
};

PyObject *call_function(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *m = reinterpret_cast<ProxyMethod *>(self);
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    // A count the entry takes goes straight to it; anything else through the
    // flat function, which refuses it with its own message.
    if (Entry *e = m->entry; e && !kwnames &&
                             (e->flags == METH_O ? n == 1 : e->flags == METH_VARARGS && n >= e->min_args && n <= e->max_args))
        return e->call(args, n);
    return PyObject_Vectorcall(m->function, args, nargsf, kwnames);
}

PyObject *bind(PyObject *self, PyObject *instance, PyObject *) {
    if (!instance || instance == Py_None)
        return Py_NewRef(self); // read from the class: the method itself
    return PyMethod_New(self, instance);
}

void dealloc(PyObject *self) {
    auto *m = reinterpret_cast<ProxyMethod *>(self);
    Py_XDECREF(m->function);
    Py_XDECREF(m->name);
    Py_TYPE(self)->tp_free(self);
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(reinterpret_cast<ProxyMethod *>(self)->name); }

PyObject *get_doc(PyObject *self, void *) {
    return PyObject_GetAttrString(reinterpret_cast<ProxyMethod *>(self)->function, "__doc__");
}

PyObject *repr(PyObject *self) {
    return PyUnicode_FromFormat("<method %R of the Halvex proxy classes>", reinterpret_cast<ProxyMethod *>(self)->name);
}

PyGetSetDef getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject proxy_method_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "_Halvex.method";
    t.tp_basicsize = sizeof(ProxyMethod);
    t.tp_dealloc = dealloc;
    t.tp_repr = repr;
    t.tp_vectorcall_offset = offsetof(ProxyMethod, vectorcall);
    t.tp_call = PyVectorcall_Call;
    t.tp_descr_get = bind;
    t.tp_getset = getset;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    return t;
}();

PyObject *make_method(PyObject *, PyObject *args) {
    PyObject *function = nullptr, *name = nullptr;
    if (!PyArg_ParseTuple(args, "OU:_method", &function, &name))
        return nullptr;
    if (!PyCallable_Check(function)) {
        PyErr_SetString(PyExc_TypeError, "_method: the function must be callable");
        return nullptr;
    }
    auto *m = PyObject_New(ProxyMethod, &proxy_method_type);
    if (!m)
        return nullptr;
    m->vectorcall = call_function;
    m->function = Py_NewRef(function);
    m->name = Py_NewRef(name);
    m->entry = entry_of(function);
    if (m->entry && m->entry->raw)
        m->entry = nullptr; // a hand-written function unpacks its own arguments
    return reinterpret_cast<PyObject *>(m);
}

} // namespace

PyMethodDef proxy_method_def = {"_method", make_method, METH_VARARGS, nullptr};

int init_proxy_method_type() { return PyType_Ready(&proxy_method_type); }

} // namespace hvxpy
