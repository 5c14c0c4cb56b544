/*
 * Makes the default selection the alive particles, by asking each particle's own is_valid().
 */
#include "beam/particle_selector.hpp"
#include "beam/particle.hpp"
#include "beam/particleT.hpp"

bool ParticleSelector::operator()(const Particle &p) const { return p.is_valid(); }

bool ParticleSelector::operator()(const ParticleT &p) const { return p.is_valid(); }
