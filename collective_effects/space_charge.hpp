#ifndef HALVEX_COLLECTIVE_EFFECTS_SPACE_CHARGE_HPP
#define HALVEX_COLLECTIVE_EFFECTS_SPACE_CHARGE_HPP

#include "beam/bunch6d.hpp"
#include "beam/bunch6dT.hpp"
#include "beam/particle_selector.hpp"
#include "elements/change_coordinates.hpp"
#include "numerics/matrixnd.hpp"

// Interface of the space-charge engines. The engines compute their fields in
// the frame moving with the bunch; the boost is theirs, not part of the
// interface, hence the protected base. An engine keeps work buffers in
// itself, so it serves one computation at a time.
class SpaceCharge : protected ChangeCoordinates {
public:
    virtual ~SpaceCharge() = default;
    // F: one row per particle of the bunch (lost ones included), three
    // columns, MeV/m on one real particle, lab frame; rejected rows zero.
    virtual void compute_force(MatrixNd &F, const Bunch6d &bunch, const ParticleSelector &selector) = 0;
    virtual void compute_force(MatrixNd &F, const Bunch6dT &bunch, const ParticleSelector &selector) = 0;
    // The force of the alive particles; the double is accepted and unused.
    virtual MatrixNd compute_force(const Bunch6d &bunch, double = 0.0) {
        MatrixNd F;
        compute_force(F, bunch, ParticleSelector());
        return F;
    }
    virtual MatrixNd compute_force(const Bunch6dT &bunch, double = 0.0) {
        MatrixNd F;
        compute_force(F, bunch, ParticleSelector());
        return F;
    }
};

#endif
