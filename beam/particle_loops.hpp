#ifndef HALVEX_BEAM_PARTICLE_LOOPS_HPP
#define HALVEX_BEAM_PARTICLE_LOOPS_HPP

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "beam/particle_selector.hpp"
#include "core/parallel.hpp"
#include "numerics/matrixnd.hpp"
#include "numerics/kahan_sum.hpp"

namespace HVX {

// A parallel loop whose chunks each fill their own accumulator; the caller
// combines them in chunk order, so results do not depend on thread timing.
template <class Acc, class Body>
std::vector<Acc> parallel_accumulate(size_t n, Body &&body, size_t threads = HVX::number_of_threads) {
    std::vector<Acc> partial(std::min(n, threads));
    parallel_for(
        n, [&](size_t k, size_t first, size_t last) { body(partial[k], first, last); }, threads);
    return partial;
}

// Work on the items first .. last - 1 of one block, run by chunk `thread`:
// a reference to the caller's callable, which must outlive the call it is
// passed to, so that passing one allocates nothing.
class BlockStep {
    const void *object = nullptr;
    void (*call)(const void *, size_t, size_t, size_t) = nullptr;

public:
    BlockStep() = default;
    BlockStep(std::nullptr_t) {}
    template <class F>
        requires(!std::is_same_v<std::remove_cv_t<F>, BlockStep>)
    explicit BlockStep(F &f)
        : object(&f), call([](const void *o, size_t thread, size_t first, size_t last) {
              (*static_cast<F *>(const_cast<void *>(o)))(thread, first, last);
          }) {}
    explicit operator bool() const { return call != nullptr; }
    void operator()(size_t thread, size_t first, size_t last) const { call(object, thread, first, last); }
};

// Items per block of block_accumulate: small enough to spread 1e5 particles
// over every thread, large enough that a block's merge costs nothing.
constexpr size_t accumulation_block = 4096;

// Like parallel_accumulate, but over blocks of accumulation_block items whose
// bounds do not depend on the thread count: one accumulator per block, kept
// on the worker's stack while the block runs and stored once at its end.
// Merged in block order, the result has the same bits at any thread count.
// body(acc, first, last), or body(acc, chunk, first, last) when it needs the
// index of the chunk (the thread) that runs the block.
// The accumulators go to `partial`, which a caller may keep from call to
// call so that a small loop allocates nothing.
template <class Acc, class Body>
void block_accumulate(std::vector<Acc> &partial, size_t n, Body &&body, size_t threads = HVX::number_of_threads) {
    const size_t blocks = (n + accumulation_block - 1) / accumulation_block;
    partial.resize(blocks);
    threads = threads_for_particles(n, threads);
    parallel_for(
        blocks,
        [&](size_t chunk, size_t first, size_t last) {
            for (size_t b = first; b < last; ++b) {
                Acc local{};
                const size_t begin = b * accumulation_block, end = std::min(n, (b + 1) * accumulation_block);
                if constexpr (std::is_invocable_v<Body &, Acc &, size_t, size_t, size_t>)
                    body(local, chunk, begin, end);
                else
                    body(local, begin, end);
                partial[b] = std::move(local);
            }
        },
        threads);
}

template <class Acc, class Body>
std::vector<Acc> block_accumulate(size_t n, Body &&body, size_t threads = HVX::number_of_threads) {
    std::vector<Acc> partial;
    block_accumulate(partial, n, std::forward<Body>(body), threads);
    return partial;
}

// For a parallel loop over n items with `threads` threads: entry k is the
// number of items before chunk k that `counted` accepts, the last entry the
// total. Lets each chunk of a second loop with the same thread count write
// its accepted items to consecutive slots.
template <class Pred> std::vector<size_t> chunk_offsets(size_t n, Pred &&counted, size_t threads) {
    const auto counts = parallel_accumulate<size_t>(
        n,
        [&](size_t &c, size_t first, size_t last) {
            c = 0;
            for (size_t i = first; i < last; ++i)
                c += counted(i) ? 1 : 0;
        },
        threads);
    std::vector<size_t> offsets(counts.size() + 1, 0);
    for (size_t k = 0; k < counts.size(); ++k)
        offsets[k + 1] = offsets[k] + counts[k];
    return offsets;
}

// Adds a chunk's compensated sum to a total without losing its compensation.
template <class T> void merge_into(CumulativeKahanSum<T> &total, const CumulativeKahanSum<T> &part) {
    total += part.sum();
    total += -part.compensation();
}

// The selector test, with the alive rule inlined when the selector is the base class.
class Selection {
    const ParticleSelector &selector;
    const bool alive_rule;

public:
    explicit Selection(const ParticleSelector &sel) : selector(sel), alive_rule(sel.is_alive_rule()) {}
    template <class P> bool operator()(const P &p) const { return alive_rule ? p.is_valid() : selector(p); }
};

// Whether every entry of a matrix column, truncated toward zero, is a signed
// 32-bit integer (NaN is not): n values, `stride` doubles apart.
bool column_holds_int32(const double *values, size_t n, size_t stride);
inline bool column_holds_int32(const MatrixNd &M, size_t column) {
    return M.empty() || column_holds_int32(M.row(0) + column, M.size1(), M.size1() > 1 ? size_t(M.row(1) - M.row(0)) : 0);
}

} // namespace HVX

#endif
