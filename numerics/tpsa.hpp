#ifndef HALVEX_NUMERICS_TPSA_HPP
#define HALVEX_NUMERICS_TPSA_HPP

#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "numerics/static_vector.hpp"

// Truncated power series in N variables to total order O: the Taylor
// coefficients of a quantity around an expansion point, monomials in graded
// order (index 0 the value, 1..N the first derivatives). The exponent table E
// and the product table R are built once when the library is loaded (see
// tpsa.cpp, which instantiates every supported (N, O)) and only read after.
template <size_t N, size_t O, class T = double> class TPSA {
    static constexpr size_t binomial(size_t n, size_t k) {
        size_t r = 1;
        for (size_t i = 1; i <= k; ++i)
            r = r * (n - k + i) / i;
        return r;
    }

public:
    static constexpr size_t M = binomial(N + O, N); // number of coefficients
    using Exponents = std::array<char, N>;
    using Triple = std::array<unsigned long, 3>; // (k, i, j): c[k] += a[i] b[j]

    std::array<T, M> c; // coefficients in the order of E

    static std::vector<Exponents> E;
    static std::vector<Triple> R;
    static const T null;   // what the const lookup of an absent monomial reads
    static T dummy;        // where a write to an absent monomial lands (shared)
    static int initialized; // the tables were built at load

    static unsigned long compute_M();
    static int init_E();
    static int init_R();
    static int init_TPSA();

    TPSA() : c{} {}
    TPSA(const T &a) : c{} { c[0] = a; }
    // a plus the unit monomial at index i + 1 (for i < N, the variable x_i around a)
    TPSA(const T &a, unsigned long i) : c{} {
        c[0] = a;
        if (i + 1 < M)
            c[i + 1] = T(1);
    }
    TPSA(const T &a, const Exponents &e) : c{} {
        c[0] = a;
        const long k = index_of(e);
        if (k > 0)
            c[k] = T(1);
    }
    static TPSA da(unsigned long i) { return TPSA(T(0), i); }
    static TPSA da(const Exponents &e) { return TPSA(T(0), e); }

    TPSA &operator=(const T &a) {
        c.fill(T(0));
        c[0] = a;
        return *this;
    }

    const T &get0() const { return c[0]; }
    StaticVector<N, T> get1() const {
        StaticVector<N, T> g;
        for (size_t i = 0; i < N; ++i)
            g[i] = c[i + 1];
        return g;
    }
    // N*N consecutive coefficients from index N + 1 (not a Hessian)
    StaticMatrix<N, N, T> get2() const {
        StaticMatrix<N, N, T> m;
        for (size_t k = 0; k < N * N; ++k)
            m.data()[k] = N + 1 + k < M ? c[N + 1 + k] : T(0);
        return m;
    }

    T &operator[](int k) { return c[k]; }
    const T &operator[](int k) const { return c[k]; }
    const T &operator[](const Exponents &e) const {
        const long k = index_of(e);
        return k < 0 ? null : c[k];
    }
    T &operator[](const Exponents &e) {
        const long k = index_of(e);
        return k < 0 ? dummy : c[k];
    }

    bool operator==(const TPSA &b) const {
        for (size_t k = 0; k < M; ++k)
            if (!(c[k] == b.c[k]))
                return false;
        return true;
    }
    bool operator!=(const TPSA &b) const { return !(*this == b); }

    TPSA &operator+=(const T &x) {
        c[0] += x;
        return *this;
    }
    TPSA &operator-=(const T &x) {
        c[0] -= x;
        return *this;
    }
    TPSA &operator*=(const T &x) {
        for (T &v : c)
            v *= x;
        return *this;
    }
    TPSA &operator/=(const T &x) {
        for (T &v : c)
            v /= x;
        return *this;
    }
    TPSA &operator+=(const TPSA &b) {
        for (size_t k = 0; k < M; ++k)
            c[k] += b.c[k];
        return *this;
    }
    TPSA &operator-=(const TPSA &b) {
        for (size_t k = 0; k < M; ++k)
            c[k] -= b.c[k];
        return *this;
    }
    TPSA &operator*=(const TPSA &b) {
        const TPSA r = product(*this, b);
        c = r.c;
        return *this;
    }
    TPSA &operator/=(const TPSA &b) {
        const TPSA inv = reciprocal(b);
        const TPSA r = product(*this, inv);
        c = r.c;
        return *this;
    }

    // The truncated product: one pass over R.
    static TPSA product(const TPSA &a, const TPSA &b) {
        TPSA r;
        for (const Triple &t : R)
            r.c[t[0]] = a.c[t[1]] * b.c[t[2]] + r.c[t[0]];
        return r;
    }
    // The deviation from the constant term divided by it.
    static TPSA relative_deviation(const TPSA &a) {
        TPSA d;
        for (size_t k = 1; k < M; ++k)
            d.c[k] = a.c[k] / a.c[0];
        return d;
    }
    // sum of C[k] d^k by Horner; d without constant term.
    static TPSA horner(const std::array<T, O + 1> &C, const TPSA &d) {
        TPSA P(C[O]);
        for (size_t k = O; k-- > 0;) {
            P = product(P, d);
            P.c[0] = P.c[0] + C[k];
        }
        return P;
    }
    static TPSA reciprocal(const TPSA &b) {
        const T r = T(1) / b.c[0];
        std::array<T, O + 1> C;
        for (size_t k = 0; k <= O; ++k)
            C[k] = k % 2 == 0 ? r : -r;
        return horner(C, relative_deviation(b));
    }

    std::string print() const;
    static std::string print_R();

private:
    static long index_of(const Exponents &e) {
        for (size_t k = 0; k < E.size(); ++k)
            if (E[k] == e)
                return long(k);
        return -1;
    }
};

