#ifndef HALVEX_NUMERICS_ROTATION_HPP
#define HALVEX_NUMERICS_ROTATION_HPP

#include <cmath>

#include "numerics/static_vector.hpp"

// A direction: polar angle theta from +z and azimuth phi from +x towards +y (rad).
struct Axis {
    double theta = 0.0, phi = 0.0;

    constexpr Axis() = default;
    constexpr Axis(double theta_, double phi_) : theta(theta_), phi(phi_) {}
    // Direction of v; the zero vector gives theta 0.
    explicit Axis(const StaticVector<3> &v) {
        const double r = norm(v);
        theta = r != 0.0 ? std::acos(v[2] / r) : 0.0;
        phi = std::atan2(v[1], v[0]);
    }

    StaticVector<3> unit_vector() const {
        const double s = std::sin(theta);
        return StaticVector<3>(s * std::cos(phi), s * std::sin(phi), std::cos(theta));
    }
};

// An orientation as a quaternion (w; x, y, z). Constructors give unit
// quaternions; quaternions given as four numbers are used as they are.
struct Rotation {
    double w = 1.0, x = 0.0, y = 0.0, z = 0.0;

    constexpr Rotation() = default;
    constexpr Rotation(double w_, double x_, double y_, double z_) : w(w_), x(x_), y(y_), z(z_) {}

    // Right-handed turn by angle about the axis u.
    Rotation(double angle, const Axis &u) {
        const StaticVector<3> n = u.unit_vector();
        const double s = std::sin(angle / 2);
        w = std::cos(angle / 2), x = s * n[0], y = s * n[1], z = s * n[2];
    }

    // Turns a vector first about x by c, then about y by b, then about z by a.
    Rotation(double a, double b, double c);

    // The rotation that turns the direction of 'from' into that of 'to'.
    Rotation(const Axis &from, const Axis &to);

    // Turn by |r| about the direction of r.
    explicit Rotation(const StaticVector<3> &r) {
        const StaticVector<3> h = r * 0.5;
        const double alpha = norm(h);
        if (alpha != 0.0) {
            const double s = std::sin(alpha);
            w = std::cos(alpha), x = (h[0] * s) / alpha, y = (h[1] * s) / alpha, z = (h[2] * s) / alpha;
        }
    }

    constexpr Rotation inverse() const { return Rotation(w, -x, -y, -z); }

    // Hamilton product: applying p * q is applying q first, then p.
    friend constexpr Rotation operator*(const Rotation &p, const Rotation &q) {
        return Rotation(p.w * q.w - (p.x * q.x + p.y * q.y + p.z * q.z),
                        p.w * q.x + q.w * p.x + (p.y * q.z - p.z * q.y),
                        p.w * q.y + q.w * p.y + (p.z * q.x - p.x * q.z),
                        p.w * q.z + q.w * p.z + (p.x * q.y - p.y * q.x));
    }

    // v turned by this rotation: the vector part of q (0, v) q*. Straight-line
    // arithmetic: it runs per particle.
    constexpr StaticVector<3> operator*(const StaticVector<3> &v) const {
        const Rotation t = *this * Rotation(0.0, v[0], v[1], v[2]);
        const Rotation r = t * inverse();
        return StaticVector<3>(r.x, r.y, r.z);
    }
};

// v turned by the inverse of q.
constexpr StaticVector<3> operator/(const StaticVector<3> &v, const Rotation &q) { return q.inverse() * v; }

inline Rotation::Rotation(double a, double b, double c) {
    const double half_pi = M_PI / 2;
    const Rotation qx(c, Axis(half_pi, 0.0));
    const Rotation qy(b, Axis(half_pi, half_pi));
    const Rotation qz(a, Axis(0.0, 0.0));
    *this = (qz * qy) * qx;
}

inline Rotation::Rotation(const Axis &from, const Axis &to) {
    const StaticVector<3> a = from.unit_vector(), b = to.unit_vector();
    const StaticVector<3> n = cross(a, b);
    const double G = std::cos(to.theta - from.theta), H = std::cos(from.theta + to.theta),
                 I = std::cos(to.phi - from.phi);
    const double C = 0.5 * (H - I * H + I * G + G); // cosine of the angle between a and b
    StaticVector<3> k;
    const double nn = norm(n);
    if (nn == 0.0) {
        if (C >= 0.0) {
            *this = Rotation(); // same direction
            return;
        }
        // Opposite directions: a half turn about an axis perpendicular to a
        // (x when a is along z). A turn about z would leave a z-directed
        // vector where it is.
        int e = 0;
        for (int i = 1; i < 3; i++)
            if (std::fabs(a[i]) < std::fabs(a[e]))
                e = i;
        StaticVector<3> u;
        u[e] = 1.0;
        k = u - a * a[e];
        k = k / norm(k);
    } else {
        const StaticVector<3> u = Axis(n).unit_vector();
        const double len = norm(u);
        if (len == 0.0) {
            *this = Rotation();
            return;
        }
        k = u / len;
    }
    const double s = std::sqrt((1.0 - C) * 0.5);
    w = std::sqrt((C + 1.0) * 0.5), x = k[0] * s, y = k[1] * s, z = k[2] * s;
}

// A local coordinate system inside a parent: a point p of the frame sits at
// origin + rotation * p in the parent.
struct Frame {
    StaticVector<3> origin;
    Rotation rotation;

    constexpr Frame() = default;
    constexpr Frame(const StaticVector<3> &o, const Rotation &r) : origin(o), rotation(r) {}

    // A point given in this frame, in the parent's coordinates.
    constexpr StaticVector<3> operator*(const StaticVector<3> &p) const { return origin + rotation * p; }

    // b given in the coordinates of a, as a frame of a's parent.
    friend constexpr Frame operator*(const Frame &a, const Frame &b) {
        return Frame(a.origin + a.rotation * b.origin, a.rotation * b.rotation);
    }
};

// The point v of f's parent in f's own coordinates.
constexpr StaticVector<3> operator/(const StaticVector<3> &v, const Frame &f) { return (v - f.origin) / f.rotation; }

#endif
