#ifndef HALVEX_ELEMENTS_MAGNETS_SPECIES_LOOP_HPP
#define HALVEX_ELEMENTS_MAGNETS_SPECIES_LOOP_HPP

#include <bit>
#include <cmath>
#include <cstdint>

#include "beam/particle.hpp"

// Whether a and b have the same bits: a key equal by value (-0.0 and +0.0)
// may make another pass.
inline bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// Moves the alive particles of [first, last) with step(pass, particle). The
// pass (the map's coefficients) depends only on Pc, Q and mass; neighbours
// usually share them, so it is made again only when one of them changes.
template <class Make, class Step> void track_alive_by_species(Particle *first, Particle *last, Make &&make, Step &&step) {
    double Pc = NAN, Q = NAN, mass = NAN;
    bool made = false; // a NaN of the particles may have the bits of these
    decltype(make(*first)) pass{};
    for (Particle *p = first; p != last; ++p) {
        if (!p->is_valid())
            continue;
        if (!made || !same_bits(p->Pc, Pc) || !same_bits(p->Q, Q) || !same_bits(p->mass, mass)) {
            made = true;
            Pc = p->Pc, Q = p->Q, mass = p->mass;
            pass = make(*p);
        }
        step(pass, *p);
    }
}

#endif
