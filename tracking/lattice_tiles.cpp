// Runs of elements that move every particle by itself: the bunch is cut into
// fixed tiles, and each thread carries a tile through the whole run while it
// stays in cache, reading each element's row from it as it goes. The rows are
// merged after the run in tile order, which is the order of the row's fixed
// blocks: the bits are those of passing the elements one at a time.
//
// A run goes in four steps (Lattice::Run): plan (which elements, and what is
// read inside each), carry (the tiles' passes and their reads), settle (where
// the run ends: a loss; the tiles that went past it put back) and
// commit (rows, marks, readings and losses, as the elements one at a time
// leave them).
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
// Particle steps of a run, at most (but its first element's): a loss replays
// them, and a run's rows wait for all of them.
constexpr uint64_t most_steps = uint64_t(1) << 24;

struct ElementRow : HVX::RowRead {
    Bunch6d_info info;
};

// What a run reads of an element before its exit: a monitor's centroid at
// the middle, or the element's own rows; the last of those (at the exit) is
// the run's row after the element, unless the exit's face or wall may change
// it: then it is read apart, before them.
struct InsideReads {
    Bpm *monitor = nullptr;
    uint64_t N = 0;             // the element's steps as its track takes them
    std::vector<uint64_t> cuts; // the steps read at, ascending, up to N
    bool exit_apart = false;    // the last cut is the own exit row, at N
    std::vector<HVX::RowRead> rows;  // per cut: the element's rows, or a monitor's centroid
    std::vector<double> charges;     // per tile: a monitor's charge, e
    std::vector<Bunch6d_info> infos; // the element's rows
    // Steps from the entrance to read j (the exit for j = cuts.size()).
    uint64_t from(size_t j) const { return j == 0 ? 0 : cuts[j - 1]; }
    uint64_t to(size_t j) const { return j == cuts.size() ? N : cuts[j]; }
    // Whether part j ends the element's pass: its exit's face and wall.
    bool ends(size_t j) const { return j == cuts.size(); }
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
    r.exit_apart = false;
    if (r.monitor) {
        r.N = r.monitor->reading_steps();
        r.cuts.push_back(r.N / 2);
        return 2 <= most;
    }
    // The own exit row comes before the exit's face and wall: read apart
    // where they may change it.
    const bool apart = e->tt_nsteps > 0 && (!e->exit_is_plain() || e->is_limited());
    if (std::max<size_t>(e->tt_nsteps, 1) + (apart ? 1 : 0) > most)
        return false;
    r.N = e->step_count();
    for (size_t i = 0; i + 1 < e->tt_nsteps; ++i)
        r.cuts.push_back(e->row_step(i));
    if (apart)
        r.cuts.push_back(r.N);
    r.exit_apart = apart;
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

// Tiles handed out one at a time to the threads of a pass, until a stop is
// asked for: the calling thread asks between its tiles and inside them, as
// their passes go (a tile may take seconds through an element of many
// steps), the only one that may.
class TileQueue {
    std::atomic<size_t> next{0};
    HVX::StopPoll stop{HVX::particle_steps_per_question};
    const size_t tiles;

public:
    explicit TileQueue(size_t tiles) : tiles(tiles) {}
    // The next tile, or `tiles` for none.
    size_t take(size_t thread) {
        if (stop(thread, HVX::particle_steps_per_question))
            return tiles;
        return std::min(next.fetch_add(1, std::memory_order_relaxed), tiles);
    }
    // True when a thread about to do `work` particle steps should not.
    bool stopping(size_t thread, uint64_t work) { return stop(thread, work); }
    // pass(a, b) over the particles first .. last - 1, `steps` each, asking
    // as it goes.
    template <class Pass> void in_pieces(size_t thread, Particle *first, Particle *last, uint64_t steps, Pass &&pass) {
        HVX::in_pieces(stop, thread, 0, size_t(last - first), steps,
                       [&](size_t i, size_t j) { pass(first + i, first + j); });
    }
    bool stopped() const { return stop.requested(); }
};

} // namespace

