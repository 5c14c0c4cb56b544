#ifndef HALVEX_CORE_PARALLEL_HPP
#define HALVEX_CORE_PARALLEL_HPP

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "core/hvx.hpp"

namespace HVX {

// Bounds of chunk k when n items are cut into c contiguous chunks.
inline size_t chunk_begin(size_t k, size_t n, size_t c) { return k * n / c; }

// Particles each thread must have before a loop over particles pays for
// waking the waiting threads; with fewer the calling thread runs it alone.
// Measured: a wake costs 1 to 2 us while the threads still spin and some
// 40 us once they sleep; a lattice element's pass with its row, 60 to 120 ns
// a particle. 256 particles pay for a sleeping pool in the cheapest pass.
constexpr size_t min_particles_per_thread = 256;

// The threads a loop over n particles runs on: at most `threads`, and at
// least min_particles_per_thread particles for each.
inline size_t threads_for_particles(size_t n, size_t threads = HVX::number_of_threads) {
    return std::min(threads, std::max<size_t>(1, n / min_particles_per_thread));
}

// Runs chunks 1 .. c - 1 of a call on the threads kept waiting for parallel
// loops, task(context, k) for chunk k, and returns once every one has run.
// False, with nothing run, when those threads are busy (a parallel loop
// inside a parallel loop, or one from another thread) or cannot be started.
bool run_on_pool(size_t c, void (*task)(void *, size_t), void *context);

// Runs body(chunk, first, last) over n items cut into min(n, threads) chunks:
// chunk 0 on the calling thread, the others on the waiting threads (started
// once and kept: starting threads per loop costs more than a short loop), or
// on threads started for this call when those are busy. Every chunk has
// finished before returning; the first exception thrown by any chunk is
// rethrown on the calling thread afterwards.
template <class Body>
void parallel_for(size_t n, Body &&body, size_t threads = HVX::number_of_threads) {
    const size_t c = std::min(n, threads);
    if (c == 0)
        return;
    if (c == 1) {
        body(size_t(0), size_t(0), n);
        return;
    }
    std::vector<std::exception_ptr> errors(c);
    auto run = [&](size_t k, size_t first, size_t last) {
        try {
            body(k, first, last);
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    struct Context {
        decltype(run) &f;
        size_t n, c;
    } context{run, n, c};
    const auto task = [](void *p, size_t k) {
        const Context &x = *static_cast<Context *>(p);
        x.f(k, k * x.n / x.c, (k + 1) * x.n / x.c);
    };
    if (run_on_pool(c, task, &context)) {
        // chunk 0 ran on this thread inside run_on_pool
        for (auto &e : errors)
            if (e)
                std::rethrow_exception(e);
        return;
    }
    std::vector<std::thread> workers;
    std::vector<size_t> not_started;
    workers.reserve(c - 1);
    size_t begin = n; // running total k*n
    for (size_t k = 1; k < c; ++k, begin += n) {
        const size_t first = begin / c, last = (begin + n) / c;
        try {
            workers.emplace_back(run, k, first, last);
        } catch (...) {
            not_started.push_back(k); // no thread to spare: do it here instead
        }
    }
    run(0, 0, n / c);
    for (size_t k : not_started)
        run(k, k * n / c, (k + 1) * n / c);
    for (auto &w : workers)
        w.join();
    for (auto &e : errors)
        if (e)
            std::rethrow_exception(e);
}

// Writes one byte per page of `bytes` of fresh storage on the waiting
// threads: the kernel's page faults of a large new bunch cost more than
// filling it, and only the first touch pays them. Not on one thread, where it
// would only push the zeroed pages out of the cache before they are filled.
inline void touch_pages(void *storage, size_t bytes, size_t threads = HVX::number_of_threads) {
    constexpr size_t page = 4096;
    const size_t pages = bytes / page;
    unsigned char *first = static_cast<unsigned char *>(storage);
    if (threads > 1)
        parallel_for(
            pages,
            [first](size_t, size_t i0, size_t i1) {
                for (size_t i = i0; i < i1; ++i)
                    first[i * page] = 0;
            },
            threads_for_particles(pages, threads));
}

// v.resize(n), the first touch of the storage it grows into taken in parallel.
template <class T> void resize_touched(std::vector<T> &v, size_t n, size_t threads = HVX::number_of_threads) {
    if (n > v.capacity() && threads > 1) {
        v.reserve(n);
        touch_pages(v.data() + v.size(), (n - v.size()) * sizeof(T), threads);
    }
    v.resize(n);
}

// Lets the chunks of long parallel loops end early when the host asks to
// stop. Chunk 0 runs on the calling thread, the only one that may ask: it
// asks once per `period` units of its work, and every chunk follows the
// answer, which stays yes. It asks without running the host's code, which
// could change what the other chunks are reading.
class StopPoll {
    std::atomic<bool> stop{false};
    size_t done = 0; // chunk 0's units since it last asked
    const size_t period;

public:
    explicit StopPoll(size_t units) : period(units) {}
    // Chunk k about to do `work` units: true when it should end.
    bool operator()(size_t k, size_t work) {
        if (k == 0 && (done += work) >= period) {
            done = 0;
            if (stop_is_pending())
                stop.store(true, std::memory_order_relaxed);
        }
        return stop.load(std::memory_order_relaxed);
    }
    bool requested() const { return stop.load(std::memory_order_relaxed); }
    // A loop on the calling thread alone, about to do `work` units.
    void throw_if_requested(size_t work) {
        if ((*this)(0, work))
            throw Interrupted();
    }
    // After a parallel loop whose chunks ended early.
    void throw_if_stopped() const {
        if (requested())
            throw Interrupted();
    }
};

// Lets go of `doomed` on a thread of its own: the kernel takes back the pages
// of a large table at some 0.1 s a gigabyte, time that a call asked to stop
// should not spend before it returns. Here when no thread can be started.
template <class T> void release_aside(T &&doomed) {
    try {
        std::thread([gone = std::move(doomed)] {}).detach();
    } catch (...) {
    }
}

// n zero values written a megabyte at a time, asking to stop before each:
// the zeros of a table of gigabytes take seconds. A stop lets the part
// already written go aside.
template <class T, class Alloc = std::allocator<T>> std::vector<T, Alloc> zeros_in_blocks(size_t n) {
    constexpr size_t block = std::max<size_t>(1, (size_t(1) << 20) / sizeof(T));
    std::vector<T, Alloc> values;
    values.reserve(n);
    while (values.size() < n) {
        if (stop_is_pending()) {
            release_aside(std::move(values));
            throw Interrupted();
        }
        values.resize(std::min(n, values.size() + block));
    }
    return values;
}

// Particle steps between two questions inside an element's pass: a
// millisecond of the cheapest maps, a few tens of the slowest integrators.
constexpr uint64_t particle_steps_per_question = uint64_t(1) << 16;

namespace detail {
// The poll of the pass that the thread is running in_pieces, and its chunk.
inline thread_local StopPoll *pass_poll = nullptr;
inline thread_local size_t pass_chunk = 0;
} // namespace detail

// pass(i, j) over the items first .. last - 1 of chunk k, each of which takes
// `steps` units, in pieces of about a question's work, asking `stop` before
// each; a piece may be a single item, or whole `granule`s of them (a
// kernel's block, which costs as much part empty). False when the pass
// stopped early.
template <class Pass>
bool in_pieces(StopPoll &stop, size_t k, size_t first, size_t last, uint64_t steps, Pass &&pass,
               size_t granule = 1) {
    struct Scope { // a pass inside a pass (a nested line) keeps the outer's poll after it
        StopPoll *poll = detail::pass_poll;
        size_t chunk = detail::pass_chunk;
        ~Scope() { detail::pass_poll = poll, detail::pass_chunk = chunk; }
    } scope;
    detail::pass_poll = &stop, detail::pass_chunk = k;
    uint64_t piece = std::max<uint64_t>(1, particle_steps_per_question / std::max<uint64_t>(1, steps));
    if (granule > 1)
        piece = std::max<uint64_t>(granule, piece / granule * granule);
    for (size_t i = first; i < last;) {
        const size_t j = size_t(std::min<uint64_t>(last, i + piece));
        if (stop(k, (j - i) * steps))
            return false;
        pass(i, j);
        i = j;
    }
    return true;
}

// Asked by a kernel in the middle of one particle's steps, after `work` of
// them: one particle may take seconds through 1e5 steps of an integrated
// field. True when the pass that runs it should end; the particle may then
// be left where it got to.
inline bool pass_stopping(uint64_t work) {
    StopPoll *poll = detail::pass_poll;
    return poll && (*poll)(detail::pass_chunk, work);
}

// Work between two questions of a long table build, about a millisecond
// either way (the question costs far less): cheap node updates of a march,
// or samples of a field.
constexpr size_t node_updates_per_question = size_t(1) << 20;
constexpr size_t field_samples_per_question = 4096;

} // namespace HVX

#endif
