#ifndef HALVEX_BEAM_BUNCH_SPECIES_HPP
#define HALVEX_BEAM_BUNCH_SPECIES_HPP

#include "beam/particle_domains.hpp"

namespace HVX {

// The species data a bunch constructor gives every particle (domains in
// particle_domains.hpp).
inline void require_species(const char *owner, double mass, double population, double Q) {
    mass_domain.check(owner, mass);
    population_domain.check(owner, population);
    charge_domain.check(owner, Q);
}

} // namespace HVX

#endif
