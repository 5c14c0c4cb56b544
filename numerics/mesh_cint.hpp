#ifndef HALVEX_NUMERICS_MESH_CINT_HPP
#define HALVEX_NUMERICS_MESH_CINT_HPP

#include "numerics/mesh.hpp"

// Meshes evaluated by the uniform cubic B-spline whose control points are the
// node values themselves (no prefilter), with phantom end nodes
// q(-1) = 2 q(0) - q(1) and q(n) = 2 q(n-1) - q(n-2). The spline approximates:
// it takes the node value at both ends and (q(i-1) + 4 q(i) + q(i+1)) / 6 at
// an inner node. Derivatives are per node step. Every evaluation is zero
// outside [0, n - 1] on any axis (NaN included).
//
// An axis with fewer than 4 nodes follows the small-mesh rules in every
// dimension: 3 nodes the parabola through them, 2 the straight line, 1 the
// constant. So no mesh shape can make an evaluation read outside its nodes.

namespace mesh_detail {

// The weights of one axis at one coordinate: the spline at coordinate u is
// sum_k w[k] q(first + k). For every derivative order the window is the same,
// so value and derivatives can share one pass over the nodes.
struct CubicAxis {
    enum Case : unsigned char { Left, Inner, Right, Last, Quadratic, Linear, Constant };
    size_t first;
    unsigned count;
    Case c;
    double t; // fraction in the interval; the whole coordinate for fewer than 4 nodes

    bool locate(double u, size_t n) {
        if (!inside(u, n))
            return false;
        if (n >= 4) {
            const size_t i = split(u, t);
            if (i == 0)
                first = 0, count = 3, c = Left;
            else if (i + 2 < n)
                first = i - 1, count = 4, c = Inner;
            else if (i + 1 < n)
                first = n - 3, count = 3, c = Right;
            else
                first = n - 3, count = 3, c = Last;
        } else {
            first = 0, count = unsigned(n), t = u;
            c = n == 3 ? Quadratic : n == 2 ? Linear : Constant;
        }
        return true;
    }

    // The interior interval, where nearly every evaluation falls: small
    // enough for callers with loops of their own to inline.
    [[gnu::always_inline]] static void inner_values(double t, double w[4]) {
        const double s = 1.0 - t, t2 = t * t, t3 = t2 * t;
        const double sixfold[4] = {s * s * s, 3 * t3 - 6 * t2 + 4, -3 * t3 + 3 * t2 + 3 * t + 1, t3};
        for (int k = 0; k < 4; k++) // one vector division where there are vectors
            w[k] = sixfold[k] / 6;
    }
    [[gnu::always_inline]] static void inner_slopes(double t, double w[4]) {
        const double s = 1.0 - t, t2 = t * t;
        w[0] = -0.5 * s * s, w[1] = 0.5 * (3 * t2 - 4 * t), w[2] = 0.5 * (-3 * t2 + 2 * t + 1), w[3] = 0.5 * t2;
    }

