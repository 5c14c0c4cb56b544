#ifndef HALVEX_ELEMENTS_MAGNETS_THIN_OR_INTEGRATED_HPP
#define HALVEX_ELEMENTS_MAGNETS_THIN_OR_INTEGRATED_HPP

#include "elements/integrators/generic_field.hpp"

// The alive particles of [first, last) through a field-defined magnet: by
// integration when it has a length (NaN included), by thin(magnet, particle,
// from, to, N) when its length is exactly 0. No virtual call per particle.
template <class Magnet, class Thin>
void track_thin_or_integrated(const Magnet &m, Particle *first, Particle *last, int from, int to, int N,
                              size_t thread, Thin &&thin) {
    const bool thick = m.length != 0.0;
    for (Particle *p = first; p != last; ++p) {
        if (!p->is_valid())
            continue;
        if (thick)
            m.GenericField::track0(*p, from, to, N, thread);
        else
            thin(m, *p, from, to, N);
    }
}

#endif
