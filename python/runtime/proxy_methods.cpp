// Methods of the proxy classes. `_method(function, name)` makes a descriptor
// that calls the flat function with the instance as argument 1. Its type is a
// method descriptor, so `b.size()` reaches the flat function through one
// vectorcall, without a bound method or a Python frame in between.
#include <cstddef>
#include <string>

#include "python/runtime/function_table.hpp"

namespace hvxpy {

// The library's functions take their arguments by position only: a keyword
// is refused in the name the caller used (`shown`: "Quadrupole.set_K1",
// "Quadrupole"), with the forms that the call takes.
PyObject *refuse_keywords(const std::string &shown, const std::string &form_name, PyObject *function,
                          PyObject *names) {
    std::string given;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        const char *name = PyUnicode_Check(PyTuple_GET_ITEM(names, i)) ? PyUnicode_AsUTF8(PyTuple_GET_ITEM(names, i))
                                                                         : nullptr;
        PyErr_Clear();
        given += std::string(i ? ", " : "") + "'" + (name ? name : "?") + "'";
    }
    // the forms its prototypes give, never lines of its help's prose
    std::string forms;
    if (const Entry *e = entry_of(function))
        for (const std::string &f : e->forms)
            forms += (forms.empty() ? "" : " or ") + form_name + f;
    PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments (got %s): its arguments are positional%s%s",
                 shown.c_str(), given.c_str(), forms.empty() ? "" : ": ", forms.c_str());
    return nullptr;
}

namespace {

PyObject *refuse_keywords_call(PyObject *, PyObject *args) {
    const char *shown = nullptr;
    PyObject *function = nullptr, *names = nullptr;
    if (!PyArg_ParseTuple(args, "sOO!:_refuse_keywords", &shown, &function, &PyTuple_Type, &names))
        return nullptr;
    return refuse_keywords(shown, shown, function, names);
}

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
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0 && n > 0) {
        const char *method = PyUnicode_AsUTF8(m->name);
        if (!method)
            return nullptr;
        return refuse_keywords(std::string(_PyType_Name(Py_TYPE(args[0]))) + "." + method, method, m->function,
                               kwnames);
    }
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
PyMethodDef refuse_keywords_def = {"_refuse_keywords", refuse_keywords_call, METH_VARARGS,
                                   "_refuse_keywords(shown, function, names): raises the TypeError of a call given "
                                   "keyword arguments"};

int init_proxy_method_type() { return PyType_Ready(&proxy_method_type); }

} // namespace hvxpy
