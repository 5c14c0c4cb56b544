/*
 * Supplies the template change_reference_frame with the way each bunch type yields a particle's
 * lab position and velocity.
 */
#include "elements/change_coordinates.hpp"

void ChangeCoordinates::change_reference_frame(const Bunch6d &bunch, const StaticVector<3> &beta,
                                               const ParticleSelector &selector) {
    const double tc = bunch.get_t_mean(); // mm/c, the common lab time
    change_reference_frame(bunch, beta, selector, [tc](const Particle &p, StaticVector<3> &r, StaticVector<3> &v) {
        v = p.get_Vx_Vy_Vz();
        // Needs v already set: the particle drifts along it from t to tc, so one arriving 2 mm/c
        // before tc stands at z = 2 v[2].
        r = at_time(p.x, p.y, p.t, v, tc);
    });
}

void ChangeCoordinates::change_reference_frame(const Bunch6dT &bunch, const StaticVector<3> &beta,
                                               const ParticleSelector &selector) {
    change_reference_frame(bunch, beta, selector, [](const ParticleT &p, StaticVector<3> &r, StaticVector<3> &v) {
        v = p.get_Vx_Vy_Vz();
        r = StaticVector<3>(p.X, p.Y, p.Z);
    });
}
