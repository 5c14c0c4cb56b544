/*
 * Makes the NumPy array that a table is written into, and shrinks it when the final row count
 * turns out smaller.
 */
#include "python/table_exchange.hpp"

#define NO_IMPORT_ARRAY
// Must precede the include: with NO_IMPORT_ARRAY, this file uses the NumPy function table that
// another source imports under the same symbol.
#define PY_ARRAY_UNIQUE_SYMBOL HALVEX_ARRAY_API
#include <numpy/arrayobject.h>

namespace hvxpy {

double *new_table_array(size_t rows, size_t columns, PyObject **array) {
    npy_intp dims[2] = {npy_intp(rows), npy_intp(columns)};
    if (*array) { // fewer rows than first asked for: shrink in place, keeping the first ones
        PyArray_Dims shape = {dims, 2};
        // The data may move, so only the pointer returned below is valid afterwards. The first
        // rows survive only with an unchanged column count: 10 x 6 cut to 4 x 6 keeps the first 24
        // values.
        PyObject *none = PyArray_Resize(reinterpret_cast<PyArrayObject *>(*array), &shape, 0, NPY_CORDER);
        if (!none)
            throw python_error_already_set();
        Py_DECREF(none);
        return static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(*array)));
    }
    *array = PyArray_SimpleNew(2, dims, NPY_DOUBLE);
    // The new array's values are uninitialized, so the caller has to write each row it keeps.
    if (!*array)
        throw python_error_already_set();
    return static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(*array)));
}

} // namespace hvxpy
