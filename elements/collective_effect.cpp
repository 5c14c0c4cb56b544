/*
 * Extends the per-bunch force calculation to whole beams and offers forms that return the force
 * instead of filling an argument. The beam forms call the virtual per-bunch form for one bunch
 * after another, so entry i of the forces and of the secondaries belongs to bunch i.
 */
#include "elements/collective_effect.hpp"

namespace {
// Frees every matrix first, so no force of an earlier call survives.
void reset_forces(std::valarray<MatrixNd> &forces, size_t n) {
    forces.resize(0);
    forces.resize(n);
}
} // namespace

Beam CollectiveEffect::compute_force(std::valarray<MatrixNd> &forces, const Beam &beam, double S, double dS,
                                     const ParticleSelector &selector) {
    Beam secondaries;
    // Sized before the loop, which assigns by index; a bunch without secondaries still keeps its
    // place.
    secondaries.get_bunches().resize(beam.size());
    reset_forces(forces, beam.size());
    for (size_t i = 0; i < beam.size(); ++i)
        secondaries[i] = compute_force(forces[i], beam[i], S, dS, selector);
    return secondaries;
}

BeamT CollectiveEffect::compute_force(std::valarray<MatrixNd> &forces, const BeamT &beam, double dt,
                                      const ParticleSelector &selector) {
    BeamT secondaries;
    secondaries.get_bunches().resize(beam.size());
    reset_forces(forces, beam.size());
    for (size_t i = 0; i < beam.size(); ++i)
        secondaries[i] = compute_force(forces[i], beam[i], dt, selector);
    return secondaries;
}

std::pair<MatrixNd, Bunch6d> CollectiveEffect::compute_force(const Bunch6d &bunch, double S, double dS) {
    MatrixNd force;
    Bunch6d secondaries = compute_force(force, bunch, S, dS, ParticleSelector());
    return {force, std::move(secondaries)};
}

std::pair<MatrixNd, Bunch6dT> CollectiveEffect::compute_force(const Bunch6dT &bunch, double dt) {
    MatrixNd force;
    // The per-bunch form for Bunch6dT declares no default selector, so one is passed here.
    Bunch6dT secondaries = compute_force(force, bunch, dt, ParticleSelector());
    return {force, std::move(secondaries)};
}
