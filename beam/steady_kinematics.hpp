#ifndef HALVEX_BEAM_STEADY_KINEMATICS_HPP
#define HALVEX_BEAM_STEADY_KINEMATICS_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include "beam/particle.hpp"

// What the elements ask of a particle that depends only on its mass, charge
// and momentum, a column per quantity, for particles that keep those through
// several elements: taken once, each element's per-particle work shrinks by
// a root and several divisions. An entry holds while the particle's Pc, Q and
// mass equal the entry's own: users compare before they read, and an entry
// whose energy would not take one plain root has a NaN Pc, so it never holds.
struct SteadyKinematics {
    const double *Pc, *Q, *mass; // MeV/c, e, MeV/c^2: what the entry was taken from
    const double *E;             // MeV, as Particle::drift takes it
    const double *beta, *gamma, *inv_beta, *inv_gamma;
    const double *P_over_Q; // MeV/c per unit charge

    // The entries from particle `offset` on.
    SteadyKinematics from(size_t offset) const {
        return {Pc + offset,        Q + offset,        mass + offset,         E + offset,       beta + offset,
                gamma + offset,     inv_beta + offset, inv_gamma + offset,    P_over_Q + offset};
    }
    // Whether entry i holds for particle p.
    bool holds(size_t i, const Particle &p) const { return (p.Pc == Pc[i]) & (p.Q == Q[i]) & (p.mass == mass[i]); }
    // Whether the first n entries hold for particles with these columns;
    // counted, so that the loop vectorises.
    [[gnu::always_inline]] inline bool hold(const double *pc, const double *q, const double *m, size_t n) const {
        uint64_t unknown = 0;
        for (size_t i = 0; i < n; ++i)
            unknown += (pc[i] != Pc[i]) | (q[i] != Q[i]) | (m[i] != mass[i]);
        return unknown == 0;
    }
};

// The columns of up to some thousands of particles, kept from call to call.
// Each column runs on to a whole number of blocks of `block` entries (the
// last ones copies of the first), for readers that take whole blocks.
class SteadyKinematicsTable {
    std::vector<double> columns;
    size_t stride = 0; // entries from one column to the next

public:
    static constexpr size_t block = 64;
    // Takes the entries of the n particles at p (their validity aside).
    void take(const Particle *p, size_t n) {
        prepare(n, p[0]);
        fill(p, 0, n);
    }
    // In two parts: room for n entries, those past them taken of `pad`; then
    // entries first .. last - 1, of the particles from p.
    void prepare(size_t n, const Particle &pad);
    void fill(const Particle *p, size_t first, size_t last);
    SteadyKinematics get() const;
};

#endif
