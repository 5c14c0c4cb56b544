// The lattice's tracking loop: element after element, a table row after
// each, lost particles taken out of the bunches into the lattice's list.
#include <cmath>
#include <iomanip>
#include <limits>

#include "core/hvx.hpp"
#include "tracking/lattice.hpp"
#include "tracking/volume.hpp"

namespace {

// A loss point P (mm) and direction D of a nested container, placed by its
// offset into this lattice's frame.
void place_loss(Particle &p, const Offset &o, const StaticVector<3> &P, const StaticVector<3> &D) {
    const StaticVector<3> Q = o.rotation * P + StaticVector<3>(o.x0, o.y0, o.z0);
    const StaticVector<3> E = o.rotation * D;
    p.x = Q[0];
    p.y = Q[1];
    p.S_lost = Q[2] / 1000.0;
    p.xp = 1000.0 * E[0] / E[2];
    p.yp = 1000.0 * E[1] / E[2];
}

Particle from_nested_lattice(const Particle &q, const Offset &o) {
    Particle p = q;
    place_loss(p, o, StaticVector<3>(q.x, q.y, 1000.0 * q.S_lost), StaticVector<3>(q.xp, q.yp, 1000.0));
    return p;
}

Particle from_volume(const ParticleT &q, const Offset &o) {
    Particle p;
    p.mass = q.mass;
    p.Q = q.Q;
    p.N = q.N;
    p.t = q.t_lost;
    p.Pc = q.get_Pc();
    p.lifetime = q.lifetime;
    p.id = q.id;
    p.pdg_id = q.pdg_id;
    p.Sx = q.Sx;
    p.Sy = q.Sy;
    p.Sz = q.Sz;
    p.anomalous_magnetic_moment = q.anomalous_magnetic_moment;
    place_loss(p, o, StaticVector<3>(q.X, q.Y, q.Z), StaticVector<3>(q.Px, q.Py, q.Pz));
    return p;
}

// Takes the lost particles out of the beam (unless the bunches are known to
// hold none) and out of a nested container.
void collect_losses(Beam &beam, const Lattice::Element_3d &p, std::vector<Particle> &lost, bool beam_may_hold_lost) {
    if (beam_may_hold_lost)
        for (Bunch6d &bunch : beam) {
            const std::vector<Particle> &out = bunch.remove_lost_particles();
            lost.insert(lost.end(), out.begin(), out.end());
        }
    if (auto *nested = dynamic_cast<Lattice *>(p.element.get())) {
        for (const Particle &q : nested->lost_particles)
            lost.push_back(from_nested_lattice(q, p.offset));
        nested->lost_particles.clear();
    } else if (auto *volume = dynamic_cast<Volume *>(p.element.get())) {
        for (const ParticleT &q : volume->lost_particles)
            lost.push_back(from_volume(q, p.offset));
        volume->lost_particles.clear();
    }
}

} // namespace

