// The module's variables object `cvar`: attribute access calls the linked
// variable's getter or setter.
#include "python/cvar.hpp"

#include <cstring>
#include <string>

#include "collective_effects/plasma_cell.hpp"
#include "collective_effects/space_charge.hpp"
#include "core/hvx.hpp"
#include "python/runtime.hpp"

namespace hvxpy {

namespace {

struct Link {
    std::string name;
    PyObject *(*get)();
    int (*set)(PyObject *);
    Link *next;
};

struct VariablesObject {
    PyObject_HEAD
    Link *head;
};

void variables_dealloc(PyObject *self) {
    auto *v = reinterpret_cast<VariablesObject *>(self);
    while (Link *l = v->head) {
        v->head = l->next;
        delete l;
    }
    Py_TYPE(self)->tp_free(self);
}

Link *find(PyObject *self, PyObject *name) {
    const char *n = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    if (!n) {
        PyErr_Clear();
        return nullptr;
    }
    for (Link *l = reinterpret_cast<VariablesObject *>(self)->head; l; l = l->next)
        if (l->name == n)
            return l;
    return nullptr;
}

PyObject *variables_getattro(PyObject *self, PyObject *name) {
    if (Link *l = find(self, name))
        return l->get();
    PyErr_Format(PyExc_AttributeError, "Unknown C global variable '%U'", name);
    return nullptr;
}

int variables_setattro(PyObject *self, PyObject *name, PyObject *value) {
    Link *l = find(self, name);
    if (!l) {
        PyErr_Format(PyExc_AttributeError, "Unknown C global variable '%U'", name);
        return -1;
    }
    if (!value && l->set) {
        PyErr_Format(PyExc_AttributeError, "Variable %s cannot be deleted.", l->name.c_str());
        return -1;
    }
    if (!l->set) {
        PyErr_Format(PyExc_AttributeError, "Variable %s is read-only.", l->name.c_str());
        return -1;
    }
    ArgumentScope scope;
    return l->set(value);
}

PyObject *variables_str(PyObject *self) {
    std::string text = "(";
    for (Link *l = reinterpret_cast<VariablesObject *>(self)->head; l; l = l->next) {
        text += l->name;
        if (l->next)
            text += ", ";
    }
    text += ")";
    return PyUnicode_FromString(text.c_str());
}

PyObject *variables_repr(PyObject *) { return PyUnicode_FromString("<Global variables>"); }

PyTypeObject variables_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "_Halvex.GlobalVariables";
    t.tp_basicsize = sizeof(VariablesObject);
    t.tp_dealloc = variables_dealloc;
    t.tp_repr = variables_repr;
    t.tp_str = variables_str;
    t.tp_getattro = variables_getattro;
    t.tp_setattro = variables_setattro;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "The library's global variables.";
    return t;
}();

void link(PyObject *cvar, const char *name, PyObject *(*get)(), int (*set)(PyObject *) = nullptr) {
    auto *v = reinterpret_cast<VariablesObject *>(cvar);
    v->head = new Link{name, get, set, v->head};
}

template <const double *Value> PyObject *get_constant() { return PyFloat_FromDouble(*Value); }

PyObject *get_version() { return make_python_string(HVX::version); }
PyObject *get_max_threads() { return PyLong_FromSize_t(HVX::max_number_of_threads); }
PyObject *get_threads() { return PyLong_FromSize_t(HVX::number_of_threads); }

int set_threads(PyObject *value) {
    size_t n = 0;
    const int code = convert_python_to_size(value, &n);
    if (code != OK) {
        raise_variable_error(code, "HVX::number_of_threads", "size_t");
        return -1;
    }
    // 0 would make every loop skip its items; more than the maximum overruns
    // the tables sized per thread.
    if (n < 1 || n > HVX::max_number_of_threads) {
        PyErr_Format(PyExc_ValueError,
                     "in variable 'HVX::number_of_threads' of type 'size_t': %zu is outside 1 to %zu", n,
                     HVX::max_number_of_threads);
        return -1;
    }
    HVX::number_of_threads = n;
    return 0;
}

PyObject *get_engine() {
    if (!HVX::SC_engine)
        Py_RETURN_NONE;
    // Shares the engine: the object stays valid even after the global changes.
    return make_python_object_shared(std::shared_ptr<void>(HVX::SC_engine, HVX::SC_engine.get()),
                                     &type_info_of<SpaceCharge>());
}

int set_engine(PyObject *value) {
    if (value == Py_None) {
        HVX::SC_engine.reset();
        return 0;
    }
    std::shared_ptr<void> sp;
    const int code = convert_python_to_shared(value, &type_info_of<SpaceCharge>(), &sp);
    if (code != OK || !sp) {
        raise_variable_error(code == OK ? ERR_TYPE : code, "HVX::SC_engine", "SpaceCharge *");
        return -1;
    }
    HVX::SC_engine = std::shared_ptr<SpaceCharge>(sp, static_cast<SpaceCharge *>(sp.get()));
    return 0;
}

PyObject *get_null_cell() { return make_python_object_borrowed(&Plasma::null_cell, &type_info_of<Plasma::Cell>()); }

int set_null_cell(PyObject *value) {
    void *p = nullptr;
    const int code = convert_python_to_pointer_not_none(value, &type_info_of<Plasma::Cell>(), &p);
    if (code != OK || !p) {
        raise_variable_error(code == OK ? ERR_NULL_REFERENCE : code, "Plasma::null_cell", "Plasma::Cell");
        return -1;
    }
    Plasma::null_cell = *static_cast<const Plasma::Cell *>(p);
    return 0;
}

// Addressable copies of the unit constants (they are constexpr in HVX).
#define HVXPY_CONSTANT(NAME) const double NAME##_value = HVX::NAME;
HVXPY_CONSTANT(clight)
HVXPY_CONSTANT(muonmass)
HVXPY_CONSTANT(protonmass)
HVXPY_CONSTANT(electronmass)
HVXPY_CONSTANT(muonlifetime)
HVXPY_CONSTANT(s)
HVXPY_CONSTANT(ms)
HVXPY_CONSTANT(us)
HVXPY_CONSTANT(ns)
HVXPY_CONSTANT(ps)
HVXPY_CONSTANT(fs)
HVXPY_CONSTANT(C)
HVXPY_CONSTANT(mC)
HVXPY_CONSTANT(uC)
HVXPY_CONSTANT(nC)
HVXPY_CONSTANT(pC)
HVXPY_CONSTANT(electron_anomalous_magnetic_moment)
HVXPY_CONSTANT(proton_anomalous_magnetic_moment)
HVXPY_CONSTANT(muon_anomalous_magnetic_moment)
#undef HVXPY_CONSTANT

PyObject *cvar_object = nullptr;

} // namespace

