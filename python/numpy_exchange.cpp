#include "python/runtime.hpp"

#define NO_IMPORT_ARRAY
#define PY_ARRAY_UNIQUE_SYMBOL HALVEX_ARRAY_API
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstring>

#include "core/parallel.hpp"

namespace hvxpy {

namespace {

// C order, aligned, writeable, always a base-class array.
constexpr int request_flags = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_WRITEABLE | NPY_ARRAY_ENSUREARRAY;

PyArrayObject *as_array(PyObject *o, int type, int ndim_min, int ndim_max) {
    return reinterpret_cast<PyArrayObject *>(
        PyArray_FromAny(o, PyArray_DescrFromType(type), ndim_min, ndim_max, request_flags, nullptr));
}

// Rows [first, last) between an array buffer (read through its strides) and
// matrix rows. Workers touch raw memory only.
void copy_array_rows_worker(const char *data, npy_intp row_stride, npy_intp column_stride, MatrixNd &m,
                            size_t first, size_t last) {
    const size_t columns = m.size2();
    for (size_t i = first; i < last; ++i) {
        const char *row = data + npy_intp(i) * row_stride;
        double *out = m.row(i);
        if (column_stride == sizeof(double))
            std::memcpy(out, row, columns * sizeof(double));
        else
            for (size_t j = 0; j < columns; ++j)
                out[j] = *reinterpret_cast<const double *>(row + npy_intp(j) * column_stride);
    }
}

// Copies run on at least the calling thread, whatever the thread count says.
size_t copy_threads() { return std::max<size_t>(1, HVX::number_of_threads); }

PyObject *new_array(int ndim, const npy_intp *dims, int type) {
    return PyArray_New(&PyArray_Type, ndim, const_cast<npy_intp *>(dims), type, nullptr, nullptr, 0, 0, nullptr);
}

} // namespace

bool is_numpy_array(PyObject *o) { return PyArray_Check(o); }

bool matrix_argument_test(PyObject *o) { return PyArray_Check(o) || PyFloat_Check(o); }

PyObject *numpy_array_from_object(PyObject *o, bool complex, int ndim_min, int ndim_max) {
    return reinterpret_cast<PyObject *>(as_array(o, complex ? NPY_CDOUBLE : NPY_DOUBLE, ndim_min, ndim_max));
}
int numpy_ndim(PyObject *a) { return PyArray_NDIM(reinterpret_cast<PyArrayObject *>(a)); }
Py_ssize_t numpy_dim(PyObject *a, int i) { return PyArray_DIM(reinterpret_cast<PyArrayObject *>(a), i); }
Py_ssize_t numpy_stride(PyObject *a, int i) { return PyArray_STRIDE(reinterpret_cast<PyArrayObject *>(a), i); }
char *numpy_data(PyObject *a) { return PyArray_BYTES(reinterpret_cast<PyArrayObject *>(a)); }
int numpy_type_number(PyObject *a) { return PyArray_TYPE(reinterpret_cast<PyArrayObject *>(a)); }

int convert_python_to_matrix(PyObject *o, MatrixNd &m) {
    if (!PyArray_Check(o)) {
        const double value = PyFloat_AsDouble(o);
        if (value == -1.0 && PyErr_Occurred())
            return ERR_PYTHON_SET;
        m.resize(1, 1);
        m(0, 0) = value;
        return OK;
    }
    PyArrayObject *a = as_array(o, NPY_DOUBLE, 1, 2);
    if (!a)
        return ERR_PYTHON_SET;
    // a 1-D array is one row
    const bool one_row = PyArray_NDIM(a) == 1;
    const size_t rows = one_row ? 1 : size_t(PyArray_DIM(a, 0));
    const size_t columns = size_t(PyArray_DIM(a, one_row ? 0 : 1));
    const npy_intp row_stride = one_row ? 0 : PyArray_STRIDE(a, 0);
    const npy_intp column_stride = PyArray_STRIDE(a, one_row ? 0 : 1);
    try {
        m.resize(rows, columns);
        if (!m.empty()) {
            const char *data = PyArray_BYTES(a);
            HVX::parallel_for(rows, [&](size_t, size_t first, size_t last) {
                copy_array_rows_worker(data, row_stride, column_stride, m, first, last);
            }, copy_threads());
        }
    } catch (...) {
        Py_DECREF(a);
        throw;
    }
    Py_DECREF(a);
    return OK;
}

namespace {
template <class Out> int convert_to_values(PyObject *o, Out &out) {
    if (!PyArray_Check(o)) {
        const double value = PyFloat_AsDouble(o);
        if (value == -1.0 && PyErr_Occurred())
            return ERR_PYTHON_SET;
        out.resize(1);
        out[0] = value;
        return OK;
    }
    PyArrayObject *a = as_array(o, NPY_DOUBLE, 1, 2);
    if (!a)
        return ERR_PYTHON_SET;
    const bool flat = PyArray_NDIM(a) == 1;
    const npy_intp rows = flat ? 1 : PyArray_DIM(a, 0), columns = PyArray_DIM(a, flat ? 0 : 1);
    const npy_intp s0 = flat ? 0 : PyArray_STRIDE(a, 0), s1 = PyArray_STRIDE(a, flat ? 0 : 1);
    const char *data = PyArray_BYTES(a);
    try {
        out.resize(size_t(rows * columns));
        size_t k = 0;
        for (npy_intp i = 0; i < rows; ++i)
            for (npy_intp j = 0; j < columns; ++j)
                out[k++] = *reinterpret_cast<const double *>(data + i * s0 + j * s1);
    } catch (...) {
        Py_DECREF(a);
        throw;
    }
    Py_DECREF(a);
    return OK;
}
} // namespace

int convert_python_to_vector(PyObject *o, std::vector<double> &v) { return convert_to_values(o, v); }
int convert_python_to_vector(PyObject *o, VectorNd &v) { return convert_to_values(o, v); }

int convert_python_to_complex_vector(PyObject *o, std::vector<std::complex<double>> &v) {
    // Only a one-dimensional array is a coefficient list: an (N, 1) column is
    // refused as any other wrong type, with the argument's own message.
    if (!PyArray_Check(o) || PyArray_NDIM(reinterpret_cast<PyArrayObject *>(o)) != 1)
        return ERR_TYPE;
    PyArrayObject *a = as_array(o, NPY_CDOUBLE, 1, 1);
    if (!a)
        return ERR_PYTHON_SET;
    const npy_intp n = PyArray_DIM(a, 0), s = PyArray_STRIDE(a, 0);
    const char *data = PyArray_BYTES(a);
    try {
        v.resize(size_t(n));
        for (npy_intp i = 0; i < n; ++i)
            v[size_t(i)] = *reinterpret_cast<const std::complex<double> *>(data + i * s);
    } catch (...) {
        Py_DECREF(a);
        throw;
    }
    Py_DECREF(a);
    return OK;
}

PyObject *make_python_array_from_matrix(const MatrixNd &m) {
    const npy_intp dims[2] = {npy_intp(m.size1()), npy_intp(m.size2())};
    PyObject *array = new_array(2, dims, NPY_DOUBLE);
    if (!array)
        return nullptr;
    if (!m.empty()) {
        char *data = PyArray_BYTES(reinterpret_cast<PyArrayObject *>(array));
        const size_t row_bytes = m.size2() * sizeof(double);
        HVX::parallel_for(m.size1(), [&](size_t, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i)
                std::memcpy(data + i * row_bytes, m.row(i), row_bytes);
        }, copy_threads());
    }
    return PyArray_Return(reinterpret_cast<PyArrayObject *>(array));
}

