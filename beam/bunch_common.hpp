#ifndef HALVEX_BEAM_BUNCH_COMMON_HPP
#define HALVEX_BEAM_BUNCH_COMMON_HPP

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <unordered_map>
#include <vector>

#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>

#include "beam/format_string.hpp"
#include "beam/particle_loops.hpp"
#include "core/hvx.hpp"
#include "core/parameter_checks.hpp"
#include "core/table_bounds.hpp"
#include "core/wide_code.hpp"
#include "numerics/matrixnd.hpp"
#include "numerics/rotation.hpp"
#include "numerics/static_vector.hpp"

// Operations whose logic is the same for the bunches in space and in time
// coordinates, written once over the particle type.
namespace HVX {

// The plain sum of value(p) over the selected particles, block by block.
template <class T, class P, class Value>
T sum_selected(const std::vector<P> &particles, const ParticleSelector &sel, Value &&value) {
    const Selection selected(sel);
    const auto partial = block_accumulate<T>(particles.size(), [&](T &sum, size_t first, size_t last) {
        sum = T(0);
        for (size_t i = first; i < last; ++i)
            if (selected(particles[i]))
                sum += value(particles[i]);
    });
    T total = T(0);
    for (T s : partial)
        total += s;
    return total;
}

template <class P> size_t count_selected(const std::vector<P> &particles, const ParticleSelector &sel) {
    return sum_selected<size_t>(particles, sel, [](const P &) { return size_t(1); });
}

template <class P> double total_charge(const std::vector<P> &particles, const ParticleSelector &sel) {
    return sum_selected<double>(particles, sel, [](const P &p) { return p.Q * p.N; });
}

// The sum of N as a double: fractional counts are kept, not truncated step by step.
template <class P> double population(const std::vector<P> &particles, const ParticleSelector &sel) {
    const Selection selected(sel);
    const auto partial = block_accumulate<CumulativeKahanSum<double>>(
        particles.size(), [&](auto &s, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i)
                if (selected(particles[i]))
                    s += particles[i].N;
        });
    CumulativeKahanSum<double> total;
    for (const auto &s : partial)
        merge_into(total, s);
    return total.sum();
}

// Moves the alive particles to the front, the others into `lost`, given the
// positions of those not valid (`holes`, ascending): each hole before the
// alive count takes the last alive particle behind it, as a two-cursor
// partition does. index[k] becomes the old position of the particle now at
// k. A caller that knows where its particles were lost skips the scan.
template <class P>
const std::vector<P> &remove_lost_at(std::vector<P> &particles, std::vector<P> &lost,
                                     const std::vector<size_t> &holes, std::vector<size_t> *index) {
    const size_t n = particles.size(), alive = n - holes.size();
    if (index) {
        index->resize(n);
        for (size_t k = 0; k < n; ++k)
            (*index)[k] = k;
    }
    // No room reserved for every particle: the lost ones are usually few, and
    // a bunch-sized reserve, kept by the bunch, would double its footprint.
    lost.clear();
    size_t back = holes.size(); // holes[back - 1] is the last not yet passed from behind
    size_t j = n;               // one past the next candidate from behind
    for (size_t h = 0; h < holes.size() && holes[h] < alive; ++h) {
        for (--j; back > 0 && holes[back - 1] == j; --j)
            --back;
        std::swap(particles[holes[h]], particles[j]);
        if (index)
            std::swap((*index)[holes[h]], (*index)[j]);
    }
    lost.assign(particles.begin() + ptrdiff_t(alive), particles.end());
    particles.resize(alive);
    if (index)
        index->resize(alive);
    return lost;
}

// The same, finding the particles not valid first. Positions are 64-bit, so
// bunches beyond 2^31 particles are cleaned too.
template <class P>
const std::vector<P> &remove_lost(std::vector<P> &particles, std::vector<P> &lost, std::vector<size_t> *index) {
    std::vector<size_t> holes;
    for (size_t i = 0; i < particles.size(); ++i)
        if (!particles[i].is_valid())
            holes.push_back(i);
    return remove_lost_at(particles, lost, holes, index);
}

// Sets each listed member of `average` to its mean over the selected
// particles; leaves `average` as it is when none is selected. The members are
// template arguments so that the loop reads them as plain fields.
template <auto... Fields, class P>
void set_means(const std::vector<P> &particles, const ParticleSelector &sel, P &average) {
    constexpr size_t N = sizeof...(Fields);
    struct Sums {
        CumulativeKahanSum<double> q[N];
        size_t count = 0;
    };
    const Selection selected(sel);
    const auto partial = block_accumulate<Sums>(particles.size(), [&](Sums &s, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            const P &p = particles[i];
            if (!selected(p))
                continue;
            size_t j = 0;
            ((s.q[j++] += p.*Fields), ...);
            ++s.count;
        }
    });
    Sums total;
    for (const Sums &s : partial) {
        for (size_t j = 0; j < N; ++j)
            merge_into(total.q[j], s.q[j]);
        total.count += s.count;
    }
    if (total.count == 0)
        return;
    const double k = double(total.count);
    size_t j = 0;
    ((average.*Fields = total.q[j++].sum() / k), ...);
}

