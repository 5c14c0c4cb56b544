#include "beam/particle.hpp"

StaticVector<3> Particle::get_Vx_Vy_Vz() const {
    // The speed follows |Pc|, the direction the slopes: a negative Pc still moves along +z.
    // The energy by the common norm, not hypot: every space-charge kick asks this
    // of every particle, and hypot's exact rounding costs more than the rest.
    const double k = (std::fabs(Pc) / norm(StaticVector<2>(mass, Pc))) / get_direction_norm();
    return StaticVector<3>(k * xp, k * yp, k * 1000.0);
}
