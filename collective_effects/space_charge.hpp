#ifndef HALVEX_COLLECTIVE_EFFECTS_SPACE_CHARGE_HPP
#define HALVEX_COLLECTIVE_EFFECTS_SPACE_CHARGE_HPP

#include "beam/bunch6d.hpp"
#include "beam/particle_selector.hpp"
#include "elements/change_coordinates.hpp"
#include "numerics/matrixnd.hpp"

// Interface of the space-charge engines. The engines compute their fields in
// the frame moving with the bunch; the boost is theirs, not part of the
// interface, hence the protected base.
class SpaceCharge : protected ChangeCoordinates {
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