// The first particle with id 0, the bunch's reference; null when none.
template <class P> const P *first_particle(const std::vector<P> &particles) {
    const auto it = std::find_if(particles.begin(), particles.end(), [](const P &p) { return p.id == 0; });
    return it != particles.end() ? &*it : nullptr;
}

// The first particle with id 0 when the selector takes it (it is nearly always
// particle 0); otherwise average(), and false.

template <class P, class Average>
bool reference_particle(const std::vector<P> &particles, const ParticleSelector &sel, P &out, Average &&average) {
    // Only the first particle with id 0 counts.
    const P *it = first_particle(particles);
    if (it && Selection(sel)(*it)) {
        out = *it;
        return true;
    }
    out = average();
    return false;
}

// The least value of a member over the alive particles, or with `largest` the
// greatest; infinity of the other sign when none is alive. A NaN never wins.
template <class P> double alive_extreme(const std::vector<P> &particles, double P::*member, bool largest) {
    const double infinity = std::numeric_limits<double>::infinity();
    const double none = largest ? -infinity : infinity;
    const auto partial = parallel_accumulate<double>(particles.size(), [&](double &m, size_t first, size_t last) {
        m = none;
        for (size_t i = first; i < last; ++i) {
            const double v = particles[i].*member;
            if (particles[i].is_valid() && (largest ? v > m : v < m))
                m = v;
        }
    });
    double m = none;
    for (double v : partial)
        m = largest ? std::max(m, v) : std::min(m, v);
    return m;
}

// Compensated sums over the alive particles of weight(p) and of weight(p) * value(p).
struct WeightedSums {
    double weight, weighted;
};

// One block's compensated sums of weights and of weighted values; blocks
// merged in block order give the same bits at any thread count.
struct WeightedKahanSums {
    CumulativeKahanSum<double> W, A;
    void add(double weight, double value) {
        W += weight;
        A += weight * value;
    }
    void merge(const WeightedKahanSums &part) {
        merge_into(W, part.W);
        merge_into(A, part.A);
    }
    WeightedSums sums() const { return {W.sum(), A.sum()}; }
};

template <class P, class Weight, class Value>
WeightedSums alive_weighted_sums(const std::vector<P> &particles, Weight &&weight, Value &&value) {
    const auto partial = block_accumulate<WeightedKahanSums>(particles.size(), [&](auto &s, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            const P &p = particles[i];
            if (p.is_valid())
                s.add(weight(p), value(p));
        }
    });
    WeightedKahanSums total;
    for (const WeightedKahanSums &s : partial)
        total.merge(s);
    return total.sums();
}

// Indices of the alive particles, in bunch order.
template <class P> std::vector<size_t> alive_indices(const std::vector<P> &particles) {
    const size_t n = particles.size(), threads = HVX::number_of_threads;
    const auto is_row = [&](size_t i) { return particles[i].is_valid(); };
    const std::vector<size_t> offsets = chunk_offsets(n, is_row, threads);
    std::vector<size_t> rows(offsets.back());
    parallel_for(
        n,
        [&](size_t k, size_t first, size_t last) {
            size_t slot = offsets[k];
            for (size_t i = first; i < last; ++i)
                if (is_row(i))
                    rows[slot++] = i;
        },
        threads);
    return rows;
}

// The species data common to every particle.
template <class P> void set_species(std::vector<P> &particles, double mass, double Q, double N) {
    parallel_for(particles.size(), [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            particles[i].mass = mass;
            particles[i].Q = Q;
            particles[i].N = N;
        }
    });
}

// Adds delta to one coordinate of the alive particles, as (delta + value): a
// bunch appended to a train is moved as a whole relative to the one before it.
template <class P> void shift_alive(std::vector<P> &particles, double P::*coordinate, double delta) {
    parallel_for(particles.size(), [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i)
            if (particles[i].is_valid())
                particles[i].*coordinate = delta + particles[i].*coordinate;
    });
}

// Appends b to a train with its alive particles moved along one coordinate,
// so that their mean lies `gap` after that of the last bunch's alive ones; a
// gap outside its domain is refused in the name of `beam`, before anything
// changes.
template <class Bunch, class P>
void append_with_gap(std::vector<Bunch> &bunches, Bunch b, double P::*coordinate, double gap,
                     const Domain &gap_domain, const char *beam) {
    gap_domain.check(beam, gap);
    if (!bunches.empty()) {
        const ParticleSelector alive;
        const double target = gap + bunches.back().get_average_particle(alive).*coordinate;
        shift_alive(b.get_particles(), coordinate, target - b.get_average_particle(alive).*coordinate);
    }
    bunches.push_back(std::move(b));
}

