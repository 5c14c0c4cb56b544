/*
 * Holds the numerical parts of the bunch statistics that do not depend on the particle type: a
 * determinant, the selection of radii by rank, and the temperature from weighted spreads. For the
 * radii, a histogram filled chunk by chunk is first drained to find the bin of each rank, then
 * only the values of those bins are gathered and selected among. The histogram's tables must be
 * all zero between calls, which both ways of ending a count, locate and clear, ensure. The spreads
 * are gathered per species in separate accumulators, merged, and only then turned into a
 * temperature.
 */
#include "beam/bunch_common.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif


namespace HVX {

// The message adds the parentheses, so the caller's name is passed without them.
void warn_centroid_reference(const char *caller) {
    HVX::warning() << "as the beam's first particle was lost, " << caller
                   << "() will use the beam centroid as reference particle.\n";
}

double symmetric_determinant(const double C[6][6], size_t n) {
    // Elimination with partial pivoting: the product of the eigenvalues to
    // rounding, at a small part of a solver's cost.
    double A[6][6];
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            A[i][j] = C[i][j];
    double det = 1.0;
    for (size_t c = 0; c < n; ++c) {
        size_t p = c;
        for (size_t r = c + 1; r < n; ++r)
            if (std::fabs(A[r][c]) > std::fabs(A[p][c]))
                p = r;
        // The largest entry left in the column is zero, so the matrix is singular and there is no
        // pivot to divide by.
        if (A[p][c] == 0.0)
            return 0.0;
        if (p != c) {
            std::swap(A[p], A[c]);
            // Each row swap flips the sign: for the rows (0, 2) and (2, 0), one swap and the
            // pivots 2 and 2 give -4.
            det = -det;
        }
        det *= A[c][c];
        for (size_t r = c + 1; r < n; ++r) {
            const double f = A[r][c] / A[c][c];
            // Column c below the pivot is not cleared, since no later step reads it.
            for (size_t j = c + 1; j < n; ++j)
                A[r][j] -= f * A[c][j];
        }
    }
    return det;
}

// Needs first <= k < L. Afterwards no entry from k on ranks below v[k], so a later call for a
// higher rank may start at k.
double ranked(std::vector<double> &v, size_t first, size_t L, size_t k) {
    // NaN ranks above every number: plain < is no ordering once NaN is present.
    std::nth_element(v.begin() + ptrdiff_t(first), v.begin() + ptrdiff_t(k), v.begin() + ptrdiff_t(L),
                     [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); });
    return v[k];
}

bool RadiusHistogram::start(size_t chunks, size_t n) {
    if (n < least)
        return false;
    // The tables only grow. Counts already there are zero from the last locate or clear, so only
    // the new ones need setting.
    if (touched.size() < chunks) {
        counts.resize(chunks * bins, 0);
        touched.resize(chunks);
    }
    total.resize(bins, 0);
    return true;
}

void RadiusHistogram::clear() {
    for (size_t c = 0; c < touched.size(); ++c) {
        Touched &t = touched[c];
        // An untouched chunk has low = bins and high = 0, so the loop does not run for it.
        for (size_t b = t.low; b <= t.high && b < bins; ++b)
            counts[c * bins + b] = 0;
        t = Touched();
    }
}

// Adds the chunks' tables into total, zeroing them on the way, then walks the bins with a running
// count. With 5, 3 and 4 values in bins 10, 11 and 12, ranks 4, 6 and 11 give bins 10, 11 and 12
// with 0, 5 and 8 values below.
void RadiusHistogram::locate(const size_t (&k)[3], size_t (&which)[3], size_t (&below)[3]) {
    size_t low = bins, high = 0;
    for (size_t c = 0; c < touched.size(); ++c) {
        Touched &t = touched[c];
        for (size_t b = t.low; b <= t.high && b < bins; ++b) {
            total[b] += counts[c * bins + b];
            counts[c * bins + b] = 0;
        }
        low = std::min(low, t.low);
        high = std::max(high, t.high);
        t = Touched();
    }
    size_t cumulative = 0;
    for (size_t b = low, j = 0; b <= high && b < bins; ++b) {
        // A loop rather than a test, as several ranks can fall in one bin. The walk goes on after
        // the third rank so that total is zeroed up to high.
        while (j < 3 && k[j] < cumulative + total[b]) {
            which[j] = b;
            below[j] = cumulative;
            ++j;
        }
        cumulative += total[b];
        total[b] = 0;
    }
}

