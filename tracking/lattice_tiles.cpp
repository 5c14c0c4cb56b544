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
// Elements of the first run after a loss that cut a run short.
constexpr size_t first_reach = 4;
// Particle steps of a run, at most (but its first element's): tens of ns
// each, so that a stop request waits a fraction of a second at most.
constexpr uint64_t most_steps = uint64_t(1) << 24;

struct ElementRow : HVX::RowRead {
    Bunch6d_info info;
};

// Where a run reads an element before its exit: a monitor's reading at the
// middle, or the element's own rows but the last (at the exit, the run's row).
struct InsideReads {
    Bpm *monitor = nullptr;
    uint64_t N = 0;             // the element's steps as its track takes them
    std::vector<uint64_t> cuts; // the steps read at, ascending, below N
    std::vector<HVX::RowRead> rows;
    std::vector<double> charges; // a monitor's charge per tile, e
    std::vector<Bunch6d_info> infos; // the element's rows
    // Steps from the entrance to read j (the exit for j = cuts.size()).
    uint64_t from(size_t j) const { return j == 0 ? 0 : cuts[j - 1]; }
    uint64_t to(size_t j) const { return j == cuts.size() ? N : cuts[j]; }
};

// Kept from run to run on each thread, so that a run allocates nothing once
// a bunch of its size has passed; freed when the outermost track ends, with
// the scratch of the elements' own rows.
struct TileScratch {
    std::vector<Element *> run;
    std::vector<InsideReads> inside; // per element of the run
    std::vector<size_t> at; // the stage of each
    std::vector<Element *> objects; // the run's, each once, in order
    std::vector<ElementRow> rows;
    std::vector<Particle> out; // a run's result, the bunch's own storage after it
    std::vector<size_t> stops; // per tile: the last element it passed
    std::vector<SteadyKinematicsTable> steady; // per thread: its tile's
    std::vector<TileColumnsTable> columns;     // the same
    std::vector<TileMemo> memos;               // the same
    std::vector<size_t> holes, again;          // where particles were lost; the blocks read again
};

bool passes_by_tiles(const Lattice::Element_3d &p) {
    const Element &e = *p.element;
    return p.offset.is_identity() && e.moves_by_tiles() && !e.may_call_python() && e.sc_nsteps == 0 &&
           (e.cfx_nsteps == 0 || e.collective_effects.empty()) &&
           e.step_count() <= uint64_t(std::numeric_limits<int32_t>::max());
}

// What a run reads of element e inside it: its steps and the cuts of its
// reads; false, with nothing planned, for more than `most` reads in all (the
// element then reads its own rows by itself, in groups).
bool plan_reads(InsideReads &r, Element *e, size_t most) {
    r.monitor = dynamic_cast<Bpm *>(e);
    r.cuts.clear();
    if (r.monitor) {
        r.N = r.monitor->reading_steps();
        r.cuts.push_back(r.N / 2);
        return 2 <= most;
    }
    if (std::max<size_t>(e->tt_nsteps, 1) > most)
        return false;
    r.N = e->step_count();
    for (size_t i = 0; i + 1 < e->tt_nsteps; ++i)
        r.cuts.push_back(e->row_step(i));
    return true;
}