// Appends n copies of b the same way, each `gap` after the one before it;
// `beam` names the train in a refusal.
template <class Bunch, class P>
void append_train(std::vector<Bunch> &bunches, size_t n, const Bunch &b, double P::*coordinate, double gap,
                  const Domain &gap_domain, const char *beam) {
    gap_domain.check(beam, gap);
    // Room for the whole train at once: a count that memory cannot hold is
    // refused here, with the beam unchanged, instead of after filling memory.
    HVX::check_table_size<char>(double(n) * double(sizeof(Bunch) + b.size() * sizeof(P)), beam, n,
                                " copies of a bunch of ", b.size(), " particles");
    const Bunch original(b); // b may be one of our own bunches, moved by the first append
    bunches.reserve(bunches.size() + n);
    for (size_t i = 0; i < n; ++i)
        append_with_gap(bunches, original, coordinate, gap, gap_domain, beam);
}

// Appends copies of v; v may be `to` itself, which then doubles.
template <class P> void append_particles(std::vector<P> &to, const std::vector<P> &v) {
    const size_t n = v.size();
    to.reserve(to.size() + n);
    // After the reserve nothing reallocates, so reading v while it grows is safe.
    for (size_t i = 0; i < n; ++i)
        to.push_back(v[i]);
}

// Each alive particle takes the next row of M (or its single row) as its spin,
// shortened to unit length when longer, and the moment amm. False, with
// nothing changed, when M does not have 3 columns and one row or one row per
// alive particle.
template <class P> bool set_spins(std::vector<P> &particles, double amm, const MatrixNd &M) {
    const size_t n = count_selected(particles, ParticleSelector());
    if (M.empty() || M.size2() != 3 || !(M.size1() == n || (M.size1() == 1 && n != 0)))
        return false;
    const bool one_row = M.size1() == 1;
    // Each chunk starts at the row numbered by the alive particles before it.
    const size_t threads = HVX::number_of_threads;
    std::vector<size_t> offsets;
    if (!one_row)
        offsets = chunk_offsets(particles.size(), [&](size_t i) { return particles[i].is_valid(); }, threads);
    parallel_for(
        particles.size(),
        [&](size_t k, size_t first, size_t last) {
            size_t row = one_row ? 0 : offsets[k];
            for (size_t i = first; i < last; ++i) {
                P &p = particles[i];
                if (!p.is_valid())
                    continue;
                double s1 = M(row, 0), s2 = M(row, 1), s3 = M(row, 2);
                const double length = norm(s1, s2, s3);
                if (length > 1.0) {
                    s1 /= length;
                    s2 /= length;
                    s3 /= length;
                }
                p.Sx = s1;
                p.Sy = s2;
                p.Sz = s3;
                p.anomalous_magnetic_moment = amm;
                if (!one_row)
                    ++row;
            }
        },
        threads);
    return true;
}

// Every alive particle gets the moment amm and a unit spin along (x, y, z)
// with probability P, uniform over the sphere otherwise. A NaN amm only
// clears the moments, whatever the direction. Draws from the global generator
// in bunch order. False, with nothing changed, for a direction of zero or NaN
// length.
template <class Part>
bool set_random_spins(std::vector<Part> &particles, double amm, double degree, double x, double y, double z) {
    const double P = std::clamp(degree, 0.0, 1.0);
    if (std::isnan(amm)) { // the direction plays no part then
        for (auto &p : particles)
            if (p.is_valid())
                p.anomalous_magnetic_moment = amm;
        return true;
    }
    const double r = norm(x, y, z);
    if (r == 0.0 || std::isnan(r))
        return false;
    const Rotation R(Axis(0.0, 0.0), Axis(std::acos(z / r), std::atan2(y, x)));
    for (auto &p : particles) {
        if (!p.is_valid())
            continue;
        p.anomalous_magnetic_moment = amm;
        const double phi = 2.0 * M_PI * gsl_rng_uniform(HVX::rng);
        double c = 1.0, s = 0.0;
        if (gsl_rng_uniform(HVX::rng) >= P) {
            c = 2.0 * gsl_rng_uniform(HVX::rng) - 1.0;
            s = std::sqrt(1.0 - c * c);
        }
        const StaticVector<3> S = R * StaticVector<3>(s * std::cos(phi), s * std::sin(phi), c);
        p.Sx = S[0];
        p.Sy = S[1];
        p.Sz = S[2];
    }
    return true;
}

// New exponential lifetimes of mean tau for the particles not marked lost
// (decayed ones included). Drawn in bunch order from the global generator, so
// a seeded generator reproduces them.
template <class P, class NotLost> void set_lifetimes(std::vector<P> &particles, double tau, NotLost not_lost) {
    for (auto &p : particles)
        if (not_lost(p))
            p.lifetime = gsl_ran_exponential(HVX::rng, tau);
}

