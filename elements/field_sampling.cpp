// The field of an element at a set of points, through its one-point get_field.
#include "core/parallel.hpp"
#include "elements/element.hpp"

std::pair<MatrixNd, MatrixNd> Element::get_field(const VectorNd &x, const VectorNd &y, const VectorNd &z,
                                                 const VectorNd &t) const {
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
                    const FieldPair f = get_field(x[i * sx], y[i * sy], z[i * sz], t[i * st]);
                    double *e = E.row(i), *b = B.row(i);
                    for (int k = 0; k < 3; ++k) {
                        e[k] = f.first[k];
                        b[k] = f.second[k];
                    }
                }
            },
            may_call_python() ? 1 : HVX::number_of_threads);
        return {std::move(E), std::move(B)};
    } catch (...) {
        throw HVX::EXCEPTION(1);
    }
}
