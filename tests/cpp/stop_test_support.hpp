#ifndef HALVEX_TESTS_CPP_STOP_TEST_SUPPORT_HPP
#define HALVEX_TESTS_CPP_STOP_TEST_SUPPORT_HPP

#include <chrono>
#include <climits>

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

// A host whose user asks to stop once `after` seconds have passed.
struct LateStoppingHost {
    using Clock = std::chrono::steady_clock;
    static inline Clock::time_point asked;
    explicit LateStoppingHost(double after) {
        asked = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(after));
        HVX::stop_requested = [] { return Clock::now() >= asked; };
    }
    ~LateStoppingHost() { HVX::stop_requested = nullptr; }
    LateStoppingHost(const LateStoppingHost &) = delete;
    LateStoppingHost &operator=(const LateStoppingHost &) = delete;
    // Seconds since the user asked.
    static double since() { return std::chrono::duration<double>(Clock::now() - asked).count(); }
};

// The bound on the time from a request to stop to the call's return.
constexpr double stop_latency = 0.5; // s

#endif