// Says that the caller, finding the bunch's reference particle lost, uses the
// centroid in its place.
void warn_centroid_reference(const char *caller);

// Determinant of the leading n x n block of a symmetric 6 x 6 matrix.
double symmetric_determinant(const double C[6][6], size_t n);

// Entry of rank k (from 0) of the first L entries, found by selection in
// entries first to L - 1 alone: those before `first` rank below every one of
// them (a selection made before, at rank first or above). They are reordered.
double ranked(std::vector<double> &v, size_t first, size_t L, size_t k);

// The statistics of get_info, alike for both bunches up to their coordinates:
// over the selected particles, the upper triangle of v v^T for six centred
// coordinates v, and the squares of K more deviations.
template <size_t K> struct CentredMoments {
    double c[6][6] = {};
    double square[K] = {};
};

// Counts of squared radii by their leading 16 bits (sign, exponent and 4 bits
// of mantissa: bins a sixteenth of a binade wide, in the order of the
// values, as none is negative) between 2^-64 and 2^64 mm^2, with a bin below
// (zero included: a particle on the axis), one above and one for NaN. Each
// chunk of a parallel loop counts into its own table, so the counts never
// depend on the thread count. Only the bins a chunk touched are read and
// cleared afterwards, so a call costs what its radii span, not the table.
class RadiusHistogram {
    static constexpr uint64_t lowest = (1023 - 64) << 4, highest = (1023 + 64) << 4; // leading bits

public:
    static constexpr size_t bins = highest - lowest + 3;
    // Fewer radii than this are ranked by selection among them all: counting
    // costs more than it saves below it (and they fit one block).
    static constexpr size_t least = 1024;
    // Without a branch, so that a loop finding many bins vectorises.
    static size_t bin(double r2) {
        const uint64_t lead = std::bit_cast<uint64_t>(r2) >> 48;
        const uint64_t inside = std::min(std::max(lead, lowest - 1), highest) - (lowest - 1);
        return r2 != r2 ? bins - 1 : size_t(inside);
    }
    // The leading bits (those bin() reads) of every value of bins low to
    // high, and of no value of the bins around them but NaN's.
    static void leads(size_t low, size_t high, uint64_t &first, uint64_t &last) {
        first = low == 0 ? 0 : low + lowest - 1;
        last = high >= bins - 2 ? std::numeric_limits<uint64_t>::max() : high + lowest - 1;
    }
    // Whether n radii of a loop in `chunks` chunks are to be counted; the
    // tables are made ready when they are.
    bool start(size_t chunks, size_t n);
    // The bounds are kept in registers over the m radii: the counts, of the
    // same type, would otherwise make each count reload and store them.
    // The bins are found first, side by side in vector registers; at most
    // `most` radii a call.
    static constexpr size_t most = 64;
    void add(size_t chunk, const double *r2, size_t m) {
        uint64_t *c = counts.data() + chunk * bins;
        Touched &t = touched[chunk];
        uint64_t b[most];
        for (size_t k = 0; k < m; ++k)
            b[k] = bin(r2[k]);
        uint64_t low = t.low, high = t.high;
        for (size_t k = 0; k < m; ++k) {
            low = std::min(low, b[k]);
            high = std::max(high, b[k]);
        }
        for (size_t k = 0; k < m; ++k)
            ++c[b[k]];
        t.low = size_t(low);
        t.high = size_t(high);
    }
    // The bin of each rank k[j] (ascending, from 0) of the values counted and
    // the number of values in the bins below it; the tables are left clear.
    void locate(const size_t (&k)[3], size_t (&which)[3], size_t (&below)[3]);
    void clear();

private:
    struct alignas(64) Touched {
        size_t low = bins, high = 0;
    };
    std::vector<uint64_t> counts, total; // total stays clear between calls
    std::vector<Touched> touched;
};