TransportTable Lattice::track_beam(Beam &beam, bool backward) {
    // The runs' scratch, a bunch in size, lasts while the outermost lattice
    // tracks: nested lattices reuse it, the script gets the memory back.
    thread_local size_t depth = 0;
    struct Depth {
        Depth() { ++depth; }
        ~Depth() {
            if (--depth == 0)
                release_tile_scratch();
        }
    } tracking;
    HVX::error(0);
    HVX::warning(0);
    bool phase = false;
    for (const Element_3d &p : elements)
        if (p.element->needs_autophase()) {
            phase = true;
            break;
        }
    lost_particles.clear();
    transport_table.clear();
    // A beam that holds no lost particle is as clean as after an element.
    bool clean = transport_table.append_counting_lost(beam) == 0;
    if (phase && backward) {
        HVX::error() << "autophase while backtracking is not yet implemented\n";
    } else if (phase && beam.size() > 0) { // a beam without bunches has nothing to phase with
        const double Pc = autophase(beam[0]);
        if (verbosity > 0)
            HVX::info() << "\nautophase() returned a final momentum = " << std::setprecision(3) << Pc << " MeV/c"
                        << std::endl;
    }
    const size_t n = elements.size();
    const bool progress = verbosity > 0 && !backward;
    try {
        if (progress) {
            HVX::info() << "tracking in progress..." << std::flush;
            HVX::progressbar(0, 0, 80);
        }
        // After each element's losses are collected the beam holds none, so
        // an element in its nominal place needs no change of frame on entry
        // (it would touch lost particles only); on exit only when the row,
        // which reads every particle anyway, finds a particle lost.
        // Where particles were lost, the row is the bunch's statistics once
        // they are out (in the order their removal leaves the rest), not the
        // read that found them.
        const auto after_clean_element = [&](Element_3d &p, size_t k, size_t lost) {
            if (lost != 0)
                p.offset.element_to_lab_frame(beam, backward ? 0.0 : p.element->get_length());
            collect_losses(beam, p, lost_particles, lost != 0);
            if (lost != 0) {
                transport_table.rows.pop_back();
                transport_table.append(beam);
            }
        };
        for (size_t k = 0; k < n; ++k) {
            HVX::stop_if_requested();
            if (clean) {
                const TileRun run = track_tiles(beam, k, backward);
                if (run.passed > 0) {
                    if (progress)
                        for (size_t j = k + 1; j <= k + run.passed; ++j)
                            HVX::progressbar(int(j), int(n), 80);
                    k += run.passed - 1;
                    after_clean_element(elements[backward ? n - 1 - k : k], k, run.not_valid);
                    continue;
                }
            }
            Element_3d &p = elements[backward ? n - 1 - k : k];
            if (clean && p.offset.is_identity()) {
                // The element may take the row in its last step (it says so).
                Element::ExitRow exit;
                exit.row.reserve(beam.size());
                struct Unset {
                    Element &e;
                    ~Unset() { e.exit_row = nullptr; }
                } unset{*p.element};
                p.element->exit_row = &exit;
                transport_table.append(p.element->track_beam(beam, backward));
                p.element->exit_row = nullptr;
                size_t lost = exit.not_valid;
                if (exit.done)
                    transport_table.rows.push_back(std::move(exit.row));
                else
                    lost = transport_table.append_counting_lost(beam);
                after_clean_element(p, k, lost);
            } else {
                transport_table.append(backward ? p.btrack(beam) : p.track(beam));
                collect_losses(beam, p, lost_particles, true);
                transport_table.append(beam);
            }
            clean = true;
            if (progress)
                HVX::progressbar(int(k + 1), int(n), 80);
        }
    } catch (...) {
        HVX::error() << "tracking is interrupted\n";
    }
    return transport_table;
}

Beam Lattice::track(Beam beam) {
    track_beam(beam, false);
    return beam;
}

Beam Lattice::btrack(Beam beam) {
    track_beam(beam, true);
    return beam;
}

namespace {
// A nested volume that could not track (dt_mm 0) leaves no bunch behind.
Bunch6d first_bunch(Beam &&beam) { return beam.size() ? std::move(beam[0]) : Bunch6d(); }
} // namespace

Bunch6d Lattice::track(const Bunch6d &bunch) { return first_bunch(track(Beam(bunch))); }

Bunch6d Lattice::btrack(const Bunch6d &bunch) { return first_bunch(btrack(Beam(bunch))); }

MatrixNd Lattice::get_lost_particles() const {
    if (lost_particles.empty())
        return MatrixNd();
    MatrixNd M(lost_particles.size(), 11);
    for (size_t k = 0; k < lost_particles.size(); ++k) {
        const Particle &p = lost_particles[k];
        const double row[11] = {p.x, p.xp, p.y, p.yp, p.t, p.Pc, 1000.0 * p.S_lost, p.mass, p.Q, p.N, double(p.id)};
        for (size_t j = 0; j < 11; ++j)
            M(k, j) = row[j];
    }
    return M;
}
