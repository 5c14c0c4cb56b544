#ifndef HALVEX_PYTHON_CVAR_HPP
#define HALVEX_PYTHON_CVAR_HPP

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

namespace hvxpy {

// The module-variables object, created once per process (borrowed reference).
PyObject *global_variables();
// Links the library's variables to it (once).
void link_global_variables(PyObject *cvar);

} // namespace hvxpy

#endif