PyObject *global_variables() {
    if (!cvar_object) {
        if (PyType_Ready(&variables_type) < 0)
            return nullptr;
        auto *v = PyObject_New(VariablesObject, &variables_type);
        if (!v)
            return nullptr;
        v->head = nullptr;
        cvar_object = reinterpret_cast<PyObject *>(v);
    }
    return cvar_object;
}

void link_global_variables(PyObject *cvar) {
    if (reinterpret_cast<VariablesObject *>(cvar)->head)
        return; // linked by an earlier execution
    link(cvar, "version", get_version);
    link(cvar, "max_number_of_threads", get_max_threads);
    link(cvar, "number_of_threads", get_threads, set_threads);
    link(cvar, "SC_engine", get_engine, set_engine);
#define HVXPY_LINK(NAME) link(cvar, #NAME, get_constant<&NAME##_value>);
    HVXPY_LINK(clight)
    HVXPY_LINK(muonmass)
    HVXPY_LINK(protonmass)
    HVXPY_LINK(electronmass)
    HVXPY_LINK(muonlifetime)
    HVXPY_LINK(s)
    HVXPY_LINK(ms)
    HVXPY_LINK(us)
    HVXPY_LINK(ns)
    HVXPY_LINK(ps)
    HVXPY_LINK(fs)
    HVXPY_LINK(C)
    HVXPY_LINK(mC)
    HVXPY_LINK(uC)
    HVXPY_LINK(nC)
    HVXPY_LINK(pC)
    HVXPY_LINK(electron_anomalous_magnetic_moment)
    HVXPY_LINK(proton_anomalous_magnetic_moment)
    HVXPY_LINK(muon_anomalous_magnetic_moment)
#undef HVXPY_LINK
    link(cvar, "Plasma_null_cell", get_null_cell, set_null_cell);
}

} // namespace hvxpy
