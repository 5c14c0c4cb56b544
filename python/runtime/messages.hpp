#ifndef HALVEX_PYTHON_RUNTIME_MESSAGES_HPP
#define HALVEX_PYTHON_RUNTIME_MESSAGES_HPP

// The texts of failed calls: wrong argument kinds, wrong counts, overload
// failures, and module variables refused by their setters.

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <string>


namespace hvxpy {

// Raises the argument error of `code` for argument `position` (1-based); a
// value of the wrong kind has `note`, when given, said after the type.
void raise_argument_error(int code, const char *function, int position, const std::string &type_name,
                          const std::string &note = {});
// Raises the error of a module variable's setter ("in variable '...' of type '...'").
void raise_variable_error(int code, const char *variable, const char *type_name);

bool type_error_is_pending();
// TypeError with `text`, or a pending TypeError extended by it.
void raise_or_extend_type_error(const std::string &text);

// Unpacks a tuple into objs[0..max) (rest null); returns count + 1, or 0
// with TypeError/SystemError raised.
Py_ssize_t unpack_argument_tuple(PyObject *args, const char *name, Py_ssize_t min, Py_ssize_t max,
                                 PyObject **objs);

} // namespace hvxpy

#endif