PyObject *make_python_array_from_matrices(const MatrixNd *m, size_t n) {
    if (n == 1)
        return make_python_array_from_matrix(m[0]);
    const size_t rows = n ? m[0].size1() : 0, columns = n ? m[0].size2() : 0;
    for (size_t k = 1; k < n; ++k)
        if (m[k].size1() != rows || m[k].size2() != columns) {
            PyErr_Format(PyExc_ValueError, "matrix %zu has %zu x %zu elements, the first one %zu x %zu", k,
                         m[k].size1(), m[k].size2(), rows, columns);
            return nullptr;
        }
    const npy_intp dims[3] = {npy_intp(n), npy_intp(rows), npy_intp(columns)};
    PyObject *array = new_array(3, dims, NPY_DOUBLE);
    if (!array)
        return nullptr;
    const size_t row_bytes = columns * sizeof(double);
    if (rows && columns) {
        char *data = PyArray_BYTES(reinterpret_cast<PyArrayObject *>(array));
        HVX::parallel_for(n, [&](size_t, size_t first, size_t last) {
            for (size_t k = first; k < last; ++k)
                for (size_t i = 0; i < rows; ++i)
                    std::memcpy(data + (k * rows + i) * row_bytes, m[k].row(i), row_bytes);
        }, copy_threads());
    }
    return PyArray_Return(reinterpret_cast<PyArrayObject *>(array));
}

