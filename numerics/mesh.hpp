#ifndef HALVEX_NUMERICS_MESH_HPP
#define HALVEX_NUMERICS_MESH_HPP

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/table_bounds.hpp"
#include "numerics/fftw_types.hpp"
#include "numerics/static_vector.hpp"

// Regular meshes of values at the nodes of a uniform grid. A mesh knows node
// counts and values only; callers convert positions into node coordinates
// (node i of an axis at coordinate i) and scale derivatives by their steps.
// Nodes are stored in C order (last index fastest), the layout of NumPy and
// of FFTW's 3-D transforms. An index at or past a node count reaches the
// spare element instead of a node.

namespace mesh_detail {

// Whether u lies on [0, n - 1]. NaN counts as outside, so it never becomes
// an index.
inline bool inside(double u, size_t n) { return u >= 0.0 && u <= double(n) - 1.0; }

// Integer part and fraction of a coordinate known to be inside (so not
// negative): both exact, as modf gives them, without its library call.
inline size_t split(double u, double &t) {
    const size_t i = size_t(u);
    t = u - double(i);
    return i;
}

// acc += q * w with a real weight; complex parts and vector components each
// take the weight on their own.
template <class T> inline void add_scaled(T &acc, const T &q, double w) { acc += q * w; }
inline void add_scaled(double &acc, double q, double w) { acc += q * w; }
inline void add_scaled(fftwComplex<double> &acc, const fftwComplex<double> &q, double w) {
    acc.re += q.re * w;
    acc.im += q.im * w;
}
template <size_t N, class U> inline void add_scaled(StaticVector<N, U> &acc, const StaticVector<N, U> &q, double w) {
    for (size_t i = 0; i < N; i++)
        add_scaled(acc[i], q[i], w);
}

// The node count of an a x b x c mesh, refused beyond memory before the mesh
// changes: counted in doubles, no wrapped product makes a mesh smaller than
// its sizes.
template <class T> size_t nodes_within_memory(size_t a, size_t b = 1, size_t c = 1) {
    HVX::check_table_size<T>(double(a) * double(b) * double(c), "mesh", a, " x ", b, " x ", c, " nodes");
    return a * b * c;
}

} // namespace mesh_detail

// The side from which a field query on a node of a 1-D mesh is made: +1
// from above, -1 from below, 0 from neither. An integrator sets it for the
// points where a step of its own begins or ends on a node, so that the step
// sees the field of the cells it crosses; one per thread.
inline thread_local int node_side = 0;

// Sets node_side for one scope.
struct NodeSide {
    int kept;
    explicit NodeSide(int side) : kept(node_side) { node_side = side; }
    ~NodeSide() { node_side = kept; }
    NodeSide(const NodeSide &) = delete;
    NodeSide &operator=(const NodeSide &) = delete;
};

// A derivative d(u) of a 1-D mesh of n nodes that jumps at the nodes (the
// linear scheme's slope, the cubic's third derivative), at node coordinate u:
// on an interior node, to the rounding of a step position, the value of the
// side node_side names, else the mean of both sides. A step that ends on a
// node and took the next cell's value there, as the cell holding the node
// gives it, would be wrong by the jump, an error of the order of the step.
template <class D> inline auto mean_at_nodes(double u, size_t n, D &&d) {
    const double k = std::nearbyint(u);
    if (k > 0.0 && k < double(n) - 1.0 && std::fabs(u - k) <= 1e-10 * k) {
        if (node_side != 0)
            return d(node_side > 0 ? k : std::nextafter(k, 0.0));
        return (d(std::nextafter(k, 0.0)) + d(k)) * 0.5;
    }
    return d(u);
}

template <class T, class Alloc = std::allocator<T>> class TMesh1d {
protected:
    size_t n = 4;
    std::vector<T, Alloc> nodes;
    T spare{};

public:
    using value_type = T;

    TMesh1d() : nodes(4) {}
    explicit TMesh1d(size_t n_) : n(n_), nodes(mesh_detail::nodes_within_memory<T>(n_)) {}

    size_t size() const { return n; }
    void resize(size_t n_) {
        nodes.resize(mesh_detail::nodes_within_memory<T>(n_));
        n = n_;
    }
    T &elem(size_t i) { return i < n ? nodes[i] : spare; }
    const T &elem(size_t i) const { return i < n ? nodes[i] : spare; }
    T *data() { return nodes.data(); }
    const T *data() const { return nodes.data(); }
    void set_all(const T &value) { std::fill(nodes.begin(), nodes.end(), value); }

    // Linear share at node coordinate u: nothing outside [0, n - 1].
    void add_value(double u, const T &value) {
        if (!mesh_detail::inside(u, n))
            return;
        double f;
        const size_t i = mesh_detail::split(u, f);
        if (i + 1 < n)
            nodes[i + 1] += value * f;
        nodes[i] += value * (1.0 - f);
    }
};

