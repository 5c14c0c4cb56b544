#ifndef HALVEX_ELEMENTS_MAGNETS_THIN_KICK_HPP
#define HALVEX_ELEMENTS_MAGNETS_THIN_KICK_HPP

#include "beam/particle.hpp"

// The impulse of an integrated transverse field (By, Bx) applied at the
// particle's position, without moving it: dPx = -1000 v By, dPy = 1000 v Bx,
// dPz = v (By xp - Bx yp) (MeV/c), which keeps |P| to first order. v carries
// the charge, the step fraction and the unit of the field.
inline void thin_field_kick(Particle &p, double v, double By, double Bx) {
    const double dPx = -1000.0 * v * By, dPy = 1000.0 * v * Bx, dPz = v * (By * p.xp - Bx * p.yp);
    const double Pz = 1000.0 * p.Pc / p.get_direction_norm();
    const double Px = p.xp * Pz / 1000.0, Py = p.yp * Pz / 1000.0;
    p.xp = 1000.0 * (Px + dPx) / (Pz + dPz);
    p.yp = 1000.0 * (Py + dPy) / (Pz + dPz);
}

#endif
