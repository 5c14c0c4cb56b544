#ifndef HALVEX_TESTS_CPP_STOP_TEST_SUPPORT_HPP
#define HALVEX_TESTS_CPP_STOP_TEST_SUPPORT_HPP

#include "core/hvx.hpp"

// A host whose user asks to stop (Ctrl-C) from its `at`-th question on, for
// as long as the object lives.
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

#endif
