/*
 * Velocity, in units of c, as momentum over total energy.
 */
#include "beam/particleT.hpp"

StaticVector<3> ParticleT::get_Vx_Vy_Vz() const {
    const double E = get_total_energy();
    return StaticVector<3>(Px / E, Py / E, Pz / E);
}
