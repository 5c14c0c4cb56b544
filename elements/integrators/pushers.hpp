#ifndef HALVEX_ELEMENTS_INTEGRATORS_PUSHERS_HPP
#define HALVEX_ELEMENTS_INTEGRATORS_PUSHERS_HPP

#include "beam/particle.hpp"
#include "beam/particleT.hpp"
#include "numerics/static_vector.hpp"

// Closed-form moves through fields taken as uniform and static for one call.
// E in V/m, B in T; dt is c*t in mm, dz in mm; either may be negative. Each
// call also spends the proper time and turns the spin (Thomas-BMT) when the
// particle carries an anomalous magnetic moment. Callers pass alive particles.

// Exact motion in a pure electric field.
void move_particle_through_Efield(ParticleT &p, const StaticVector<3> &E, double dt);
// Exact helix in a pure magnetic field; |P| is kept.
void move_particle_through_Bfield(ParticleT &p, const StaticVector<3> &B, double dt);
// Exact motion in uniform E and B at any angle to each other (E along B, the
// drift frame and the null field alike): the proper time of dt is solved for.
void move_particle_through_EBfield(ParticleT &p, const StaticVector<3> &E, const StaticVector<3> &B, double dt);
// Longitudinal step dz through uniform fields, by time steps until the
// particle has advanced by dz. False, with the particle unchanged, when it
// cannot get there (Pz vanishing or reversing): the caller marks it lost.
bool move_particle_through_EBfield(Particle &p, const StaticVector<3> &E, const StaticVector<3> &B, double dz);

#endif
