// Runs of elements that move every particle by itself: the bunch is cut into
// fixed tiles, and each thread carries a tile through the whole run while it
// stays in cache, reading each element's row from it as it goes. The rows are
// merged after the run in tile order, which is the order of the row's fixed
// blocks: the bits are those of passing the elements one at a time.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <utility>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "beam/bunch_common.hpp"
#include "beam/row_read.hpp"
#include "beam/steady_kinematics.hpp"
#include "beam/tile_columns.hpp"
#include "core/parallel.hpp"
#include "tracking/bpm.hpp"
#include "tracking/lattice.hpp"

namespace {

// A tile is one block of the row's read, so its moments are the row's own.
constexpr size_t tile = HVX::accumulation_block;
// A run keeps the radii of each of its rows: at most this many in all, and
// this many rows.
constexpr size_t radii_budget = size_t(1) << 24;
constexpr size_t most_elements = 64;
// Particle steps of a run, at most (but its first element's): tens of ns
// each, so that a stop request waits a fraction of a second at most.
constexpr uint64_t most_steps = uint64_t(1) << 24;

struct ElementRow : HVX::RowRead {
    Bunch6d_info info;
};

// Kept from run to run on each thread, so that a run allocates nothing once
// a bunch of its size has passed; freed when the outermost track ends, with
// the scratch of the elements' own rows.
struct TileScratch {
    std::vector<Element *> run;
    std::vector<Bpm *> monitors;     // per element of the run, or null
    std::vector<HVX::RowRead> middles; // per element: a monitor's reading row
    std::vector<std::vector<double>> charges; // per element: a monitor's charge per tile, e
    std::vector<size_t> at; // the stage of each
    std::vector<Element *> objects; // the run's, each once, in order
    std::vector<ElementRow> rows;
    std::vector<Particle> out; // a run's result, the bunch's own storage after it
    std::vector<size_t> stops; // per tile: the last element it passed
    std::vector<SteadyKinematicsTable> steady; // per thread: its tile's
    std::vector<TileColumnsTable> columns;     // the same
    std::vector<TileMemo> memos;               // the same
};

bool passes_by_tiles(const Lattice::Element_3d &p) {
    const Element &e = *p.element;
    return p.offset.is_identity() && e.moves_by_tiles() && !e.may_call_python() && e.tt_nsteps == 0 &&
           e.sc_nsteps == 0 && (e.cfx_nsteps == 0 || e.collective_effects.empty()) &&
           e.step_count() <= uint64_t(std::numeric_limits<int32_t>::max());
}

} // namespace

void Lattice::release_tile_scratch() {
    size_t held = Element::release_row_scratch(); // bytes
    {
        const TileScratch kept = HVX::ThreadScratch<TileScratch>::take();
        held += kept.out.capacity() * sizeof(Particle);
        for (const ElementRow &row : kept.rows)
            held += row.bytes();
        for (const HVX::RowRead &row : kept.middles)
            held += row.bytes();
    }
#ifdef __GLIBC__
    // After large frees the allocator keeps tens of MB in its arenas (one per
    // worker thread) for the next; a script that tracks a large bunch once
    // wants them back.
    if (held > (size_t(16) << 20))
        malloc_trim(0);
#endif
}

