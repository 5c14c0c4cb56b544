/*
 * Picks an absorber's alive particles within its aperture; lost ones skip the aperture test.
 */
#include "elements/matter/absorber.hpp"

bool Absorber::Selector::operator()(const Particle &p) const {
    return p.is_valid() && absorber->is_particle_inside_aperture(p);
}

bool Absorber::Selector::operator()(const ParticleT &p) const {
    return p.is_valid() && absorber->is_particle_inside_aperture(p);
}
