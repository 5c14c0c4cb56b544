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

// One variable, as a node of the list that the object owns. get returns a new reference, or null
// with a Python error set; set returns 0 or -1 and is null for a read-only variable.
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

// Linear search by exact name. A name that is not a str, or has no UTF-8 form, counts as not found
// with its error cleared, so the callers choose the exception.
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

// Linked variables are looked up first and so hide an attribute of the object with the same name.
// Only an AttributeError is reworded below; another failure of the generic lookup passes through
// unchanged.
PyObject *variables_getattro(PyObject *self, PyObject *name) {
    if (Link *l = find(self, name))
        return l->get();
    // The object's own attributes (__doc__, __class__), which help() reads.
    if (PyObject *own = PyObject_GenericGetAttr(self, name))
        return own;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        return nullptr;
    PyErr_Clear();
    PyErr_Format(PyExc_AttributeError, "Unknown C global variable '%U'", name);
    return nullptr;
}

// The variables' names, for dir() and completion.
PyObject *variables_dir(PyObject *self, PyObject *) {
    PyObject *names = PyList_New(0);
    for (Link *l = reinterpret_cast<VariablesObject *>(self)->head; names && l; l = l->next) {
        PyObject *name = PyUnicode_FromString(l->name.c_str());
        // PyList_Append takes its own reference, so the name is released below in either case. A
        // failure clears names, which ends the loop and returns null with the error set.
        if (!name || PyList_Append(names, name) < 0)
            Py_CLEAR(names);
        Py_XDECREF(name);
    }
    return names;
}

PyMethodDef variables_methods[] = {
    {"__dir__", variables_dir, METH_NOARGS, "The names of the library's global variables."},
    {nullptr, nullptr, 0, nullptr}};

int variables_setattro(PyObject *self, PyObject *name, PyObject *value) {
    Link *l = find(self, name);
    if (!l) {
        PyErr_Format(PyExc_AttributeError, "Unknown C global variable '%U'", name);
        return -1;
    }
    // Python passes a null value for del. Deleting a read-only variable skips this test and gets
    // the read-only message next.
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

// Names come in list order, the reverse of the table: once linked, the text starts with
// "(Plasma_null_cell, muon_anomalous_magnetic_moment" and ends with "version)".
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

// Slots not named here stay zero until PyType_Ready() inherits them from object, among them the
// tp_free that variables_dealloc calls.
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
    t.tp_methods = variables_methods;
    return t;
}();


// The address is a template argument, so each constant gets a getter of its own with the plain
// signature that Link stores.
template <const double *Value> PyObject *get_constant() { return PyFloat_FromDouble(*Value); }

PyObject *get_version() { return make_python_string(HVX::version); }
PyObject *get_max_threads() { return PyLong_FromSize_t(HVX::max_number_of_threads); }
PyObject *get_threads() { return PyLong_FromSize_t(HVX::number_of_threads); }

// The global is written last, after both the conversion and the range test, so a refused value
// leaves the thread count as it was.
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

// The shared_ptr<void> uses the aliasing constructor: it shares the owner count of SC_engine while
// its type is erased for the wrapper.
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
    // A conversion that succeeds without an object is refused as a type error; None, the way to
    // switch the engine off, was handled above.
    if (code != OK || !sp) {
        raise_variable_error(code == OK ? ERR_TYPE : code, "HVX::SC_engine", "SpaceCharge *");
        return -1;
    }
    // Shares ownership with the Python object, so the engine lives on when the script drops its
    // own reference. The cast relies on the conversion having asked for the SpaceCharge type.
    HVX::SC_engine = std::shared_ptr<SpaceCharge>(sp, static_cast<SpaceCharge *>(sp.get()));
    return 0;
}

// Wraps the global itself, not a copy: a change made through the returned object changes
// Plasma::null_cell.
PyObject *get_null_cell() { return make_python_object_borrowed(&Plasma::null_cell, &type_info_of<Plasma::Cell>()); }

int set_null_cell(PyObject *value) {
    void *p = nullptr;
    const int code = convert_python_to_pointer_not_none(value, &type_info_of<Plasma::Cell>(), &p);
    if (code != OK || !p) {
        raise_variable_error(code == OK ? ERR_NULL_REFERENCE : code, "Plasma::null_cell", "Plasma::Cell");
        return -1;
    }
    // Assigns into the global, whose address stays the same, so objects handed out by
    // get_null_cell() still refer to it and show the new values.
    Plasma::null_cell = *static_cast<const Plasma::Cell *>(p);
    return 0;
}

// Addressable copies of the unit constants (they are constexpr in HVX).
#define HVXPY_CONSTANT(NAME) const double NAME##_value = HVX::NAME;
// get_constant needs an object of static storage whose address is known at compile time; a
// namespace-scope const provides it.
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

