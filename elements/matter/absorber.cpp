#include "elements/matter/absorber.hpp"

bool Absorber::Selector::operator()(const Particle &p) const {
    return p.is_valid() && absorber->is_particle_inside_aperture(p);
}

bool Absorber::Selector::operator()(const ParticleT &p) const {
    return p.is_valid() && absorber->is_particle_inside_aperture(p);
}

void Absorber::track0_chunk(Particle *first, Particle *last, int from, int to, int N, size_t thread) const {
    if (is_field_free())
        drift_chunk(first, last, from, to, N, thread);
    else
        Element::track0_chunk(first, last, from, to, N, thread);
}