// One read of the particles for the whole of get_info, block by fixed block
// (block_moments): M quantities per selected particle, the first six of
// which also give the products of their deviations and the next K their
// squares. The sums are of deviations from the block's first selected
// particle, as accurate as centred ones while the block is read only once;
// merge_moments centres them in block order, so the bits do not depend on
// the thread count. Each block keeps its squared radii at the front of its
// own range of the caller's list, and counts the particles not valid.
template <size_t M, size_t K> struct BlockMoments {
    static_assert(M >= 6 + K);
    double shift[M] = {};
    double d[M] = {};
    double c[6][6] = {};
    double square[K] = {};
    size_t first = 0, selected = 0, not_valid = 0;
    double r2max = -std::numeric_limits<double>::infinity(); // NaN radii are left out

    // A batch of particles, a column per quantity: the roots and divisions of
    // different particles then run side by side in vector registers. Each sum
    // runs in `lanes` fixed lanes, so that its additions do not wait on each
    // other and the bits do not depend on the instruction set's width.
    static constexpr size_t batch = 64, lanes = 8;
    static_assert(batch <= RadiusHistogram::most);
    static_assert(batch % lanes == 0);
    struct Batch {
        alignas(64) double v[M][batch];
        alignas(64) double r2[batch];
    };
    // Written as one vector, the lanes are not reordered by the compiler's
    // own vectorisation (which shuffles them at a high cost). Reached through
    // references, never passed by value: the plain build's calling convention
    // has no such registers.
    typedef double Lanes __attribute__((vector_size(lanes * sizeof(double)), may_alias));
    [[gnu::always_inline]] static inline const Lanes &at(const double *p) {
        return *reinterpret_cast<const Lanes *>(p);
    }
    [[gnu::always_inline]] static inline Lanes &at(double *p) { return *reinterpret_cast<Lanes *>(p); }

    // The products of the first six columns, then the squares of the next K.
    static constexpr size_t products = 21 + K, group = 4;

    // A batch's sums in lanes, each to be added, its lanes summed pairwise,
    // to its total: eight at once, by the same pairs taken across vectors.
    struct LaneSums {
        Lanes s[M + products];
        double *out[M + products];
        size_t count = 0;
    };
    [[gnu::always_inline]] static inline void add_lane_sums(const LaneSums &p) {
        typedef long long Mask __attribute__((vector_size(lanes * sizeof(long long))));
        static_assert(lanes == 8);
        // Results through references: a vector returned by value would take
        // the wide ABI that the plain build does not have.
        const auto pairs = [](const Lanes &u, const Lanes &v, Lanes &sum) {
            sum = __builtin_shuffle(u, v, Mask{0, 8, 2, 10, 4, 12, 6, 14}) +
                  __builtin_shuffle(u, v, Mask{1, 9, 3, 11, 5, 13, 7, 15});
        };
        const auto quads = [](const Lanes &u, const Lanes &v, Lanes &sum) {
            sum = __builtin_shuffle(u, v, Mask{0, 1, 8, 9, 4, 5, 12, 13}) +
                  __builtin_shuffle(u, v, Mask{2, 3, 10, 11, 6, 7, 14, 15});
        };
        size_t r = 0;
        for (; r + 8 <= p.count; r += 8) {
            const Lanes *t = p.s + r;
            Lanes a, b, u, v;
            pairs(t[0], t[1], a);
            pairs(t[2], t[3], b);
            quads(a, b, u);
            pairs(t[4], t[5], a);
            pairs(t[6], t[7], b);
            quads(a, b, v);
            const Lanes w = __builtin_shuffle(u, v, Mask{0, 1, 2, 3, 8, 9, 10, 11}) +
                            __builtin_shuffle(u, v, Mask{4, 5, 6, 7, 12, 13, 14, 15});
            for (size_t j = 0; j < 8; ++j)
                *p.out[r + j] += w[j];
        }
        for (; r < p.count; ++r)
            *p.out[r] += added(p.s[r]);
    }
    // One sum's lanes added pairwise, by the pairs add_lane_sums takes.
    [[gnu::always_inline]] static inline double added(const Lanes &t) {
        return ((t[0] + t[1]) + (t[2] + t[3])) + ((t[4] + t[5]) + (t[6] + t[7]));
    }

    // Sums of R columns (of R products of two columns with Products) of a
    // batch, over its first m entries, a multiple of lanes; R sums at once
    // keep R times as many additions in flight.
    template <bool Products, size_t R>
    [[gnu::always_inline]] static inline void group_sums(const Batch &x, const size_t (&a)[R], const size_t (&b)[R],
                                                         size_t m, double *const (&out)[R], LaneSums &pending) {
        Lanes s[R] = {};
        for (size_t i = 0; i < m; i += lanes)
            for (size_t r = 0; r < R; ++r) {
                if constexpr (Products)
                    s[r] += at(&x.v[a[r]][i]) * at(&x.v[b[r]][i]);
                else
                    s[r] += at(&x.v[a[r]][i]);
            }
        for (size_t r = 0; r < R; ++r) {
            pending.s[pending.count] = s[r];
            pending.out[pending.count++] = out[r];
        }
    }
    struct Pairs {
        size_t a[products], b[products];
    };
    static constexpr Pairs pairs() {
        Pairs p{};
        size_t k = 0;
        for (size_t i = 0; i < 6; ++i)
            for (size_t j = i; j < 6; ++j, ++k)
                p.a[k] = i, p.b[k] = j;
        for (size_t j = 0; j < K; ++j, ++k)
            p.a[k] = p.b[k] = 6 + j;
        return p;
    }

    // The sums over `count` columns or products from `from`, `group` at a time.
    template <bool Products, size_t from, size_t count>
    [[gnu::always_inline]] inline void sums(const Batch &x, size_t m, LaneSums &pending) {
        if constexpr (count > 0) {
            constexpr size_t R = std::min(group, count);
            constexpr Pairs p = pairs();
            size_t a[R], b[R];
            double *out[R];
            for (size_t r = 0; r < R; ++r) {
                if constexpr (Products) {
                    a[r] = p.a[from + r];
                    b[r] = p.b[from + r];
                    out[r] = a[r] < 6 ? &c[a[r]][b[r]] : &square[a[r] - 6];
                } else {
                    a[r] = b[r] = from + r;
                    out[r] = &d[from + r];
                }
            }
            group_sums<Products, R>(x, a, b, m, out, pending);
            sums<Products, from + R, count - R>(x, m, pending);
        }
    }

    // Deviations from the shift of the first m entries into the sums; the
    // entries up to `padded` are zeros, and stay so.
    [[gnu::always_inline]] inline void absorb(Batch &x, size_t m, size_t padded) {
        for (size_t j = 0; j < M; ++j) {
            const Lanes a = Lanes{} + shift[j];
            for (size_t i = 0; i < padded; i += lanes)
                at(&x.v[j][i]) -= a;
            for (size_t i = m; i < padded; ++i)
                x.v[j][i] = 0.0;
        }
        LaneSums pending;
        sums<false, 0, M>(x, padded, pending);
        sums<true, 0, products>(x, padded, pending);
        add_lane_sums(pending);
        selected += m;
    }
};