namespace {

// The first of values i to e - 1 (or e) whose leading bits may put it in
// one of the three wanted bins: lead - first[j] <= span[j] for some j.
struct Wanted {
    uint64_t first[3], span[3];
    bool operator()(double v) const {
        const uint64_t lead = std::bit_cast<uint64_t>(v) >> 48;
        // One unsigned comparison tests both bounds: a lead below first wraps round to a huge
        // number, which exceeds the span.
        return ((lead - first[0] <= span[0]) | (lead - first[1] <= span[1]) | (lead - first[2] <= span[2])) != 0;
    }
};
size_t next_wanted_plain(const double *values, size_t i, size_t e, const Wanted &w) {
    while (i < e && !w(values[i]))
        ++i;
    return i;
}
#if defined(__x86_64__)
// Eight values a test: nearly all are outside the bins.
[[gnu::target("avx512f")]] size_t next_wanted_avx512(const double *values, size_t i, size_t e, const Wanted &w) {
    const __m512i f0 = _mm512_set1_epi64(int64_t(w.first[0])), s0 = _mm512_set1_epi64(int64_t(w.span[0]));
    const __m512i f1 = _mm512_set1_epi64(int64_t(w.first[1])), s1 = _mm512_set1_epi64(int64_t(w.span[1]));
    const __m512i f2 = _mm512_set1_epi64(int64_t(w.first[2])), s2 = _mm512_set1_epi64(int64_t(w.span[2]));
    for (; i + 8 <= e; i += 8) {
        // Shifted as a plain vector: the intrinsic's shift draws a false
        // warning of an uninitialised value from this compiler.
        typedef uint64_t Words __attribute__((vector_size(64)));
        const __m512i lead = __m512i(Words(_mm512_loadu_si512(values + i)) >> 48);
        const __mmask8 in = _mm512_cmple_epu64_mask(_mm512_sub_epi64(lead, f0), s0) |
                            _mm512_cmple_epu64_mask(_mm512_sub_epi64(lead, f1), s1) |
                            _mm512_cmple_epu64_mask(_mm512_sub_epi64(lead, f2), s2);
        // The lowest set bit is the earliest match, so no wanted value is skipped when the caller
        // resumes just after it.
        if (in)
            return i + size_t(__builtin_ctz(in));
    }
    return next_wanted_plain(values, i, e, w);
}
#endif

} // namespace

