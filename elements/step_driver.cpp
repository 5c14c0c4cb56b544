// Element::track_beam: the generic stepping of a beam through one element.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "beam/bunch_common.hpp"
#include "beam/row_read.hpp"
#include "beam/tile_columns.hpp"
#include "collective_effects/space_charge.hpp"
#include "core/failure_reason.hpp"
#include "core/parallel.hpp"
#include "elements/element.hpp"

namespace {

enum EventKind : int32_t { TT_EVENT = 0, SC_EVENT = 1, CFX_EVENT = 2, BOUNDARY_EVENT = 3 };

struct StepEvent {
    int32_t kind;
    int32_t weight_num; // kick weight, in lowest terms
    int32_t weight_den;
    double ds; // m, signed: the interval the event stands for
};

// L * p / q with the fraction reduced first, so that every product of the
// length with a step fraction rounds the same way.
double length_fraction(double L, uint64_t p, uint64_t q) {
    const uint64_t g = std::gcd(p, q);
    if (g > 1) {
        p /= g;
        q /= g;
    }
    return L * double(p) / double(q);
}

struct Weight {
    int32_t num, den;
};
Weight reduced(uint64_t p, uint64_t q) {
    const uint64_t g = std::gcd(p, q);
    return g ? Weight{int32_t(p / g), int32_t(q / g)} : Weight{0, 1};
}

// The c + 1 events of one kind at steps floor(N i / c), i = 0 .. c, met in
// order; the two end events share one interval, weighted so that the kick
// lengths of the kind add up to L. Found step by step rather than listed,
// so that a call allocates nothing for them.
struct EventSeries {
    int32_t kind;
    uint64_t N, c;
    uint64_t i = 0; // the next event
    Weight first, last;

    EventSeries(int32_t kind, uint64_t N, uint64_t c) : kind(kind), N(N), c(c) {
        first = reduced(N / c, 2 * N / c);
        last = reduced(uint64_t(first.den - first.num), uint64_t(first.den));
    }
    bool done() const { return i > c; }
    uint64_t step() const { return N * i / c; }
    // The next event, which is at step(); moves on to the one after it.
    StepEvent take(double L, bool backward) {
        const uint64_t e = step();
        const uint64_t f = i == c ? N / c : N * (i + 1) / c - e;
        const double ds = length_fraction(L, f, N);
        const Weight w = i == 0 ? first : i == c ? last : Weight{1, 1};
        ++i;
        return StepEvent{kind, w.num, w.den, backward ? -ds : ds};
    }
};

// Rows read by the steps that take the particles to them keep the radii of
// every row of a group: at most this many in all. A group also takes at most
// this many particle steps, each with its share of a row's read (tens of ns),
// so that a stop request waits a tenth of a second at most.
constexpr size_t radii_budget = size_t(1) << 24;
constexpr uint64_t most_steps = uint64_t(1) << 22;
// What reading one particle into a row costs, in drift steps: counted with
// the steps, a group of many rows of one step each asks about a stop as
// often as a pass of steps does (a million rows took a second per group).
constexpr uint64_t row_read_steps = 16;
constexpr size_t block = HVX::accumulation_block; // a row's fixed blocks

// Kept from call to call on each thread, so that a call allocates nothing
// once a bunch of its size has passed.
struct RowScratch {
    std::vector<HVX::RowRead> rows;
};

} // namespace

size_t Element::release_row_scratch() {
    const RowScratch kept = HVX::ThreadScratch<RowScratch>::take();
    size_t bytes = 0;
    for (const HVX::RowRead &row : kept.rows)
        bytes += row.bytes();
    return bytes;
}

