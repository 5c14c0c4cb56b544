#ifndef HALVEX_TESTS_THREAD_TEST_SUPPORT_HPP
#define HALVEX_TESTS_THREAD_TEST_SUPPORT_HPP

#include <gtest/gtest.h>

#include <cstddef>

#include "core/hvx.hpp"

// Tests that set HVX::number_of_threads get the previous count back afterwards.
class RestoresThreadCount : public ::testing::Test {
    size_t saved = HVX::number_of_threads;

protected:
    void TearDown() override { HVX::number_of_threads = saved; }
};

#endif