// The histogram must have counted exactly the values that the ranges hold, or the ranks within the
// bins would be off.
void ranked_radii(std::vector<double> &r2, const std::vector<std::pair<size_t, size_t>> &ranges,
                  RadiusHistogram &histogram, const size_t (&k)[3], double (&out)[3], size_t threads) {
    // The bin of each rank and the number of values in the bins below it.
    size_t which[3] = {}, below[3] = {};
    histogram.locate(k, which, below);
    // The values of those bins, then a selection among them.
    struct Gathered {
        std::vector<double> v[3];
    };
    size_t L = 0;
    for (const auto &r : ranges)
        L += r.second;
    // Nearly every value lies outside those bins, which its leading bits
    // tell without a branch; the few inside are then placed exactly.
    Wanted wanted;
    for (int j = 0; j < 3; ++j) {
        uint64_t last;
        RadiusHistogram::leads(which[j], which[j], wanted.first[j], last);
        wanted.span[j] = last - wanted.first[j];
    }
#if defined(__x86_64__)
    // Chosen once, on the first call. The plain search also fills the middle place, having no
    // version of its own there.
    static const auto next_wanted =
        widest<decltype(&next_wanted_plain)>(next_wanted_plain, next_wanted_plain, next_wanted_avx512);
#else
    const auto next_wanted = next_wanted_plain;
#endif
    const auto gathered = parallel_accumulate<Gathered>(ranges.size(), [&](Gathered &g, size_t first, size_t last) {
        const double *const values = r2.data();
        for (size_t r = first; r < last; ++r)
            for (size_t i = ranges[r].first, e = i + ranges[r].second; (i = next_wanted(values, i, e, wanted)) < e;
                 ++i) {
                const double v = values[i];
                // The leading bits can let through values of other bins, such as a NaN when the
                // bin above the range is wanted, so the exact bin decides.
                const size_t b = RadiusHistogram::bin(v);
                for (int j = 0; j < 3; ++j)
                    if (b == which[j]) {
                        g.v[j].push_back(v);
                        // A value is stored once, under the first rank that wants its bin; the
                        // later ranks find it there through owner.
                        break;
                    }
            }
    }, threads_for_particles(L, threads));
    for (int j = 0; j < 3; ++j) {
        int owner = j; // ranks in one bin share its values
        while (owner > 0 && which[owner - 1] == which[j])
            --owner;
        std::vector<double> v;
        for (const Gathered &g : gathered)
            v.insert(v.end(), g.v[owner].begin(), g.v[owner].end());
        // The rank within the bin: rank 6 with 5 values below is entry 1, the second smallest.
        // Each rank selects in its own copy, so the shared values stay as gathered.
        out[j] = ranked(v, 0, v.size(), k[j] - below[j]);
    }
}

// Needs w > 0, as W divides. The first sample sets the mean and adds no spread. Value 0 of weight
// 1, then 4 of weight 3, give mean 3 and spread 4 * 1 * 3 = 12, which is 1 * 9 + 3 * 1.
void SpeciesSpread::Accumulator::add(const double v[3], double w) {
    const double W_old = W;
    W = W_old + w;
    for (int j = 0; j < 3; ++j) {
        const double delta = v[j] - mean[j];
        mean[j] += w * delta / W;
        spread[j] += delta * W_old * (w * delta / W);
    }
    ++count;
}

void SpeciesSpread::Accumulator::merge(const Accumulator &o) {
    if (o.count == 0 && o.W == 0.0)
        return;
    const double W_new = W + o.W;
    for (int j = 0; j < 3; ++j) {
        const double delta = o.mean[j] - mean[j];
        if (W_new > 0.0) {
            // The second term is the spread between the two means. It uses the old W, which is why
            // W is updated only after all three directions. Merging into an empty accumulator
            // reduces to a copy of the other.
            spread[j] += o.spread[j] + delta * delta * W * o.W / W_new;
            mean[j] += delta * o.W / W_new;
        }
    }
    W = W_new;
    count += o.count;
}

void SpeciesSpread::add(double mass, double Q, double N, const StaticVector<3> &P) {
    Accumulator &acc = species[Key{mass, Q}];
    // Written as a negation so that a NaN N is refused as well. The species then exists with a
    // count of 0, which temperature passes over.
    if (!(N > 0.0))
        return;
    const double v[3] = {P[0] * P[0] / (2.0 * mass), P[1] * P[1] / (2.0 * mass), P[2] * P[2] / (2.0 * mass)};
    acc.add(v, N);
}

void SpeciesSpread::merge(const SpeciesSpread &o) {
    for (const auto &[key, acc] : o.species)
        species[key].merge(acc);
}

StaticVector<3> SpeciesSpread::temperature() const {
    StaticVector<3> T(0.0, 0.0, 0.0);
    for (const auto &[key, acc] : species) {
        if (acc.count < 2)
            continue;
        // The factor a / (a - 1) makes the variance unbiased, hence the two particles needed.
        // Values 0 and 2 of weight 1 have spread 2 and W = 2, giving 2 * 2 / (1 * 2) = 2. A factor
        // common to all the weights cancels.
        const double a = double(acc.count);
        for (int j = 0; j < 3; ++j)
            T[j] += acc.spread[j] * a / ((a - 1.0) * acc.W);
    }
    return T * 1e6;
}

} // namespace HVX