// Each variable with what it holds, in its unit: what help(cvar) lists.
struct Variable {
    const char *name;
    PyObject *(*get)();
    int (*set)(PyObject *);
    const char *text;
};
// The name is used twice: clight yields the attribute "clight" and a getter bound to
// &clight_value.
#define HVXPY_CONSTANT_OF(NAME, TEXT) {#NAME, get_constant<&NAME##_value>, nullptr, TEXT}
const Variable variables[] = {
    {"version", get_version, nullptr, "the library's version (str)"},
    {"max_number_of_threads", get_max_threads, nullptr,
     "the machine's hardware threads: the most number_of_threads takes"},
    {"number_of_threads", get_threads, set_threads,
     "worker threads of tracking and statistics, 1 to max_number_of_threads; at first one\n"
     "    per CPU the process may run on (HALVEX_NUMBER_OF_THREADS lowers it)"},
    {"SC_engine", get_engine, set_engine,
     "the space-charge engine (a SpaceCharge object), or None: no space charge"},
    HVXPY_CONSTANT_OF(clight, "speed of light, m/s"),
    HVXPY_CONSTANT_OF(muonmass, "muon mass, MeV/c^2"),
    HVXPY_CONSTANT_OF(protonmass, "proton mass, MeV/c^2"),
    HVXPY_CONSTANT_OF(electronmass, "electron mass, MeV/c^2"),
    HVXPY_CONSTANT_OF(muonlifetime, "muon lifetime at rest, mm/c"),
    HVXPY_CONSTANT_OF(s, "one second in mm/c, the unit of time (2 ns: 2 * hx.cvar.ns)"),
    HVXPY_CONSTANT_OF(ms, "one millisecond, mm/c"),
    HVXPY_CONSTANT_OF(us, "one microsecond, mm/c"),
    HVXPY_CONSTANT_OF(ns, "one nanosecond, mm/c"),
    HVXPY_CONSTANT_OF(ps, "one picosecond, mm/c"),
    HVXPY_CONSTANT_OF(fs, "one femtosecond, mm/c"),
    HVXPY_CONSTANT_OF(C, "one coulomb in the unit of charge, elementary charges"),
    HVXPY_CONSTANT_OF(mC, "one millicoulomb, elementary charges"),
    HVXPY_CONSTANT_OF(uC, "one microcoulomb, elementary charges"),
    HVXPY_CONSTANT_OF(nC, "one nanocoulomb, elementary charges"),
    HVXPY_CONSTANT_OF(pC, "one picocoulomb, elementary charges"),
    HVXPY_CONSTANT_OF(electron_anomalous_magnetic_moment, "electron anomaly (g - 2) / 2, 1"),
    HVXPY_CONSTANT_OF(proton_anomalous_magnetic_moment, "proton anomaly (g - 2) / 2, 1"),
    HVXPY_CONSTANT_OF(muon_anomalous_magnetic_moment, "muon anomaly (g - 2) / 2, 1"),
    {"Plasma_null_cell", get_null_cell, set_null_cell, "the plasma cell that stands for none (Plasma::Cell)"},
};
#undef HVXPY_CONSTANT_OF

std::string variables_doc() {
    std::string doc = "The library's global variables, read and set as attributes\n"
                      "(hx.cvar.number_of_threads = 4); dir(cvar) lists them.\n\n";
    for (const Variable &v : variables)
        doc += std::string(v.name) + ": " + v.text + "\n";
    return doc;
}

// Owns the one reference to the object, which lets global_variables() hand out borrowed ones.
PyObject *cvar_object = nullptr;

} // namespace

PyObject *global_variables() {
    if (!cvar_object) {
        // Static because tp_doc keeps only the pointer. PyType_Ready() reads it to build __doc__,
        // so it has to be set first.
        static const std::string doc = variables_doc();
        variables_type.tp_doc = doc.c_str();
        if (PyType_Ready(&variables_type) < 0)
            return nullptr;
        auto *v = PyObject_New(VariablesObject, &variables_type);
        if (!v)
            return nullptr;
        // PyObject_New leaves the fields after the header uninitialised, and
        // link_global_variables() takes a null head to mean not yet linked.
        v->head = nullptr;
        cvar_object = reinterpret_cast<PyObject *>(v);
    }
    return cvar_object;
}

// The cast is unchecked: cvar must be the object from global_variables().
void link_global_variables(PyObject *cvar) {
    auto *v = reinterpret_cast<VariablesObject *>(cvar);
    if (v->head)
        return; // linked by an earlier execution
    // Pushes each entry at the front, so the last table row becomes the head. The object owns the
    // nodes from here on.
    for (const Variable &var : variables)
        v->head = new Link{var.name, var.get, var.set, v->head};
}

} // namespace hvxpy
