/*
 * Gives a gsl_vector value semantics: copies are deep, moves hand over the pointer, and
 * destruction frees it. New storage comes from allocate(), in the constructors as in resize() and
 * copy assignment, so a null pointer stands for length 0 throughout.
 */
#ifndef HALVEX_NUMERICS_VECTORND_HPP
#define HALVEX_NUMERICS_VECTORND_HPP

#include <cstddef>
#include <gsl/gsl_vector.h>
#include <new>
#include <type_traits>

#include "core/table_bounds.hpp"

// Real vector over one GSL vector. GSL cannot allocate zero elements, so the
// empty vector holds no storage.
class VectorNd {
    gsl_vector *v = nullptr;

    static gsl_vector *allocate(size_t n) {
        if (n == 0)
            return nullptr;
        HVX::check_table_size(double(n), "VectorNd", n, " values");
        gsl_vector *p = gsl_vector_alloc(n);
        if (!p)
            throw std::bad_alloc();
        return p;
    }

public:
    explicit VectorNd(size_t n = 0) : v(allocate(n)) {}
    // A literal count such as VectorNd(0) would otherwise be ambiguous with
    // the null pointer of the GSL-vector constructor.
    template <class I>
        requires std::is_integral_v<I>
    explicit VectorNd(I n) : VectorNd(size_t(n)) {}
    VectorNd(size_t n, double value) : v(allocate(n)) {
        if (v)
            gsl_vector_set_all(v, value);
    }
    // Copies the elements and leaves src with its owner; null gives the empty vector.
    explicit VectorNd(const gsl_vector *src) : v(allocate(src ? src->size : 0)) {
        if (v)
            gsl_vector_memcpy(v, src);
    }
    VectorNd(const VectorNd &other) : VectorNd(other.v) {}
    VectorNd(VectorNd &&other) noexcept : v(other.v) { other.v = nullptr; }
    VectorNd &operator=(const VectorNd &other) {
        if (this == &other)
            return *this;
        if (size() != other.size()) {
            // Allocates before freeing, so a throw from allocate() leaves the old contents intact.
            // Equal sizes skip this and reuse the storage.
            gsl_vector *fresh = allocate(other.size());
            if (v)
                gsl_vector_free(v);
            v = fresh;
        }
        if (v)
            gsl_vector_memcpy(v, other.v);
        return *this;
    }
    VectorNd &operator=(VectorNd &&other) noexcept {
        if (this != &other) {
            if (v)
                gsl_vector_free(v);
            v = other.v;
            other.v = nullptr;
        }
        return *this;
    }
    ~VectorNd();

    size_t size() const { return v ? v->size : 0; }
    // Does not carry the elements over: going from 3 to 5 values gives fresh, uninitialised
    // storage, while an equal size changes nothing.
    void resize(size_t n) {
        if (n == size())
            return;
        gsl_vector *fresh = allocate(n);
        if (v)
            gsl_vector_free(v);
        v = fresh;
    }
    // There is no bounds check, and an empty vector has no storage to index.
    double &operator[](size_t i) { return v->data[i * v->stride]; }
    double operator[](size_t i) const { return v->data[i * v->stride]; }
    double *data() { return v ? v->data : nullptr; }
    const double *data() const { return v ? v->data : nullptr; }
    gsl_vector *get_gsl_vector() { return v; }
    const gsl_vector *get_gsl_vector() const { return v; }
};

extern VectorNd DefaultVectorNd;

#endif
