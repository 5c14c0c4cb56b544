/*
 * Deep copies for the matrix: each object owns its own GSL storage, and an empty source gives an
 * empty copy.
 */
#include "numerics/matrixnd.hpp"

MatrixNd::MatrixNd(size_t rows, size_t columns, double value) : m(allocate(rows, columns)) {
    set_all(value);
}

MatrixNd::MatrixNd(const MatrixNd &other) : m(nullptr) {
    if (other.m) {
        m = allocate(other.m->size1, other.m->size2);
        gsl_matrix_memcpy(m, other.m);
    }
}

MatrixNd &MatrixNd::operator=(const MatrixNd &other) {
    if (this == &other)
        return *this;
    // Equal shapes reuse the storage, so row pointers stay valid; if m is set, other.m is too.
    if (size1() == other.size1() && size2() == other.size2()) {
        if (m)
            gsl_matrix_memcpy(m, other.m);
        return *this;
    }
    if (m)
        gsl_matrix_free(m);
    // Cleared first: allocate may throw, and the destructor must not free the old storage again.
    m = nullptr;
    if (other.m) {
        m = allocate(other.m->size1, other.m->size2);
        gsl_matrix_memcpy(m, other.m);
    }
    return *this;
}
