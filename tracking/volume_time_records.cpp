// What a volume's time tracking records on its way: crossings of its
// planes and screens, lost particles, the events' rows and kicks, and the
// results handed back to the volume.
#include "tracking/volume_time_tracking.hpp"

#include "collective_effects/space_charge.hpp"
#include "core/parallel.hpp"
#include "tracking/bpm.hpp"
#include "tracking/screen.hpp"

namespace volume_time {

// Turns a tracked beam into results as the clock moves on. Particles found past a plane or screen
// are carried onto it, on a copy of their state, and filed by bunch with their serials. Lost
// particles are taken out of the beam, events add table rows and kicks, and finish turns the
// records into bunches, beams and BPM readings. Flags, serials, sides, resumes and histories go by
// a particle's place in its bunch, so code that appends or removes particles has to bring them
// along in the same order.
bool TimeTracking::bring_onto(const ParticleT &p, const Frame &plane, size_t j, Particle &r) {
    VolumeOdeParams &q = params[j];
    take_species(p, q);
    // A lost particle may stand past the wall that stopped it, where no
    // field is defined; it came there through the bore.
    struct Walls {
        VolumeOdeParams &q;
        // Runs on each return below, so the worker's params, used again for its next particle, do
        // not keep the walls switched off.
        ~Walls() { q.walls = true; }
    } walls{q};
    q.walls = std::isnan(p.t_lost);
    // A lost particle sets out from the moment it was lost, not from the clock. t_lost includes
    // origin and tau does not.
    double tau = std::isnan(p.t_lost) ? clock : p.t_lost - origin;
    double y[10];
    load_state(p, y);
    gsl_odeiv2_driver *d = crossing.gsl_drivers[j];
    size_t limit = 100;
    for (size_t n = 0;; ++n) {
        const StaticVector<3> x = StaticVector<3>(y[0], y[1], y[2]) / plane;
        const double E = hypot4(q.mass, y[3], y[4], y[5]);
        const StaticVector<3> beta = StaticVector<3>(y[3] / E, y[4] / E, y[5] / E) / plane.rotation;
        // Time to the plane at the present velocity, negative where the plane lies behind. Fields
        // bend the path, so each piece ends with a new estimate. A velocity parallel to the plane
        // gives an infinite h, which the next line cuts to |dt|, or NaN if the particle is already
        // on the plane, which ends the loop.
        const double h = -x[2] / beta[2];
        const double sigma = h > 0 ? std::min(std::fabs(dt), h) : h < 0 ? -std::min(std::fabs(dt), -h) : 0.0;
        if (sigma == 0.0 || std::isnan(sigma))
            break;
        // Allows twice the steps of a straight flight plus 100: an h of 50 dt gives 200. The cap
        // of 1e7 keeps the conversion to size_t in range.
        if (n == 0 && std::isfinite(h))
            limit += 2 * size_t(std::min(std::ceil(std::fabs(h / dt)), 1e7));
        // False means that the steps ran out or that a stop was asked for. Callers tell the two
        // apart with stop.requested(), as only the first makes the particle lost.
        if (n == limit || stop(j, 1))
            return false;
        int status;
        if (fixed_steps()) {
            status = yoshida_to(y, tau, tau + sigma, q, j);
            if (status == Parallel_ODE_Solver::stopped)
                return false;
        } else {
            // A multistep scheme goes on from the piece before in the same
            // direction, where its history still holds: started afresh on
            // each, it would take first-order steps all the way back.
            if (n == 0 || !Parallel_ODE_Solver::multistep(d) || (d->h > 0.0) != (sigma > 0.0))
                restart(d, sigma);
            status = driver_to(d, y, tau, tau + sigma, q, j);
            if (status == Parallel_ODE_Solver::stopped)
                return false;
            // The driver serves the worker's next particle too, so nothing of the failed step may
            // stay in it.
            if (status != GSL_SUCCESS)
                gsl_odeiv2_driver_reset(d);
        }
        // A piece of at most a ten-thousandth of dt means the estimates have converged on the
        // plane. A failed step ends the search as well, and the record is then made from the state
        // it stopped at.
        if (status != GSL_SUCCESS || 1e4 * std::fabs(sigma) <= std::fabs(dt))
            break;
    }
    const StaticVector<3> x = StaticVector<3>(y[0], y[1], y[2]) / plane;
    const StaticVector<3> P = StaticVector<3>(y[3], y[4], y[5]) / plane.rotation;
    r = Particle();
    r.mass = p.mass, r.Q = p.Q, r.N = p.N;
    r.x = x[0], r.y = x[1];
    r.xp = 1000.0 * P[0] / P[2], r.yp = 1000.0 * P[1] / P[2];
    r.t = origin + tau;
    r.Pc = norm(P);
    r.S_lost = std::numeric_limits<double>::quiet_NaN();
    // y[6] is the change of lifetime on the way. It falls going forward in time and rises going
    // back, so a particle brought back to the plane regains what it spent beyond it.
    r.lifetime = p.lifetime + y[6];
    r.id = p.id, r.pdg_id = p.pdg_id;
    r.anomalous_magnetic_moment = p.anomalous_magnetic_moment;
    if (!std::isnan(p.anomalous_magnetic_moment)) {
        const StaticVector<3> S = StaticVector<3>(y[7], y[8], y[9]) / plane.rotation;
        r.Sx = S[0], r.Sy = S[1], r.Sz = S[2];
    } else
        r.Sx = r.Sy = r.Sz = 0.0;
    return true;
}

// Files particles that have left through s1 (flag 1) or s0 (flag -1). A flag other than 0 is not
// looked at again, so a particle is filed at one of the two planes and once at most. Workers fill
// lists of their own, which are merged after the loop without a lock.
void TimeTracking::record_planes() {
    const double T = clock;
    for (size_t b = 0; b < beam.size(); ++b) {
        auto &particles = beam[b].get_particles();
        auto &flags = plane_flags[b];
        const auto &serial = serials[b];
        HVX::parallel_for(
            particles.size(),
            [&](size_t j, size_t first, size_t last) {
                found0[j].clear();
                found1[j].clear();
                Particle r;
                for (size_t i = first; i < last; ++i) {
                    ParticleT &p = particles[i];
                    if (flags[i] != 0 || !exists_at(p, T))
                        continue;
                    const StaticVector<3> X(p.X, p.Y, p.Z);
                    const bool beyond = (X / v.s1)[2] > 0.0;
                    if (!beyond && (X / v.s0)[2] >= 0.0)
                        continue;
                    // Set before the attempt, so a particle that cannot be brought onto the plane
                    // is not tried again.
                    flags[i] = beyond ? 1 : -1;
                    if (bring_onto(p, beyond ? v.s1 : v.s0, j, r))
                        (beyond ? found1 : found0)[j].emplace_back(serial[i], r);
                    else if (stop.requested())
                        return;
                    else
                        lose(p);
                }
            },
            threads);
        if (stop.requested())
            interrupt();
        merge(found0, at_s0[b]);
        merge(found1, at_s1[b]);
        // A worker empties its lists only when it is given a range. Emptying them all here keeps
        // old entries out of the next merge, whether for another bunch or for the screens, which
        // share found0.
        for (auto &f : found0)
            f.clear();
        for (auto &f : found1)
            f.clear();
    }
}

// A side holds where a particle started relative to the plane, and 0 means it is not watched. A
// crossing shows as a present side that differs from it, so a particle that crosses and returns
// between two calls goes unseen.
void TimeTracking::record_screens() {
    const double T = clock;
    for (size_t k = 0; k < screens.size(); ++k) {
        const Frame &plane = screens[k].frame;
        Screen *screen = screens[k].screen;
        for (size_t b = 0; b < beam.size(); ++b) {
            auto &particles = beam[b].get_particles();
            auto &side = sides[k][b];
            const auto &serial = serials[b];
            HVX::parallel_for(
                particles.size(),
                [&](size_t j, size_t first, size_t last) {
                    found0[j].clear();
                    Particle r;
                    for (size_t i = first; i < last; ++i) {
                        ParticleT &p = particles[i];
                        if (!exists_at(p, T) || side[i] == 0 || side_of(p, plane) == side[i])
                            continue;
                        if (!bring_onto(p, plane, j, r)) {
                            if (stop.requested())
                                return;
                            lose(p);
                            side[i] = 0;
                            continue;
                        }
                        if (screen) {
                            if (flag && screen->t0_is_unset()) {
                                std::lock_guard<std::mutex> lock(TimeDependent_Field::mutex);
                                if (screen->t0_is_unset())
                                    screen->store_t0(r.t);
                            }
                            // Written as a negated comparison so that a NaN position counts as
                            // outside.
                            if (!(std::fabs(r.x) <= screen->half_width && std::fabs(r.y) <= screen->half_height))
                                continue;
                            if (!(std::fabs(r.t - screen->get_t0()) <= screen->half_time_window))
                                continue;
                        }
                        side[i] = 0;
                        found0[j].emplace_back(serial[i], r);
                    }
                },
                threads);
            if (stop.requested())
                interrupt();
            merge(found0, at_screens[k][b]);
            for (auto &f : found0)
                f.clear();
        }
    }
}

// After a removal, index gives the old place of each particle that stays: of four with the second
// lost, {0, 2, 3}. The lists kept by place are rebuilt by reading their old entries through it.
void TimeTracking::remove_lost() {
    // Where a bunch lost particles, its histories follow theirs to their new
    // places (`moves`: each bunch's new place to old, identity where none).
    std::vector<std::pair<size_t, std::vector<size_t>>> moves(histories.empty() ? 0 : beam.size());
    bool any = false;
    for (size_t b = 0; b < beam.size(); ++b) {
        Bunch6dT &bunch = beam[b];
        const size_t before = bunch.get_particles().size();
        const auto &lost = bunch.remove_lost_particles(&index);
        v.lost_particles.insert(v.lost_particles.end(), lost.begin(), lost.end());
        if (!moves.empty()) {
            // Noted even where nothing was lost, since move_histories needs the old size to find
            // where the next bunch's histories begin.
            moves[b].first = before;
            if (!lost.empty())
                moves[b].second = index, any = true;
        }
        if (lost.empty())
            continue;
        const size_t n = index.size();
        flags_tmp.resize(n);
        // An old place past the end of the list belongs to a particle the list does not cover yet.
        // It starts unflagged, and below it gets a fresh serial and a starting side.
        for (size_t i = 0; i < n; ++i)
            flags_tmp[i] = index[i] < plane_flags[b].size() ? plane_flags[b][index[i]] : 0;
        plane_flags[b].swap(flags_tmp);
        serials_tmp.resize(n);
        for (size_t i = 0; i < n; ++i)
            serials_tmp[i] = index[i] < serials[b].size() ? serials[b][index[i]] : next_serial[b]++;
        serials[b].swap(serials_tmp);
        if (b < resumes.size() && !resumes[b].empty()) {
            std::vector<Resume> moved(n);
            for (size_t i = 0; i < n; ++i)
                if (index[i] < resumes[b].size())
                    moved[i] = resumes[b][index[i]];
            resumes[b].swap(moved);
        }
        for (size_t k = 0; k < screens.size(); ++k) {
            auto &side = sides[k][b];
            flags_tmp.resize(n);
            for (size_t i = 0; i < n; ++i) {
                const ParticleT &p = bunch.get_particle(i);
                flags_tmp[i] = index[i] < side.size() ? side[index[i]]
                               : p.is_valid()         ? starting_side_of(p, screens[k].frame, backward)
                                                      : 0;
            }
            side.swap(flags_tmp);
        }
    }
    if (any)
        move_histories(moves);
}

// Histories form one flat list over the bunches, so a loss in one shifts all that follow. With
// bunches of 3 and 2 and the second particle lost, the first bunch takes old entries 0 and 2, then
// from is 3 and to is 2, and old 3 and 4 move to 2 and 3.
void TimeTracking::move_histories(const std::vector<std::pair<size_t, std::vector<size_t>>> &moves) {
    std::vector<History> moved;
    for (size_t b = 0, from = 0, to = 0; b < moves.size(); ++b) {
        const auto &[before, index] = moves[b];
        // An empty index stands for no change, or for a bunch that lost everything. The second
        // case works too, as the bunch's size is then 0 and nothing is moved.
        const size_t n = index.empty() ? beam[b].get_particles().size() : index.size();
        moved.resize(std::min(to + n, Parallel_ODE_Solver::max_histories));
        for (size_t i = 0; i < n && to + i < moved.size(); ++i)
            if (const size_t k = from + (index.empty() ? i : index[i]); k < histories.size())
                moved[to + i] = std::move(histories[k]);
        from += before, to += n;
    }
    histories.swap(moved);
}

void TimeTracking::table_row() {
    // Remembered so that opening_events does not write a second row for the same clock.
    row_at = clock;
    const std::string &sel = v.tt_select;
    if (sel == "active_in_volume")
        v.transport_table.append(beam, active_in_volume());
    else if (sel == "all_in_volume")
        v.transport_table.append(beam, inside);
    else if (sel == "active")
        v.transport_table.append(beam, active());
    else
        v.transport_table.append(beam);
}

void TimeTracking::watch_point() {
    wp_at = clock;
    write_watch_point(v, wp_counter, beam, active(), beam.size());
}

// Time from the clock to step `to`, cut where clamp ends the tracking. Where nothing is cut it
// returns T itself, free of the rounding in end - clock. `to` must not be below steps, as the
// unsigned difference would wrap.
double TimeTracking::time_to(size_t to) const {
    const double T = double(to - steps) * dt, end = clamp(clock + T);
    return end == clock + T ? T : end - clock;
}

size_t TimeTracking::next_kick(size_t n) const {
    if (!n_total && !within_reach(n))
        return steps + chunk_from(steps);
    // Chunks end on the multiples of the shortest interval up to the
    // first at or past the budget; the event is due at the first chunk
    // end past its next multiple.
    const size_t next = (steps / n + 1) * n, due = (next + n_events - 1) / n_events * n_events;
    // With n 5, n_events 3 and steps 6, the next multiple is 10 and due is 12, the step at which
    // due_events will see 10 passed.
    if (!n_total)
        return due;
    const size_t end = n_events <= n_total ? (n_total + n_events - 1) / n_events * n_events : n_total;
    return std::min(due, end);
}

// Each kick covers the rest of the interval behind it and half the one ahead, which is only a
// forecast. For two intervals of 4 the kicks are 2, 4 and 2, 8 in all. If the first turns out to
// be 3, the second kick is (3 - 2) + 2 = 3, so the error is made good.
double TimeTracking::kick_time(Kicks &k, size_t n, bool last) {
    const double behind = steps == k.from ? 0.0 : cut ? clock - k.t_from : double(steps - k.from) * dt;
    const size_t to = last ? steps : next_kick(n);
    granted_to = std::max(granted_to, to);
    const double ahead = last ? 0.0 : time_to(to);
    const double time = (behind - k.granted) + ahead * 0.5;
    k.interval = last ? behind : ahead;
    k.from = steps, k.t_from = clock, k.granted = ahead * 0.5;
    return time;
}

void TimeTracking::space_charge(bool last) {
    // Comes before the engine is looked up, so the time account moves on even when the kick is
    // skipped.
    const double time = kick_time(sc_kicks, n_sc, last);
    // A shared pointer of its own keeps the engine alive through the loop.
    const std::shared_ptr<SpaceCharge> engine = HVX::SC_engine;
    if (!engine) {
        if (!sc_warned)
            HVX::warning() << "no space-charge engine is set: space-charge kicks are skipped\n";
        sc_warned = true;
        return;
    }
    for (Bunch6dT &b : beam) {
        if (b.size() == 0)
            continue;
        engine->compute_force(sc_force, b, active());
        b.kick(sc_force, time, active());
    }
}

void TimeTracking::collective(bool last) {
    const double time = kick_time(cfx_kicks, n_cfx, last);
    auto [received, created] = v.accumulate_forces_from_collective_effects(cfx_forces, beam, cfx_kicks.interval,
                                                                          active());
    // The new particles' sides first, then kicks and appends.
    for (size_t k = 0; k < screens.size(); ++k)
        for (size_t b = 0; b < beam.size() && b < created.size(); ++b) {
            const auto &fresh = created[b].get_particles();
            auto &side = sides[k][b];
            const size_t old = side.size();
            // The new entries go at the end, in the order of created, because the append below
            // puts the particles there in that order.
            side.resize(old + fresh.size(), 0);
            for (size_t i = 0; i < fresh.size(); ++i)
                side[old + i] = fresh[i].is_valid() ? starting_side_of(fresh[i], screens[k].frame, backward) : 0;
        }
    for (size_t b = 0; b < beam.size(); ++b) {
        if (received[b])
            beam[b].kick(cfx_forces[b], time, active());
        if (b < created.size() && created[b].size()) {
            beam[b].append(created[b]);
            plane_flags[b].resize(beam[b].size(), 0);
            while (serials[b].size() < beam[b].size())
                serials[b].push_back(next_serial[b]++);
        }
    }
}

// Starts the kick accounts afresh at the present clock. Rows and watch points come before the
// kicks, so they show the beam as it was before them.
void TimeTracking::opening_events() {
    sc_kicks = cfx_kicks = Kicks{0, clock};
    cut = false;
    granted_to = 0;
    if (n_tt && row_at != clock)
        table_row();
    if (n_wp && wp_at != clock)
        watch_point();
    if (n_sc)
        space_charge(false);
    if (n_cfx)
        collective(false);
}

void TimeTracking::due_events(bool last) {
    // Due when a multiple of n was passed in the chunk just done, so steps must already include
    // it. With n 5 and chunks of 3, steps 9 gives 1 against 1 and is not due, while 12 gives 2
    // against 1 and is. An n of 0 switches the event off before the division.
    const auto due = [&](size_t n) { return n && steps / n != (steps - chunk) / n; };
    if (due(n_tt))
        table_row();
    if (due(n_wp))
        watch_point();
    // The last call kicks even off schedule, to give the part of the interval behind that the
    // previous kick left open. Rows and watch points have nothing to close.
    if (due(n_sc) || (last && n_sc))
        space_charge(last);
    if (due(n_cfx) || (last && n_cfx))
        collective(last);
}

std::vector<Bunch6d> TimeTracking::to_bunches(const Records &records, double S) {
    std::vector<Bunch6d> out(records.size());
    for (size_t b = 0; b < records.size(); ++b) {
        out[b].S = S;
        auto &particles = out[b].get_particles();
        particles.reserve(records[b].size());
        for (const auto &[serial, rec] : records[b])
            particles.push_back(rec);
    }
    return out;
}

// Expects screens in the order of the n_own planes, the n_scr screens and then the BPMs, as the
// item number alone decides where a result goes.
void TimeTracking::finish(size_t n_own, size_t n_scr) {
    const double L = v.get_length();
    // Sized before the parallel loop, so that each worker only fills elements of its own.
    v.beams_at_screens.assign(n_scr, Beam());
    v.beams_at_screen_planes.assign(n_own, Beam());
    const auto as_beam = [](std::vector<Bunch6d> bunches) {
        Beam out;
        for (Bunch6d &b : bunches)
            out.append(b);
        return out;
    };
    HVX::parallel_for(
        screens.size() + 2,
        [&](size_t, size_t first, size_t last) {
            for (size_t item = first; item < last; ++item) {
                if (item == 0)
                    v.bunches_at_s0 = to_bunches(at_s0, 0.0);
                else if (item == 1)
                    v.bunches_at_s1 = to_bunches(at_s1, L);
                else {
                    const size_t k = item - 2;
                    // The planes divide the length evenly without its ends: for L 3 and two
                    // planes, S is 1 and 2.
                    if (k < n_own)
                        v.beams_at_screen_planes[k] =
                            as_beam(to_bunches(at_screens[k], double(k + 1) * L / double(n_own + 1)));
                    else if (k < n_own + n_scr)
                        v.beams_at_screens[k - n_own] =
                            as_beam(to_bunches(at_screens[k], screens[k].frame.origin[2] / 1000.0));
                    else {
                        const std::vector<Bunch6d> bunches = to_bunches(at_screens[k], 0.0);
                        Bpm &bpm = static_cast<Bpm &>(*v.bpms[k - n_own - n_scr].element);
                        // Only the first bunch gives a reading, and without good particles the BPM
                        // is left as it was, since there is no average to take.
                        if (!bunches.empty() && bunches[0].get_ngood() > 0) {
                            const Particle a = bunches[0].get_average_particle();
                            bpm.take_reading(StaticVector<3>(a.x, a.y, a.t), bunches[0].get_total_charge());
                        }
                    }
                }
            }
        },
        threads);
}

} // namespace volume_time
