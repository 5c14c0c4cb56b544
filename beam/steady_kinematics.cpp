#include "beam/steady_kinematics.hpp"

#include <cmath>
#include <limits>

#include "core/wide_code.hpp"

namespace {

enum { PC, Q_, MASS, E_, BETA, GAMMA, INV_BETA, INV_GAMMA, P_Q, COLUMNS };

// Entries first .. last - 1, whose Pc, Q and mass are in their columns of c
// (n entries apart), by the elements' own formulas, unfused as they are
// built; side by side, the roots and divisions run in vector registers.
inline void derive(double *c, size_t n, size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) {
        const double mass = c[MASS * n + i], Pc = c[PC * n + i], Q = c[Q_ * n + i], e2 = mass * mass + Pc * Pc;
        const double E = std::sqrt(e2), beta = std::fabs(Pc) / E, gamma = E / mass;
        const bool plain = (e2 >= norm_plain_low) & (e2 <= norm_plain_high);
        c[PC * n + i] = plain ? Pc : std::numeric_limits<double>::quiet_NaN();
        c[E_ * n + i] = E;
        c[BETA * n + i] = beta;
        c[GAMMA * n + i] = gamma;
        c[INV_BETA * n + i] = 1.0 / beta;
        c[INV_GAMMA * n + i] = 1.0 / gamma;
        c[P_Q * n + i] = Pc / Q;
    }
}

using Kernel = void (*)(double *, size_t, size_t, size_t);
#if defined(__x86_64__)
[[gnu::target("avx512f")]] void derive_avx512(double *c, size_t n, size_t first, size_t last) {
    derive(c, n, first, last);
}
[[gnu::target("avx2,fma")]] void derive_avx2(double *c, size_t n, size_t first, size_t last) {
    derive(c, n, first, last);
}
const Kernel kernel = HVX::widest<Kernel>(derive, derive_avx2, derive_avx512);
#else
const Kernel kernel = derive;
#endif

} // namespace

void SteadyKinematicsTable::prepare(size_t count, const Particle &pad) {
    const size_t padded = (count + block - 1) / block * block;
    // Columns a cache line more than whole blocks apart: see TileColumnsTable.
    const size_t n = stride = padded + 8;
    if (columns.size() < COLUMNS * n)
        columns.resize(COLUMNS * n);
    double *c = columns.data();
    for (size_t i = count; i < padded; ++i)
        c[PC * n + i] = pad.Pc, c[Q_ * n + i] = pad.Q, c[MASS * n + i] = pad.mass;
    kernel(c, n, count, padded);
}

void SteadyKinematicsTable::fill(const Particle *p, size_t first, size_t last) {
    const size_t n = stride;
    double *c = columns.data();
    for (size_t i = first; i < last; ++i) {
        const Particle &q = p[i - first];
        c[PC * n + i] = q.Pc;
        c[Q_ * n + i] = q.Q;
        c[MASS * n + i] = q.mass;
    }
    kernel(c, n, first, last);
}

SteadyKinematics SteadyKinematicsTable::get() const {
    const double *c = columns.data();
    const size_t n = stride;
    return {c + PC * n,       c + Q_ * n,        c + MASS * n,      c + E_ * n, c + BETA * n,
            c + GAMMA * n,    c + INV_BETA * n,  c + INV_GAMMA * n, c + P_Q * n};
}