namespace {
template <class T> PyObject *array_of(int ndim, const Py_ssize_t *shape, const T *values, int type) {
    npy_intp dims[NPY_MAXDIMS];
    size_t count = 1;
    for (int i = 0; i < ndim; ++i) {
        dims[i] = shape[i];
        count *= size_t(shape[i]);
    }
    PyObject *array = new_array(ndim, dims, type);
    if (array && count)
        std::memcpy(PyArray_BYTES(reinterpret_cast<PyArrayObject *>(array)), values, count * sizeof(T));
    return array;
}
} // namespace

PyObject *make_python_array(int ndim, const Py_ssize_t *shape, const double *values) {
    return array_of(ndim, shape, values, NPY_DOUBLE);
}

PyObject *make_python_complex_array(int ndim, const Py_ssize_t *shape, const std::complex<double> *values) {
    return array_of(ndim, shape, values, NPY_CDOUBLE);
}

PyObject *make_python_column(const double *values, size_t n) {
    const Py_ssize_t shape[2] = {Py_ssize_t(n), 1};
    return make_python_array(2, shape, values);
}

PyObject *make_python_complex_column(const std::complex<double> *values, size_t n) {
    const Py_ssize_t shape[2] = {Py_ssize_t(n), 1};
    return make_python_complex_array(2, shape, values);
}

PyObject *make_python_flat_array(const double *values, size_t n) {
    const Py_ssize_t shape[1] = {Py_ssize_t(n)};
    return make_python_array(1, shape, values);
}

} // namespace hvxpy

namespace hvxpy {

int convert_python_to_small_vector(PyObject *o, size_t n, double *out) {
    if (!PyArray_Check(o))
        return ERR_TYPE;
    PyArrayObject *a = as_array(o, NPY_DOUBLE, 1, 2);
    if (!a)
        return ERR_PYTHON_SET;
    if (size_t(PyArray_DIM(a, 0)) < n || (PyArray_NDIM(a) == 2 && PyArray_DIM(a, 1) == 0)) {
        Py_DECREF(a);
        return ERR_TYPE;
    }
    const npy_intp s = PyArray_STRIDE(a, 0);
    const char *data = PyArray_BYTES(a);
    for (size_t i = 0; i < n; ++i)
        out[i] = *reinterpret_cast<const double *>(data + npy_intp(i) * s);
    Py_DECREF(a);
    return OK;
}

bool small_vector_test(PyObject *o, size_t n) {
    if (!PyArray_Check(o))
        return false;
    PyArrayObject *a = as_array(o, NPY_DOUBLE, 1, 2);
    if (!a) {
        PyErr_Clear();
        return false;
    }
    const bool ok = size_t(PyArray_DIM(a, 0)) == n && (PyArray_NDIM(a) == 1 || PyArray_DIM(a, 1) == 1);
    Py_DECREF(a);
    return ok;
}

namespace {
template <class T>
int convert_mesh(PyObject *o, int type, int ndim, size_t *dims, std::vector<T> &values) {
    if (!PyArray_Check(o))
        return ERR_TYPE;
    PyArrayObject *a = as_array(o, type, ndim, ndim);
    if (!a)
        return ERR_PYTHON_SET;
    npy_intp shape[3] = {1, 1, 1}, strides[3] = {0, 0, 0};
    for (int i = 0; i < ndim; ++i) {
        shape[i] = PyArray_DIM(a, i);
        strides[i] = PyArray_STRIDE(a, i);
        dims[i] = size_t(shape[i]);
    }
    const char *data = PyArray_BYTES(a);
    try {
        values.resize(size_t(shape[0] * shape[1] * shape[2]));
        size_t k = 0;
        for (npy_intp i = 0; i < shape[0]; ++i)
            for (npy_intp j = 0; j < shape[1]; ++j)
                for (npy_intp l = 0; l < shape[2]; ++l)
                    values[k++] = *reinterpret_cast<const T *>(data + i * strides[0] + j * strides[1] + l * strides[2]);
    } catch (...) {
        Py_DECREF(a);
        throw;
    }
    Py_DECREF(a);
    return OK;
}

bool mesh_test(PyObject *o, int ndim, int last_type) {
    if (!PyArray_Check(o))
        return false;
    auto *a = reinterpret_cast<PyArrayObject *>(o);
    const int t = PyArray_TYPE(a);
    return t >= NPY_FLOAT && t <= last_type && PyArray_NDIM(a) == ndim;
}
} // namespace

int convert_python_to_real_mesh(PyObject *o, int ndim, size_t *dims, std::vector<double> &values) {
    return convert_mesh(o, NPY_DOUBLE, ndim, dims, values);
}

int convert_python_to_complex_mesh(PyObject *o, int ndim, size_t *dims, std::vector<std::complex<double>> &values) {
    return convert_mesh(o, NPY_CDOUBLE, ndim, dims, values);
}

bool real_mesh_test(PyObject *o, int ndim) { return mesh_test(o, ndim, NPY_LONGDOUBLE); }
bool complex_mesh_test(PyObject *o, int ndim) { return mesh_test(o, ndim, NPY_CLONGDOUBLE); }

} // namespace hvxpy

