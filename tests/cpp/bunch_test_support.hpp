#ifndef HALVEX_TESTS_BUNCH_TEST_SUPPORT_HPP
#define HALVEX_TESTS_BUNCH_TEST_SUPPORT_HPP

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_rng.h>

#include "core/hvx.hpp"
#include "numerics/matrixnd.hpp"

// Rows given as lists, all of the same length.
inline MatrixNd matrix(std::initializer_list<std::initializer_list<double>> rows) {
    MatrixNd M(rows.size(), rows.size() ? rows.begin()->size() : 0);
    size_t i = 0;
    for (const auto &r : rows) {
        size_t j = 0;
        for (double v : r)
            M(i, j++) = v;
        ++i;
    }
    return M;
}

// Everything a call writes on standard error (the repeat filter is reset first,
// so that a message equal to the previous test's still shows).
// The capture ends even when f throws: only one may run at a time, and a
// capture left open would abort the next test that starts one.
template <class F> std::string stderr_of(F &&f) {
    HVX::error(0);
    testing::internal::CaptureStderr();
    try {
        f();
    } catch (...) {
        testing::internal::GetCapturedStderr();
        HVX::error(0);
        throw;
    }
    const std::string text = testing::internal::GetCapturedStderr();
    HVX::error(0);
    return text;
}

inline size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// The global generator, as start-up leaves it, reseeded before every test so
// that each test draws a known sequence.
template <unsigned long Seed> class SeededGenerator : public ::testing::Test {
protected:
    void SetUp() override {
        gsl_set_error_handler_off();
        if (!HVX::rng)
            HVX::rng = gsl_rng_alloc(gsl_rng_mt19937);
        gsl_rng_set(HVX::rng, Seed);
        HVX::error(0);
    }
};

#endif