size_t Element::read_rows(Bunch6d &bunch, uint64_t N, uint64_t k0, RowSteps steps, bool backward, bool exit,
                          size_t threads, double S0, Bunch6d_info *infos) {
    const double L = get_length();
    const auto S_at = [&](uint64_t k) {
        const double moved = length_fraction(L, k, N);
        return backward ? S0 - moved : S0 + moved;
    };
    const size_t count = steps.rows;
    Particle *const p = bunch.get_particles().data();
    const size_t n = bunch.size();
    if (n == 0) {
        for (size_t i = 0; i < count; ++i) {
            infos[i] = Bunch6d_info();
            infos[i].S = S_at(steps.at(i));
        }
        bunch.S = S_at(steps.at(count - 1));
        return 0;
    }
    // The reference of the rows, as get_reference_particle finds it.
    size_t r = 0;
    while (r < n && p[r].id != 0)
        ++r;
    const size_t blocks = (n + block - 1) / block;
    const size_t chunks = std::min(HVX::threads_for_particles(n, threads), blocks);
    const bool limited = is_limited();
    HVX::ThreadScratch<RowScratch> scratch;
    std::vector<HVX::RowRead> &rows = scratch->rows;

    size_t not_valid = 0;
    for (size_t j = 0; j < count;) {
        HVX::stop_if_pending();
        // The rows j .. j + g - 1 of this group: with its reference alive,
        // the rows but the last read it as they go; the last reads the bunch.
        size_t g = 0;
        uint64_t taken = 0;
        for (uint64_t from = j == 0 ? k0 : steps.at(j - 1); j + g < count; ++g) {
            const uint64_t to = steps.at(j + g), more = (to - from) * uint64_t(n);
            if (g > 0 && ((g + 1) * n > radii_budget || taken + more > most_steps))
                break;
            taken += more;
            from = to;
        }
        const bool watched = r < n && p[r].is_valid();
        if (!watched)
            g = 1;
        if (rows.size() < g)
            rows.resize(g);
        for (size_t i = 0; i < g; ++i)
            rows[i].start(blocks, n, chunks);
        HVX::StopPoll stop(HVX::particle_steps_per_question);
        // Block t through the group's first `depth` rows, each read as its
        // step leaves the block in cache; with `watch`, up to the row at
        // which the reference is no longer alive. The rows taken.
        const auto carry = [&](size_t thread, size_t t, size_t depth, bool watch) {
            const size_t first = t * block, last = std::min(n, first + block);
            for (size_t i = 0; i < depth && !stop.requested(); ++i) {
                const uint64_t a = j + i == 0 ? k0 : steps.at(j + i - 1), b = steps.at(j + i);
                const int from = step_index(a, N, backward), to = step_index(b, N, backward);
                const bool at_exit = exit && limited && j + i == count - 1;
                const auto step = [&](size_t chunk, size_t x, size_t y) {
                    HVX::in_pieces(
                        stop, chunk, x, y, b - a + row_read_steps,
                        [&](size_t u, size_t v) {
                            track0_chunk(p + u, p + v, from, to, int(N), chunk);
                            if (at_exit)
                                lose_outside_aperture(p + u, p + v, backward);
                        },
                        pass_granule());
                };
                HVX::RowRead &row = rows[i];
                HVX::row_block(p, n, row.blocks[t], thread, first, last, row.r2.data(),
                               row.counted ? &row.histogram : nullptr, HVX::BlockStep(step));
                if (watch) {
                    row.reference = p[r];
                    if (!row.reference.is_valid())
                        return i + 1;
                }
            }
            return depth;
        };
        size_t done = g;
        try {
            // The reference's block first: where its particle is lost, the
            // group ends, as the rows after need the bunch as they find it.
            const size_t reference_block = g > 1 ? r / block : blocks;
            if (g > 1)
                done = carry(0, reference_block, g, true);
            HVX::parallel_for(
                blocks,
                [&](size_t chunk, size_t first, size_t last) {
                    for (size_t t = first; t < last; ++t)
                        if (t != reference_block)
                            carry(chunk, t, done, false);
                },
                chunks);
            stop.throw_if_stopped();
        } catch (...) {
            HVX::drop_rows(rows, 0, g);
            throw;
        }
        HVX::drop_rows(rows, done, g);

        // Each row on one thread, but the last, which reads the bunch now as
        // that row found it.
        HVX::parallel_for(
            done - 1,
            [&](size_t chunk, size_t first, size_t last) {
                for (size_t i = first; i < last && !stop(chunk, n * row_read_steps); ++i)
                    infos[j + i] = bunch.info_from_blocks(rows[i].blocks, rows[i].r2, rows[i].histogram,
                                                          &rows[i].reference, nullptr, 1);
            },
            chunks);
        if (stop.requested()) {
            HVX::drop_rows(rows, 0, done);
            stop.throw_if_stopped();
        }
        HVX::RowRead &row = rows[done - 1];
        // A lossy exit row that is the lattice's only: it takes it again once
        // the lost particles are out.
        const bool only_clean = exit && tt_nsteps == 0 && j + done == count;
        infos[j + done - 1] =
            bunch.info_from_blocks(row.blocks, row.r2, row.histogram, nullptr, &not_valid, chunks, only_clean);
        for (size_t i = 0; i < done; ++i)
            infos[j + i].S = S_at(steps.at(j + i));
        j += done;
        bunch.S = S_at(steps.at(j - 1));
    }
    return not_valid;
}

