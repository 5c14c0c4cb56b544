#ifndef HALVEX_ELEMENTS_FIELD_SAMPLING_HPP
#define HALVEX_ELEMENTS_FIELD_SAMPLING_HPP

#include <algorithm>
#include <utility>

#include "core/hvx.hpp"
#include "core/parallel.hpp"
#include "elements/element.hpp"
#include "numerics/matrixnd.hpp"
#include "numerics/vectornd.hpp"

namespace field_sampling {

// The field at n points (x, y, z mm, t c*t mm) as (E V/m, B T) rows of n x 3
// matrices; a vector of one value stands for every point. at(x, y, z, t)
// returns the FieldPair of one point and is called from `threads` threads.
template <class At>
std::pair<MatrixNd, MatrixNd> sample(const VectorNd &x, const VectorNd &y, const VectorNd &z, const VectorNd &t,
                                     size_t threads, At &&at) {
    const size_t nx = x.size(), ny = y.size(), nz = z.size(), nt = t.size();
    const size_t n = std::max({nx, ny, nz, nt});
    auto fits = [n](size_t m) { return m == 1 || m == n; };
    if (!(fits(nx) && fits(ny) && fits(nz) && fits(nt))) {
        HVX::error() << "in Element::get_field(), the vectors 'x', 'y', 'z', and 't' must have the same number "
                        "of elements or just 1 element.\n";
        throw HVX::EXCEPTION(1);
    }
    if (n == 0)
        return {MatrixNd(), MatrixNd()};
    try {
        MatrixNd E(n, 3), B(n, 3);
        // A one-element vector stands for every point: its stride is 0.
        const size_t sx = nx > 1, sy = ny > 1, sz = nz > 1, st = nt > 1;
        HVX::parallel_for(
            n,
            [&](size_t, size_t first, size_t last) {
                for (size_t i = first; i < last; ++i) {
                    const FieldPair f = at(x[i * sx], y[i * sy], z[i * sz], t[i * st]);
                    double *e = E.row(i), *b = B.row(i);
                    for (int k = 0; k < 3; ++k) {
                        e[k] = f.first[k];
                        b[k] = f.second[k];
                    }
                }
            },
            threads);
        return {std::move(E), std::move(B)};
    } catch (...) {
        throw HVX::EXCEPTION(1);
    }
}

} // namespace field_sampling

#endif
