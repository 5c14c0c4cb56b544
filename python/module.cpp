#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define PY_ARRAY_UNIQUE_SYMBOL HALVEX_ARRAY_API
#include <numpy/arrayobject.h>

#include <cstdlib>

#include "core/startup.hpp"

namespace {

int module_exec(PyObject *module) {
    if (PyModule_AddIntConstant(module, "SHARED_PTR_DISOWN", 0) < 0)
        return -1;
    // Without NumPy's C interface nothing of the module can work.
    if (_import_array() < 0) {
        PyErr_Print();
        std::exit(1);
    }
    PyObject *version = PyUnicode_DecodeUTF8("2.5.2", 5, "surrogateescape");
    if (!version || PyModule_AddObject(module, "HALVEX_VERSION", version) < 0) {
        Py_XDECREF(version);
        return -1;
    }
    if (PyModule_AddIntConstant(module, "Aperture_NONE", 0) < 0 ||
        PyModule_AddIntConstant(module, "Aperture_RECTANGULAR", 1) < 0 ||
        PyModule_AddIntConstant(module, "Aperture_CIRCULAR", 2) < 0)
        return -1;
    init_halvex("python");
    return 0;
}

PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void *>(module_exec)}, {0, nullptr}};

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_Halvex", nullptr, 0, no_methods, module_slots,
                          nullptr, nullptr, nullptr};

} // namespace

extern "C" PyMODINIT_FUNC PyInit__Halvex() { return PyModuleDef_Init(&module_def); }
