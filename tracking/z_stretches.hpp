#ifndef HALVEX_TRACKING_Z_STRETCHES_HPP
#define HALVEX_TRACKING_Z_STRETCHES_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

// The stretches that the ends of a set of spans along z cut it into, and
// the spans that cover each: a point then meets only those of its stretch.
// Stretch k lies between cuts k-1 and k; the first and the last reach out
// to infinity.
//
//   ZStretches s;
//   s.build(spans, everywhere); // spans[i] = {z0, z1} mm
//   s.for_each(s.at(z), [&](size_t i) { ... });
class ZStretches {
public:
    static constexpr size_t all = std::numeric_limits<size_t>::max();

    // A span whose ends are not in order (or not numbers) covers nothing;
    // the spans listed in `everywhere` (increasing) cover every stretch,
    // whatever their ends. Spans piled on one another (hundreds over the
    // same z) would make the lists quadratic in their number: past
    // 8 n + 4096 members none is kept, build says false, and for_each then
    // asks each span whether it covers the stretch.
    bool build(const std::vector<std::pair<double, double>> &spans, const std::vector<uint32_t> &everywhere = {}) {
        cuts.clear(), first.clear(), members.clear();
        for (const auto &[a, b] : spans)
            if (a <= b)
                cuts.push_back(a), cuts.push_back(b);
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        range.assign(spans.size(), {1, 0});
        for (size_t i = 0; i < spans.size(); ++i)
            if (spans[i].first <= spans[i].second)
                range[i] = {at(spans[i].first),
                            size_t(std::lower_bound(cuts.begin(), cuts.end(), spans[i].second) - cuts.begin())};
        for (const uint32_t i : everywhere)
            range[i] = {0, cuts.size()};
        if (spans.size() >= std::numeric_limits<uint32_t>::max() / 16)
            return false;
        const size_t most = 8 * spans.size() + 4096;
        size_t total = 0;
        for (size_t i = 0; i < spans.size() && total <= most; ++i)
            total += range[i].second + 1 - range[i].first;
        if (total > most)
            return false;
        // Counted, then filled span by span: each stretch's in increasing order.
        first.assign(cuts.size() + 2, 0);
        for (const auto &[k0, k1] : range)
            for (size_t k = k0; k <= k1; ++k)
                ++first[k + 1];
        for (size_t k = 1; k < first.size(); ++k)
            first[k] += first[k - 1];
        members.resize(total);
        std::vector<uint32_t> next(first.begin(), first.end() - 1);
        for (size_t i = 0; i < range.size(); ++i)
            for (size_t k = range[i].first; k <= range[i].second; ++k)
                members[next[k]++] = uint32_t(i);
        return true;
    }

    // The stretch of z (mm).
    size_t at(double z) const { return size_t(std::upper_bound(cuts.begin(), cuts.end(), z) - cuts.begin()); }
    const std::vector<double> &edges() const { return cuts; } // mm, sorted
    size_t count() const { return cuts.size() + 1; }
    // Whether build kept the lists of members.
    bool listed() const { return !first.empty(); }
    // The members of stretch k, where listed.
    const uint32_t *begin(size_t k) const { return members.data() + first[k]; }
    const uint32_t *end(size_t k) const { return members.data() + first[k + 1]; }
    // f(i) for each span i that covers stretch k, in increasing order.
    template <class F>
    void for_each(size_t k, F &&f) const {
        if (listed()) {
            for (const uint32_t *i = begin(k), *e = end(k); i != e; ++i)
                f(size_t(*i));
            return;
        }
        for (size_t i = 0; i < range.size(); ++i)
            if (range[i].first <= k && k <= range[i].second)
                f(i);
    }

private:
    std::vector<double> cuts;                      // mm, sorted, distinct
    std::vector<std::pair<size_t, size_t>> range;  // per span, the first and last stretch it covers
    std::vector<uint32_t> first;                   // per stretch, where its members start; then their end
    std::vector<uint32_t> members;
};

#endif