#include "core/hvx.hpp"

namespace hvxpy {

int convert_python_force(PyObject *object, MatrixNd &force) {
    // NumPy may also make the force from a nested list
    PyArrayObject *a = as_array(object, NPY_DOUBLE, 1, 2);
    if (!a)
        return -1;
    const int code = convert_python_to_matrix(reinterpret_cast<PyObject *>(a), force);
    const bool three_columns = PyArray_DIM(a, PyArray_NDIM(a) - 1) == 3;
    Py_DECREF(a);
    if (code != OK)
        return -1;
    if (!three_columns) {
        HVX::error() << "The force matrix must be a 3-column Numpy array.\n";
        force = MatrixNd();
    }
    return 0;
}

int python_array_dimensions(PyObject *object) {
    PyArrayObject *a = as_array(object, NPY_DOUBLE, 0, 0);
    if (!a)
        return -1;
    const int n = PyArray_NDIM(a);
    Py_DECREF(a);
    return n;
}

int split_force_result(PyObject *result, const char *bunch_name, PyObject **force, PyObject **bunch) {
    *force = *bunch = nullptr;
    if (PyArray_Check(result)) {
        *force = result;
        return 0;
    }
    if ((PyTuple_Check(result) || PyList_Check(result)) && PySequence_Size(result) == 2) {
        PyObject *items = PySequence_Fast(result, "");
        if (!items)
            return -1;
        *force = PySequence_Fast_GET_ITEM(items, 0); // borrowed from `result`
        *bunch = PySequence_Fast_GET_ITEM(items, 1);
        Py_DECREF(items);
        return 0;
    }
    PyErr_Format(PyExc_TypeError, "Expected a tuple of (NumPy array, %s)", bunch_name);
    return -1;
}

void raise_second_element_error(const char *bunch_name) {
    PyErr_Format(PyExc_TypeError, "Second element of the tuple must be a %s.", bunch_name);
}

void convert_python_field_pair(PyObject *result, double *E, double *B) {
    for (int i = 0; i < 3; ++i)
        E[i] = B[i] = 0.0;
    bool good = (PyTuple_Check(result) || PyList_Check(result)) && PySequence_Size(result) == 2;
    double values[2][3];
    for (int k = 0; good && k < 2; ++k) {
        PyObject *item = PySequence_GetItem(result, k);
        PyArrayObject *a = item ? as_array(item, NPY_DOUBLE, 1, 1) : nullptr;
        Py_XDECREF(item);
        if (!a || PyArray_DIM(a, 0) < 3) {
            PyErr_Clear();
            Py_XDECREF(a);
            good = false;
            break;
        }
        for (int i = 0; i < 3; ++i)
            values[k][i] = *reinterpret_cast<const double *>(PyArray_BYTES(a) + i * PyArray_STRIDE(a, 0));
        Py_DECREF(a);
    }
    if (!good) {
        HVX::error() << "Return value must be a tuple (Numpy array, Numpy array).\n";
        return;
    }
    for (int i = 0; i < 3; ++i)
        E[i] = values[0][i], B[i] = values[1][i];
}

} // namespace hvxpy
