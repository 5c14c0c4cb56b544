#include "python/runtime.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL HALVEX_ARRAY_API
#include <numpy/arrayobject.h>

#include <cstdlib>

#include "core/hvx.hpp"
#include "core/startup.hpp"
#include "python/cvar.hpp"
#include "python/probes.hpp"
#include "python/registration.hpp"

namespace {

using hvxpy::FunctionTable;

FunctionTable &function_table() {
    static FunctionTable *table = [] {
        auto *t = new FunctionTable;
        add_module_functions(*t);
        add_space_charge_functions(*t);
        add_bunch6d_functions(*t);
        add_bunch6d_file_functions(*t);
        add_beam_functions(*t);
        add_generator_functions(*t);
        add_bunch6dT_functions(*t);
        add_element_functions(*t);
        add_transport_table_functions(*t);
        add_lattice_functions(*t);
        add_bpm_functions(*t);
        add_screen_functions(*t);
        add_parallel_ode_solver_functions(*t);
        add_generic_field_functions(*t);
        add_time_dependent_field_functions(*t);
        add_constant_field_functions(*t);
        add_drift_functions(*t);
        add_quadrupole_functions(*t);
        add_sbend_functions(*t);
        add_multipole_kick_functions(*t);
        add_multipole_functions(*t);
        add_corrector_functions(*t);
        add_sextupole_functions(*t);
        add_tracking_options_functions(*t);
        add_volume_functions(*t);
        add_collective_effect_functions(*t);
        add_user_effect_functions(*t);
        add_user_element_functions(*t);
        add_user_field_functions(*t);
        add_user_visitor_functions(*t);
        add_director_functions(*t);
        add_solenoid_functions(*t);
        add_coil_functions(*t);
        add_toroidal_harmonics_functions(*t);
        add_undulator_functions(*t);
        add_static_electric_fieldmap_functions(*t);
        add_static_magnetic_fieldmap_functions(*t);
        add_static_magnetic_fieldmap_1d_functions(*t);
        add_static_magnetic_fieldmap_2d_functions(*t);
        add_lattice_correction_functions(*t);
        add_transfer_line_functions(*t);
        add_absorber_functions(*t);
        add_electron_cooler_functions(*t);
        add_laser_beam_functions(*t);
        add_wakefield_1d_functions(*t);
        add_short_range_wakefield_functions(*t);
        add_long_range_wakefield_functions(*t);
        add_rf_field_functions(*t);
        add_pillbox_cavity_functions(*t);
        add_sw_structure_functions(*t);
        add_tw_structure_functions(*t);
        add_rf_fieldmap_1d_functions(*t);
        add_rf_fieldmap_2d_functions(*t);
        add_tw_field_functions(*t);
        add_rf_fieldmap_functions(*t);
        add_broadband_dielectric_structure_functions(*t);
        add_adiabatic_matching_device_functions(*t);
        add_volume_tracking_functions(*t);
        add_beam_loading_functions(*t);
        add_beam_loading_sw_functions(*t);
        return t;
    }();
    return *table;
}

int module_exec_body(PyObject *module) {
    if (hvxpy::init_runtime() < 0 || hvxpy::add_functions_to_module(module, function_table()) < 0)
        return -1;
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
    PyObject *cvar = hvxpy::global_variables();
    if (!cvar) {
        PyErr_SetString(PyExc_TypeError, "cannot create the global variables object");
        return -1;
    }
    Py_INCREF(cvar);
    if (PyModule_AddObject(module, "cvar", cvar) < 0) {
        Py_DECREF(cvar);
        return -1;
    }
    if (PyModule_AddIntConstant(module, "Aperture_NONE", 0) < 0 ||
        PyModule_AddIntConstant(module, "Aperture_RECTANGULAR", 1) < 0 ||
        PyModule_AddIntConstant(module, "Aperture_CIRCULAR", 2) < 0)
        return -1;
    // The runtime's own test functions exist only where the tests ask for them.
    if (std::getenv("HALVEX_TEST_PROBES") && hvxpy::add_probe_module() < 0)
        return -1;
    init_halvex("python");
    HVX::stop_requested = &hvxpy::python_stop_requested;
    HVX::stop_pending = &hvxpy::python_stop_pending;
    hvxpy::link_global_variables(cvar);
    return 0;
}

// A C++ exception must not unwind through the interpreter's import: the
// import fails with the Python error instead.
int module_exec(PyObject *module) {
    try {
        return module_exec_body(module);
    } catch (...) {
        hvxpy::translate_current_exception();
        return -1;
    }
}

PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void *>(module_exec)}, {0, nullptr}};

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_Halvex", nullptr, 0, no_methods, module_slots,
                          nullptr, nullptr, nullptr};

} // namespace

extern "C" PyMODINIT_FUNC PyInit__Halvex() { return PyModuleDef_Init(&module_def); }
