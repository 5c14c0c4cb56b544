#ifndef HALVEX_PYTHON_REGISTRATION_HPP
#define HALVEX_PYTHON_REGISTRATION_HPP

// One call per subsystem; python/module.cpp makes them in this order.
namespace hvxpy {
class FunctionTable;
}

void add_module_functions(hvxpy::FunctionTable &t);
void add_space_charge_functions(hvxpy::FunctionTable &t);
void add_bunch6d_functions(hvxpy::FunctionTable &t);
void add_bunch6d_file_functions(hvxpy::FunctionTable &t);
void add_beam_functions(hvxpy::FunctionTable &t);
void add_generator_functions(hvxpy::FunctionTable &t);
void add_bunch6dT_functions(hvxpy::FunctionTable &t);
void add_element_functions(hvxpy::FunctionTable &t);
void add_transport_table_functions(hvxpy::FunctionTable &t);
void add_lattice_functions(hvxpy::FunctionTable &t);
void add_bpm_functions(hvxpy::FunctionTable &t);
void add_screen_functions(hvxpy::FunctionTable &t);
void add_parallel_ode_solver_functions(hvxpy::FunctionTable &t);
void add_generic_field_functions(hvxpy::FunctionTable &t);
void add_time_dependent_field_functions(hvxpy::FunctionTable &t);
void add_constant_field_functions(hvxpy::FunctionTable &t);
void add_drift_functions(hvxpy::FunctionTable &t);
void add_quadrupole_functions(hvxpy::FunctionTable &t);
void add_sbend_functions(hvxpy::FunctionTable &t);
void add_multipole_kick_functions(hvxpy::FunctionTable &t);
void add_multipole_functions(hvxpy::FunctionTable &t);
void add_corrector_functions(hvxpy::FunctionTable &t);
void add_sextupole_functions(hvxpy::FunctionTable &t);
void add_rf_field_functions(hvxpy::FunctionTable &t);
void add_pillbox_cavity_functions(hvxpy::FunctionTable &t);
void add_sw_structure_functions(hvxpy::FunctionTable &t);
void add_tw_structure_functions(hvxpy::FunctionTable &t);

#endif
