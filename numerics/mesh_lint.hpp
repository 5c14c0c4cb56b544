#ifndef HALVEX_NUMERICS_MESH_LINT_HPP
#define HALVEX_NUMERICS_MESH_LINT_HPP

#include "numerics/mesh.hpp"
#include "numerics/rotation.hpp"

// Meshes evaluated between nodes by linear, bilinear and trilinear
// interpolation, at node coordinates; zero outside. Along an axis whose
// coordinate sits exactly on the last node no blend is made, so no node past
// the last one is read.

namespace mesh_detail {
template <class T> inline T lerp(const T &a, const T &b, double t) { return a * (1.0 - t) + b * t; }
} // namespace mesh_detail

template <class T, class Alloc = std::allocator<T>> class TMesh1d_LINT : public TMesh1d<T, Alloc> {
    using Base = TMesh1d<T, Alloc>;
    using Base::n;
    using Base::nodes;

public:
    using Base::Base;
    TMesh1d_LINT() = default;
    TMesh1d_LINT(const Base &m) : Base(m) {}

    T operator()(double x) const {
        if (!mesh_detail::inside(x, n))
            return T();
        double t;
        const size_t i = mesh_detail::split(x, t);
        return i + 1 < n ? mesh_detail::lerp(nodes[i], nodes[i + 1], t) : nodes[i];
    }
    // Slope per node step of the cell holding x (the cell to the right at an
    // interior node, the last cell at the last node).
    T deriv(double x) const {
        if (!mesh_detail::inside(x, n))
            return T();
        double t;
        const size_t i = mesh_detail::split(x, t);
        if (i + 1 < n)
            return nodes[i + 1] - nodes[i];
        return n >= 2 ? nodes[n - 1] - nodes[n - 2] : T();
    }
    T deriv2(double) const { return T(); }
    T deriv3(double) const { return T(); }
};

template <class T, class Alloc = std::allocator<T>> class TMesh2d_LINT : public TMesh2d<T, Alloc> {
    using Base = TMesh2d<T, Alloc>;
    using Base::n1;
    using Base::n2;
    using Base::node;

    // Row r at fraction fy of column j; a row of one node is that node.
    T row_value(size_t r, size_t j, double fy) const {
        if (j + 1 < n2)
            return mesh_detail::lerp(node(r, j), node(r, j + 1), fy);
        return node(r, j);
    }

public:
    using Base::Base;
    TMesh2d_LINT() = default;
    TMesh2d_LINT(const Base &m) : Base(m) {}

    T operator()(double x, double y) const {
        if (!mesh_detail::inside(x, n1) || !mesh_detail::inside(y, n2))
            return T();
        double fx, fy;
        const size_t i = mesh_detail::split(x, fx), j = mesh_detail::split(y, fy);
        const T a = i + 1 < n1 ? mesh_detail::lerp(node(i, j), node(i + 1, j), fx) : node(i, j);
        if (j + 1 >= n2)
            return a;
        const T b = i + 1 < n1 ? mesh_detail::lerp(node(i, j + 1), node(i + 1, j + 1), fx) : node(i, j + 1);
        return mesh_detail::lerp(a, b, fy);
    }
    // Derivative along the first axis per node step: the slope between the
    // rows of the cell holding x (backward at the last row); zero for a
    // single row.
    T deriv_x(double x, double y) const {
        if (!mesh_detail::inside(x, n1) || !mesh_detail::inside(y, n2) || n1 < 2)
            return T();
        double fx, fy;
        const size_t i = mesh_detail::split(x, fx), j = mesh_detail::split(y, fy);
        if (i + 1 < n1)
            return row_value(i + 1, j, fy) - row_value(i, j, fy);
        return row_value(i, j, fy) - row_value(i - 1, j, fy);
    }
};

template <class T, class Alloc = std::allocator<T>> class TMesh3d_LINT : public TMesh3d<T, Alloc> {
    using Base = TMesh3d<T, Alloc>;
    using Base::n1;
    using Base::n2;
    using Base::n3;
    using Base::node;

public:
    using Base::Base;
    TMesh3d_LINT() = default;
    TMesh3d_LINT(const Base &m) : Base(m) {}

    T operator()(double x, double y, double z) const {
        if (!mesh_detail::inside(x, n1) || !mesh_detail::inside(y, n2) || !mesh_detail::inside(z, n3))
            return T();
        double fx, fy, fz;
        const size_t i = mesh_detail::split(x, fx), j = mesh_detail::split(y, fy), k = mesh_detail::split(z, fz);
        const bool bx = i + 1 < n1, by = j + 1 < n2, bz = k + 1 < n3;
        auto X = [&](size_t jj, size_t kk) {
            return bx ? mesh_detail::lerp(node(i, jj, kk), node(i + 1, jj, kk), fx) : node(i, jj, kk);
        };
        auto Y = [&](size_t kk) { return by ? mesh_detail::lerp(X(j, kk), X(j + 1, kk), fy) : X(j, kk); };
        return bz ? mesh_detail::lerp(Y(k), Y(k + 1), fz) : Y(k);
    }
};

using Mesh1d_LINT = TMesh1d_LINT<double>;
using ComplexMesh1d_LINT = TMesh1d_LINT<fftwComplex<double>>;
using Mesh2d_LINT = TMesh2d_LINT<double>;
using ComplexMesh2d_LINT = TMesh2d_LINT<fftwComplex<double>>;
using Mesh3d_LINT = TMesh3d_LINT<double>;
using ComplexMesh3d_LINT = TMesh3d_LINT<fftwComplex<double>>;

// A linear mesh placed in space: node (0, 0, 0) at (x0, y0, z0) of the
// laboratory, its axes turned into the laboratory's by the orientation,
// extents L and steps h = L / (n - 1) along its own axes.
template <class Mesh> class TGrid3d {
public:
    using value_type = typename Mesh::value_type;

    Mesh mesh;
    double x0 = 0.0, y0 = 0.0, z0 = 0.0;
    Rotation orientation;
    double Lx = 0.0, Ly = 0.0, Lz = 0.0;
    double hx = 0.0, hy = 0.0, hz = 0.0;

    TGrid3d() = default;
    TGrid3d(const Mesh &m, const StaticVector<3> &corner, const Rotation &q, double lx, double ly, double lz)
        : mesh(m), x0(corner[0]), y0(corner[1]), z0(corner[2]), orientation(q), Lx(lx), Ly(ly), Lz(lz),
          hx(lx / (double(m.size1()) - 1.0)), hy(ly / (double(m.size2()) - 1.0)),
          hz(lz / (double(m.size3()) - 1.0)) {}

    value_type operator()(double x, double y, double z) const {
        double u, v, w;
        return node_coordinates(x, y, z, u, v, w) ? mesh(u, v, w) : value_type();
    }
    // Cloud-in-cell deposit at a laboratory point; dropped outside.
    void add_value(double x, double y, double z, const value_type &value) {
        double u, v, w;
        if (node_coordinates(x, y, z, u, v, w))
            mesh.add_value(u, v, w, value);
    }

private:
    bool node_coordinates(double x, double y, double z, double &u, double &v, double &w) const {
        const StaticVector<3> G = StaticVector<3>(x - x0, y - y0, z - z0) / orientation;
        if (G[0] < 0.0 || G[0] > Lx || G[1] < 0.0 || G[1] > Ly || G[2] < 0.0 || G[2] > Lz)
            return false;
        u = G[0] / hx, v = G[1] / hy, w = G[2] / hz;
        return u >= 0.0 && v >= 0.0 && w >= 0.0; // NaN fails too
    }
};

#endif
