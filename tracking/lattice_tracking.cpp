// The lattice's tracking loop: element after element, a table row after
// each, lost particles taken out of the bunches into the lattice's list.
#include "tracking/lattice.hpp"
#include "tracking/volume.hpp"

namespace {
// A lost particle of a nested lattice, brought into this lattice's frame.
Particle from_nested(const Particle &q, const Offset &o) {
    Particle p = q;
    const StaticVector<3> P = o.rotation * StaticVector<3>(q.x, q.y, 1000.0 * q.S_lost) +
                              StaticVector<3>(o.x0, o.y0, o.z0);
    const StaticVector<3> D = o.rotation * StaticVector<3>(q.xp, q.yp, 1000.0);
    p.x = P[0];
    p.y = P[1];
    p.S_lost = P[2] / 1000.0;
    p.xp = 1000.0 * D[0] / D[2];
    p.yp = 1000.0 * D[1] / D[2];
    return p;
}
} // namespace

TransportTable Lattice::track_beam(Beam &beam, bool backward) {
    HVX::error(0);
    HVX::warning(0);
    lost_particles.clear();
    transport_table.clear();
    transport_table.append(beam);
    const size_t n = elements.size();
    const bool progress = verbosity > 0 && !backward;
    try {
        if (progress) {
            HVX::info() << "tracking in progress..." << std::flush;
            HVX::progressbar(0, 0, 80);
        }
        for (size_t k = 0; k < n; ++k) {
            Element_3d &p = elements[backward ? n - 1 - k : k];
            transport_table.append(backward ? p.btrack(beam) : p.track(beam));
            for (Bunch6d &bunch : beam) {
                const std::vector<Particle> &lost = bunch.remove_lost_particles();
                lost_particles.insert(lost_particles.end(), lost.begin(), lost.end());
            }
            if (auto *nested = dynamic_cast<Lattice *>(p.element.get())) {
                for (const Particle &q : nested->lost_particles)
                    lost_particles.push_back(from_nested(q, p.offset));
                nested->lost_particles.clear();
            }
            transport_table.append(beam);
            if (progress)
                HVX::progressbar(int(k + 1), int(n), 80);
        }
    } catch (...) {
        HVX::error() << "tracking is interrupted\n";
    }
    return transport_table;
}
