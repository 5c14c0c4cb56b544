#include "python/table_exchange.hpp"

#define NO_IMPORT_ARRAY
#define PY_ARRAY_UNIQUE_SYMBOL HALVEX_ARRAY_API
#include <numpy/arrayobject.h>

namespace hvxpy {

double *new_table_array(size_t rows, size_t columns, PyObject **array) {
    const npy_intp dims[2] = {npy_intp(rows), npy_intp(columns)};
    *array = PyArray_SimpleNew(2, const_cast<npy_intp *>(dims), NPY_DOUBLE);
    if (!*array)
        throw python_error_already_set();
    return static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(*array)));
}

} // namespace hvxpy