template <class T, class Alloc = std::allocator<T>> class TMesh2d {
protected:
    size_t n1 = 4, n2 = 4;
    std::vector<T, Alloc> nodes;
    T spare{};

    const T &node(size_t i, size_t j) const { return nodes[i * n2 + j]; }

public:
    using value_type = T;

    TMesh2d() : nodes(16) {}
    TMesh2d(size_t a, size_t b) : n1(a), n2(b), nodes(mesh_detail::nodes_within_memory<T>(a, b)) {}
    // Nodes holding `values`, a * b of them in storage order.
    TMesh2d(size_t a, size_t b, std::vector<T, Alloc> values) : n1(a), n2(b), nodes(std::move(values)) {}

    size_t size1() const { return n1; }
    size_t size2() const { return n2; }
    // Keeps the stored values in storage order; new nodes are zero.
    void resize(size_t a, size_t b) {
        nodes.resize(mesh_detail::nodes_within_memory<T>(a, b));
        n1 = a, n2 = b;
    }
    T &elem(size_t i, size_t j) { return (i < n1 && j < n2) ? nodes[i * n2 + j] : spare; }
    const T &elem(size_t i, size_t j) const { return (i < n1 && j < n2) ? nodes[i * n2 + j] : spare; }
    T *data() { return nodes.data(); }
    const T *data() const { return nodes.data(); }
    void set_all(const T &value) { std::fill(nodes.begin(), nodes.end(), value); }

    // Bilinear (cloud-in-cell) deposit at node coordinates (x, y).
    void add_value(double x, double y, const T &value) {
        if (!mesh_detail::inside(x, n1) || !mesh_detail::inside(y, n2))
            return;
        double fx, fy;
        const size_t i = mesh_detail::split(x, fx), j = mesh_detail::split(y, fy);
        const double wx[2] = {1.0 - fx, fx}, wy[2] = {1.0 - fy, fy};
        for (int a = 1; a >= 0; a--)
            for (int b = 1; b >= 0; b--)
                if (i + a < n1 && j + b < n2)
                    nodes[(i + a) * n2 + j + b] += (value * wx[a]) * wy[b];
    }
};

template <class T, class Alloc = std::allocator<T>> class TMesh3d {
protected:
    size_t n1 = 4, n2 = 4, n3 = 4;
    std::vector<T, Alloc> nodes;
    T spare{};

    const T &node(size_t i, size_t j, size_t k) const { return nodes[(i * n2 + j) * n3 + k]; }

public:
    using value_type = T;

    TMesh3d() : nodes(64) {}
    TMesh3d(size_t a, size_t b, size_t c) : n1(a), n2(b), n3(c), nodes(mesh_detail::nodes_within_memory<T>(a, b, c)) {}
    // Nodes holding `values`, a * b * c of them in storage order.
    TMesh3d(size_t a, size_t b, size_t c, std::vector<T, Alloc> values)
        : n1(a), n2(b), n3(c), nodes(std::move(values)) {}

    size_t size1() const { return n1; }
    size_t size2() const { return n2; }
    size_t size3() const { return n3; }
    // Keeps the stored values in storage order; new nodes are zero.
    void resize(size_t a, size_t b, size_t c) {
        nodes.resize(mesh_detail::nodes_within_memory<T>(a, b, c));
        n1 = a, n2 = b, n3 = c;
    }
    T &elem(size_t i, size_t j, size_t k) {
        return (i < n1 && j < n2 && k < n3) ? nodes[(i * n2 + j) * n3 + k] : spare;
    }
    const T &elem(size_t i, size_t j, size_t k) const {
        return (i < n1 && j < n2 && k < n3) ? nodes[(i * n2 + j) * n3 + k] : spare;
    }
    T *data() { return nodes.data(); }
    const T *data() const { return nodes.data(); }
    void set_all(const T &value) { std::fill(nodes.begin(), nodes.end(), value); }

    // Trilinear (cloud-in-cell) deposit at node coordinates (x, y, z); the
    // shares add up to value, so charge is conserved. Nothing happens outside.
    void add_value(double x, double y, double z, const T &value) {
        if (!mesh_detail::inside(x, n1) || !mesh_detail::inside(y, n2) || !mesh_detail::inside(z, n3))
            return;
        double fx, fy, fz;
        const size_t i = mesh_detail::split(x, fx), j = mesh_detail::split(y, fy), k = mesh_detail::split(z, fz);
        const double wx[2] = {1.0 - fx, fx}, wy[2] = {1.0 - fy, fy}, wz[2] = {1.0 - fz, fz};
        for (int a = 1; a >= 0; a--)
            for (int b = 1; b >= 0; b--)
                for (int c = 1; c >= 0; c--)
                    // Only a point exactly on a last node reaches past it, with weight 0.
                    if (i + a < n1 && j + b < n2 && k + c < n3)
                        nodes[((i + a) * n2 + j + b) * n3 + k + c] += ((value * wx[a]) * wy[b]) * wz[c];
    }
};

using Mesh1d = TMesh1d<double>;
using Mesh2d = TMesh2d<double>;
using Mesh3d = TMesh3d<double>;
using ComplexMesh1d = TMesh1d<fftwComplex<double>>;
using ComplexMesh2d = TMesh2d<fftwComplex<double>>;
using ComplexMesh3d = TMesh3d<fftwComplex<double>>;

// Zero meshes of 4 nodes per axis, the default values of mesh parameters.
extern const Mesh1d DefaultMesh1d;
extern const ComplexMesh1d DefaultComplexMesh1d;
extern const Mesh2d DefaultMesh2d;
extern const ComplexMesh2d DefaultComplexMesh2d;
extern const Mesh3d DefaultMesh3d;
extern const ComplexMesh3d DefaultComplexMesh3d;

// Storage of a new mesh: n zero doubles; four for a default on-axis mesh.
inline std::vector<double> make_zeroed_double_vector(size_t n) { return std::vector<double>(n, 0.0); }
inline std::vector<double> make_four_double_vector() { return make_zeroed_double_vector(4); }

#endif