struct Lattice::Run {
    Beam &beam;
    Bunch6d &bunch;
    std::vector<Particle> &particles;
    Tracking &tracking;
    const std::vector<Stage> &stages;
    const size_t k; // the run's first stage
    const bool backward;
    TileScratch &s;
    const size_t n, r; // the particles; the reference's index
    size_t E = 0, tiles = 0, threads = 0;
    bool in_columns = false, replayable = false;
    const Particle *source = nullptr; // the bunch as the run found it
    Particle *data = nullptr;         // where the tiles go
    size_t cut = 0;                   // the run's last element, once settled

    Run(Beam &beam, Tracking &tracking, size_t k, bool backward, TileScratch &s, size_t r)
        : beam(beam), bunch(beam[0]), particles(bunch.get_particles()), tracking(tracking), stages(tracking.stages),
          k(k), backward(backward), s(s), n(particles.size()), r(r) {}

    // Which elements, and what each reads inside; false for none.
    bool plan();
    // Every tile through the run; false when the first element must go its
    // own way.
    bool carry();
    // The run's end: its last element, every tile after it.
    void settle();
    // Rows, marks, readings and losses into the lattices, as the elements
    // one at a time leave them.
    TileRun commit(size_t &failed);

private:
    std::atomic<size_t> first_loss{0}; // the first element a tile lost particles in
    // The first element whose own rows lose the reference inside it: the rows
    // after need the bunch as it then is, which only its own track keeps.
    std::atomic<size_t> unread{0};

    void start_reads();
    void drop_reads(size_t from);
    // The tile of particles first .. last - 1 ready for its first element:
    // its columns, or its records where the tiles go.
    TileColumns take_tile(size_t thread, size_t first, size_t last);
    double tile_charge(const TileColumns &columns, size_t first, size_t last) const;
    // Tile t through the run, its reads taken; the last element it passed.
    size_t pass_tile(TileQueue &queue, size_t thread, size_t t);
    // Element e's whole pass over particles first .. last - 1, by records.
    void pass_element(TileQueue &queue, size_t e, Particle *first, Particle *last, size_t thread) const;
    // Every tile to the state after element `to`.
    void replay(size_t to);

    void marks_before(size_t stage, size_t &next_mark);
    void pass(size_t e) { bunch.S = backward ? bunch.S - s.run[e]->get_length() : bunch.S + s.run[e]->get_length(); }
    bool own_rows(size_t e) const { return !s.inside[e].monitor && s.run[e]->tt_nsteps > 0; }
    void read_inside(size_t e);
    void read_rows(size_t count);
    void append_own_rows(size_t e, double S0);
    void append_rows(size_t count);
    void take_readings(size_t count);
};

