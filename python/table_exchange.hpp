#ifndef HALVEX_PYTHON_TABLE_EXCHANGE_HPP
#define HALVEX_PYTHON_TABLE_EXCHANGE_HPP

#include "python/runtime.hpp"

namespace hvxpy {

// A phase-space table exchanged with NumPy in place: the library reads the
// argument's rows and writes its result's rows directly, without a MatrixNd in
// between (the tables are the largest arrays the bunches exchange).
struct TableArgument {
    const double *data = nullptr;
    size_t rows = 0, columns = 0;
};
struct TableResult {
    PyObject *array = nullptr; // null: the empty table
};

// A new C-ordered float64 array of rows x columns, returned with its data;
// when *array already holds one, that array shrinks to `rows`, keeping its
// first rows. Throws python_error_already_set when it cannot be made.
double *new_table_array(size_t rows, size_t columns, PyObject **array);

// The table that fill(allocate) writes: fill calls allocate(rows, columns) and
// writes the rows into the storage it returns; a further call with fewer rows
// shrinks the table to its first rows.
template <class Fill> TableResult table_result(Fill &&fill) {
    TableResult result;
    fill([&](size_t rows, size_t columns) { return new_table_array(rows, columns, &result.array); });
    return result;
}

// Converted as a matrix argument (a float is a 1 x 1 table, a 1-D array one row).
template <> struct arg<TableArgument> {
    PyObject *array = nullptr;
    double scalar = 0.0;
    TableArgument v;
    arg() = default;
    arg(const arg &) = delete;
    ~arg() { Py_XDECREF(array); }
    static std::string name() { return "MatrixNd const &"; }
    static bool check(PyObject *o) { return matrix_argument_test(o); }
    int convert(PyObject *o) {
        if (!is_numpy_array(o)) {
            scalar = PyFloat_AsDouble(o);
            if (scalar == -1.0 && PyErr_Occurred())
                return ERR_PYTHON_SET;
            v = {&scalar, 1, 1};
            return OK;
        }
        array = numpy_array_from_object(o, false, 1, 2);
        if (!array)
            return ERR_PYTHON_SET;
        const bool one_row = numpy_ndim(array) == 1;
        v.rows = one_row ? 1 : size_t(numpy_dim(array, 0));
        v.columns = size_t(numpy_dim(array, one_row ? 0 : 1));
        v.data = v.rows && v.columns ? reinterpret_cast<const double *>(numpy_data(array)) : nullptr;
        return OK;
    }
    TableArgument get() const { return v; }
};

template <> struct result<TableResult> {
    static PyObject *make(TableResult r, const CallContext &) {
        return r.array ? r.array : make_python_array_from_matrix(MatrixNd());
    }
};

} // namespace hvxpy

#endif
