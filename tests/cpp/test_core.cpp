/*
 * Checks the shared services under the physics code: the filter on diagnostic lines, the progress
 * bar, the parallel loop, polling for a stop request, child processes and the random generator.
 * Several of these work on global state such as the quiet flag, the buffer of std::cout or the
 * current generator, so tests that redirect output or set the flag put it back. The threading
 * tests count calls and collect thread ids, so they check which thread did the work as well as the
 * result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "core/diagnostics.hpp"
#include "core/hvx.hpp"
#include "core/parallel.hpp"
#include "core/subprocess.hpp"
#include "stop_test_support.hpp"
#include "tests/cpp/case_names.hpp"

namespace {

// A filter installed on a private stream, so the tests see exactly what it forwards.
struct Filtered {
    // The order of the members matters: os writes into the buffer of sink, and filter is installed
    // on os. Members are destroyed in reverse, so the filter goes while the stream it sits on
    // still exists.
    std::ostringstream sink;
    std::ostream os{sink.rdbuf()};
    FilteringStreamBuf filter{os};
};

// The comparison reaches back one line only: the third "error: a" passes because "warning: b" came
// in between, and the fourth is dropped.
TEST(DuplicateLineFilter, DropsOnlyARepeatOfTheLineJustForwarded) {
    Filtered f;
    f.os << "error: a\n" << "error: a\n" << "warning: b\n" << "error: a\n" << "error: a\n";
    EXPECT_EQ(f.sink.str(), "error: a\nwarning: b\nerror: a\n");
}

TEST(DuplicateLineFilter, PrefixIsPartOfTheLine) {
    Filtered f;
    f.os << "error: x\n" << "warning: x\n" << "x\n";
    EXPECT_EQ(f.sink.str(), "error: x\nwarning: x\nx\n");
}

TEST(DuplicateLineFilter, HoldsPartialLinesUntilTheirNewline) {
    Filtered f;
    // Even an explicit flush must not release an incomplete line. The single character sent by put
    // enters the buffer by another route than a string and has to join the same line.
    f.os << "par" << std::flush;
    f.os.put('t');
    EXPECT_EQ(f.sink.str(), "");
    f.os << "ial\n";
    EXPECT_EQ(f.sink.str(), "partial\n");
}

TEST(DuplicateLineFilter, ForgettingTheLastLineLetsARepeatThrough) {
    Filtered f;
    f.os << "same\n";
    f.filter.forget_last_line();
    f.os << "same\n" << "same\n";
    EXPECT_EQ(f.sink.str(), "same\nsame\n");
}

// Each line is written in several pieces by eight threads at once. A mixed line would fail to
// parse or would reduce the number of distinct lines, which must be 8 * 2000 = 16000. The threads
// are joined before the sink is read.
TEST(DuplicateLineFilter, ConcurrentWritersNeverMixTheirLines) {
    Filtered f;
    const int threads = 8, lines = 2000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < lines; ++i)
                f.os << "error: " << "thread " << t << " line " << i << '\n';
        });
    for (auto &th : pool)
        th.join();
    std::istringstream in(f.sink.str());
    std::string line;
    std::set<std::string> seen;
    while (std::getline(in, line)) {
        int t, i;
        ASSERT_EQ(std::sscanf(line.c_str(), "error: thread %d line %d", &t, &i), 2) << line;
        seen.insert(line);
    }
    EXPECT_EQ(seen.size(), size_t(threads * lines));
}

TEST(Diagnostics, QuietDiscardsEverything) {
    HVX::quiet = true;
    std::ostream &e = HVX::error();
    e << "hidden\n";
    // The flag is global, so it is cleared before the checks and later tests get their output. The
    // reference e is afterwards used just for its address.
    HVX::quiet = false;
    EXPECT_NE(&e, &std::cerr);
    EXPECT_NE(HVX::stderr_filter()->get_last_line(), "hidden\n");
}

std::string progress_text(int current, int total, int width) {
    std::ostringstream captured;
    std::streambuf *old = std::cout.rdbuf(captured.rdbuf());
    HVX::progressbar(current, total, width);
    // The old buffer must come back before captured is destroyed at the return, or std::cout would
    // keep a pointer to a dead buffer.
    std::cout.rdbuf(old);
    return captured.str();
}

// At width 80 the bar has 69 cells: 3 of 12 is 17.25 cells, cut to 17 marks and 52 dots. A total
// of zero counts as 0 percent instead of dividing by zero, and only the finished bar ends with a
// newline.
TEST(ProgressBar, Text) {
    EXPECT_EQ(progress_text(3, 12, 80),
              "\033[2K\r [" + std::string(17, '#') + std::string(52, '.') + "]  25.0 %");
    EXPECT_EQ(progress_text(0, 0, 80), "\033[2K\r [" + std::string(69, '.') + "]   0.0 %");
    EXPECT_EQ(progress_text(12, 12, 80), "\033[2K\r [" + std::string(69, '#') + "] 100.0 %\n");
}

struct ChunkCase {
    size_t n, threads;
    std::vector<std::pair<size_t, size_t>> chunks;
};

class ParallelFor : public ::testing::TestWithParam<ChunkCase> {};

// Chunk k runs from n*k/c to n*(k+1)/c in whole numbers: 10 items in 4 chunks split at 2, 5 and 7.
// There are no more chunks than items, so 3 items on 4 threads give 3. Each chunk writes its own
// slot and needs no lock; only the counter is shared, so it is atomic.
TEST_P(ParallelFor, ChunkBounds) {
    const auto &c = GetParam();
    std::vector<std::pair<size_t, size_t>> got(c.chunks.size());
    std::vector<std::thread::id> ids(c.chunks.size());
    std::atomic<size_t> calls{0};
    HVX::parallel_for(
        c.n,
        [&](size_t k, size_t first, size_t last) {
            got.at(k) = {first, last};
            ids.at(k) = std::this_thread::get_id();
            ++calls;
        },
        c.threads);
    EXPECT_EQ(calls, c.chunks.size());
    EXPECT_EQ(got, c.chunks);
    // Chunk 0 runs on the calling thread, and the set of ids shows that no two chunks share a
    // thread.
    if (!c.chunks.empty())
        EXPECT_EQ(ids[0], std::this_thread::get_id());
    EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), c.chunks.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParallelFor,
    ::testing::Values(ChunkCase{10, 4, {{0, 2}, {2, 5}, {5, 7}, {7, 10}}},
                      ChunkCase{3, 4, {{0, 1}, {1, 2}, {2, 3}}}, ChunkCase{1, 8, {{0, 1}}},
                      ChunkCase{0, 4, {}}, ChunkCase{5, 2, {{0, 2}, {2, 5}}}),
                         CASE_NAMES(ChunkCase, "n", c.n, "threads", c.threads));

TEST(ParallelForErrors, FirstExceptionIsRethrownAfterEveryChunkRan) {
    std::atomic<int> finished{0};
    try {
        HVX::parallel_for(
            8,
            [&](size_t k, size_t, size_t) {
                if (k == 1 || k == 3)
                    throw std::runtime_error("chunk " + std::to_string(k));
                // The delay makes the good chunks finish well after the others have thrown, so a
                // loop that rethrows early would be caught with fewer than two finished. Chunks 1
                // and 3 may throw in either order; the one with the lower number is expected.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++finished;
            },
            4);
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "chunk 1");
    }
    EXPECT_EQ(finished, 2);
}

// Loops of changing widths one after another: a worker left out of a narrow
// loop must neither miss a later wide one nor run a chunk twice.
TEST(ParallelFor, LoopsOfChangingWidthRunEachChunkOnce) {
    const size_t widths[] = {8, 2, 5, 1, 3, 8, 7, 2, 2, 6};
    std::vector<std::atomic<int>> runs(8);
    for (int loop = 0; loop < 3000; ++loop) {
        const size_t c = widths[loop % std::size(widths)];
        // With c items for c threads each chunk holds one item, so the width of the loop equals
        // the number of threads taking part.
        HVX::parallel_for(c, [&](size_t k, size_t, size_t) { runs[k].fetch_add(1, std::memory_order_relaxed); }, c);
        // The exchange reads the count and clears it for the next loop. Chunks beyond the current
        // width must stay at 0.
        for (size_t k = 0; k < 8; ++k)
            ASSERT_EQ(runs[k].exchange(0), k < c ? 1 : 0) << "loop " << loop << ", chunk " << k << " of " << c;
    }
}

TEST(ParallelFor, SmallParticleLoopsStayOnTheCallingThread) {
    // A further thread is used only when each one gets at least m particles: 2m - 1 still gives
    // one thread, 2m gives two, and the requested number is the upper limit.
    const size_t m = HVX::min_particles_per_thread;
    EXPECT_EQ(HVX::threads_for_particles(0, 8), 1u);
    EXPECT_EQ(HVX::threads_for_particles(1, 8), 1u);
    EXPECT_EQ(HVX::threads_for_particles(2 * m - 1, 8), 1u);
    EXPECT_EQ(HVX::threads_for_particles(2 * m, 8), 2u);
    EXPECT_EQ(HVX::threads_for_particles(100 * m, 8), 8u);
    EXPECT_EQ(HVX::threads_for_particles(100 * m, 1), 1u);
}

TEST(ParallelForErrors, ZeroItemsRunNothing) {
    bool ran = false;
    HVX::parallel_for(0, [&](size_t, size_t, size_t) { ran = true; }, 4);
    EXPECT_FALSE(ran);
}

// Work on chunk 0 adds up until the period of 10 is reached: 9 asks nothing, 1 more asks the first
// question, and each further 10 asks again. The third answer is yes, and from then on a worker's
// chunk sees the stop too, even when it reports no work.
TEST(StopPoll, TheCallingThreadsChunkAsksOncePerPeriodAndEveryChunkFollows) {
    HVX::StopPoll alone(1);
    EXPECT_FALSE(alone(0, 5)); // no host: never
    StoppingHost host(3); // answers yes from its third question on
    HVX::StopPoll stop(10);
    EXPECT_FALSE(stop(1, 100)); // a worker's chunk may not ask
    EXPECT_FALSE(stop(0, 9));
    EXPECT_EQ(StoppingHost::questions, 0);
    EXPECT_FALSE(stop(0, 1));
    EXPECT_FALSE(stop(0, 10));
    EXPECT_EQ(StoppingHost::questions, 2);
    EXPECT_TRUE(stop(0, 10));
    EXPECT_TRUE(stop(1, 0) && stop.requested());
    EXPECT_THROW(HVX::stop_if_requested(), HVX::Interrupted);
}

// Zeros of a table asked about once a megabyte: a stop ends the writing
// there, with nothing handed back; without one every value is zero.
TEST(ZerosInBlocks, AsksOnceAMegabyteAndAStopHandsNothingBack) {
    const size_t n = 10 * (size_t(1) << 17) + 5; // 10 MB of doubles and a bit
    std::vector<double> zeros;
    // 2^17 doubles of 8 bytes make one megabyte, so ten full blocks and five extra values lead to
    // 11 questions.
    EXPECT_EQ(questions_of([&] { zeros = HVX::zeros_in_blocks<double>(n); }), 11);
    ASSERT_EQ(zeros.size(), n);
    EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](double x) { return x == 0.0; }));
    EXPECT_EQ(questions_of([] { HVX::zeros_in_blocks<double>(0); }), 0);
    StoppingHost host(4);
    // The exception leaves before the assignment takes place, so zeros still has the size from the
    // earlier call.
    EXPECT_THROW(zeros = HVX::zeros_in_blocks<double>(n), HVX::Interrupted);
    EXPECT_EQ(StoppingHost::questions, 4);
    EXPECT_EQ(zeros.size(), n);
}

// What a stopped call abandons is destroyed on a thread of its own.
TEST(ReleaseAside, DestroysOnAnotherThread) {
    struct Tracked {
        std::promise<std::thread::id> *gone;
        explicit Tracked(std::promise<std::thread::id> *p) : gone(p) {}
        // Moving empties the source, so only the last holder reports its thread. Without this each
        // moved-from copy would set the promise as well, and setting it twice throws.
        Tracked(Tracked &&o) noexcept : gone(std::exchange(o.gone, nullptr)) {}
        ~Tracked() {
            if (gone)
                gone->set_value(std::this_thread::get_id());
        }
    };
    std::promise<std::thread::id> gone;
    std::future<std::thread::id> where = gone.get_future();
    HVX::release_aside(Tracked(&gone));
    ASSERT_EQ(where.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(where.get(), std::this_thread::get_id());
}

std::string read_all(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    return out;
}

TEST(SubProcessTest, EchoesItsInputBack) {
    SubProcess p("cat");
    ASSERT_GT(p.pid, 0);
    const char msg[] = "through the child\n";
    ASSERT_EQ(write(p.to_child, msg, std::strlen(msg)), ssize_t(std::strlen(msg)));
    // cat ends only when its input does, so the write end has to be closed before reading, or
    // read_all would wait forever. The -1 records that the descriptor is no longer open.
    close(p.to_child);
    p.to_child = -1;
    EXPECT_EQ(read_all(p.from_child), msg);
}

TEST(SubProcessTest, ChildThatEndsGivesEndOfFile) {
    SubProcess p("exit 0");
    EXPECT_EQ(read_all(p.from_child), "");
}

TEST(SubProcessTest, DestructorReapsTheChild) {
    pid_t pid;
    {
        // The inner scope runs the destructor while the child would still have long to sleep. Only
        // the pid is kept for the check afterwards.
        SubProcess p("sleep 30");
        pid = p.pid;
    }
    // Reaped: no such child remains to wait for.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(RandomGenerator, SetGetSeed) {
    HVX::rng_set("mt19937");
    EXPECT_STREQ(HVX::rng_get(), "mt19937");
    const unsigned long a = gsl_rng_get(HVX::rng);
    // Choosing the same generator again restarts its sequence, so the first number repeats.
    HVX::rng_set("mt19937");
    EXPECT_EQ(gsl_rng_get(HVX::rng), a);
    HVX::rng_set("taus2");
    // Names are case sensitive: the unknown one leaves the current generator in place.
    HVX::rng_set("MT19937");
    EXPECT_STREQ(HVX::rng_get(), "taus2");
    HVX::rng_set_seed(42);
    const unsigned long b = gsl_rng_get(HVX::rng);
    HVX::rng_set_seed(42);
    EXPECT_EQ(gsl_rng_get(HVX::rng), b);
}

} // namespace
