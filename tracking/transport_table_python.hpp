#ifndef HALVEX_TRACKING_TRANSPORT_TABLE_PYTHON_HPP
#define HALVEX_TRACKING_TRANSPORT_TABLE_PYTHON_HPP

#include <vector>

#include "numerics/matrixnd.hpp"
#include "python/runtime.hpp"

namespace hvxpy {
// The read-out of a transport table (lattice or stand-alone) as one array.
PyObject *transport_table_array(const std::vector<MatrixNd> &matrices);
}

#endif