void Element::pass_steps(Bunch6d &bunch, uint64_t N, uint64_t k0, uint64_t k1, bool backward, size_t threads) {
    const int from = step_index(k0, N, backward), to = step_index(k1, N, backward);
    Particle *const particles = bunch.get_particles().data();
    HVX::StopPoll stop(HVX::particle_steps_per_question);
    HVX::stop_if_pending();
    HVX::parallel_for(
        bunch.size(),
        [&](size_t thread, size_t first, size_t last) {
            HVX::in_pieces(
                stop, thread, first, last, k1 - k0,
                [&](size_t i, size_t j) { track0_chunk(particles + i, particles + j, from, to, int(N), thread); },
                pass_granule());
        },
        HVX::threads_for_particles(bunch.size(), threads));
    stop.throw_if_stopped();
}

void Element::warn_if_effects_idle() const {
    if (cfx_nsteps == 0 && !collective_effects.empty())
        HVX::warning() << describe() << " carries collective effects, but its cfx_nsteps is 0: this pass applies "
                                        "none of them. Set set_cfx_nsteps(n) to apply them n times along it.\n";
}

TransportTable Element::track_beam(Beam &beam, bool backward) {
    const uint64_t N = step_count();
    // The counts as the pass began: Python code inside it may change them.
    const size_t tt_steps = tt_nsteps, sc_steps = sc_nsteps;
    if (N > max_steps) { // step indices are 32-bit; the setters refuse such counts
        HVX::coded_failure_reason = describe() + ": its " + std::to_string(N) + " steps are more than the " +
                                    std::to_string(max_steps) + " a pass can count";
        throw HVX::EXCEPTION(1);
    }
    const size_t threads = may_call_python() ? 1 : HVX::number_of_threads;
    const double L = get_length();
    const size_t nbunches = beam.size();
    // The bunches' positions at the entrance: on the stack for a few bunches,
    // so that a call allocates nothing of its own for a small beam.
    double S0_few[4];
    std::vector<double> S0_many(nbunches > 4 ? nbunches : 0);
    double *const S0 = nbunches > 4 ? S0_many.data() : S0_few;
    for (size_t b = 0; b < nbunches; ++b)
        S0[b] = beam[b].S;

    // The effects the pass applies: Python code inside it (an effect, a
    // field) may add or clear the element's, which counts from the next pass.
    std::vector<std::shared_ptr<CollectiveEffect>> effects_taken;
    const size_t cfx_steps = cfx_nsteps;
    if (cfx_steps > 0)
        effects_taken = collective_effects;
    warn_if_effects_idle();
    const bool effects = !effects_taken.empty();
    TransportTable table;
    try {
        if (effects) {
            cfx_forces.resize(0);
            cfx_forces.resize(nbunches);
            cfx_total_forces.resize(0);
            cfx_total_forces.resize(nbunches);
        }
        track0_initialize(beam, backward);

        // At a step where several kinds meet, their events run in this order.
        EventSeries series[3] = {{TT_EVENT, N, 1}, {SC_EVENT, N, 1}, {CFX_EVENT, N, 1}};
        size_t kinds = 0;
        if (tt_steps > 0)
            series[kinds++] = EventSeries(TT_EVENT, N, tt_steps);
        if (sc_steps > 0)
            series[kinds++] = EventSeries(SC_EVENT, N, sc_steps);
        if (effects)
            series[kinds++] = EventSeries(CFX_EVENT, N, cfx_steps);

        const std::shared_ptr<SpaceCharge> engine = HVX::SC_engine;
        if (sc_steps > 0 && !engine)
            HVX::warning() << "no space-charge engine is set: the space-charge kicks of this element are skipped\n";

        // Kicks mark losses at the bunch's S: inside the element that must be
        // the event point measured from the entrance, so S is set to it for
        // the kick and restored after.
        auto kick_all = [&](uint64_t k, double length, auto &&force_of) {
            const double s_event = backward ? length_fraction(L, N - k, N) : length_fraction(L, k, N);
            for (size_t b = 0; b < beam.size(); ++b) {
                Bunch6d &bunch = beam[b];
                const double S = bunch.S;
                bunch.S = s_event;
                try {
                    bunch.kick(force_of(b, bunch), length);
                } catch (...) {
                    bunch.S = S;
                    throw;
                }
                bunch.S = S;
            }
        };

        // The row of the step just taken, one entry per bunch: read by the
        // step itself, block by block from cache, wherever a row falls.
        std::vector<Bunch6d_info> step_row;
        std::vector<Beam> secondaries;
        auto run_events = [&](uint64_t k, bool entrance) {
            for (size_t s = 0; s < kinds; ++s) {
                if (series[s].done() || series[s].step() != k)
                    continue;
                const StepEvent ev = series[s].take(L, backward);
                const double length = ev.weight_num * ev.ds / ev.weight_den;
                if (ev.kind == TT_EVENT) {
                    if (entrance)
                        continue;
                    table.rows.push_back(std::move(step_row));
                    step_row.clear();
                } else if (ev.kind == SC_EVENT) {
                    if (!engine)
                        continue;
                    kick_all(k, length, [&](size_t, const Bunch6d &bunch) -> const MatrixNd & {
                        engine->compute_force(sc_force, bunch, ParticleSelector());
                        return sc_force;
                    });
                } else if (ev.kind == CFX_EVENT) {
                    for (size_t b = 0; b < nbunches; ++b) {
                        const size_t n = beam[b].size();
                        MatrixNd &total = cfx_total_forces[b];
                        if (n == 0)
                            total = MatrixNd();
                        else
                            total.resize(n, 3);
                        total.set_all(0.0);
                    }
                    const uint64_t kk = backward ? N - k : k;
                    const double S_k = 1000.0 * length_fraction(L, kk, N); // mm
                    const double dS = 1000.0 * ev.ds;                      // mm
                    for (const auto &effect : effects_taken) {
                        const ParticleSelector &sel = particle_selector_for_collective_effects();
                        secondaries.push_back(effect->compute_force(cfx_forces, beam, S_k, dS, sel));
                        // Missing entries of a short force list add nothing.
                        const size_t m = std::min(cfx_total_forces.size(), cfx_forces.size());
                        for (size_t b = 0; b < m; ++b)
                            cfx_total_forces[b] += cfx_forces[b];
                    }
                    kick_all(k, length, [&](size_t b, const Bunch6d &) -> const MatrixNd & { return cfx_total_forces[b]; });
                    for (const Beam &extra : secondaries) {
                        if (extra.size() != beam.size() || extra.size() == 0)
                            continue;
                        for (size_t b = 0; b < extra.size(); ++b)
                            if (extra[b].size() > 0)
                                beam[b].append(extra[b]);
                    }
                    secondaries.clear();
                }
            }
        };

        const bool limited = is_limited();
        // The exit statistics can be taken in the last step when nothing
        // after it moves the particles: no kick at the exit (every kind has
        // an event there), a plain finalize; and, where there is a wall, no
        // own exit row: that row is read before the wall.
        const bool fuse_row = exit_row != nullptr && exit_is_plain() && sc_steps == 0 && !effects &&
                              !(tt_steps > 0 && limited);

        run_events(0, true);
        const bool kicks = sc_steps > 0 || effects;
        if (!kicks) {
            // Rows alone: each bunch passes them all, each block of particles
            // through as many as it can while it stays in cache.
            const RowSteps steps = tt_steps > 0 ? RowSteps{N, tt_steps} : RowSteps{N, 1};
            if (tt_steps > 0 || fuse_row) {
                // made asking about a stop: a million rows take half a second
                std::vector<Bunch6d_info> infos;
                infos.reserve(steps.rows);
                for (size_t i = 0; i < steps.rows; ++i) {
                    if (i % 4096 == 0)
                        HVX::stop_if_pending();
                    infos.emplace_back();
                    if (tt_steps > 0)
                        table.rows.emplace_back(nbunches);
                }
                for (size_t b = 0; b < nbunches; ++b) {
                    const size_t not_valid =
                        read_rows(beam[b], N, 0, steps, backward, fuse_row, threads, S0[b], infos.data());
                    if (tt_steps > 0) {
                        size_t i = 0;
                        for (std::vector<Bunch6d_info> &row : table.rows)
                            row[b] = infos[i++];
                    }
                    if (fuse_row) { // the same statistics of the same particles
                        exit_row->row.push_back(infos.back());
                        exit_row->not_valid += not_valid;
                    }
                }
            } else {
                for (size_t b = 0; b < nbunches; ++b) {
                    pass_steps(beam[b], N, 0, N, backward, threads);
                    beam[b].S = backward ? S0[b] - L : S0[b] + L;
                }
            }
        }
        for (uint64_t k0 = 0; kicks && k0 < N;) {
            uint64_t k1 = N;
            for (size_t s = 0; s < kinds; ++s)
                if (!series[s].done())
                    k1 = std::min(k1, series[s].step());
            const double moved = length_fraction(L, k1, N);
            // A row's event comes first at its step: the row reads the
            // particles as this step leaves them.
            bool row_here = false;
            for (size_t s = 0; s < kinds; ++s)
                row_here |= series[s].kind == TT_EVENT && !series[s].done() && series[s].step() == k1;
            step_row.clear();
            for (size_t b = 0; b < nbunches; ++b) {
                Bunch6d &bunch = beam[b];
                if (row_here) {
                    step_row.emplace_back();
                    read_rows(bunch, N, k0, RowSteps{k1, 1}, backward, false, threads, S0[b], &step_row.back());
                    continue;
                }
                pass_steps(bunch, N, k0, k1, backward, threads);
                bunch.S = backward ? S0[b] - moved : S0[b] + moved;
            }
            run_events(k1, false);
            k0 = k1;
        }

        track0_finalize(beam, backward);

        for (Bunch6d &bunch : beam) {
            if (!limited || fuse_row) // the last step has marked them
                break;
            Particle *particles = bunch.get_particles().data();
            HVX::parallel_for(
                bunch.size(),
                [&](size_t, size_t first, size_t last) {
                    lose_outside_aperture(particles + first, particles + last, backward);
                },
                HVX::threads_for_particles(bunch.size(), threads));
        }
        if (fuse_row)
            exit_row->done = true;
    } catch (...) {
        HVX::coded_failure_reason = HVX::reason_of_current_exception(); // the code alone would not say why
        throw HVX::EXCEPTION(1);
    }
    return table;
}