// One block of block_moments, built for each instruction set: fill(i, v, k,
// not_valid) puts the quantities of particle i that it reads into column
// entries v[j][k] and returns true when it is selected (adding one to
// not_valid for a particle not valid); derive(v, m) completes the columns of
// the batch's first m particles (zeros beyond the batch's particles must
// give zeros); the first and third quantities are the transverse positions.
// A fill that has whole(i, v, n) may put a whole batch of n particles from i
// at once, when they are all selected (and then returns true).
template <size_t M, size_t K, class Fill, class Derive> struct BlockPass {
    using Block = BlockMoments<M, K>;
    [[gnu::always_inline]] static inline void run(Block &s, size_t thread, size_t first, size_t last, double *radii,
                                                  RadiusHistogram *histogram, const Fill &fill, const Derive &derive) {
        using Lanes = typename Block::Lanes;
        constexpr size_t lanes = Block::lanes;
        s.first = first;
        typename Block::Batch x;
        size_t kept = 0, not_valid = 0;
        for (size_t i = first; i < last;) {
            size_t m = 0;
            if constexpr (requires { fill.whole(i, x.v, Block::batch); })
                if (fill.whole(i, x.v, Block::batch)) {
                    m = Block::batch;
                    i += Block::batch;
                }
            for (; i < last && m < Block::batch; ++i)
                if (fill(i, x.v, m, not_valid))
                    ++m;
            if (m == 0)
                continue;
            const size_t padded = (m + lanes - 1) / lanes * lanes;
            for (size_t j = 0; j < M; ++j)
                for (size_t k = m; k < padded; ++k)
                    x.v[j][k] = 0.0;
            derive(x.v, padded);
            for (size_t k = 0; k < padded; k += lanes) {
                const Lanes &px = Block::at(&x.v[0][k]), &py = Block::at(&x.v[2][k]);
                Block::at(&x.r2[k]) = px * px + py * py;
            }
            if (kept == 0)
                for (size_t j = 0; j < M; ++j)
                    s.shift[j] = x.v[j][0];
            double *r2 = radii + first + kept, r2max = s.r2max;
            for (size_t k = 0; k < m; ++k) {
                r2[k] = x.r2[k];
                r2max = x.r2[k] > r2max ? x.r2[k] : r2max;
            }
            s.r2max = r2max;
            if (histogram)
                histogram->add(thread, x.r2, m); // m <= batch <= RadiusHistogram::most
            kept += m;
            s.absorb(x, m, padded);
        }
        s.not_valid += not_valid;
    }
    using Kernel = void (*)(Block &, size_t, size_t, size_t, double *, RadiusHistogram *, const Fill &, const Derive &);
    static void plain(Block &s, size_t thread, size_t first, size_t last, double *radii, RadiusHistogram *histogram,
                      const Fill &fill, const Derive &derive) {
        run(s, thread, first, last, radii, histogram, fill, derive);
    }
#if defined(__x86_64__)
    [[gnu::target("avx2,fma")]] static void avx2(Block &s, size_t thread, size_t first, size_t last, double *radii,
                                                 RadiusHistogram *histogram, const Fill &fill, const Derive &derive) {
        run(s, thread, first, last, radii, histogram, fill, derive);
    }
    [[gnu::target("avx512f")]] static void avx512(Block &s, size_t thread, size_t first, size_t last, double *radii,
                                                  RadiusHistogram *histogram, const Fill &fill, const Derive &derive) {
        run(s, thread, first, last, radii, histogram, fill, derive);
    }
#endif
    static Kernel kernel() {
#if defined(__x86_64__)
        return widest<Kernel>(plain, avx2, avx512);
#else
        return plain;
#endif
    }
};

