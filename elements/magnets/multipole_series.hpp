#ifndef HALVEX_ELEMENTS_MAGNETS_MULTIPOLE_SERIES_HPP
#define HALVEX_ELEMENTS_MAGNETS_MULTIPOLE_SERIES_HPP

#include <complex>
#include <cstddef>

// sum over k of c[k] w^k / k!, with a running term: By + i Bx of a multipole
// whose coefficients c are in the unit of w's length.
inline std::complex<double> multipole_series(const std::complex<double> *c, size_t n, std::complex<double> w) {
    std::complex<double> term = 1.0, sum = 0.0;
    for (size_t k = 0; k < n; ++k) {
        sum += c[k] * term;
        term = term * w / double(k + 1);
    }
    return sum;
}

#endif