Lattice::TileRun Lattice::track_tiles(Beam &beam, Tracking &tracking, size_t k, bool backward, size_t &failed) {
    if (beam.size() != 1)
        return {};
    Bunch6d &bunch = beam[0];
    std::vector<Particle> &particles = bunch.get_particles();
    const size_t n = particles.size();
    if (n == 0)
        return {};
    // Each row's reference is the first particle with id 0; its state at each
    // read is kept, which needs it alive at the start (it nearly always is).
    const auto found = std::find_if(particles.begin(), particles.end(), [](const Particle &p) { return p.id == 0; });
    if (found == particles.end() || !found->is_valid())
        return {};
    const size_t r = size_t(found - particles.begin());

    HVX::ThreadScratch<TileScratch> scratch;
    std::vector<Element *> &run = scratch->run;
    std::vector<size_t> &at = scratch->at;
    std::vector<Bpm *> &monitors = scratch->monitors;
    std::vector<HVX::RowRead> &middles = scratch->middles;
    std::vector<std::vector<double>> &charges = scratch->charges;
    std::vector<Element *> &objects = scratch->objects;
    std::vector<ElementRow> &rows = scratch->rows;
    std::vector<Particle> &out = scratch->out;
    std::vector<size_t> &stops = scratch->stops;
    std::vector<SteadyKinematicsTable> &steady = scratch->steady;
    std::vector<TileColumnsTable> &columns = scratch->columns;
    std::vector<TileMemo> &memos = scratch->memos;
    const std::vector<Stage> &stages = tracking.stages;
    const size_t most = std::min(most_elements, std::max<size_t>(1, radii_budget / n));
    run.clear();
    at.clear();
    monitors.clear();
    uint64_t steps = 0;
    size_t rows_read = 0; // a monitor's reading is one more
    for (size_t j = k; j < stages.size(); ++j) {
        if (stages[j].kind != Stage::element) // marks move no particle
            continue;
        const Element_3d &p = stages[j].placement;
        if (!passes_by_tiles(p))
            break;
        Bpm *monitor = dynamic_cast<Bpm *>(p.element.get());
        const uint64_t more = monitor ? monitor->reading_steps() : p.element->step_count();
        steps = more > most_steps / n ? most_steps + 1 : std::min(steps + n * more, most_steps + 1);
        rows_read += monitor ? 2 : 1;
        if (!run.empty() && (steps > most_steps || rows_read > most))
            break;
        run.push_back(p.element.get());
        at.push_back(j);
        monitors.push_back(monitor);
    }
    const size_t E = run.size();
    if (E == 0)
        return {};
    // An element placed several times is set up once for all its places.
    objects.clear();
    for (Element *e : run)
        if (std::find(objects.begin(), objects.end(), e) == objects.end())
            objects.push_back(e);

    const size_t tiles = (n + tile - 1) / tile;
    const size_t threads = std::min(HVX::number_of_threads, tiles);
    if (steady.size() < threads)
        steady.resize(threads);
    // Where every element of the run moves columns, a tile is carried in
    // columns from its first element to its last.
    const bool in_columns =
        std::all_of(run.begin(), run.begin() + E, [](const Element *e) { return e->moves_columns(); });
    if (in_columns && columns.size() < threads)
        columns.resize(threads), memos.resize(threads);
    if (rows.size() < E)
        rows.resize(E);
    for (size_t e = 0; e < E; ++e)
        rows[e].start(tiles, n, threads);
    if (middles.size() < E)
        middles.resize(E), charges.resize(E);
    for (size_t e = 0; e < E; ++e)
        if (monitors[e]) { // the reading's radii are not ranked
            middles[e].blocks.resize(tiles);
            middles[e].r2.resize(n);
            charges[e].resize(tiles);
        }
    // An element's pass over particles first .. last - 1, a monitor's in the
    // two halves its reading cuts it in.
    const auto half = [&](size_t e) { return monitors[e]->reading_steps() / 2; };
    const auto pass_tile = [&](size_t e, Particle *first, Particle *last, size_t thread,
                               const SteadyKinematics *k) {
        if (!monitors[e])
            return run[e]->track_tile(first, last, backward, thread, k);
        const uint64_t N = monitors[e]->reading_steps();
        run[e]->track_tile_steps(first, last, backward, 0, half(e), N, thread, k);
        run[e]->track_tile_steps(first, last, backward, half(e), N, N, thread, k);
    };
    // A particle lost inside the run ends it at that element, as the rows and
    // the losses after it need the bunch without it; the tiles that went on
    // pass again from where they started. So a run of several elements
    // writes its tiles apart and leaves the bunch as it found it, which costs
    // no more memory traffic than moving it in place; the two then swap.
    const bool replayable = E > 1;
    if (replayable)
        out.resize(n);
    stops.assign(tiles, E - 1);
    const auto clear_histograms = [&](size_t from) { HVX::drop_rows(rows, from, E); };

    const Particle *source = particles.data();
    Particle *data = replayable ? out.data() : particles.data();
    const size_t reference_tile = r / tile;
    size_t cut = E - 1;
    try {
        for (Element *e : objects)
            e->tiles_begin(beam, backward);
        std::atomic<size_t> next{0}, first_loss{E - 1};
        HVX::parallel_for(
            threads,
            [&](size_t thread, size_t, size_t) {
                for (size_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < tiles;) {
                    const size_t first = t * tile, last = std::min(n, first + tile);
                    // No element of a run changes a particle's mass, charge or momentum
                    // (and those that read these entries check). In columns, the
                    // records are read block by block as the first element takes
                    // them, and written after the last.
                    TileColumns tile_columns;
                    if (in_columns) {
                        steady[thread].prepare(last - first, source[first]);
                        tile_columns = columns[thread].prepare(source + first, last - first, source[first]);
                        memos[thread].clear((last - first + TileColumns::block - 1) / TileColumns::block);
                        tile_columns.memo = &memos[thread];
                    } else {
                        if (replayable)
                            std::copy(source + first, source + last, data + first);
                        steady[thread].take(data + first, last - first);
                    }
                    const SteadyKinematics kinematics = steady[thread].get();
                    size_t stop = E - 1;
                    for (size_t e = 0; e < E; ++e) {
                        if (e > first_loss.load(std::memory_order_relaxed)) {
                            stop = e - 1;
                            break;
                        }
                        const Element &element = *run[e];
                        const Bpm *monitor = monitors[e];
                        const uint64_t N = monitor ? monitor->reading_steps() : 0, M = N / 2;
                        const auto step = [&](size_t chunk, size_t from, size_t to) {
                            const SteadyKinematics k = kinematics.from(from - first);
                            if (monitor)
                                element.track_tile_steps(data + from, data + to, backward, M, N, N, chunk, &k);
                            else
                                element.track_tile(data + from, data + to, backward, chunk, &k);
                        };
                        if (monitor) {
                            const auto first_half = [&](size_t chunk, size_t from, size_t to) {
                                const SteadyKinematics k = kinematics.from(from - first);
                                element.track_tile_steps(data + from, data + to, backward, 0, M, N, chunk, &k);
                            };
                            HVX::row_block(data, n, middles[e].blocks[t], thread, first, last,
                                           middles[e].r2.data(), nullptr, HVX::BlockStep(first_half));
                        }
                        const auto column_step = [&](size_t chunk, size_t from, size_t to) {
                            if (e == 0) {
                                TileColumnsTable::fill(tile_columns, from - first, to - first);
                                steady[thread].fill(source + from, from - first, to - first);
                            }
                            element.track_columns(tile_columns, from - first, to - first, backward, chunk,
                                                  kinematics);
                        };
                        ElementRow &row = rows[e];
                        HVX::RadiusHistogram *histogram = row.counted ? &row.histogram : nullptr;
                        if (in_columns)
                            HVX::row_block(tile_columns, kinematics, row.blocks[t], thread, first, last,
                                           row.r2.data(), histogram, HVX::BlockStep(column_step));
                        else
                            HVX::row_block(data, n, row.blocks[t], thread, first, last, row.r2.data(), histogram,
                                           HVX::BlockStep(step));
                        if (t == reference_tile)
                            row.reference = in_columns ? tile_columns.particle(r - first) : data[r];
                        if (monitor) { // the charge after it, as get_total_charge sums a block
                            double charge = 0.0;
                            for (size_t i = first; i < last; ++i)
                                if (data[i].is_valid())
                                    charge += data[i].Q * data[i].N;
                            charges[e][t] = charge;
                        }
                        if (row.blocks[t].not_valid != 0) {
                            stop = e;
                            size_t seen = first_loss.load(std::memory_order_relaxed);
                            while (e < seen && !first_loss.compare_exchange_weak(seen, e, std::memory_order_relaxed))
                                ;
                            break;
                        }
                    }
                    if (in_columns)
                        TileColumnsTable::give(tile_columns, data + first);
                    stops[t] = stop;
                }
            },
            threads);
        cut = *std::min_element(stops.begin(), stops.end());
    } catch (...) {
        clear_histograms(0);
        throw;
    }
    // Every tile to the state after element `to`.
    const auto replay = [&](size_t to) {
        HVX::parallel_for(
            tiles,
            [&](size_t thread, size_t begin, size_t end) {
                for (size_t t = begin; t < end; ++t) {
                    if (stops[t] == to)
                        continue;
                    const size_t first = t * tile, last = std::min(n, first + tile);
                    std::copy(source + first, source + last, data + first);
                    for (size_t e = 0; e <= to; ++e)
                        pass_tile(e, data + first, data + last, thread, nullptr);
                    stops[t] = to;
                }
            },
            threads);
    };
    // An element that failed ends the run where passing the elements one at
    // a time stops: the exit of the first place it failed in. The tiles go
    // back there while every element of the run can still move them
    // (tiles_end releases what they move with).
    const auto fails = [&](size_t e) { return run[e]->tiles_failed(); };
    size_t first_failed = 0;
    while (first_failed <= cut && !fails(first_failed))
        ++first_failed;
    if (first_failed <= cut && objects.size() < E) {
        // An element placed twice fails for all its places, some perhaps
        // past the cut: pass the places one after the other from the
        // start, set up anew, until one fails. Failures are rare.
        for (Element *e : objects)
            e->tiles_begin(beam, backward);
        HVX::parallel_for(
            n, [&](size_t, size_t first, size_t last) { std::copy(source + first, source + last, data + first); },
            threads);
        for (size_t e = 0; e <= cut; ++e) {
            HVX::parallel_for(
                tiles,
                [&](size_t thread, size_t begin, size_t end) {
                    for (size_t t = begin; t < end; ++t)
                        pass_tile(e, data + t * tile, data + std::min(n, (t + 1) * tile), thread, nullptr);
                },
                threads);
            if (fails(e)) {
                cut = e;
                break;
            }
        }
        std::fill(stops.begin(), stops.end(), cut);
    } else if (first_failed < cut) {
        cut = first_failed;
    }
    if (*std::max_element(stops.begin(), stops.end()) > cut)
        replay(cut);
    if (replayable) {
        particles.swap(out);
        source = out.data();
        data = particles.data();
    }

    const auto pass = [&](size_t e) {
        bunch.S = backward ? bunch.S - run[e]->get_length() : bunch.S + run[e]->get_length();
    };
    // Rows 0 .. count - 1 into their lattices' tables, each at its
    // element's exit, and the marks before the cut element passed.
    size_t next_mark = k;
    const auto marks_before = [&](size_t stage) {
        for (; next_mark < stage; ++next_mark)
            if (stages[next_mark].kind == Stage::enter)
                enter(stages[next_mark], tracking);
            else if (stages[next_mark].kind == Stage::leave)
                leave(stages[next_mark], tracking);
        next_mark = stage + 1;
    };
    // The readings of the monitors 0 .. count - 1, each as its track takes it.
    const auto take_readings = [&](size_t count) {
        for (size_t e = 0; e < count; ++e)
            if (monitors[e]) {
                double charge = 0.0;
                for (double c : charges[e])
                    charge += c;
                monitors[e]->take_reading(Bunch6d::centroid_from_blocks(middles[e].blocks), charge);
            }
    };
    const auto append_rows = [&](size_t count) {
        for (size_t e = 0; e < count; ++e) {
            marks_before(at[e]);
            pass(e);
            rows[e].info.S = bunch.S;
            TransportTable &table = stages[at[e]].owner->transport_table;
            table.rows.push_back({rows[e].info});
            tracking.last = &table;
        }
        if (count <= cut)
            marks_before(at[cut]);
    };
    // Only the last element can have lost particles: its row is the
    // lattice's to take once they are out, so that it is the bunch's own
    // statistics (and no lost reference is looked for).
    size_t not_valid = 0;
    for (const HVX::RowMoments &b : rows[cut].blocks)
        not_valid += b.not_valid;
    const size_t with_rows = not_valid == 0 ? cut + 1 : cut;
    clear_histograms(with_rows);
    const auto read_rows = [&](size_t count) {
        HVX::parallel_for(
            count,
            [&](size_t, size_t first, size_t last) {
                for (size_t e = first; e < last; ++e)
                    rows[e].info = bunch.info_from_blocks(rows[e].blocks, rows[e].r2, rows[e].histogram,
                                                          &rows[e].reference, nullptr, 1);
            },
            std::min(threads, std::max<size_t>(count, 1)));
    };

    // The elements passed, each once, the last one's last: only it can
    // fail. Those past the cut are set up anew before their next pass.
    failed = at[cut];
    try {
        for (Element *e : objects)
            if (e != run[cut] && std::find(run.begin(), run.begin() + cut, e) != run.begin() + cut)
                e->tiles_end(beam, backward);
        run[cut]->tiles_end(beam, backward);
    } catch (...) {
        // As passing one element at a time leaves it: through the element
        // that failed, with the rows before it.
        clear_histograms(cut);
        read_rows(cut);
        append_rows(cut);
        take_readings(cut);
        pass(cut);
        throw;
    }
    read_rows(with_rows);
    append_rows(with_rows);
    take_readings(cut + 1);
    if (with_rows == cut) {
        pass(cut);
        stages[at[cut]].owner->transport_table.rows.emplace_back(); // its lattice's, after the losses
    }
    return {at[cut] - k + 1, not_valid};
}