bool Lattice::Run::plan() {
    const size_t most = std::min(most_elements, std::max<size_t>(1, radii_budget / n));
    s.run.clear();
    s.at.clear();
    uint64_t steps = 0;
    size_t rows_read = 0; // the reads inside elements count too
    for (size_t j = k; j < stages.size(); ++j) {
        if (stages[j].kind != Stage::element) // marks move no particle
            continue;
        if (s.run.size() == tracking.reach)
            break;
        const Element_3d &p = stages[j].placement;
        if (!passes_by_tiles(p))
            break;
        if (s.inside.size() <= s.run.size())
            s.inside.resize(s.run.size() + 1);
        InsideReads &reads = s.inside[s.run.size()];
        if (!plan_reads(reads, p.element.get(), most))
            break;
        steps = reads.N > most_steps / n ? most_steps + 1 : std::min(steps + n * reads.N, most_steps + 1);
        rows_read += 1 + reads.cuts.size();
        if (!s.run.empty() && (steps > most_steps || rows_read > most))
            break;
        s.run.push_back(p.element.get());
        s.at.push_back(j);
        if (!tracking.lossy.empty() && tracking.lossy[j])
            break;
    }
    E = s.run.size();
    if (E == 0)
        return false;
    // An element placed several times is set up once for all its places.
    s.objects.clear();
    for (Element *e : s.run)
        if (std::find(s.objects.begin(), s.objects.end(), e) == s.objects.end())
            s.objects.push_back(e);
    tiles = (n + tile - 1) / tile;
    threads = std::min(HVX::number_of_threads, tiles);
    // Where every element of the run moves columns, a tile is carried in
    // columns from its first element to its last; but a block of columns
    // goes through an element's steps whole, so an element of more steps
    // than a question's work over a block keeps the run in records, which
    // it passes a few particles at a time.
    in_columns = std::all_of(s.run.begin(), s.run.end(), [](const Element *e) { return e->moves_columns(); }) &&
                 std::all_of(s.inside.begin(), s.inside.begin() + E, [](const InsideReads &reads) {
                     return reads.N <= HVX::particle_steps_per_question / TileColumns::block;
                 });
    // A particle lost inside the run ends it at that element, as the rows and
    // the losses after it need the bunch without it; the tiles that went on
    // pass again from where they started. So a run of several elements
    // writes its tiles apart and leaves the bunch as it found it, which costs
    // no more memory traffic than moving it in place; the two then swap.
    replayable = E > 1 || !s.inside[0].cuts.empty();
    source = particles.data();
    data = replayable ? (s.out.resize(n), s.out.data()) : particles.data();
    first_loss = E - 1;
    unread = E;
    return true;
}

void Lattice::Run::start_reads() {
    if (s.steady.size() < threads)
        s.steady.resize(threads);
    if (in_columns && s.columns.size() < threads)
        s.columns.resize(threads), s.memos.resize(threads);
    if (s.rows.size() < E)
        s.rows.resize(E);
    for (size_t e = 0; e < E; ++e) {
        s.rows[e].start(tiles, n, threads);
        InsideReads &reads = s.inside[e];
        reads.rows.resize(reads.cuts.size());
        for (HVX::RowRead &row : reads.rows)
            if (reads.monitor)
                row.start_centroid(tiles);
            else
                row.start(tiles, n, threads);
        if (reads.monitor)
            reads.charges.resize(tiles);
    }
    s.stops.assign(tiles, E - 1);
}

void Lattice::Run::drop_reads(size_t from) {
    HVX::drop_rows(s.rows, from, E);
    for (size_t e = from; e < E; ++e)
        HVX::drop_rows(s.inside[e].rows, 0, s.inside[e].rows.size());
}

TileColumns Lattice::Run::take_tile(size_t thread, size_t first, size_t last) {
    // No element of a run changes a particle's mass, charge or momentum (and
    // those that read these entries check). In columns, the records are read
    // block by block as the first element takes them, and written after the
    // last.
    TileColumns columns;
    if (in_columns) {
        s.steady[thread].prepare(last - first, source[first]);
        columns = s.columns[thread].prepare(source + first, last - first, source[first]);
        s.memos[thread].clear((last - first + TileColumns::block - 1) / TileColumns::block);
        columns.memo = &s.memos[thread];
    } else {
        if (replayable)
            std::copy(source + first, source + last, data + first);
        s.steady[thread].take(data + first, last - first);
    }
    return columns;
}

// The charge of the alive particles first .. last - 1 (e), summed in order
// as get_total_charge sums a block.
double Lattice::Run::tile_charge(const TileColumns &columns, size_t first, size_t last) const {
    double charge = 0.0;
    if (in_columns) {
        for (size_t i = 0; i < last - first; ++i)
            if (columns.valid(i))
                charge += columns.Q[i] * columns.N[i];
    } else {
        for (size_t i = first; i < last; ++i)
            if (data[i].is_valid())
                charge += data[i].Q * data[i].N;
    }
    return charge;
}

