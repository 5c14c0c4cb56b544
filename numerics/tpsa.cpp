/*
 * Builds the exponent and product tables of each instantiated series type and prints series and
 * tables as text. Loading the library initialises `initialized`, which runs init_TPSA: init_E
 * lists the monomials in E, then init_R searches E to fill R. The header's product walks R, so
 * series arithmetic relies on both tables being complete.
 */
#include "numerics/tpsa.hpp"

#include <iomanip>
#include <map>
#include <sstream>

namespace {
// Reads i as a number in the given base, lowest digit first: i = 6 in base 4 with N = 2 gives
// exponents (2, 1) and degree 3.
template <size_t N> void digits(unsigned long i, size_t base, std::array<char, N> &e, unsigned long &degree) {
    degree = 0;
    for (size_t v = 0; v < N; ++v) {
        e[v] = char(i % base);
        degree += i % base;
        i /= base;
    }
}
template <size_t N> void write_exponents(std::ostream &os, const std::array<char, N> &e) {
    for (char x : e)
        os << int(x);
}
} // namespace

// The tables start empty without dynamic initialisation (a default vector is
// constant-initialised), so `initialized` may fill them whenever it runs.
template <size_t N, size_t O, class T> std::vector<typename TPSA<N, O, T>::Exponents> TPSA<N, O, T>::E;
template <size_t N, size_t O, class T> std::vector<typename TPSA<N, O, T>::Triple> TPSA<N, O, T>::R;
template <size_t N, size_t O, class T> const T TPSA<N, O, T>::null = T(0);
template <size_t N, size_t O, class T> T TPSA<N, O, T>::dummy = T(0);
template <size_t N, size_t O, class T> int TPSA<N, O, T>::initialized = TPSA<N, O, T>::init_TPSA();

template <size_t N, size_t O, class T> unsigned long TPSA<N, O, T>::compute_M() {
    unsigned long count = 0, total = 1;
    for (size_t v = 0; v < N; ++v)
        total *= O + 1;
    // Counts by trying every exponent tuple: for N = 2, O = 3, 10 of the 16 have degree 3 or less,
    // which equals M.
    for (unsigned long i = 0; i < total; ++i) {
        Exponents e;
        unsigned long degree;
        digits<N>(i, O + 1, e, degree);
        count += degree <= O;
    }
    return count;
}

// Graded order; within a degree the first variable varies fastest.
template <size_t N, size_t O, class T> int TPSA<N, O, T>::init_E() {
    std::map<unsigned long, std::vector<Exponents>> by_degree;
    unsigned long total = 1;
    for (size_t v = 0; v < N; ++v)
        total *= O + 1;
    for (unsigned long i = 0; i < total; ++i) {
        Exponents e;
        unsigned long degree;
        digits<N>(i, O + 1, e, degree);
        if (degree <= O)
            by_degree[degree].push_back(e);
    }
    // The map iterates by ascending degree, which gives the graded order. The lists are appended,
    // so a second run would duplicate every monomial.
    for (const auto &[degree, list] : by_degree)
        E.insert(E.end(), list.begin(), list.end());
    return 0;
}

// Records each ordered pair whose product stays within order O; index_of returns -1 for the rest,
// which truncates the series. For N = 2, x times y yields (4, 1, 2) and (4, 2, 1).
template <size_t N, size_t O, class T> int TPSA<N, O, T>::init_R() {
    for (size_t i = 0; i < E.size(); ++i)
        for (size_t j = 0; j < E.size(); ++j) {
            Exponents s;
            for (size_t v = 0; v < N; ++v)
                s[v] = char(E[i][v] + E[j][v]);
            const long k = index_of(s);
            if (k >= 0)
                R.push_back({(unsigned long)k, i, j});
        }
    return 0;
}

template <size_t N, size_t O, class T> int TPSA<N, O, T>::init_TPSA() {
    init_E();
    init_R();
    return 0;
}

template <size_t N, size_t O, class T> std::string TPSA<N, O, T>::print() const {
    std::ostringstream os;
    os << std::fixed << std::setprecision(17);
    for (size_t k = 0; k < M; ++k) {
        // The constant term is printed even when zero, so the output is never empty.
        if (k != 0 && c[k] == T(0))
            continue;
        os << ' ' << std::setw(20) << c[k];
        for (char x : E[k])
            os << ' ' << int(x);
        os << '\n';
    }
    return os.str();
}

template <size_t N, size_t O, class T> std::string TPSA<N, O, T>::print_R() {
    std::ostringstream os;
    for (const Triple &t : R) {
        write_exponents(os, E[t[0]]);
        os << " <- ";
        write_exponents(os, E[t[1]]);
        os << ' ';
        write_exponents(os, E[t[2]]);
        os << '\n';
    }
    return os.str();
}

// Explicit instantiation also instantiates `initialized`, and with it the table set-up.
template class TPSA<3, 5>;
template class TPSA<3, 4>;
template class TPSA<3, 3>;
template class TPSA<2, 5>;
template class TPSA<2, 4>;
template class TPSA<2, 3>;
template class TPSA<3, 1>;
