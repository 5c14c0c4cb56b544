#ifndef HALVEX_ELEMENTS_MAGNETS_SPECIES_LOOP_HPP
#define HALVEX_ELEMENTS_MAGNETS_SPECIES_LOOP_HPP

#include <cmath>

#include "beam/particle.hpp"

// Moves the alive particles of [first, last) with step(pass, particle). The
// pass (the map's coefficients) depends only on Pc, Q and mass; neighbours
// usually share them, so it is made again only when one of them changes.
template <class Make, class Step> void track_alive_by_species(Particle *first, Particle *last, Make &&make, Step &&step) {
    double Pc = NAN, Q = NAN, mass = NAN;
    decltype(make(*first)) pass{};
    for (Particle *p = first; p != last; ++p) {
        if (!p->is_valid())
            continue;
        if (p->Pc != Pc || p->Q != Q || p->mass != mass) {
            Pc = p->Pc, Q = p->Q, mass = p->mass;
            pass = make(*p);
        }
        step(pass, *p);
    }
}

#endif
