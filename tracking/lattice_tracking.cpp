// The lattice's tracking loop: element after element, a table row after
// each, lost particles taken out of the bunches into the lattice's list.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <iomanip>
#include <limits>
#include <typeinfo>

#include "core/failure_reason.hpp"
#include "core/hvx.hpp"
#include "core/parallel.hpp"
#include "tracking/autophase.hpp"
#include "tracking/bpm.hpp"
#include "tracking/lattice.hpp"
#include "tracking/nothing_tracked.hpp"
#include "tracking/placement_edits.hpp"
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

// Moves the lost list of a nested container, placed by p, into `lost`.
void take_nested_losses(const Lattice::Element_3d &p, std::vector<Particle> &lost) {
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

// Takes the lost particles out of the beam (unless the bunches are known to
// hold none) and out of a nested container.
void collect_losses(Beam &beam, const Lattice::Element_3d &p, std::vector<Particle> &lost, bool beam_may_hold_lost) {
    if (beam_may_hold_lost)
        for (Bunch6d &bunch : beam) {
            const std::vector<Particle> &out = bunch.remove_lost_particles();
            lost.insert(lost.end(), out.begin(), out.end());
        }
    take_nested_losses(p, lost);
}

// A nested lattice's table, as its owner takes it after its loop.
void take_nested_table(Lattice &owner, const Lattice &nested) {
    TransportTable &table = owner.transport_table;
    table.rows.insert(table.rows.end(), nested.transport_table.rows.begin(), nested.transport_table.rows.end());
}

// After each element's losses are collected the beam holds none, so an
// element in its nominal place needs no change of frame on entry (it would
// touch lost particles only); on exit only when the row, which reads every
// particle anyway, finds a particle lost. Where particles were lost, the row
// is the bunch's statistics once they are out (in the order their removal
// leaves the rest), not the read that found them.
void settle_clean_element(Lattice &owner, const Lattice::Element_3d &p, Beam &beam, bool backward, size_t lost) {
    if (lost != 0)
        p.offset.element_to_lab_frame(beam, backward ? 0.0 : p.element->get_length());
    collect_losses(beam, p, owner.lost_particles, lost != 0);
    if (lost != 0) {
        owner.transport_table.rows.pop_back();
        owner.transport_table.append(beam);
    }
}

// A particle at rest moves along no line: its slopes are 0 / 0 and it never
// reaches the next S. It is lost where it stands, at the line's entrance,
// whatever the elements' lengths, and said once; a bunch that holds one goes
// into the line clean, with the particles it held lost, as after an element.
void lose_at_rest(Beam &beam, bool backward, std::vector<Particle> &lost_particles) {
    size_t lost = 0;
    std::vector<size_t> holes;
    for (Bunch6d &bunch : beam) {
        std::vector<Particle> &particles = bunch.get_particles();
        const double S = bunch.S;
        std::atomic<size_t> here{0};
        HVX::parallel_for(
            particles.size(),
            [&](size_t, size_t first, size_t last) {
                size_t n = 0;
                for (size_t i = first; i < last; ++i)
                    if (particles[i].Pc == 0.0 && particles[i].is_valid())
                        particles[i].S_lost = S, ++n;
                if (n)
                    here += n;
            },
            HVX::threads_for_particles(particles.size()));
        if (here == 0)
            continue;
        lost += here;
        holes.clear();
        for (size_t i = 0; i < particles.size(); ++i)
            if (!particles[i].is_valid())
                holes.push_back(i);
        for (const Particle &p : bunch.remove_lost_particles(holes))
            lost_particles.push_back(p); // S_lost: along the line, m
    }
    if (lost)
        HVX::warning() << "Lattice::" << (backward ? "btrack" : "track") << "(): lost " << lost
                       << (lost == 1 ? " particle" : " particles")
                       << " at rest at the entrance: a particle at rest moves along no line (a Volume tracks it "
                          "in time)\n";
}

constexpr size_t outermost = std::numeric_limits<size_t>::max();

} // namespace

