#include "beam/steady_kinematics.hpp"

#include <cmath>
#include <limits>

namespace {
enum { PC, Q_, MASS, E_, BETA, GAMMA, INV_BETA, INV_GAMMA, P_Q, COLUMNS };
}

void SteadyKinematicsTable::take(const Particle *p, size_t count) {
    const size_t n = stride = (count + block - 1) / block * block;
    if (columns.size() < COLUMNS * n)
        columns.resize(COLUMNS * n);
    double *c = columns.data();
    for (size_t i = 0; i < n; ++i) {
        const Particle &q = p[i < count ? i : 0];
        const double mass = q.mass, Pc = q.Pc, e2 = mass * mass + Pc * Pc;
        // The elements' own formulas, unfused as they are built.
        const double E = std::sqrt(e2), beta = std::fabs(Pc) / E, gamma = E / mass;
        const bool plain = e2 >= 0x1p-900 && e2 <= 0x1p+900; // see norm()
        c[PC * n + i] = plain ? Pc : std::numeric_limits<double>::quiet_NaN();
        c[Q_ * n + i] = q.Q;
        c[MASS * n + i] = mass;
        c[E_ * n + i] = E;
        c[BETA * n + i] = beta;
        c[GAMMA * n + i] = gamma;
        c[INV_BETA * n + i] = 1.0 / beta;
        c[INV_GAMMA * n + i] = 1.0 / gamma;
        c[P_Q * n + i] = Pc / q.Q;
    }
}

SteadyKinematics SteadyKinematicsTable::get() const {
    const double *c = columns.data();
    const size_t n = stride;
    return {c + PC * n,       c + Q_ * n,        c + MASS * n,      c + E_ * n, c + BETA * n,
            c + GAMMA * n,    c + INV_BETA * n,  c + INV_GAMMA * n, c + P_Q * n};
}
