#ifndef HALVEX_NUMERICS_MATRIXND_HPP
#define HALVEX_NUMERICS_MATRIXND_HPP

#include <cstddef>
#include <cstdint>
#include <gsl/gsl_matrix.h>
#include <new>

#include "core/table_bounds.hpp"

// Dense real matrix over one GSL matrix; no storage means the empty matrix.
class MatrixNd {
    gsl_matrix *m = nullptr;

    static gsl_matrix *allocate(size_t rows, size_t columns) {
        if (rows == 0 || columns == 0)
            return nullptr;
        // GSL multiplies the counts unchecked: checked here in doubles, no
        // wrapped product gives a matrix far smaller than its claimed shape.
        HVX::check_table_size(double(rows) * double(columns), "MatrixNd", rows, " x ", columns, " values");
        gsl_matrix *p = gsl_matrix_alloc(rows, columns);
        if (!p)
            throw std::bad_alloc();
        return p;
    }

public:
    MatrixNd() = default;
    MatrixNd(size_t rows, size_t columns) : m(allocate(rows, columns)) {}
    MatrixNd(size_t rows, size_t columns, double value);
    MatrixNd(const MatrixNd &other);
    MatrixNd(MatrixNd &&other) noexcept : m(other.m) { other.m = nullptr; }
    MatrixNd &operator=(const MatrixNd &other);
    MatrixNd &operator=(MatrixNd &&other) noexcept {
        if (this != &other) {
            if (m)
                gsl_matrix_free(m);
            m = other.m;
            other.m = nullptr;
        }
        return *this;
    }
    ~MatrixNd() {
        if (m)
            gsl_matrix_free(m);
    }

    size_t size1() const { return m ? m->size1 : 0; }
    bool same_shape(const MatrixNd &b) const { return size1() == b.size1() && size2() == b.size2(); }
    size_t size2() const { return m ? m->size2 : 0; }
    bool empty() const { return m == nullptr; }

    double &operator()(size_t i, size_t j) { return m->data[i * m->tda + j]; }
    double operator()(size_t i, size_t j) const { return m->data[i * m->tda + j]; }
    // Rows are contiguous: row i is size2() doubles from here.
    double *row(size_t i) { return m->data + i * m->tda; }
    const double *row(size_t i) const { return m->data + i * m->tda; }

    void resize(size_t rows, size_t columns) {
        if (m && m->size1 == rows && m->size2 == columns)
            return;
        if (m)
            gsl_matrix_free(m);
        m = nullptr;
        m = allocate(rows, columns);
    }
    void set_all(double value) {
        if (m)
            gsl_matrix_set_all(m, value);
    }
    // A matrix of another shape changes nothing (tested here, so GSL's error
    // handler is never reached).
    MatrixNd &operator+=(const MatrixNd &b) {
        if (m && b.m && same_shape(b))
            gsl_matrix_add(m, b.m);
        return *this;
    }
    MatrixNd &operator-=(const MatrixNd &b) {
        if (m && b.m && same_shape(b))
            gsl_matrix_sub(m, b.m);
        return *this;
    }
    MatrixNd &operator*=(double factor) {
        if (m)
            gsl_matrix_scale(m, factor);
        return *this;
    }
    gsl_matrix *get_gsl_matrix() { return m; }
    const gsl_matrix *get_gsl_matrix() const { return m; }
};

#endif