// The blocks' moments go to `blocks` (see BlockPass for fill and derive).
template <size_t M, size_t K, class Fill, class Derive>
void block_moments(std::vector<BlockMoments<M, K>> &blocks, size_t n, std::vector<double> &radii,
                   RadiusHistogram &histogram, const Fill &fill, const Derive &derive,
                   size_t threads = HVX::number_of_threads) {
    using Block = BlockMoments<M, K>;
    const auto kernel = BlockPass<M, K, Fill, Derive>::kernel();
    RadiusHistogram *counted = histogram.start(threads, n) ? &histogram : nullptr;
    try {
        block_accumulate(blocks, n, [&](Block &s, size_t thread, size_t first, size_t last) {
            kernel(s, thread, first, last, radii.data(), counted, fill, derive);
        }, threads);
    } catch (...) {
        histogram.clear(); // for the next call
        throw;
    }
}

// What get_info keeps from call to call on one thread, so that a call on a
// small bunch allocates nothing: its radius tables and block moments.
template <size_t M, size_t K> struct InfoScratch {
    RadiusHistogram histogram;
    std::vector<BlockMoments<M, K>> blocks;
};

// The calling thread's scratch; a call made while another on the same thread
// is under way (a Python field asking for statistics in the middle of the
// step the statistics are taken in) gets scratch of its own.
template <class Scratch> class ThreadScratch {
    static Scratch &kept() {
        thread_local Scratch s;
        return s;
    }
    static bool &busy() {
        thread_local bool b = false;
        return b;
    }
    std::unique_ptr<Scratch> own;
    Scratch *s;

public:
    ThreadScratch() {
        if (busy()) {
            own = std::make_unique<Scratch>();
            s = own.get();
        } else {
            busy() = true;
            s = &kept();
        }
    }
    ~ThreadScratch() {
        if (!own)
            busy() = false;
    }
    ThreadScratch(const ThreadScratch &) = delete;
    ThreadScratch &operator=(const ThreadScratch &) = delete;
    Scratch &operator*() { return *s; }
    Scratch *operator->() { return s; }
    // What the calling thread keeps, handed over (to be freed), unless a call
    // is using it.
    static Scratch take() { return busy() ? Scratch() : std::exchange(kept(), Scratch()); }
};

template <size_t M, size_t K> struct Moments {
    size_t count = 0, not_valid = 0;
    double sum[M] = {};
    double mean[M] = {};
    CentredMoments<K> centred; // about the means
    double r2max = -std::numeric_limits<double>::infinity();
};

template <size_t M, size_t K> Moments<M, K> merge_moments(const std::vector<BlockMoments<M, K>> &blocks) {
    Moments<M, K> out;
    CumulativeKahanSum<double> sum[M];
    for (const auto &b : blocks) {
        out.count += b.selected;
        out.not_valid += b.not_valid;
        out.r2max = std::max(out.r2max, b.r2max);
        for (size_t j = 0; j < M; ++j) {
            sum[j] += double(b.selected) * b.shift[j];
            sum[j] += b.d[j];
        }
    }
    if (out.count == 0)
        return out;
    for (size_t j = 0; j < M; ++j) {
        out.sum[j] = sum[j].sum();
        out.mean[j] = out.sum[j] / double(out.count);
    }
    // Sum over a block of (v + a)(v + a)^T, with v the deviations from its
    // shift and a the shift's offset from the mean.
    auto &C = out.centred;
    for (const auto &b : blocks) {
        if (b.selected == 0)
            continue;
        const double n = double(b.selected);
        double a[M];
        for (size_t j = 0; j < M; ++j)
            a[j] = b.shift[j] - out.mean[j];
        for (int i = 0; i < 6; ++i)
            for (int j = i; j < 6; ++j)
                C.c[i][j] += b.c[i][j] + a[i] * b.d[j] + b.d[i] * a[j] + n * a[i] * a[j];
        for (size_t j = 0; j < K; ++j)
            C.square[j] += b.square[j] + 2.0 * a[6 + j] * b.d[6 + j] + n * a[6 + j] * a[6 + j];
    }
    return out;
}

// The squared radii at ranks k (from 0, ascending, NaN above every number)
// of the values that ranges (first, count) of r2 hold, counted in the
// histogram unless they are few: the histogram brackets each rank, and a
// selection among the few values of its bin gives the same entry as sorting
// them all. Few values are selected among directly (r2 is reordered).
void ranked_radii(std::vector<double> &r2, const std::vector<std::pair<size_t, size_t>> &ranges,
                  RadiusHistogram &histogram, const size_t (&k)[3], double (&out)[3],
                  size_t threads = HVX::number_of_threads);