size_t Lattice::Run::pass_tile(TileQueue &queue, size_t thread, size_t t) {
    const size_t first = t * tile, last = std::min(n, first + tile);
    const TileColumns columns = take_tile(thread, first, last);
    const SteadyKinematics kinematics = s.steady[thread].get();
    size_t stop = E - 1;
    for (size_t e = 0; e < E; ++e) {
        if (e > first_loss.load(std::memory_order_relaxed)) {
            stop = e - 1;
            break;
        }
        const Element &element = *s.run[e];
        InsideReads &reads = s.inside[e];
        size_t j = 0; // the part of the element's pass up to read j
        // Whether to go on with particles from .. to - 1 through part j (its
        // faces counted as a step).
        const auto going_on = [&](size_t chunk, size_t from, size_t to) {
            return !queue.stopping(chunk, (to - from) * (reads.to(j) - reads.from(j) + 1));
        };
        // A block of an element of many steps goes in pieces of a
        // question's work, as a pass by records does.
        const auto step = [&](size_t chunk, size_t from, size_t to) {
            const uint64_t steps = reads.to(j) - reads.from(j) + 1;
            queue.in_pieces(chunk, data + from, data + to, steps, [&](Particle *a, Particle *b) {
                const SteadyKinematics k = kinematics.from(size_t(a - data) - first);
                element.track_tile_steps(a, b, backward, reads.from(j), reads.to(j), reads.N, chunk, &k,
                                         reads.ends(j));
            });
        };
        const auto column_step = [&](size_t chunk, size_t from, size_t to) {
            if (e == 0 && j == 0) { // stopped or not, the read after needs them
                TileColumnsTable::fill(columns, from - first, to - first);
                s.steady[thread].fill(source + from, from - first, to - first);
            }
            if (!going_on(chunk, from, to))
                return;
            element.track_tile_columns(columns, from - first, to - first, backward, chunk, kinematics,
                                       reads.from(j), reads.to(j), reads.ends(j));
        };
        const HVX::BlockStep moves = in_columns ? HVX::BlockStep(column_step) : HVX::BlockStep(step);
        // Moves the tile through the next part of the element, reading it.
        const auto read = [&](HVX::RowRead &row) {
            HVX::RadiusHistogram *histogram = row.counted ? &row.histogram : nullptr;
            if (in_columns)
                HVX::row_block(columns, kinematics, row.blocks[t], thread, first, last, row.r2.data(), histogram,
                               moves);
            else
                HVX::row_block(data, n, row.blocks[t], thread, first, last, row.r2.data(), histogram, moves);
            if (t == r / tile)
                row.reference = in_columns ? columns.particle(r - first) : data[r];
            return t != r / tile || row.reference.is_valid();
        };
        bool readable = true;
        for (; j < reads.cuts.size() && readable; ++j) {
            HVX::RowRead &cut = reads.rows[j];
            // A centroid's read that falls back on the row's leaves radii
            // where the element's exit read then writes its own.
            double *radii = s.rows[e].r2.data();
            if (!reads.monitor)
                readable = read(cut);
            else if (in_columns)
                HVX::centroid_block(columns, kinematics, cut.blocks[t], thread, first, last, radii, moves);
            else
                HVX::centroid_block(data, n, cut.blocks[t], thread, first, last, radii, moves);
        }
        if (!readable) { // passed in part: replayed
            stop = e;
            lower(unread, e);
            lower(first_loss, e);
            break;
        }
        ElementRow &row = s.rows[e];
        read(row);
        if (reads.monitor)
            reads.charges[t] = tile_charge(columns, first, last);
        if (row.blocks[t].not_valid != 0) {
            stop = e;
            lower(first_loss, e);
            break;
        }
    }
    if (in_columns)
        TileColumnsTable::give(columns, data + first);
    return stop;
}