void Element::lose_outside_aperture(Particle *first, Particle *last, bool backward) const {
    if (!is_limited())
        return;
    const double exit_plane = backward ? 0.0 : get_length();
    // The shape decided once per call, not per particle.
    const auto lose = [&](auto inside) {
        for (Particle *p = first; p != last; ++p)
            if (p->is_valid() && !inside(p->x, p->y))
                p->S_lost = exit_plane;
    };
    if (shape == RECTANGULAR)
        lose([this](double x, double y) { return is_inside_rectangle(x, y); });
    else
        lose([this](double x, double y) { return is_inside_ellipse(x, y); });
}

double Element::moved_at(uint64_t k) const { return length_fraction(get_length(), k, step_count()); }

namespace {
// The one order of an element's events in a part of its pass over a tile:
// the entrance's face where the part starts the pass, the steps, and where it
// ends the pass the exit's face, then the exit's wall. A row read at the exit
// of the steps is the element's own exit row, before its face and wall.
template <class Entrance, class Steps, class Exit, class Wall>
void in_order(uint64_t k0, uint64_t k1, bool exit, Entrance entrance, Steps steps, Exit exit_face, Wall wall) {
    if (k0 == 0)
        entrance();
    if (k0 != k1)
        steps();
    if (exit) {
        exit_face();
        wall();
    }
}
} // namespace