// The particles lost in a run's last element out of the bunch, into its
// lattice's lost list (`exit_plane`, m from the element's entrance, is where
// its track leaves the bunch): only the blocks whose read counted them are
// searched. The lattice's row after it is then the bunch's statistics: with
// `read` (the exit read's histogram unspent), the blocks the removal left as
// they were keep their moments and only the others are read again.
void take_out_lost(Beam &beam, double exit_plane, ElementRow &row, bool read, Lattice &owner,
                   std::vector<size_t> &holes, std::vector<size_t> &again) {
    Bunch6d &bunch = beam[0];
    const std::vector<Particle> &particles = bunch.get_particles();
    const size_t n = particles.size();
    holes.clear();
    for (size_t b = 0; b < row.blocks.size(); ++b)
        if (row.blocks[b].not_valid != 0)
            for (size_t i = b * tile, last = std::min(n, i + tile); i < last; ++i)
                if (!particles[i].is_valid())
                    holes.push_back(i);
    const std::vector<Particle> &out = bunch.remove_lost_particles(holes);
    // Their loss positions from the element's entrance to S along the line,
    // as its frame left them (NaN stays NaN).
    for (const Particle &p : out) {
        owner.lost_particles.push_back(p);
        owner.lost_particles.back().S_lost = Offset::loss_along_line(p.S_lost, bunch.S, exit_plane);
    }
    TransportTable &table = owner.transport_table;
    const size_t alive = particles.size();
    if (!read || alive == 0) {
        row.drop();
        table.append(beam);
        return;
    }
    // A block changed where a hole took a particle from behind, and the last
    // where the bunch now ends inside it.
    again.clear();
    for (size_t h : holes)
        if (h < alive && (again.empty() || again.back() != h / tile))
            again.push_back(h / tile);
    const size_t blocks = (alive + tile - 1) / tile;
    if (alive % tile != 0 && (again.empty() || again.back() != blocks - 1))
        again.push_back(blocks - 1);
    row.blocks.resize(blocks);
    const auto none = [](size_t, size_t, size_t) {};
    if (!again.empty())
        HVX::parallel_for(
            again.size(),
            [&](size_t thread, size_t first, size_t last) {
                for (size_t j = first; j < last; ++j) {
                    const size_t b = again[j];
                    HVX::row_block(particles.data(), alive, row.blocks[b], thread, b * tile,
                                   std::min(alive, (b + 1) * tile), row.r2.data(), nullptr, HVX::BlockStep(none));
                }
            },
            std::min(again.size(), HVX::number_of_threads));
    table.rows.push_back({bunch.info_from_blocks(row.blocks, row.r2, row.histogram, nullptr, nullptr)});
}

// Lowers `least` to e, from any thread.
void lower(std::atomic<size_t> &least, size_t e) {
    size_t seen = least.load(std::memory_order_relaxed);
    while (e < seen && !least.compare_exchange_weak(seen, e, std::memory_order_relaxed))
        ;
}

} // namespace