bool Lattice::Run::carry() {
    start_reads();
    TileQueue queue(tiles);
    try {
        for (Element *e : s.objects) {
            e->warn_if_effects_idle();
            e->tiles_begin(beam, backward);
        }
        HVX::parallel_for(
            threads,
            [&](size_t thread, size_t, size_t) {
                for (size_t t; (t = queue.take(thread)) < tiles;)
                    s.stops[t] = pass_tile(queue, thread, t);
            },
            threads);
        if (queue.stopped())
            throw HVX::Interrupted();
    } catch (...) {
        drop_reads(0);
        throw;
    }
    cut = *std::min_element(s.stops.begin(), s.stops.end());
    if (unread.load() <= cut) {
        if (unread.load() == 0) { // nothing passed: the element goes its own way
            drop_reads(0);
            return false;
        }
        cut = unread.load() - 1;
    }
    return true;
}

void Lattice::Run::pass_element(TileQueue &queue, size_t e, Particle *first, Particle *last, size_t thread) const {
    const InsideReads &reads = s.inside[e];
    for (size_t j = 0; j <= reads.cuts.size(); ++j)
        queue.in_pieces(thread, first, last, reads.to(j) - reads.from(j) + 1, [&](Particle *a, Particle *b) {
            s.run[e]->track_tile_steps(a, b, backward, reads.from(j), reads.to(j), reads.N, thread, nullptr,
                                       reads.ends(j));
        });
}

void Lattice::Run::replay(size_t to) {
    TileQueue queue(tiles);
    HVX::parallel_for(
        threads,
        [&](size_t thread, size_t, size_t) {
            for (size_t t; (t = queue.take(thread)) < tiles;) {
                if (s.stops[t] == to)
                    continue;
                const size_t first = t * tile, last = std::min(n, first + tile);
                std::copy(source + first, source + last, data + first);
                for (size_t e = 0; e <= to; ++e)
                    pass_element(queue, e, data + first, data + last, thread);
                s.stops[t] = to;
            }
        },
        threads);
    if (queue.stopped())
        throw HVX::Interrupted();
}

void Lattice::Run::settle() {
    try {
        if (*std::max_element(s.stops.begin(), s.stops.end()) > cut)
            replay(cut);
    } catch (...) {
        drop_reads(0);
        throw;
    }
    drop_reads(cut + 1);
    if (replayable) {
        particles.swap(s.out);
        source = s.out.data();
        data = particles.data();
    }
}

// The marks of nested lattices before `stage` passed, from next_mark on.
void Lattice::Run::marks_before(size_t stage, size_t &next_mark) {
    for (; next_mark < stage; ++next_mark)
        if (stages[next_mark].kind == Stage::enter)
            enter(stages[next_mark], tracking);
        else if (stages[next_mark].kind == Stage::leave)
            leave(stages[next_mark], tracking);
    next_mark = stage + 1;
}

// Element e's own rows, each read on one thread.
void Lattice::Run::read_inside(size_t e) {
    InsideReads &reads = s.inside[e];
    if (reads.monitor) // its reading is all
        return;
    reads.infos.resize(reads.rows.size());
    for (size_t j = 0; j < reads.rows.size(); ++j)
        reads.infos[j] = bunch.info_from_blocks(reads.rows[j].blocks, reads.rows[j].r2, reads.rows[j].histogram,
                                                &reads.rows[j].reference, nullptr, 1);
}

// The rows of elements 0 .. count - 1 and their own rows inside.
void Lattice::Run::read_rows(size_t count) {
    HVX::parallel_for(
        count,
        [&](size_t, size_t first, size_t last) {
            for (size_t e = first; e < last; ++e) {
                ElementRow &row = s.rows[e];
                row.info = bunch.info_from_blocks(row.blocks, row.r2, row.histogram, &row.reference, nullptr, 1);
                read_inside(e);
            }
        },
        // a row is read in time of the order of its particles: a few make
        // no work worth waking the waiting threads for
        HVX::threads_for_particles(count * n, std::min(threads, std::max<size_t>(count, 1))));
}

// Element e's own rows into its lattice's table, the last its exit row;
// S0 the bunch's S at its entrance.
void Lattice::Run::append_own_rows(size_t e, double S0) {
    TransportTable &table = stages[s.at[e]].owner->transport_table;
    const InsideReads &reads = s.inside[e];
    for (size_t j = 0; j < reads.cuts.size(); ++j) {
        Bunch6d_info info = reads.infos[j];
        const double moved = s.run[e]->moved_at(reads.cuts[j]);
        info.S = backward ? S0 - moved : S0 + moved;
        table.rows.push_back({info});
    }
    if (!reads.exit_apart)
        table.rows.push_back({s.rows[e].info});
}

