#ifndef HALVEX_TESTS_CPP_STOP_TEST_SUPPORT_HPP
#define HALVEX_TESTS_CPP_STOP_TEST_SUPPORT_HPP

#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <thread>

#include "core/hvx.hpp"

// A host whose user asks to stop (Ctrl-C) from its `at`-th question on, for
// as long as the object lives. With `at` beyond reach it counts the
// questions of a call that runs to its end.
struct StoppingHost {
    static inline int questions = 0;
    static inline int at = 1;
    explicit StoppingHost(int first_yes = 1) {
        questions = 0, at = first_yes;
        HVX::stop_requested = [] { return ++questions >= at; };
    }
    ~StoppingHost() { HVX::stop_requested = nullptr; }
    StoppingHost(const StoppingHost &) = delete;
    StoppingHost &operator=(const StoppingHost &) = delete;
};

// The questions a call asks when nobody stops it.
template <class Call> int questions_of(Call &&call) {
    StoppingHost host(INT_MAX);
    call();
    return StoppingHost::questions;
}

// A host whose user asks to stop once `after` seconds have passed, from a
// thread of its own, as a signal comes from outside the call. The answer is
// timed in the CPU time that the process, all its threads together, spends
// after the request: a loaded machine stretches the wall-clock time to the
// answer, not that work.
struct LateStoppingHost {
    static inline std::atomic<bool> asked{false};
    static inline double asked_at = 0; // s of CPU time
    std::thread user;
    explicit LateStoppingHost(double after) {
        asked = false;
        user = std::thread([after] {
            std::this_thread::sleep_for(std::chrono::duration<double>(after));
            asked_at = cpu_seconds();
            asked = true;
        });
        HVX::stop_requested = [] { return asked.load(); };
    }
    ~LateStoppingHost() {
        user.join();
        HVX::stop_requested = nullptr;
    }
    LateStoppingHost(const LateStoppingHost &) = delete;
    LateStoppingHost &operator=(const LateStoppingHost &) = delete;
    static double cpu_seconds() {
        timespec t;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
    }
    // CPU seconds since the user asked.
    static double since() { return cpu_seconds() - asked_at; }
};

// The bound on the time from a request to stop to the call's return, of each
// thread that works on the call.
constexpr double stop_latency = 0.5; // s

#endif
