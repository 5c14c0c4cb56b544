#ifndef HALVEX_ELEMENTS_MAGNETS_THIN_KICK_HPP
#define HALVEX_ELEMENTS_MAGNETS_THIN_KICK_HPP

#include <cmath>

#include "beam/particle.hpp"

// The slopes a thin element gives a particle at its entrance (S = 0). A
// non-finite strength or position would leave the particle alive with NaN or
// infinite coordinates, which then poison every mean and sigma: it is lost
// there instead, keeping the slopes it came in with.
inline void set_thin_slopes(Particle &p, double xp, double yp) {
    const bool finite = std::isfinite(xp) & std::isfinite(yp) & std::isfinite(p.x) & std::isfinite(p.y);
    p.xp = finite ? xp : p.xp;
    p.yp = finite ? yp : p.yp;
    p.S_lost = finite ? p.S_lost : 0.0;
}

// The impulse of an integrated transverse field (By, Bx) applied at the
// particle's position, without moving it: dPx = -1000 v By, dPy = 1000 v Bx,
// dPz = v (By xp - Bx yp) (MeV/c), which keeps |P| to first order. v carries
// the charge, the step fraction and the unit of the field.
inline void thin_field_kick(Particle &p, double v, double By, double Bx) {
    const double dPx = -1000.0 * v * By, dPy = 1000.0 * v * Bx, dPz = v * (By * p.xp - Bx * p.yp);
    const double Pz = 1000.0 * p.Pc / p.get_direction_norm();
    const double Px = p.xp * Pz / 1000.0, Py = p.yp * Pz / 1000.0;
    set_thin_slopes(p, 1000.0 * (Px + dPx) / (Pz + dPz), 1000.0 * (Py + dPy) / (Pz + dPz));
}

#endif