void Lattice::add_stages(std::vector<Stage> &stages, bool backward, bool splice) {
    const size_t n = elements.size();
    for (size_t j = 0; j < n; ++j) {
        const Element_3d &p = elements[backward ? n - 1 - j : j];
        // A nested lattice in its nominal place whose loop would do nothing
        // of its own (autophasing, progress) is passed stage by stage.
        auto *nested = splice && typeid(*p.element) == typeid(Lattice) ? static_cast<Lattice *>(p.element.get())
                                                                        : nullptr;
        if (!nested || !p.offset.is_identity() || nested->verbosity > 0 ||
            std::any_of(nested->elements.begin(), nested->elements.end(),
                        [](const Element_3d &q) { return q.element->needs_autophase(); })) {
            stages.push_back({p, this, Stage::element, outermost});
            continue;
        }
        stages.push_back({p, this, Stage::enter, outermost});
        const size_t first = stages.size();
        nested->add_stages(stages, backward, true);
        for (size_t k = first; k < stages.size(); ++k)
            if (stages[k].owner == nested)
                stages[k].exit = stages.size();
        stages.push_back({p, this, Stage::leave, outermost});
    }
}

// The nested lattice's loop starts: its lost list and table anew, the table's
// first row the beam's as it is.
void Lattice::enter(const Stage &s, Tracking &tracking) {
    Lattice &nested = static_cast<Lattice &>(*s.placement.element);
    HVX::error(0);
    HVX::warning(0);
    nested.lost_particles.clear();
    std::vector<Bunch6d_info> row = tracking.last->rows.back();
    nested.transport_table.clear();
    nested.transport_table.rows.push_back(std::move(row));
    tracking.last = &nested.transport_table;
}

// The nested lattice's loop has ended with every element passed: its table
// and its losses go to its owner, whose row after it is its last.
void Lattice::leave(const Stage &s, Tracking &tracking) {
    const Lattice &nested = static_cast<const Lattice &>(*s.placement.element);
    take_nested_table(*s.owner, nested);
    take_nested_losses(s.placement, s.owner->lost_particles);
    s.owner->transport_table.rows.push_back(nested.transport_table.rows.back());
    tracking.last = &s.owner->transport_table;
}

const Lattice::Held &Lattice::held_now() {
    if (held.edits == HVX::placement_edits_now())
        return held;
    held.volumes.clear();
    for (const Element_3d *p : recursive_get_elements_3d())
        if (const auto *v = dynamic_cast<const Volume *>(p->element.get()))
            held.volumes.push_back(v);
    const std::vector<std::shared_ptr<Bpm>> monitors = get_bpms();
    held.monitors.assign(monitors.begin(), monitors.end());
    held.edits = HVX::placement_edits_now();
    return held;
}

