#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "tracking/z_stretches.hpp"

namespace {
using Spans = std::vector<std::pair<double, double>>;

// Which spans cover stretch k, from the definition: those whose ends hold
// both cuts around it, and those that are everywhere.
std::vector<size_t> covering(const ZStretches &s, const Spans &spans, const std::vector<uint32_t> &everywhere,
                             size_t k) {
    const std::vector<double> &c = s.edges();
    std::vector<size_t> out;
    for (size_t i = 0; i < spans.size(); ++i) {
        const bool anywhere = std::find(everywhere.begin(), everywhere.end(), uint32_t(i)) != everywhere.end();
        if (anywhere || (k > 0 && k < c.size() && spans[i].first <= c[k - 1] && spans[i].second >= c[k]))
            out.push_back(i);
    }
    return out;
}

std::vector<size_t> listed(const ZStretches &s, size_t k) {
    std::vector<size_t> out;
    s.for_each(k, [&](size_t i) { out.push_back(i); });
    return out;
}

void expect_covering(const ZStretches &s, const Spans &spans, const std::vector<uint32_t> &everywhere) {
    for (size_t k = 0; k < s.count(); ++k)
        EXPECT_EQ(listed(s, k), covering(s, spans, everywhere, k)) << "stretch " << k;
}
} // namespace

// A line of elements end to end, a few overlapping, some of no length, one
// with ends not in order and one not a number, and two that act anywhere:
// each stretch lists the spans over it in placing order.
TEST(ZStretches, EachStretchListsTheSpansOverItInOrder) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> z(0.0, 1000.0), length(0.0, 80.0);
    Spans spans;
    for (int i = 0; i < 200; ++i) {
        const double a = z(rng);
        spans.emplace_back(a, i % 17 == 0 ? a : a + length(rng));
    }
    spans[5] = {3.0, 2.0};
    spans[9] = {std::numeric_limits<double>::quiet_NaN(), 4.0};
    const std::vector<uint32_t> everywhere{3, 120};
    ZStretches s;
    ASSERT_TRUE(s.build(spans, everywhere));
    ASSERT_TRUE(s.listed());
    EXPECT_TRUE(std::is_sorted(s.edges().begin(), s.edges().end()));
    expect_covering(s, spans, everywhere);
    // The outer stretches hold only what acts anywhere.
    EXPECT_EQ(listed(s, 0), (std::vector<size_t>{3, 120}));
    EXPECT_EQ(listed(s, s.count() - 1), (std::vector<size_t>{3, 120}));
    EXPECT_EQ(s.at(-1.0), 0u);
    EXPECT_EQ(s.at(2000.0), s.count() - 1);
}

// Spans nested over one z would list n^2 members: none is kept, and each
// stretch still meets the same spans, asked one by one.
TEST(ZStretches, PiledSpansKeepNoListsYetMeetTheSameSpans) {
    for (const size_t n : {10, 150}) {
        Spans spans;
        for (size_t i = 0; i < n; ++i)
            spans.emplace_back(500.0 - double(i), 520.0 + double(i));
        ZStretches s;
        const bool kept = s.build(spans, {uint32_t(n / 2)});
        EXPECT_EQ(kept, n == 10) << n;
        EXPECT_EQ(s.listed(), kept);
        expect_covering(s, spans, {uint32_t(n / 2)});
    }
}
