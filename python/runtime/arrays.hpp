#ifndef HALVEX_PYTHON_RUNTIME_ARRAYS_HPP
#define HALVEX_PYTHON_RUNTIME_ARRAYS_HPP

// NumPy arrays to and from matrices, vectors and meshes (python/numpy_exchange.cpp).

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <complex>
#include <vector>

#include "numerics/matrixnd.hpp"
#include "numerics/vectornd.hpp"


namespace hvxpy {

bool is_numpy_array(PyObject *o);
int convert_python_to_matrix(PyObject *o, MatrixNd &m);
int convert_python_to_vector(PyObject *o, std::vector<double> &v);
int convert_python_to_vector(PyObject *o, VectorNd &v);
int convert_python_to_complex_vector(PyObject *o, std::vector<std::complex<double>> &v);
// Matrix test of overload dispatch: any array or any float.
bool matrix_argument_test(PyObject *o);
PyObject *make_python_array_from_matrix(const MatrixNd &m);
PyObject *make_python_array_from_matrices(const MatrixNd *m, size_t n);
PyObject *make_python_column(const double *values, size_t n);
PyObject *make_python_complex_column(const std::complex<double> *values, size_t n);
PyObject *make_python_flat_array(const double *values, size_t n);
PyObject *make_python_array(int ndim, const Py_ssize_t *shape, const double *values);
PyObject *make_python_complex_array(int ndim, const Py_ssize_t *shape, const std::complex<double> *values);
// Small vector argument: the first n values along the first axis of a 1-D or
// 2-D array; its overload test wants shape (n,) or (n, 1).
int convert_python_to_small_vector(PyObject *o, size_t n, double *out);
bool small_vector_test(PyObject *o, size_t n);
// Mesh arguments: an array of exactly `ndim` dimensions; dims[0..ndim) and the
// values in C order (node (i, j, k) at (i*L1 + j)*L2 + k).
int convert_python_to_real_mesh(PyObject *o, int ndim, size_t *dims, std::vector<double> &values);
int convert_python_to_complex_mesh(PyObject *o, int ndim, size_t *dims, std::vector<std::complex<double>> &values);
// Overload tests: floating (complex: floating or complex) element type that
// converts to `ndim` dimensions.
bool real_mesh_test(PyObject *o, int ndim);
bool complex_mesh_test(PyObject *o, int ndim);
// Reads an array as float64 (or complex128) with ndim_min..ndim_max
// dimensions, C order; returns a new reference or null with NumPy's error set.
PyObject *numpy_array_from_object(PyObject *o, bool complex, int ndim_min, int ndim_max);
int numpy_ndim(PyObject *array);
Py_ssize_t numpy_dim(PyObject *array, int i);
Py_ssize_t numpy_stride(PyObject *array, int i);
char *numpy_data(PyObject *array);
int numpy_type_number(PyObject *array);

} // namespace hvxpy

#endif
