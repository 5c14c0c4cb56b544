#ifndef HALVEX_NUMERICS_STATIC_VECTOR_HPP
#define HALVEX_NUMERICS_STATIC_VECTOR_HPP

#include <cmath>
#include <cstddef>
#include <type_traits>

// Fixed-size vector held inline: N components and nothing else.
template <size_t N, class T = double> struct StaticVector {
    T v[N]{};

    constexpr StaticVector() = default;
    template <class... A>
        requires(sizeof...(A) == N && N > 0 && (std::is_convertible_v<A, T> && ...))
    constexpr StaticVector(A... a) : v{T(a)...} {}

    static constexpr size_t size() { return N; }
    constexpr T &operator[](size_t i) { return v[i]; }
    constexpr const T &operator[](size_t i) const { return v[i]; }
    constexpr T *data() { return v; }
    constexpr const T *data() const { return v; }
    constexpr T *begin() { return v; }
    constexpr T *end() { return v + N; }
    constexpr const T *begin() const { return v; }
    constexpr const T *end() const { return v + N; }

    constexpr StaticVector &operator+=(const StaticVector &b) {
        for (size_t i = 0; i < N; i++)
            v[i] += b.v[i];
        return *this;
    }
    constexpr StaticVector &operator-=(const StaticVector &b) {
        for (size_t i = 0; i < N; i++)
            v[i] -= b.v[i];
        return *this;
    }
    // The factor is converted to T first and multiplied in T's arithmetic
    // (for complex components the full complex product).
    constexpr StaticVector &operator*=(double s) {
        const T f = T(s);
        for (size_t i = 0; i < N; i++)
            v[i] = v[i] * f;
        return *this;
    }
    constexpr StaticVector &operator/=(double s) {
        for (size_t i = 0; i < N; i++)
            v[i] = v[i] / s;
        return *this;
    }
    constexpr StaticVector operator-() const {
        StaticVector r;
        for (size_t i = 0; i < N; i++)
            r.v[i] = -v[i];
        return r;
    }
    friend constexpr StaticVector operator+(StaticVector a, const StaticVector &b) { return a += b; }
    friend constexpr StaticVector operator-(StaticVector a, const StaticVector &b) { return a -= b; }
    friend constexpr StaticVector operator*(StaticVector a, double s) { return a *= s; }
    friend constexpr StaticVector operator*(double s, StaticVector a) { return a *= s; }
    friend constexpr StaticVector operator/(StaticVector a, double s) { return a /= s; }
    friend constexpr bool operator==(const StaticVector &a, const StaticVector &b) {
        for (size_t i = 0; i < N; i++)
            if (!(a.v[i] == b.v[i]))
                return false;
        return true;
    }
};

// Scalar product, summed from component 0 upwards.
template <size_t N, class T> constexpr T dot(const StaticVector<N, T> &a, const StaticVector<N, T> &b) {
    T s = a[0] * b[0];
    for (size_t i = 1; i < N; i++)
        s = s + a[i] * b[i];
    return s;
}

template <class T> constexpr StaticVector<3, T> cross(const StaticVector<3, T> &a, const StaticVector<3, T> &b) {
    return StaticVector<3, T>(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]);
}

// The sums of squares that norm() takes one plain root of: no square lost.
// Vector kernels that must give norm()'s bits test the same bounds.
constexpr double norm_plain_low = 0x1p-900, norm_plain_high = 0x1p+900;

// The length of the n components at a by a sum scaled by the largest, for
// the sums of squares that would overflow or underflow. A NaN gives NaN.
[[gnu::noinline, gnu::cold]] inline double norm_scaled(const double *a, size_t n) {
    double m = std::fabs(a[0]);
    bool nan = std::isnan(a[0]);
    for (size_t i = 1; i < n; i++) {
        const double f = std::fabs(a[i]);
        nan |= std::isnan(f);
        if (f > m)
            m = f;
    }
    if (nan)
        return NAN;
    if (m == 0.0)
        return 0.0;
    if (std::isinf(m))
        return m;
    double s = 0.0;
    for (size_t i = 0; i < n; i++) {
        const double q = a[i] / m;
        s += q * q;
    }
    return m * std::sqrt(s);
}

// Euclidean length, scaled by the largest component where a square would
// overflow or underflow. A NaN component gives NaN. Inline: it is the energy
// of every equation of motion, where a call cost a fifth of an evaluation.
template <size_t N> [[gnu::always_inline]] inline double norm(const StaticVector<N, double> &a) {
    double s = 0.0;
    for (size_t i = 0; i < N; i++)
        s += a[i] * a[i];
    if (s >= norm_plain_low && s <= norm_plain_high) [[likely]] // one root
        return std::sqrt(s);
    return norm_scaled(&a[0], N);
}

// Length of (x, y, z) by the same scaled sum.
inline double norm(double x, double y, double z) { return norm(StaticVector<3>(x, y, z)); }

// Fixed-size matrix held inline, row by row.
template <size_t R, size_t C, class T = double> struct StaticMatrix {
    T m[R * C]{};

    constexpr StaticMatrix() = default;
    template <class... A>
        requires(sizeof...(A) == R * C && (std::is_convertible_v<A, T> && ...))
    constexpr StaticMatrix(A... a) : m{T(a)...} {}

    static constexpr size_t size1() { return R; }
    static constexpr size_t size2() { return C; }
    constexpr T &operator()(size_t i, size_t j) { return m[i * C + j]; }
    constexpr const T &operator()(size_t i, size_t j) const { return m[i * C + j]; }
    constexpr T *data() { return m; }
    constexpr const T *data() const { return m; }

    static constexpr StaticMatrix identity()
        requires(R == C)
    {
        StaticMatrix r;
        for (size_t i = 0; i < R; i++)
            r(i, i) = T(1);
        return r;
    }
    constexpr StaticMatrix<C, R, T> transpose() const {
        StaticMatrix<C, R, T> r;
        for (size_t i = 0; i < R; i++)
            for (size_t j = 0; j < C; j++)
                r(j, i) = (*this)(i, j);
        return r;
    }
};

template <size_t R, size_t K, size_t C, class T>
constexpr StaticMatrix<R, C, T> operator*(const StaticMatrix<R, K, T> &a, const StaticMatrix<K, C, T> &b) {
    StaticMatrix<R, C, T> r;
    for (size_t i = 0; i < R; i++)
        for (size_t j = 0; j < C; j++) {
            T s = a(i, 0) * b(0, j);
            for (size_t k = 1; k < K; k++)
                s = s + a(i, k) * b(k, j);
            r(i, j) = s;
        }
    return r;
}

template <size_t R, size_t C, class T>
constexpr StaticVector<R, T> operator*(const StaticMatrix<R, C, T> &a, const StaticVector<C, T> &x) {
    StaticVector<R, T> r;
    for (size_t i = 0; i < R; i++) {
        T s = a(i, 0) * x[0];
        for (size_t k = 1; k < C; k++)
            s = s + a(i, k) * x[k];
        r[i] = s;
    }
    return r;
}

// Four-vector (t, x, y, z), time component first; same layout as StaticVector<4>.
struct FourVector {
    double t = 0.0, x = 0.0, y = 0.0, z = 0.0;
    constexpr FourVector() = default;
    constexpr FourVector(double t_, double x_, double y_, double z_) : t(t_), x(x_), y(y_), z(z_) {}
};

static_assert(sizeof(StaticVector<3>) == 3 * sizeof(double));
static_assert(sizeof(FourVector) == sizeof(StaticVector<4>));

#endif