    template <int Order> void weights(double w[4]) const {
        const double s = 1.0 - t, t2 = t * t, t3 = t2 * t;
        if constexpr (Order == 0) {
            switch (c) {
            case Left: w[0] = (t3 - 6 * t + 6) / 6, w[1] = (6 * t - 2 * t3) / 6, w[2] = t3 / 6; break;
            case Inner: inner_values(t, w); break;
            case Right: w[0] = s * s * s / 6, w[1] = (2 * t3 - 6 * t2 + 4) / 6, w[2] = (-t3 + 3 * t2 + 3 * t + 1) / 6; break;
            case Last: w[0] = 0, w[1] = 0, w[2] = 1; break;
            case Quadratic: w[0] = 1 - 1.5 * t + 0.5 * t2, w[1] = 2 * t - t2, w[2] = 0.5 * t2 - 0.5 * t; break;
            case Linear: w[0] = 1 - t, w[1] = t; break;
            case Constant: w[0] = 1; break;
            }
        } else if constexpr (Order == 1) {
            switch (c) {
            case Left: w[0] = 0.5 * (t2 - 2), w[1] = 0.5 * (2 - 2 * t2), w[2] = 0.5 * t2; break;
            case Inner: inner_slopes(t, w); break;
            case Right: w[0] = -0.5 * s * s, w[1] = 0.5 * (2 * t2 - 4 * t), w[2] = 0.5 * (-t2 + 2 * t + 1); break;
            case Last: w[0] = 0, w[1] = -1, w[2] = 1; break;
            case Quadratic: w[0] = t - 1.5, w[1] = 2 - 2 * t, w[2] = t - 0.5; break;
            case Linear: w[0] = -1, w[1] = 1; break;
            case Constant: w[0] = 0; break;
            }
        } else if constexpr (Order == 2) {
            switch (c) {
            case Left: w[0] = t, w[1] = -2 * t, w[2] = t; break;
            case Inner: w[0] = s, w[1] = 3 * t - 2, w[2] = 1 - 3 * t, w[3] = t; break;
            case Right: w[0] = s, w[1] = 2 * t - 2, w[2] = s; break;
            case Last: w[0] = 0, w[1] = 0, w[2] = 0; break;
            case Quadratic: w[0] = 1, w[1] = -2, w[2] = 1; break;
            case Linear: w[0] = 0, w[1] = 0; break;
            case Constant: w[0] = 0; break;
            }
        } else {
            static_assert(Order == 3);
            switch (c) {
            case Left: w[0] = 1, w[1] = -2, w[2] = 1; break;
            case Inner: w[0] = -1, w[1] = 3, w[2] = -3, w[3] = 1; break;
            case Right:
            case Last: w[0] = -1, w[1] = 2, w[2] = -1; break;
            case Quadratic: w[0] = 0, w[1] = 0, w[2] = 0; break;
            case Linear: w[0] = 0, w[1] = 0; break;
            case Constant: w[0] = 0; break;
            }
        }
    }
};

template <class T> inline T combine(const T *q, const double *w, unsigned count, size_t stride = 1) {
    T acc{};
    for (unsigned k = 0; k < count; k++)
        add_scaled(acc, q[k * stride], w[k]);
    return acc;
}

// One kernel on an interval of the given case, applied to 3 or 4 values.
template <int Order, class T, class... Q> inline T kernel(CubicAxis::Case c, double t, const Q &...q) {
    const CubicAxis a{0, unsigned(sizeof...(Q)), c, t};
    double w[4];
    a.weights<Order>(w);
    const T *values[] = {&q...};
    T acc{};
    for (unsigned k = 0; k < sizeof...(Q); k++)
        add_scaled(acc, *values[k], w[k]);
    return acc;
}

} // namespace mesh_detail

// The one-axis kernels of the spline: first interval (nodes 0, 1, 2), an
// interior interval (nodes i-1 .. i+2) and the last interval (nodes n-3 ..
// n-1), at fraction t; values and first derivatives per node step.
template <class T> inline T cint_left(const T &q0, const T &q1, const T &q2, double t) {
    return mesh_detail::kernel<0, T>(mesh_detail::CubicAxis::Left, t, q0, q1, q2);
}
template <class T> inline T cint_inner(const T &qa, const T &qb, const T &qc, const T &qd, double t) {
    return mesh_detail::kernel<0, T>(mesh_detail::CubicAxis::Inner, t, qa, qb, qc, qd);
}
template <class T> inline T cint_right(const T &qa, const T &qb, const T &qc, double t) {
    return mesh_detail::kernel<0, T>(mesh_detail::CubicAxis::Right, t, qa, qb, qc);
}
template <class T> inline T cint_deriv_left(const T &q0, const T &q1, const T &q2, double t) {
    return mesh_detail::kernel<1, T>(mesh_detail::CubicAxis::Left, t, q0, q1, q2);
}
template <class T> inline T cint_deriv_inner(const T &qa, const T &qb, const T &qc, const T &qd, double t) {
    return mesh_detail::kernel<1, T>(mesh_detail::CubicAxis::Inner, t, qa, qb, qc, qd);
}
template <class T> inline T cint_deriv_right(const T &qa, const T &qb, const T &qc, double t) {
    return mesh_detail::kernel<1, T>(mesh_detail::CubicAxis::Right, t, qa, qb, qc);
}

