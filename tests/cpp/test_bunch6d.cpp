/*
 * Checks how a bunch is built from counts and matrices, how it answers queries about its
 * particles, and how it is resized, appended, copied, cleared and split into kept and lost
 * particles. A typical test writes one particle per matrix row, builds a bunch, marks some
 * particles lost, and compares the answers with values worked out by hand. The split is tested
 * against short written-out cases and then against a small reference sweep over pseudo-random loss
 * patterns. The order it leaves is part of what is tested, because the returned index ties kept
 * particles to their former places.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "beam/bunch6d.hpp"
#include "bunch_test_support.hpp"
#include "tests/cpp/case_names.hpp"

namespace {

const double nan_ = std::numeric_limits<double>::quiet_NaN();
const double inf_ = std::numeric_limits<double>::infinity();

// The extremes of an empty bunch are the start values of a minimum and a maximum search, so t_min
// > t_max tells that no particle was counted. The mean is 0 instead of the NaN that 0/0 would
// give.
TEST(Bunch6d, EmptyBunchQueries) {
    const Bunch6d b;
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.S, 0.0);
    EXPECT_EQ(b.coasting(), 0.0);
    EXPECT_EQ(b.get_t_min(), inf_);
    EXPECT_EQ(b.get_t_max(), -inf_);
    EXPECT_EQ(b.get_t_mean(), 0.0);
    EXPECT_EQ(b.get_population(), 0.0);
    EXPECT_EQ(b.get_total_charge(), 0.0);
    EXPECT_EQ(b.get_ngood(), 0u);
    EXPECT_EQ(b.get_nlost(), 0u);
}

// Shrinking to 3 and growing to 5 creates two new particles, which must come out alive like those
// the constructor makes.
TEST(Bunch6d, CountConstructorAndResizeGiveAliveParticles) {
    Bunch6d b(100);
    EXPECT_EQ(b.get_ngood(), 100u);
    b.resize(3);
    EXPECT_EQ(b.size(), 3u);
    b.resize(5);
    EXPECT_EQ(b.get_ngood(), 5u);
}

// Columns: x xp y yp t Pc mass Q [N [id]] ...
struct MatrixCase {
    size_t columns;
    double N, id_value; // expected N; column 9 content (when present)
    int expected_id;
};

class Bunch6dFromMatrix : public testing::TestWithParam<MatrixCase> {};

TEST_P(Bunch6dFromMatrix, FillsColumnsByLayout) {
    const MatrixCase c = GetParam();
    MatrixNd M(2, c.columns);
    // The second row holds 11, 12, 13 and so on, so a value read from the wrong row or column
    // shows up in the checks below.
    for (size_t i = 0; i < 2; ++i)
        for (size_t j = 0; j < c.columns; ++j)
            M(i, j) = 10.0 * double(i) + double(j) + 1.0;
    // With 8 columns there is nowhere to store N, and c.N is then the default of 1 that the
    // constructor must supply.
    if (c.columns > 8)
        M(1, 8) = c.N;
    if (c.columns > 9)
        M(1, 9) = c.id_value;
    const Bunch6d b(M, 2.5);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b.S, 2.5);
    // The second row is the one checked because a matrix without an id column numbers particles by
    // row, and 1 can be told from a plain zero.
    const Particle &p = b.get_particle(1);
    EXPECT_EQ(p.x, 11);
    EXPECT_EQ(p.xp, 12);
    EXPECT_EQ(p.y, 13);
    EXPECT_EQ(p.yp, 14);
    EXPECT_EQ(p.t, 15);
    EXPECT_EQ(p.Pc, 16);
    EXPECT_EQ(p.mass, 17);
    EXPECT_EQ(p.Q, 18);
    EXPECT_EQ(p.N, c.N);
    EXPECT_EQ(p.id, c.expected_id);
    EXPECT_TRUE(p.is_valid());
    EXPECT_EQ(p.lifetime, inf_);
}

// Ids are cut toward zero, so 7.9 gives 7 and -7.9 gives -7. 2147483647 is the largest id that
// fits, and the 12-column case shows that columns past the tenth do not disturb the first ten.
INSTANTIATE_TEST_SUITE_P(Layouts, Bunch6dFromMatrix,
                         testing::Values(MatrixCase{8, 1.0, 0, 1}, MatrixCase{9, 3.5, 0, 1},
                                         MatrixCase{10, 2.0, 7.9, 7}, MatrixCase{10, 2.0, -7.9, -7},
                                         MatrixCase{12, 2.0, 2147483647.0, 2147483647}),
                         CASE_NAMES(MatrixCase, c.columns, "columns", "id", c.id_value));

struct RefusedMatrix {
    MatrixNd M;
    const char *message; // empty: no message
};

TEST(Bunch6d, MatrixConstructorRefusals) {
    MatrixNd nan_id = matrix({{0, 0, 0, 0, 0, 1, 1, 1, 1, nan_}});
    // Only the second row is out of range, by one, yet the bunch must come out empty rather than
    // keep the first row.
    MatrixNd big_id = matrix({{0, 0, 0, 0, 0, 1, 1, 1, 1, 0}, {0, 0, 0, 0, 0, 1, 1, 1, 1, 2147483648.0}});
    const RefusedMatrix cases[] = {
        {MatrixNd(1, 7), "error: Bunch6d() requires an 8-. 9- or 10-column matrix as an input\n"},
        {MatrixNd(), ""},
        {MatrixNd(0, 9), ""},
        {nan_id, "error: Bunch6d() requires particle identifiers within the signed 32-bit range\n"},
        {big_id, "error: Bunch6d() requires particle identifiers within the signed 32-bit range\n"},
    };
    for (const RefusedMatrix &c : cases) {
        // The constructor has to run inside the lambda for its message to be captured, so the
        // bunch lives on the heap to outlast that call. A refusal throws nothing: it leaves an
        // empty bunch that still has the S passed in.
        Bunch6d *b = nullptr;
        EXPECT_EQ(stderr_of([&] { b = new Bunch6d(c.M, 2.5); }), c.message);
        EXPECT_EQ(b->size(), 0u);
        EXPECT_EQ(b->S, 2.5);
        delete b;
    }
}

TEST(Bunch6d, CommonSpeciesConstructor) {
    MatrixNd M(1000, 6, 0.0);
    for (size_t i = 0; i < 1000; ++i)
        M(i, 5) = 100.0;
    // The population is shared equally among the rows: 1e10 / 1000 gives N = 1e7 each. With 6
    // columns the id is the row number.
    const Bunch6d b(938.272, 1e10, 1, M);
    ASSERT_EQ(b.size(), 1000u);
    EXPECT_EQ(b.get_particle(999).id, 999);
    EXPECT_EQ(b.get_particle(5).N, 1e7);
    EXPECT_EQ(b.get_particle(5).mass, 938.272);
    EXPECT_DOUBLE_EQ(b.get_population(), 1e10);

    // The seventh column is the id, again cut toward zero, and the population of 10 splits into 5
    // per row.
    MatrixNd M7 = matrix({{0, 0, 0, 0, 0, 1, 42}, {0, 0, 0, 0, 0, 1, -3.7}});
    const Bunch6d b7(1, 10, -1, M7);
    EXPECT_EQ(b7.get_particle(0).id, 42);
    EXPECT_EQ(b7.get_particle(1).id, -3);
    EXPECT_EQ(b7.get_particle(1).N, 5.0);
}

TEST(Bunch6d, CommonSpeciesConstructorThrowsItsMessage) {
    // Unlike the constructor from a full matrix, this one reports a bad shape by throwing a C
    // string, so the handler must catch const char * and not std::exception. Eight columns are
    // refused here although the other constructor accepts them.
    for (const MatrixNd &M : {MatrixNd(3, 8), MatrixNd(3, 5), MatrixNd()}) {
        try {
            Bunch6d b(1, 1, 1, M);
            FAIL() << "no exception";
        } catch (const char *text) {
            EXPECT_STREQ(text, "Bunch6d() requires a 6- or 7-column matrix for its initialization\n");
        }
    }
}

Bunch6d bunch_of(std::initializer_list<std::initializer_list<double>> rows) { return Bunch6d(matrix(rows)); }

TEST(Bunch6d, PopulationKeepsFractionalCounts) {
    // x xp y yp t Pc mass Q N
    EXPECT_DOUBLE_EQ(bunch_of({{0, 0, 0, 0, 0, 1, 1, 1, 2.7}, {0, 0, 0, 0, 0, 1, 1, 1, 2.7}}).get_population(), 5.4);
    // Cutting each N to an integer before adding would give 0 here instead of 1.
    EXPECT_DOUBLE_EQ(bunch_of({{0, 0, 0, 0, 0, 1, 1, 1, 0.5}, {0, 0, 0, 0, 0, 1, 1, 1, 0.5}}).get_population(), 1.0);
    // A compensated sum: a million 0.1s make 1e5 to the last digits.
    Bunch6d many(1000000);
    // Adding 0.1 a million times in plain double arithmetic ends about 1.3e-6 off, far outside the
    // 1e-9 allowed below.
    for (Particle &p : many.get_particles())
        p.N = 0.1;
    EXPECT_NEAR(many.get_population(), 1e5, 1e-9);
}

TEST(Bunch6d, CountsAndChargeFollowTheSelector) {
    Bunch6d b = bunch_of({{0, 0, 0, 0, 0, 1, 1, -1, 10}, {0, 0, 0, 0, 0, 1, 1, 2, 3}, {0, 0, 0, 0, 0, 1, 1, 5, 7}});
    // Queries without a selector now skip this particle, so its charge of 5 * 7 = 35 stays out of
    // the total.
    b.get_particle(2).lost_at(1.0);
    EXPECT_EQ(b.get_ngood(), 2u);
    EXPECT_EQ(b.get_nlost(), 1u);
    EXPECT_EQ(b.get_total_charge(), -10.0 + 6.0);
    EXPECT_EQ(b.get_population(), 13.0);

    // Accepts lost particles too. The using line brings back the base class overloads of
    // operator(), which the override would otherwise hide.
    struct Everything : ParticleSelector {
        using ParticleSelector::operator();
        bool operator()(const Particle &) const override { return true; }
    } everything;
    EXPECT_EQ(b.get_ngood(everything), 3u);
    EXPECT_EQ(b.get_total_charge(everything), -10.0 + 6.0 + 35.0);
    EXPECT_EQ(b.get_population(everything), 20.0);
    // A plain mean over particles, (-1 + 2 + 5) / 3 = 2; weighting by N would give 31 / 20.
    EXPECT_EQ(b.get_average_particle(everything).Q, 2.0);
}

TEST(Bunch6d, ArrivalTimes) {
    // t_mean weights by N; the average particle does not.
    Bunch6d b = bunch_of({{0, 0, 0, 0, 0, 1, 1, 1, 1}, {0, 0, 0, 0, 3, 1, 1, 1, 2}, {0, 0, 0, 0, -50, 1, 1, 1, 1}});
    // A lifetime of 0 takes the particle out of the default queries just as a loss does, so its t
    // = -50 must not become the minimum. The weighted mean is then (1 * 0 + 2 * 3) / 3 = 2.
    b.get_particle(2).lifetime = 0.0;
    EXPECT_DOUBLE_EQ(b.get_t_mean(), 2.0);
    EXPECT_DOUBLE_EQ(b.get_average_particle().t, 1.5);
    EXPECT_EQ(b.get_t_min(), 0.0);
    EXPECT_EQ(b.get_t_max(), 3.0);
    // A NaN time is passed over by both searches, which leaves t = 3 as minimum and maximum at
    // once.
    b.get_particle(0).t = nan_;
    EXPECT_EQ(b.get_t_min(), 3.0);
    EXPECT_EQ(b.get_t_max(), 3.0);
}

TEST(Bunch6d, AverageParticle) {
    const Bunch6d b = bunch_of({{1, 2, 3, 4, 5, 6, 7, 8, 9}, {3, 4, 5, 6, 7, 8, 9, 10, 11}});
    const Particle a = b.get_average_particle();
    const double expected[9] = {2, 3, 4, 5, 6, 7, 8, 9, 10};
    const double got[9] = {a.x, a.xp, a.y, a.yp, a.t, a.Pc, a.mass, a.Q, a.N};
    for (int j = 0; j < 9; ++j)
        EXPECT_EQ(got[j], expected[j]) << j;
    EXPECT_TRUE(a.is_valid());
    EXPECT_EQ(a.id, 0);
    EXPECT_TRUE(std::isnan(a.anomalous_magnetic_moment));
}

TEST(Bunch6d, ReferenceParticle) {
    // Ids from column 9: the first particle with id 0 is the reference when alive.
    Bunch6d b = bunch_of({{1, 0, 0, 0, 0, 10, 1, 1, 1, 5}, {2, 0, 0, 0, 0, 20, 1, 1, 1, 0},
                          {4, 0, 0, 0, 0, 30, 1, 1, 1, 0}});
    Particle ref;
    EXPECT_TRUE(b.get_reference_particle(ref));
    EXPECT_EQ(ref.x, 2.0);
    // Its loss makes the centroid of the alive ones the answer, though a later id 0 exists.
    b.get_particle(1).lost_at(0.0);
    // A false return still fills ref. Its x is (1 + 4) / 2 = 2.5; the mean Pc of 20 equals that of
    // the lost reference, so x is what tells the two answers apart.
    EXPECT_FALSE(b.get_reference_particle(ref));
    EXPECT_EQ(ref.x, 2.5);
    EXPECT_EQ(ref.Pc, 20.0);
}

TEST(Bunch6d, RemoveLostParticlesPartitions) {
    struct Case {
        std::vector<bool> alive;
        // Expected x values in the exact order left behind, x being the position each particle had
        // before the removal.
        std::vector<double> kept_x, lost_x;
        std::vector<size_t> index;
    };
    // The removal does not keep the original order. In the last case particle 4 fills the gap at
    // place 0 and particle 0 goes to the far end, which gives 4 1 2 kept and 3 0 lost.
    const Case cases[] = {
        {{true, false, true, false}, {0, 2}, {1, 3}, {0, 2}},
        {{false, true}, {1}, {0}, {1}},
        {{true, true, true}, {0, 1, 2}, {}, {0, 1, 2}},
        {{false, false}, {}, {0, 1}, {}},
        {{false, true, true, false, true}, {4, 1, 2}, {3, 0}, {4, 1, 2}},
    };
    for (const Case &c : cases) {
        Bunch6d b(c.alive.size());
        for (size_t i = 0; i < c.alive.size(); ++i) {
            b.get_particle(i).x = double(i);
            if (!c.alive[i])
                b.get_particle(i).lost_at(1.0);
        }
        std::vector<size_t> index;
        const std::vector<Particle> &lost = b.remove_lost_particles(&index);
        std::vector<double> kept_x, lost_x;
        for (const Particle &p : b.get_particles())
            kept_x.push_back(p.x);
        for (const Particle &p : lost)
            lost_x.push_back(p.x);
        EXPECT_EQ(kept_x, c.kept_x);
        EXPECT_EQ(lost_x, c.lost_x);
        EXPECT_EQ(index, c.index);
    }
}

// The partition a two-cursor sweep makes: the first lost particle from the
// front swaps with the last alive one from the back, until they meet.
std::vector<size_t> two_cursor_order(const std::vector<bool> &alive) {
    std::vector<size_t> order(alive.size());
    // The flags move together with the order, so the sweep needs its own copy.
    std::vector<bool> a = alive;
    for (size_t k = 0; k < order.size(); ++k)
        order[k] = k;
    // Places before i are alive and places from j on are lost; those in between are still
    // undecided.
    size_t i = 0, j = order.size();
    while (true) {
        while (i < j && a[i])
            ++i;
        while (j > i && !a[j - 1])
            --j;
        // If the cursors have not met, a[i] is lost and a[j - 1] is alive, so the swap below joins
        // two different places.
        if (j <= i + 1)
            break;
        std::swap(order[i], order[j - 1]);
        // Elements of vector<bool> are proxy temporaries that std::swap cannot bind, hence the
        // static member.
        std::vector<bool>::swap(a[i], a[j - 1]);
    }
    return order;
}

TEST(Bunch6d, RemovingLostParticlesAtKnownPlacesPartitionsAsASweep) {
    uint64_t state = 12345;
    // Unsigned overflow wraps by definition, which makes this a linear congruential generator
    // modulo 2^64 with a repeatable sequence. The shift drops the low bits, whose periods are
    // short.
    const auto next = [&state] { return (state = state * 6364136223846793005u + 1442695040888963407u) >> 33; };
    for (size_t n = 0; n <= 40; ++n)
        for (int draw = 0; draw < 60; ++draw) {
            const uint64_t share = next() % 5; // none lost to every one
            std::vector<bool> alive(n);
            std::vector<size_t> holes;
            Bunch6d b(n);
            for (size_t i = 0; i < n; ++i) {
                // next() % 4 lies in 0 to 3, so share 0 keeps all particles, share 1 loses about a
                // quarter and share 4 loses all of them.
                alive[i] = next() % 4 >= share;
                b.get_particle(i).x = double(i);
                if (!alive[i]) {
                    b.get_particle(i).lost_at(1.0);
                    // The places come out ascending and without duplicates because i only climbs.
                    holes.push_back(i);
                }
            }
            // Copied before any removal, so that the overload that finds the lost particles itself
            // and the one that is told their places start from the same state.
            Bunch6d scanned = b;
            std::vector<size_t> index;
            scanned.remove_lost_particles(&index);
            const std::vector<Particle> &lost = b.remove_lost_particles(holes);
            const std::vector<size_t> order = two_cursor_order(alive);
            // Must hold before the loop, which indexes lost by k - b.size().
            ASSERT_EQ(b.size() + lost.size(), n);
            ASSERT_EQ(scanned.size(), b.size());
            for (size_t k = 0; k < n; ++k) {
                const Particle &p = k < b.size() ? b.get_particle(k) : lost[k - b.size()];
                ASSERT_EQ(p.x, double(order[k])) << n << " particles, position " << k;
                if (k < b.size()) {
                    ASSERT_EQ(scanned.get_particle(k).x, p.x);
                    ASSERT_EQ(index[k], order[k]);
                }
            }
        }
}

TEST(Bunch6d, ClearKeepsTheLostParticles) {
    Bunch6d b(2);
    b.get_particle(1).lost_at(3.0);
    b.S = 4.0;
    b.set_coasting(7.0);
    const std::vector<Particle> &lost = b.remove_lost_particles();
    // Clearing also resets S and the coasting length, but the particles removed earlier must still
    // be there in lost.
    b.clear();
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.S, 0.0);
    EXPECT_EQ(b.coasting(), 0.0);
    EXPECT_EQ(lost.size(), 1u);
}

TEST(Bunch6d, AppendCopiesParticlesUnchanged) {
    Bunch6d a = bunch_of({{1, 0, 0, 0, 0, 1, 1, 1}});
    Bunch6d b = bunch_of({{2, 0, 0, 0, 0, 1, 1, 1}, {3, 0, 0, 0, 0, 1, 1, 1}});
    b.get_particle(1).lost_at(0.5);
    b.S = 9.0;
    a.append(b);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a.get_particle(2).S_lost, 0.5);
    // The S of the appended bunch is not taken over, while a lost particle stays lost with its own
    // S_lost.
    EXPECT_EQ(a.S, 0.0);
    a.append(matrix({{4, 0, 0, 0, 0, 1, 1, 1}}));
    EXPECT_EQ(a.get_particle(3).x, 4.0);
    // Rows appended from a matrix are numbered from 0 again, not from their place in the bunch, so
    // ids can repeat.
    EXPECT_EQ(a.get_particle(3).id, 0);
    std::string text = stderr_of([&] { a.append(MatrixNd(2, 6)); });
    EXPECT_EQ(text, "error: Bunch6d() requires an 8-. 9- or 10-column matrix as an input\n");
    EXPECT_EQ(a.size(), 4u);
}

TEST(Bunch6d, AppendToItselfDoublesTheParticles) {
    Bunch6d a = bunch_of({{1, 0, 0, 0, 0, 1, 1, 1}, {2, 0, 0, 0, 0, 1, 1, 1}});
    // The source grows while it is being read; a reallocation in the middle of the copy would
    // leave references into the old storage dangling.
    a.append(a);
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a.get_particle(2).x, 1.0);
    EXPECT_EQ(a.get_particle(3).x, 2.0);
}

TEST(Bunch6d, CopyIsDeep) {
    Bunch6d a = bunch_of({{1, 0, 0, 0, 0, 1, 1, 1}});
    a.S = 3.0;
    a.set_coasting(2.0);
    Bunch6d b = a;
    b.get_particle(0).x = 5.0;
    EXPECT_EQ(a.get_particle(0).x, 1.0);
    EXPECT_EQ(b.S, 3.0);
    EXPECT_EQ(b.coasting(), 2.0);
}

} // namespace
