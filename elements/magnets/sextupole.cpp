/*
 * Tracks particles through a sextupole and gives its field at a point. One particle or a chunk
 * takes the same route, with the thin kick handed over as a function.
 */
#include "elements/magnets/sextupole.hpp"

#include "elements/magnets/thin_kick.hpp"
#include "elements/magnets/thin_or_integrated.hpp"

namespace {
// Entrance aperture test, then the kick of the integrated field; a part
// (to - from) / N of it per call.
inline void thin_sextupole(const Sextupole &s, Particle &p, int from, int to, int N) {
    // Tested before the kick, so a particle lost here keeps its slopes.
    if (!s.is_point_inside_aperture(p.x, p.y)) {
        p.S_lost = 0.0;
        return;
    }
    const double a = 0.5 * s.strength * (p.x + p.y) * (p.x - p.y), b = s.strength * p.x * p.y; // MeV/c mm^2/m^2
    // The share is signed: steps 4 to 2 of 4 give -0.5, undoing part of a forward kick.
    thin_field_kick(p, p.Q * double(to - from) / N, a / 1e9, b / 1e9);
}
} // namespace

FieldPair Sextupole::get_field(double x, double y, double z, double) const {
    // z is in mm and length in m; outside the body the static fields vanish too.
    if (z < 0.0 || z > 1000.0 * length)
        return {StaticVector<3>(), StaticVector<3>()};
    const double g = strength / length / 299792458.0; // T/mm^2
    return {static_Efield, StaticVector<3>(g * x * y + static_Bfield[0], 0.5 * g * (x + y) * (x - y) + static_Bfield[1],
                                           static_Bfield[2])};
}

void Sextupole::track0(Particle &p, int step_from, int step_to, int nsteps_total, size_t thread) const {
    track_thin_or_integrated(*this, &p, &p + 1, step_from, step_to, nsteps_total, thread, thin_sextupole);
}

void Sextupole::track0_chunk(Particle *first, Particle *last, int from, int to, int N, size_t thread) const {
    track_thin_or_integrated(*this, first, last, from, to, N, thread, thin_sextupole);
}