template <class T, class Alloc = std::allocator<T>> class TMesh1d_CINT : public TMesh1d<T, Alloc> {
    using Base = TMesh1d<T, Alloc>;
    using Base::n;
    using Base::nodes;

    template <int Order> T eval(double x) const {
        mesh_detail::CubicAxis a;
        if (!a.locate(x, n))
            return T();
        double w[4];
        a.weights<Order>(w);
        return mesh_detail::combine(nodes.data() + a.first, w, a.count);
    }

public:
    using Base::Base;
    TMesh1d_CINT() = default;
    TMesh1d_CINT(const Base &m) : Base(m) {}

    T operator()(double x) const { return eval<0>(x); }
    T deriv(double x) const { return eval<1>(x); }
    T deriv2(double x) const { return eval<2>(x); }
    T deriv3(double x) const { return eval<3>(x); }
};

// Turns n >= 4 node values, `stride` doubles apart, into the control points
// whose spline passes through them (it takes the ends as they are); fewer
// nodes are left as they are, their rules already pass through them, and so
// are lines holding a value that is not finite. Values the spline smooths by
// a sixth of their second difference (a field tabulated near a source) are
// then taken at their nodes. Returns false where GSL could not solve, the
// values unchanged.
bool cubic_control_points(double *values, size_t n, size_t stride);

template <class T, class Alloc = std::allocator<T>> class TMesh2d_CINT : public TMesh2d<T, Alloc> {
    using Base = TMesh2d<T, Alloc>;
    using Base::n1;
    using Base::n2;
    using Base::nodes;

    // The second axis is reduced first, then the first.
    template <int OX, int OY> T eval(double x, double y) const {
        mesh_detail::CubicAxis ax, ay;
        if (!ax.locate(x, n1) || !ay.locate(y, n2))
            return T();
        double wx[4], wy[4];
        ax.weights<OX>(wx);
        ay.weights<OY>(wy);
        T acc{};
        for (unsigned a = 0; a < ax.count; a++)
            mesh_detail::add_scaled(acc, mesh_detail::combine(nodes.data() + (ax.first + a) * n2 + ay.first, wy, ay.count),
                                    wx[a]);
        return acc;
    }

public:
    using Base::Base;
    TMesh2d_CINT() = default;
    TMesh2d_CINT(const Base &m) : Base(m) {}

    T operator()(double x, double y) const { return eval<0, 0>(x, y); }
    T deriv_x(double x, double y) const { return eval<1, 0>(x, y); }
    T deriv_y(double x, double y) const { return eval<0, 1>(x, y); }
};