// Rows 0 .. count - 1 into their lattices' tables, each at its element's
// exit, and the marks before the cut element passed.
void Lattice::Run::append_rows(size_t count) {
    size_t next_mark = k;
    for (size_t e = 0; e < count; ++e) {
        marks_before(s.at[e], next_mark);
        const double S0 = bunch.S;
        pass(e);
        s.rows[e].info.S = bunch.S;
        if (own_rows(e))
            append_own_rows(e, S0);
        TransportTable &table = stages[s.at[e]].owner->transport_table;
        table.rows.push_back({s.rows[e].info});
        tracking.last = &table;
    }
    if (count <= cut)
        marks_before(s.at[cut], next_mark);
}

// The readings of the monitors 0 .. count - 1, each as its track takes it.
void Lattice::Run::take_readings(size_t count) {
    for (size_t e = 0; e < count; ++e) {
        const InsideReads &reads = s.inside[e];
        if (!reads.monitor)
            continue;
        double charge = 0.0;
        for (double c : reads.charges)
            charge += c;
        reads.monitor->take_reading(Bunch6d::centroid_from_blocks(reads.rows[0].blocks), charge);
    }
}

Lattice::TileRun Lattice::Run::commit(size_t &failed) {
    // Only the last element can have lost particles: its row is the
    // lattice's to take once they are out, so that it is the bunch's own
    // statistics (and no lost reference is looked for).
    size_t not_valid = 0;
    for (const HVX::RowMoments &b : s.rows[cut].blocks)
        not_valid += b.not_valid;
    const size_t with_rows = not_valid == 0 ? cut + 1 : cut;
    // A loss that the plan did not foresee cut the run short: losses come in
    // clusters along a line, so the next runs start short and grow.
    if (not_valid != 0 && cut + 1 < E)
        tracking.reach = first_reach;
    else if (E == tracking.reach)
        tracking.reach = E < most_elements ? 2 * E : size_t(-1);

    // The elements passed, each once, the last one's last: only it can
    // fail. Those past the cut are set up anew before their next pass.
    Element *const last = s.run[cut];
    failed = s.at[cut];
    try {
        for (Element *e : s.objects)
            if (e != last && std::find(s.run.begin(), s.run.begin() + cut, e) != s.run.begin() + cut)
                e->tiles_end(beam, backward);
        last->tiles_end(beam, backward);
    } catch (...) {
        // As passing one element at a time leaves it: through the element
        // that failed, with the rows before it.
        drop_reads(cut);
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
        // A lossy last element's own rows are still its table's; its exit
        // read gives the row after its losses, unless it was its own.
        const bool own = own_rows(cut), spent = own && !s.inside[cut].exit_apart;
        const double S0 = bunch.S;
        pass(cut);
        if (own) {
            read_inside(cut);
            if (spent) { // its exit row as its own track reads it: a lost reference's is the centroid's
                ElementRow &row = s.rows[cut];
                row.info = bunch.info_from_blocks(row.blocks, row.r2, row.histogram,
                                                  row.reference.is_valid() ? &row.reference : nullptr, nullptr);
                row.info.S = bunch.S;
            }
            append_own_rows(cut, S0);
        }
        take_out_lost(beam, backward ? 0.0 : last->get_length(), s.rows[cut], !spent, *stages[s.at[cut]].owner,
                      s.holes, s.again);
    }
    return {s.at[cut] - k + 1, not_valid};
}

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
    HVX::ThreadScratch<TileScratch> scratch;
    Run run(beam, tracking, k, backward, *scratch, size_t(found - particles.begin()));
    if (!run.plan() || !run.carry())
        return {};
    run.settle();
    return run.commit(failed);
}