// The largest radius and the 90, 99 and 99.9 % ones from the blocks' radii.
template <class Info, size_t M, size_t K>
void set_radii(Info &info, std::vector<double> &r2, const std::vector<BlockMoments<M, K>> &blocks,
               const Moments<M, K> &total, RadiusHistogram &histogram, size_t threads = HVX::number_of_threads) {
    const size_t L = total.count;
    const auto rank = [L](double p) { return size_t(p * double(L - 1)); };
    const size_t k[3] = {rank(0.9), rank(0.99), rank(0.999)};
    double v[3];
    if (L == 0) {
        histogram.clear();
        return;
    }
    static_assert(RadiusHistogram::least <= accumulation_block, "uncounted radii fit one block");
    if (L < RadiusHistogram::least && blocks.size() == 1) {
        histogram.clear();
        // One block keeps its radii at the front of the list.
        v[0] = ranked(r2, 0, L, k[0]);
        v[1] = ranked(r2, k[0], L, k[1]);
        v[2] = ranked(r2, k[1], L, k[2]);
    } else {
        std::vector<std::pair<size_t, size_t>> ranges;
        ranges.reserve(blocks.size());
        for (const auto &b : blocks)
            if (b.selected)
                ranges.emplace_back(b.first, b.selected);
        ranked_radii(r2, ranges, histogram, k, v, threads);
    }
    info.rmax90 = std::sqrt(v[0]);
    info.rmax99 = std::sqrt(v[1]);
    info.rmax99p9 = std::sqrt(v[2]);
    // With NaN at the 99.9 % rank the largest radius is NaN too.
    info.rmax = std::isnan(v[2]) ? v[2] : std::sqrt(total.r2max);
}

// The symmetric covariance matrix of those moments times norm, row and column
// a also scaled by scale[a] (a unit scale leaves the value exact).
template <size_t K>
void covariance(const CentredMoments<K> &m, double norm, const double (&scale)[6], double C[6][6]) {
    for (int a = 0; a < 6; ++a)
        for (int b = a; b < 6; ++b) {
            double c = m.c[a][b] * norm;
            c *= scale[a];
            c *= scale[b];
            C[a][b] = C[b][a] = c;
        }
}

// Root of the determinant of the 2 x 2 block of C on (a, b): an rms emittance.
inline double block_emittance(const double C[6][6], int a, int b) {
    return std::sqrt(C[a][a] * C[b][b] - C[a][b] * C[a][b]);
}

// Determinant of the 3 x 3 block of C on (a, b, d).
inline double block_determinant(const double C[6][6], int a, int b, int d) {
    const double Cdd = C[d][d];
    return C[a][a] * C[b][b] * Cdd - C[a][b] * C[a][b] * Cdd - C[a][a] * C[b][d] * C[b][d] +
           2.0 * C[a][b] * C[a][d] * C[b][d] - C[a][d] * C[a][d] * C[b][b];
}

// Per species (mass, Q) of alive particles with N > 0: the weighted spread of
// P^2 / 2m in each direction; the temperature sums the species with two or
// more particles, times 10^6.
struct SpeciesSpread {
    struct Key {
        double mass, Q;
        bool operator==(const Key &o) const { return mass == o.mass && Q == o.Q; }
    };
    struct Hash {
        size_t operator()(const Key &k) const {
            const double h = 1024.0 * k.mass + k.Q;
            // Out of the unsigned range the conversion is undefined; any fixed value will do.
            return h >= 0.0 && h < 18446744073709551616.0 ? size_t(uint64_t(h)) : 0;
        }
    };
    // Weighted mean and spread of three values, updated one weighted sample at a time.
    struct Accumulator {
        double W = 0.0;
        double mean[3] = {}, spread[3] = {};
        uint64_t count = 0;
        void add(const double v[3], double w);
        void merge(const Accumulator &o);
    };
    std::unordered_map<Key, Accumulator, Hash> species;

    void add(double mass, double Q, double N, const StaticVector<3> &P);
    void merge(const SpeciesSpread &o);
    StaticVector<3> temperature() const;
};

template <class P> StaticVector<3> bunch_temperature(const std::vector<P> &particles) {
    const auto partial =
        parallel_accumulate<SpeciesSpread>(particles.size(), [&](SpeciesSpread &s, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i)
                if (particles[i].is_valid())
                    s.add(particles[i].mass, particles[i].Q, particles[i].N, particles[i].get_Px_Py_Pz());
        });
    SpeciesSpread total;
    for (const SpeciesSpread &s : partial)
        total.merge(s);
    return total.temperature();
}

} // namespace HVX

#endif