template <size_t N, size_t O, class T> TPSA<N, O, T> operator+(const TPSA<N, O, T> &a, const TPSA<N, O, T> &b) {
    TPSA<N, O, T> r = a;
    return r += b;
}
template <size_t N, size_t O, class T> TPSA<N, O, T> operator*(const TPSA<N, O, T> &a, const TPSA<N, O, T> &b) {
    return TPSA<N, O, T>::product(a, b);
}
template <size_t N, size_t O, class T> TPSA<N, O, T> operator*(const T &x, const TPSA<N, O, T> &a) {
    TPSA<N, O, T> r = a;
    return r *= x;
}
template <size_t N, size_t O, class T> TPSA<N, O, T> operator/(const TPSA<N, O, T> &a, const T &x) {
    TPSA<N, O, T> r = a;
    return r /= x;
}
template <size_t N, size_t O, class T> TPSA<N, O, T> operator/(const TPSA<N, O, T> &a, const TPSA<N, O, T> &b) {
    return TPSA<N, O, T>::product(a, TPSA<N, O, T>::reciprocal(b));
}

// s times the binomial series of (1 + d)^(1/2)
template <size_t N, size_t O, class T> TPSA<N, O, T> sqrt(const TPSA<N, O, T> &a) {
    std::array<T, O + 1> C;
    C[0] = std::sqrt(a.c[0]);
    for (size_t k = 1; k <= O; ++k)
        C[k] = ((-C[k - 1]) * T(2.0 * double(k) - 3.0)) * T(0.5) / T(double(k));
    return TPSA<N, O, T>::horner(C, TPSA<N, O, T>::relative_deviation(a));
}

namespace tpsa_detail {
// Taylor coefficients f^(k)(a0) / k! of a function whose derivatives cycle
// through f0, f1, s f0, s f1 (s = -1 for cos and sin, +1 for cosh and sinh).
template <size_t N, size_t O, class T>
TPSA<N, O, T> cyclic_series(const TPSA<N, O, T> &a, T f0, T f1, T s) {
    std::array<T, O + 1> C;
    T d0 = f0, d1 = f1, factorial = T(1);
    for (size_t k = 0; k <= O; ++k) {
        if (k > 0)
            factorial *= T(double(k));
        C[k] = (k % 2 == 0 ? d0 : d1) / factorial;
        if (k % 2 == 1)
            d0 *= s, d1 *= s;
    }
    TPSA<N, O, T> d = a;
    d.c[0] = T(0);
    return TPSA<N, O, T>::horner(C, d);
}
} // namespace tpsa_detail

template <size_t N, size_t O, class T> TPSA<N, O, T> cos(const TPSA<N, O, T> &a) {
    const T s = std::sin(a.c[0]), co = std::cos(a.c[0]);
    return tpsa_detail::cyclic_series(a, co, -s, T(-1));
}
template <size_t N, size_t O, class T> TPSA<N, O, T> sin(const TPSA<N, O, T> &a) {
    const T s = std::sin(a.c[0]), co = std::cos(a.c[0]);
    return tpsa_detail::cyclic_series(a, s, co, T(-1));
}
template <size_t N, size_t O, class T> TPSA<N, O, T> cosh(const TPSA<N, O, T> &a) {
    const T sh = std::sinh(a.c[0]), ch = std::cosh(a.c[0]);
    return tpsa_detail::cyclic_series(a, ch, sh, T(1));
}
template <size_t N, size_t O, class T> TPSA<N, O, T> sinh(const TPSA<N, O, T> &a) {
    const T sh = std::sinh(a.c[0]), ch = std::cosh(a.c[0]);
    return tpsa_detail::cyclic_series(a, sh, ch, T(1));
}

// Built and instantiated once, in tpsa.cpp.
extern template class TPSA<3, 5>;
extern template class TPSA<3, 4>;
extern template class TPSA<3, 3>;
extern template class TPSA<2, 5>;
extern template class TPSA<2, 4>;
extern template class TPSA<2, 3>;
extern template class TPSA<3, 1>;

#endif
