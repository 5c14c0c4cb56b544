/*
 * Copies the beam that reaches a screen into the screen's record, whole or cut particle by
 * particle, and leaves the incoming beam unchanged.
 */
#include "tracking/screen.hpp"

#include <cmath>

TransportTable Screen::track_beam(Beam &in, bool) {
    // An empty beam leaves the earlier record in place, and must return before in[0] is read.
    if (in.size() == 0)
        return TransportTable();
    if (t0_is_unset()) {
        const Bunch6d &first = in[0];
        store_t0(first.get_ngood() ? first.get_t_mean() : 0.0);
    }
    if (std::isinf(half_width) && std::isinf(half_height) && std::isinf(half_time_window)) {
        beam = in;
        return TransportTable();
    }
    const double t_ref = get_t0(); // mm/c, of the partner when synchronized
    Beam record;
    for (const Bunch6d &bunch : in) {
        Bunch6d kept;
        kept.S = bunch.S;
        std::vector<Particle> &out = kept.get_particles();
        for (const Particle &p : bunch.get_particles())
            if (p.is_valid() && std::fabs(p.x) <= half_width && std::fabs(p.y) <= half_height &&
                std::fabs(p.t - t_ref) <= half_time_window)
                out.push_back(p);
        // Appended even when empty, so bunch i of the record matches bunch i of the beam.
        record.append(kept);
    }
    beam = std::move(record);
    return TransportTable();
}
