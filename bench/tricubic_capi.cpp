// A C entry to the tricubic mesh evaluation, for the benchmark script only
// (loaded through ctypes; not part of the library or its module).
#include <cstddef>

#include "numerics/mesh_cint.hpp"

extern "C" {

void *tricubic_new(size_t n1, size_t n2, size_t n3, const double *values) {
    auto *m = new TMesh3d_CINT<double>(n1, n2, n3);
    for (size_t p = 0; p < n1 * n2 * n3; p++)
        m->data()[p] = values[p];
    return m;
}

void tricubic_delete(void *m) { delete static_cast<TMesh3d_CINT<double> *>(m); }

// Value and gradient at n points given as (x, y, z) rows in node coordinates;
// out receives (value, d/dx, d/dy, d/dz) rows.
void tricubic_value_gradient(const void *mesh, size_t n, const double *xyz, double *out) {
    const auto &m = *static_cast<const TMesh3d_CINT<double> *>(mesh);
    for (size_t i = 0; i < n; i++) {
        const double *p = xyz + 3 * i;
        double *o = out + 4 * i;
        m.value_and_gradient(p[0], p[1], p[2], o[0], o[1], o[2], o[3]);
    }
}

// The value alone, for the comparison of results.
void tricubic_value(const void *mesh, size_t n, const double *xyz, double *out) {
    const auto &m = *static_cast<const TMesh3d_CINT<double> *>(mesh);
    for (size_t i = 0; i < n; i++)
        out[i] = m(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
}
}
