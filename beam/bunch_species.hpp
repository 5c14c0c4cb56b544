#ifndef HALVEX_BEAM_BUNCH_SPECIES_HPP
#define HALVEX_BEAM_BUNCH_SPECIES_HPP

#include "core/parameter_checks.hpp"

namespace HVX {

// The species data a bunch constructor gives every particle. A NaN or an
// infinity loses every particle at the first element, or makes the total
// charge NaN; a negative mass turns the normalised emittances and gamma
// negative and the kinetic energy above the total. A mass of 0 (photons), a
// charge of 0 (neutral particles) and a population of 0 (test particles) are
// kept.
inline void require_species(const char *owner, double mass, double population, double Q) {
    require_finite_nonnegative(mass, owner, "mass", "MeV/c^2");
    require_finite(population, owner, "population");
    require_finite(Q, owner, "charge", "e");
}

} // namespace HVX

#endif