template <class T, class Alloc = std::allocator<T>> class TMesh3d_CINT : public TMesh3d<T, Alloc> {
    using Base = TMesh3d<T, Alloc>;
    using Base::n1;
    using Base::n2;
    using Base::n3;
    using Base::nodes;

    bool locate(double x, double y, double z, mesh_detail::CubicAxis &ax, mesh_detail::CubicAxis &ay,
                mesh_detail::CubicAxis &az) const {
        return ax.locate(x, n1) && ay.locate(y, n2) && az.locate(z, n3);
    }

    // Reduction order: the third axis (contiguous lines) first, then the
    // second, then the first.
    template <int OX, int OY, int OZ> T eval(double x, double y, double z) const {
        mesh_detail::CubicAxis ax, ay, az;
        if (!locate(x, y, z, ax, ay, az))
            return T();
        double wx[4], wy[4], wz[4];
        ax.weights<OX>(wx);
        ay.weights<OY>(wy);
        az.weights<OZ>(wz);
        T acc{};
        for (unsigned a = 0; a < ax.count; a++) {
            T plane{};
            for (unsigned b = 0; b < ay.count; b++) {
                const T *line = nodes.data() + ((ax.first + a) * n2 + ay.first + b) * n3 + az.first;
                mesh_detail::add_scaled(plane, mesh_detail::combine(line, wz, az.count), wy[b]);
            }
            mesh_detail::add_scaled(acc, plane, wx[a]);
        }
        return acc;
    }

public:
    using Base::Base;
    TMesh3d_CINT() = default;
    TMesh3d_CINT(const Base &m) : Base(m) {}

    T operator()(double x, double y, double z) const { return eval<0, 0, 0>(x, y, z); }
    T deriv_x(double x, double y, double z) const { return eval<1, 0, 0>(x, y, z); }
    T deriv_y(double x, double y, double z) const { return eval<0, 1, 0>(x, y, z); }
    T deriv_z(double x, double y, double z) const { return eval<0, 0, 1>(x, y, z); }
    T deriv2_x2(double x, double y, double z) const { return eval<2, 0, 0>(x, y, z); }
    T deriv2_y2(double x, double y, double z) const { return eval<0, 2, 0>(x, y, z); }
    T deriv2_z2(double x, double y, double z) const { return eval<0, 0, 2>(x, y, z); }
    T deriv2_xy(double x, double y, double z) const { return eval<1, 1, 0>(x, y, z); }
    T deriv2_xz(double x, double y, double z) const { return eval<1, 0, 1>(x, y, z); }
    T deriv2_yz(double x, double y, double z) const { return eval<0, 1, 1>(x, y, z); }

    // The values of this mesh and of `other` (of the same shape) at one point,
    // the weights found once and both meshes read in one pass; each equals
    // its own evaluation.
    void value_pair(const TMesh3d_CINT &other, double x, double y, double z, T &a, T &b) const {
        mesh_detail::CubicAxis ax, ay, az;
        a = b = T();
        if (!locate(x, y, z, ax, ay, az))
            return;
        double wx[4], wy[4], wz[4];
        ax.weights<0>(wx);
        ay.weights<0>(wy);
        az.weights<0>(wz);
        for (unsigned i = 0; i < ax.count; i++) {
            T pa{}, pb{};
            for (unsigned j = 0; j < ay.count; j++) {
                const size_t at = ((ax.first + i) * n2 + ay.first + j) * n3 + az.first;
                mesh_detail::add_scaled(pa, mesh_detail::combine(nodes.data() + at, wz, az.count), wy[j]);
                mesh_detail::add_scaled(pb, mesh_detail::combine(other.nodes.data() + at, wz, az.count), wy[j]);
            }
            mesh_detail::add_scaled(a, pa, wx[i]);
            mesh_detail::add_scaled(b, pb, wx[i]);
        }
    }

    // Value and the three first derivatives in one pass over the (at most)
    // 64 nodes around the point; each equals its separate evaluation.
    void value_and_gradient(double x, double y, double z, T &value, T &dx, T &dy, T &dz) const {
        mesh_detail::CubicAxis ax, ay, az;
        value = dx = dy = dz = T();
        if (!locate(x, y, z, ax, ay, az))
            return;
        double vx[4], dwx[4], vy[4], dwy[4], vz[4], dwz[4];
        ax.weights<0>(vx), ax.weights<1>(dwx);
        ay.weights<0>(vy), ay.weights<1>(dwy);
        az.weights<0>(vz), az.weights<1>(dwz);
        for (unsigned a = 0; a < ax.count; a++) {
            T pv{}, py{}, pz{};
            for (unsigned b = 0; b < ay.count; b++) {
                const T *line = nodes.data() + ((ax.first + a) * n2 + ay.first + b) * n3 + az.first;
                T lv{}, lz{};
                for (unsigned c = 0; c < az.count; c++) {
                    mesh_detail::add_scaled(lv, line[c], vz[c]);
                    mesh_detail::add_scaled(lz, line[c], dwz[c]);
                }
                mesh_detail::add_scaled(pv, lv, vy[b]);
                mesh_detail::add_scaled(py, lv, dwy[b]);
                mesh_detail::add_scaled(pz, lz, vy[b]);
            }
            mesh_detail::add_scaled(value, pv, vx[a]);
            mesh_detail::add_scaled(dx, pv, dwx[a]);
            mesh_detail::add_scaled(dy, py, vx[a]);
            mesh_detail::add_scaled(dz, pz, vx[a]);
        }
    }
};

using Mesh1d_CINT = TMesh1d_CINT<double>;
using ComplexMesh1d_CINT = TMesh1d_CINT<fftwComplex<double>>;
using Mesh2d_CINT = TMesh2d_CINT<double>;
using ComplexMesh2d_CINT = TMesh2d_CINT<fftwComplex<double>>;
using Mesh3d_CINT = TMesh3d_CINT<double>;
using ComplexMesh3d_CINT = TMesh3d_CINT<fftwComplex<double>>;

#endif