void Element::track_tile(Particle *first, Particle *last, bool backward, size_t thread,
                         const SteadyKinematics *steady) const {
    const uint64_t N = step_count();
    track_tile_steps(first, last, backward, 0, N, N, thread, steady, true);
}

void Element::track_tile_steps(Particle *first, Particle *last, bool backward, uint64_t k0, uint64_t k1, uint64_t N,
                               size_t thread, const SteadyKinematics *steady, bool exit) const {
    const int from = step_index(k0, N, backward), to = step_index(k1, N, backward);
    in_order(
        k0, k1, exit, [&] { tile_entrance(first, last, backward); },
        [&] {
            if (steady)
                track0_steady_chunk(first, last, from, to, int(N), thread, *steady);
            else
                track0_chunk(first, last, from, to, int(N), thread);
        },
        [&] { tile_exit(first, last, backward); }, [&] { lose_outside_aperture(first, last, backward); });
}

void Element::track_tile_columns(const TileColumns &c, size_t first, size_t last, bool backward, size_t thread,
                                 const SteadyKinematics &steady, uint64_t k0, uint64_t k1, bool exit) const {
    bool walled = false; // the steps tested the exit's wall
    in_order(
        k0, k1, exit, [&] { columns_entrance(c, first, last, backward); },
        [&] { walled = track_columns(c, first, last, backward, thread, steady, k0, k1, exit); },
        [&] { columns_exit(c, first, last, backward); },
        [&] {
            if (!walled)
                lose_outside_aperture(c, first, last, backward);
        });
}