void Lattice::release_tile_scratch() {
    size_t held = Element::release_row_scratch(); // bytes
    {
        const TileScratch kept = HVX::ThreadScratch<TileScratch>::take();
        held += kept.out.capacity() * sizeof(Particle);
        for (const ElementRow &row : kept.rows)
            held += row.bytes();
        for (const InsideReads &reads : kept.inside)
            for (const HVX::RowRead &row : reads.rows)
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
    std::vector<InsideReads> &inside = scratch->inside;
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
    uint64_t steps = 0;
    size_t rows_read = 0; // the reads inside elements count too
    for (size_t j = k; j < stages.size(); ++j) {
        if (stages[j].kind != Stage::element) // marks move no particle
            continue;
        if (run.size() == tracking.reach)
            break;
        const Element_3d &p = stages[j].placement;
        if (!passes_by_tiles(p))
            break;
        if (inside.size() <= run.size())
            inside.resize(run.size() + 1);
        InsideReads &reads = inside[run.size()];
        if (!plan_reads(reads, p.element.get(), most))
            break;
        steps = reads.N > most_steps / n ? most_steps + 1 : std::min(steps + n * reads.N, most_steps + 1);
        rows_read += 1 + reads.cuts.size();
        if (!run.empty() && (steps > most_steps || rows_read > most))
            break;
        run.push_back(p.element.get());
        at.push_back(j);
        if (tracking.lossy && (*tracking.lossy)[j])
            break;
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
    for (size_t e = 0; e < E; ++e) {
        rows[e].start(tiles, n, threads);
        InsideReads &reads = inside[e];
        reads.rows.resize(reads.cuts.size());
        for (HVX::RowRead &row : reads.rows)
            row.start(tiles, n, threads, !reads.monitor);
        if (reads.monitor)
            reads.charges.resize(tiles);
    }
    // An element's pass over particles first .. last - 1, in the parts its
    // reads cut it in.
    const auto pass_tile = [&](size_t e, Particle *first, Particle *last, size_t thread,
                               const SteadyKinematics *k) {
        const InsideReads &reads = inside[e];
        for (size_t j = 0; j <= reads.cuts.size(); ++j)
            run[e]->track_tile_steps(first, last, backward, reads.from(j), reads.to(j), reads.N, thread, k);
    };
    // A particle lost inside the run ends it at that element, as the rows and
    // the losses after it need the bunch without it; the tiles that went on
    // pass again from where they started. So a run of several elements
    // writes its tiles apart and leaves the bunch as it found it, which costs
    // no more memory traffic than moving it in place; the two then swap.
    const bool replayable = E > 1 || !inside[0].cuts.empty();
    if (replayable)
        out.resize(n);
    stops.assign(tiles, E - 1);
    const auto clear_histograms = [&](size_t from) {
        HVX::drop_rows(rows, from, E);
        for (size_t e = from; e < E; ++e)
            HVX::drop_rows(inside[e].rows, 0, inside[e].rows.size());
    };

    const Particle *source = particles.data();
    Particle *data = replayable ? out.data() : particles.data();
    const size_t reference_tile = r / tile;
    size_t cut = E - 1;
    try {
        for (Element *e : objects)
            e->tiles_begin(beam, backward);
        std::atomic<size_t> next{0}, first_loss{E - 1};
        // The first element whose own rows lose the reference inside it: the
        // rows after need the bunch as it then is, which only its own track
        // keeps; the run ends before it.
        std::atomic<size_t> unread{E};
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
                        InsideReads &reads = inside[e];
                        // The part of the element's steps up to read j.
                        size_t j = 0;
                        const auto step = [&](size_t chunk, size_t from, size_t to) {
                            const SteadyKinematics k = kinematics.from(from - first);
                            element.track_tile_steps(data + from, data + to, backward, reads.from(j), reads.to(j),
                                                     reads.N, chunk, &k);
                        };
                        const auto column_step = [&](size_t chunk, size_t from, size_t to) {
                            if (e == 0 && j == 0) {
                                TileColumnsTable::fill(tile_columns, from - first, to - first);
                                steady[thread].fill(source + from, from - first, to - first);
                            }
                            element.track_columns(tile_columns, from - first, to - first, backward, chunk,
                                                  kinematics, reads.from(j), reads.to(j));
                        };
                        // Reads the row at the end of the next part of the element.
                        const auto read = [&](HVX::RowRead &row) {
                            HVX::RadiusHistogram *histogram = row.counted ? &row.histogram : nullptr;
                            if (in_columns)
                                HVX::row_block(tile_columns, kinematics, row.blocks[t], thread, first, last,
                                               row.r2.data(), histogram, HVX::BlockStep(column_step));
                            else
                                HVX::row_block(data, n, row.blocks[t], thread, first, last, row.r2.data(),
                                               histogram, HVX::BlockStep(step));
                            if (t == reference_tile)
                                row.reference = in_columns ? tile_columns.particle(r - first) : data[r];
                        };
                        bool readable = true;
                        for (; j < reads.cuts.size(); ++j) {
                            read(reads.rows[j]);
                            readable &= reads.monitor || t != reference_tile || reads.rows[j].reference.is_valid();
                        }
                        if (!readable) {
                            stop = e; // passed in part: replayed
                            lower(unread, e);
                            lower(first_loss, e);
                            break;
                        }
                        ElementRow &row = rows[e];
                        read(row);
                        if (reads.monitor) { // the charge after it, as get_total_charge sums a block
                            double charge = 0.0;
                            if (in_columns) {
                                for (size_t i = 0; i < last - first; ++i)
                                    if (tile_columns.valid(i))
                                        charge += tile_columns.Q[i] * tile_columns.N[i];
                            } else {
                                for (size_t i = first; i < last; ++i)
                                    if (data[i].is_valid())
                                        charge += data[i].Q * data[i].N;
                            }
                            reads.charges[t] = charge;
                        }
                        if (row.blocks[t].not_valid != 0) {
                            stop = e;
                            lower(first_loss, e);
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
        if (unread.load() <= cut) {
            if (unread.load() == 0) { // nothing passed: the element goes its own way
                clear_histograms(0);
                return {};
            }
            cut = unread.load() - 1;
        }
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
            if (inside[e].monitor) {
                double charge = 0.0;
                for (double c : inside[e].charges)
                    charge += c;
                inside[e].monitor->take_reading(Bunch6d::centroid_from_blocks(inside[e].rows[0].blocks), charge);
            }
    };
    const auto own_rows = [&](size_t e) { return !inside[e].monitor && run[e]->tt_nsteps > 0; };
    // Element e's own rows into its lattice's table, the last its exit row;
    // S0 the bunch's S at its entrance.
    const auto append_own_rows = [&](size_t e, double S0) {
        TransportTable &table = stages[at[e]].owner->transport_table;
        const InsideReads &reads = inside[e];
        for (size_t j = 0; j < reads.cuts.size(); ++j) {
            Bunch6d_info info = reads.infos[j];
            const double moved = run[e]->moved_at(reads.cuts[j]);
            info.S = backward ? S0 - moved : S0 + moved;
            table.rows.push_back({info});
        }
        table.rows.push_back({rows[e].info});
    };
    const auto append_rows = [&](size_t count) {
        for (size_t e = 0; e < count; ++e) {
            marks_before(at[e]);
            const double S0 = bunch.S;
            pass(e);
            rows[e].info.S = bunch.S;
            if (own_rows(e))
                append_own_rows(e, S0);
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
    // A loss that the plan did not foresee cut the run short: losses come in
    // clusters along a line, so the next runs start short and grow.
    if (not_valid != 0 && cut + 1 < E)
        tracking.reach = first_reach;
    else if (E == tracking.reach)
        tracking.reach = E < most_elements ? 2 * E : size_t(-1);
    // A lossy last element's own rows are still its table's, and its exit
    // read gives the row after its losses.
    const bool own_rows_lost = with_rows == cut && own_rows(cut);
    clear_histograms(cut + 1);
    // The rows of elements 0 .. count - 1 and their own rows inside, each
    // read on one thread.
    const auto read_inside = [&](size_t e) {
        InsideReads &reads = inside[e];
        if (reads.monitor)
            return;
        reads.infos.resize(reads.rows.size());
        for (size_t j = 0; j < reads.rows.size(); ++j)
            reads.infos[j] = bunch.info_from_blocks(reads.rows[j].blocks, reads.rows[j].r2, reads.rows[j].histogram,
                                                    &reads.rows[j].reference, nullptr, 1);
    };
    const auto read_rows = [&](size_t count) {
        HVX::parallel_for(
            count,
            [&](size_t, size_t first, size_t last) {
                for (size_t e = first; e < last; ++e) {
                    rows[e].info = bunch.info_from_blocks(rows[e].blocks, rows[e].r2, rows[e].histogram,
                                                          &rows[e].reference, nullptr, 1);
                    read_inside(e);
                }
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
        const double S0 = bunch.S;
        pass(cut);
        if (own_rows_lost) { // its exit row as its own track reads it: a lost reference's is the centroid's
            read_inside(cut);
            ElementRow &row = rows[cut];
            row.info = bunch.info_from_blocks(row.blocks, row.r2, row.histogram,
                                              row.reference.is_valid() ? &row.reference : nullptr, nullptr);
            row.info.S = bunch.S;
            append_own_rows(cut, S0);
        }
        take_out_lost(beam, backward ? 0.0 : run[cut]->get_length(), rows[cut], !own_rows_lost,
                      *stages[at[cut]].owner, scratch->holes, scratch->again);
    }
    return {at[cut] - k + 1, not_valid};
}
