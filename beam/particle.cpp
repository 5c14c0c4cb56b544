#include "beam/particle.hpp"

StaticVector<3> Particle::get_Vx_Vy_Vz() const {
    // The speed follows |Pc|, the direction the slopes: a negative Pc still moves along +z.
    const double k = (std::fabs(Pc) / get_total_energy()) / get_direction_norm();
    return StaticVector<3>(k * xp, k * yp, k * 1000.0);
}
