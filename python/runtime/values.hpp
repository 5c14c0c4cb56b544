#ifndef HALVEX_PYTHON_RUNTIME_VALUES_HPP
#define HALVEX_PYTHON_RUNTIME_VALUES_HPP

// Numbers and strings, both ways.

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <string>


namespace hvxpy {

int is_convertible_to_double(PyObject *o);
int convert_python_to_double(PyObject *o, double *out);
int convert_python_to_float(PyObject *o, float *out);
int convert_python_to_size(PyObject *o, size_t *out);
int convert_python_to_long(PyObject *o, long *out);
int convert_python_to_int(PyObject *o, int *out);
int convert_python_to_unsigned_int(PyObject *o, unsigned int *out);
int convert_python_to_bool(PyObject *o, bool *out);
// No copy: the text lives as long as the str. *size is the length plus one.
int convert_python_to_c_string(PyObject *o, const char **out, Py_ssize_t *size = nullptr);
// None gives ERR_NULL_REFERENCE.
int convert_python_to_std_string(PyObject *o, std::string *out);
// A file name as Python's open() takes it: a str, bytes or any os.PathLike
// (os.fspath), a str in the filesystem encoding. ERR_TYPE for any other
// object, ERR_EMBEDDED_NUL for a name with a NUL, ERR_PYTHON_SET when
// __fspath__ or the encoding fails.
bool is_file_name(PyObject *o);
int convert_python_to_file_name(PyObject *o, std::string *out);

PyObject *make_python_string(const std::string &s);
PyObject *make_python_string(const char *s);

} // namespace hvxpy

#endif