const TransportTable &Lattice::track_loop(Beam &beam, bool backward) {
    // The runs' scratch, a bunch in size, lasts while the outermost lattice
    // tracks: nested lattices reuse it, the script gets the memory back.
    thread_local size_t depth = 0;
    struct Depth {
        Depth() { ++depth; }
        ~Depth() {
            if (--depth == 0)
                release_tile_scratch();
        }
    } depth_guard;
    HVX::error(0);
    HVX::warning(0);
    // As the volumes' own tracks would, before anything changes: the loop
    // below would take the refusal for an interruption.
    for (const Volume *v : held_now().volumes)
        check_tracking_options(*v, "Volume");
    bool phase = false;
    for (const Element_3d &p : elements)
        if (p.element->needs_autophase()) {
            phase = true;
            break;
        }
    lost_particles.clear();
    transport_table.clear();
    lose_at_rest(beam, backward, lost_particles);
    // A beam that holds no lost particle is as clean as after an element.
    bool clean = transport_table.append_counting_lost(beam) == 0;
    say_if_no_particle(beam, "Lattice", backward);
    if (phase && backward) {
        HVX::error() << "autophase while backtracking is not yet implemented\n";
    } else if (phase && beam.size() > 0) { // a beam without bunches has nothing to phase with
        // A beam lost before an element leaves it unphased, as it leaves it untracked.
        const double Pc = autophase_line(*this, beam[0], false);
        if (verbosity > 0)
            HVX::info() << "\nautophase() returned a final momentum = " << std::setprecision(3) << Pc << " MeV/c"
                        << std::endl;
    }
    // A monitor reads what this track brings it, or nothing: not what an
    // earlier track (or the phasing) left.
    for (const std::weak_ptr<Bpm> &monitor : held_now().monitors)
        if (const std::shared_ptr<Bpm> m = monitor.lock())
            m->clear_reading();
    // Nested lattices are passed stage by stage from a clean beam (one that
    // is not would change frames at their entrance and exit).
    Tracking tracking;
    tracking.last = &transport_table;
    add_stages(tracking.stages, backward, clean);
    std::vector<Stage> &stages = tracking.stages;
    // A copy: Python code inside this track (an element of the user's) may
    // track this lattice again, which replaces the guide.
    if (lossy_stages[backward].size() == stages.size())
        tracking.lossy = lossy_stages[backward];
    tracking.lost.assign(stages.size(), 0);
    struct Keep { // this track's losses guide the next, however it ends
        std::vector<uint8_t> &lossy, &lost;
        ~Keep() { lossy.swap(lost); }
    } keep{lossy_stages[backward], tracking.lost};

    const size_t n = elements.size();
    const bool progress = verbosity > 0 && !backward;
    size_t placed = 0;
    const auto progressed = [&](const Stage &s) {
        if (progress && s.owner == this && s.kind != Stage::enter)
            HVX::progressbar(int(++placed), int(n), 80);
    };
    if (progress) {
        HVX::info() << "tracking in progress..." << std::flush;
        HVX::progressbar(0, 0, 80);
    }
    // The exit mark of a nested lattice whose loop an exception ended.
    size_t interrupted = outermost;
    for (size_t k = 0; k < stages.size(); ++k) {
        Stage &s = stages[k];
        size_t failed = k;
        HVX::coded_failure_reason.clear(); // only a failure of this stage's may explain its code
        try {
            HVX::stop_if_requested();
            if (s.kind == Stage::enter) {
                enter(s, tracking);
                continue;
            }
            Lattice &owner = *s.owner;
            Element_3d &p = s.placement;
            if (s.kind == Stage::leave && k != interrupted) {
                leave(s, tracking);
                progressed(s);
                continue;
            }
            if (s.kind == Stage::leave) {
                // As the owner takes a nested lattice's table after its loop
                // stopped, with the particles lost where it stopped.
                take_nested_table(owner, static_cast<const Lattice &>(*p.element));
                settle_clean_element(owner, p, beam, backward, owner.transport_table.append_counting_lost(beam));
                tracking.last = &owner.transport_table;
                interrupted = outermost;
                clean = true;
                progressed(s);
                continue;
            }
            if (clean) {
                const TileRun run = track_tiles(beam, tracking, k, backward, failed);
                if (run.passed > 0) {
                    for (size_t j = k; j < k + run.passed; ++j)
                        progressed(stages[j]);
                    k += run.passed - 1;
                    failed = k;
                    tracking.lost[k] = run.lost != 0;
                    tracking.last = &stages[k].owner->transport_table;
                    continue;
                }
            }
            TransportTable &table = owner.transport_table;
            if (clean && p.offset.is_identity()) {
                // The element may take the row in its last step (it says so).
                Element::ExitRow exit;
                exit.row.reserve(beam.size());
                table.append(p.element->pass(beam, backward, &exit));
                size_t lost = exit.not_valid;
                if (exit.done)
                    table.rows.push_back(std::move(exit.row));
                else
                    lost = table.append_counting_lost(beam);
                settle_clean_element(owner, p, beam, backward, lost);
                tracking.lost[k] = lost != 0;
            } else {
                table.append(backward ? p.btrack(beam) : p.track(beam));
                collect_losses(beam, p, owner.lost_particles, true);
                table.append(beam);
            }
            tracking.last = &table;
            clean = true;
            progressed(s);
        } catch (...) {
            // The loop of the lattice the stage is in stops; a nested one's
            // owner goes on after it.
            const std::string reason = HVX::reason_of_current_exception();
            HVX::error() << "tracking is interrupted" << (reason.empty() ? "" : ": ") << reason << "\n";
            if (stages[failed].owner == this)
                break;
            interrupted = stages[failed].exit;
            k = interrupted - 1;
        }
    }
    return transport_table;
}

Beam Lattice::track(Beam beam) {
    track_loop(beam, false);
    return beam;
}

Beam Lattice::btrack(Beam beam) {
    track_loop(beam, true);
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
