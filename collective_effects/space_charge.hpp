#ifndef HALVEX_COLLECTIVE_EFFECTS_SPACE_CHARGE_HPP
#define HALVEX_COLLECTIVE_EFFECTS_SPACE_CHARGE_HPP

#include "beam/bunch6d.hpp"
#include "beam/particle_selector.hpp"
#include "numerics/matrixnd.hpp"

// Interface of the space-charge engines.
class SpaceCharge {
public:
    virtual ~SpaceCharge() = default;
    // F: one row per particle of the bunch, three columns, MeV/m, the force
    // of the selected particles in the form Bunch6d::kick applies.
    virtual void compute_force(MatrixNd &F, const Bunch6d &bunch, const ParticleSelector &selector) {
        F.resize(bunch.size(), 3);
        F.set_all(0.0);
    }
};

#endif
