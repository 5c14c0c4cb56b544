#ifndef HALVEX_ELEMENTS_COLLECTIVE_EFFECT_HPP
#define HALVEX_ELEMENTS_COLLECTIVE_EFFECT_HPP

#include <memory>
#include <utility>
#include <valarray>

#include "beam/beam.hpp"
#include "beam/beamT.hpp"
#include "beam/particle_selector.hpp"
#include "numerics/matrixnd.hpp"

class Element;

// The n x 3 force matrix of a bunch of n particles, its storage reused when
// the shape is already right (not cleared); empty and false for n = 0.
inline bool shape_force(MatrixNd &F, size_t n) {
    if (n == 0) {
        F = MatrixNd();
        return false;
    }
    F.resize(n, 3);
    return true;
}

// A force that depends on the whole bunch (wakes, scattering, radiation, ...).
// An effect fills one row per particle, lost ones included, with three
// columns in the form Bunch6d::kick / Bunch6dT::kick apply; a NaN in column 0
// makes the kick mark the particle lost. The returned bunch holds the
// secondary particles the effect creates (empty when none).
// Derived classes that override only the per-bunch forms should say
// `using CollectiveEffect::compute_force;` to keep the others visible.
class CollectiveEffect {
public:
    // The element holding this copy, set when the element attaches it; null
    // for an effect never attached, so readers must test it.
    Element *owner = nullptr;

    virtual std::shared_ptr<CollectiveEffect> clone() const = 0;
    virtual ~CollectiveEffect() = default;

    // S: position in the element (mm from its entrance); dS: signed length
    // (mm) of the interval the kick stands for. Leaves one force per bunch.
    virtual Beam compute_force(std::valarray<MatrixNd> &forces, const Beam &beam, double S, double dS,
                               const ParticleSelector &selector = ParticleSelector());
    // dt: c*t interval, mm
    virtual BeamT compute_force(std::valarray<MatrixNd> &forces, const BeamT &beam, double dt,
                                const ParticleSelector &selector);
    virtual Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double S, double dS,
                                  const ParticleSelector &selector = ParticleSelector()) = 0;
    virtual Bunch6dT compute_force(MatrixNd &force, const Bunch6dT &bunch, double dt,
                                   const ParticleSelector &selector) = 0;
    // The force and the secondaries of one bunch, alive particles selected.
    virtual std::pair<MatrixNd, Bunch6d> compute_force(const Bunch6d &bunch, double S = 0.0, double dS = 0.0);
    virtual std::pair<MatrixNd, Bunch6dT> compute_force(const Bunch6dT &bunch, double dt = 0.0);
};

#endif
