// The shortcuts a run of elements takes on a tile change no bit: the
// quadrupole's side-by-side steps against its one-particle path (which an
// aperture too wide to matter forces), the steady kinematics against none,
// also where a particle's momentum changed after they were taken, and a tile
// in columns against its records, for the elements and the row's read.
#include <bit>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

#include "beam/bunch6d.hpp"
#include "beam/bunch_common.hpp"
#include "beam/steady_kinematics.hpp"
#include "beam/tile_columns.hpp"
#include "elements/magnets/drift.hpp"
#include "elements/magnets/multipole.hpp"
#include "elements/magnets/quadrupole.hpp"
#include "magnet_test_support.hpp"

namespace {

constexpr double PQ = 1000.0; // MeV/c

// n particles around PQ (all at PQ when uniform), one lost and one with spin.
std::vector<Particle> bunch(int n, bool uniform) {
    std::vector<Particle> v;
    for (int i = 0; i < n; ++i) {
        // The sine spreads the momenta by up to one part in a thousand, so a value computed for
        // one particle and used for another would show in the bits.
        const double delta = uniform ? 0.0 : 1e-3 * std::sin(1.7 * i);
        v.push_back(particle(PQ * (1.0 + delta), std::cos(0.3 * i), std::sin(0.7 * i), 0.5 * std::cos(1.1 * i),
                             -std::sin(0.2 * i)));
        v.back().t = 0.1 * i;
        v.back().lifetime = 1e9;
    }
    // Indexes 3 and 5 must exist, so bunches of five or fewer have neither special particle.
    if (n > 5) {
        // A number in S_lost marks a lost particle; one still travelling holds NAN, as the row
        // test below sets it.
        v[3].S_lost = 0.0;
        v[5].anomalous_magnetic_moment = 1.79;
        v[5].Sz = 1.0;
    }
    return v;
}

// Compares bit patterns, so a NaN matches the same NaN and 0.0 differs from -0.0. S_lost and id
// are not among the members compared; tests that depend on them check them separately.
void expect_same_bits(const std::vector<Particle> &a, const std::vector<Particle> &b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        for (double Particle::*v : {&Particle::x, &Particle::xp, &Particle::y, &Particle::yp, &Particle::t,
                                    &Particle::Pc, &Particle::lifetime, &Particle::Sx, &Particle::Sy, &Particle::Sz})
            EXPECT_EQ(std::bit_cast<uint64_t>(a[i].*v), std::bit_cast<uint64_t>(b[i].*v)) << "particle " << i;
}

struct Case {
    int n;
    bool uniform;
    int steps;
    // Tracks from the last step down to 0 instead of from 0 up.
    bool backward;
};
// The odd count of 21 leaves a remainder for any even number of particles stepped together, and
// the single particle never fills a group of two or more.
const Case cases[] = {{1, false, 1, false}, {21, false, 3, false}, {64, false, 1, true},
                      {130, false, 2, false}, {70, true, 1, false}, {9, true, 4, true}};

TEST(SteadyKinematics, QuadrupoleStepsSideBySideKeepTheBitsOfOneAtATime) {
    for (const Case &c : cases)
        for (double K1 : {1.2, -0.8, 0.0}) {
            SCOPED_TRACE(testing::Message() << "n " << c.n << " K1 " << K1 << " steps " << c.steps);
            // Two equal magnets, of which only the second gets an aperture. K1 takes both signs
            // and zero, since the three lead to different motion in x and y.
            Quadrupole q(0.5, PQ, K1), one_at_a_time(0.5, PQ, K1);
            one_at_a_time.set_aperture(10.0, 10.0, "circular"); // m: loses nothing
            // A backward case with 4 steps runs from 4 to 0, a forward one with 3 from 0 to 3.
            const int from = c.backward ? c.steps : 0, to = c.backward ? 0 : c.steps;
            // b is copied from a before any tracking, so both paths start from the same bits.
            std::vector<Particle> a = bunch(c.n, c.uniform), b = a;
            q.track0_chunk(a.data(), a.data() + c.n, from, to, c.steps, 0);
            one_at_a_time.track0_chunk(b.data(), b.data() + c.n, from, to, c.steps, 0);
            expect_same_bits(a, b);
        }
}

TEST(SteadyKinematics, ElementsGivenThemKeepTheirBits) {
    Quadrupole quad(0.5, PQ, -1.1);
    Drift drift(0.7);
    // The casts give the list one element type, which the two unrelated pointer types would not.
    for (Element *e : {static_cast<Element *>(&quad), static_cast<Element *>(&drift)})
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "n " << c.n << " uniform " << c.uniform);
            std::vector<Particle> a = bunch(c.n, c.uniform);
            SteadyKinematicsTable table;
            // The order matters: the table is taken first, the particles are changed next, and
            // only then is b copied. Both passes therefore see the changed particles, while the
            // table still holds the old values for them.
            table.take(a.data(), a.size());
            // Entries that no longer hold: a momentum and a charge changed since.
            a[0].Pc *= 1.001;
            if (c.n > 7)
                a[7].Q = 2.0;
            std::vector<Particle> b = a;
            const SteadyKinematics k = table.get();
            const int from = c.backward ? c.steps : 0, to = c.backward ? 0 : c.steps;
            // The table reaches only this pass. Stale entries must be noticed and not used, or
            // particles 0 and 7 would differ from the plain pass.
            e->track0_steady_chunk(a.data(), a.data() + c.n, from, to, c.steps, 0, k);
            e->track0_chunk(b.data(), b.data() + c.n, from, to, c.steps, 0);
            expect_same_bits(a, b);
        }
}

TEST(SteadyKinematics, ThinMultipoleKicksSideBySideKeepTheBitsOfOneAtATime) {
    // The altered particles start at index 10, which leaves the lost one at 3 and the spinning one
    // at 5 as they were. Results that are not finite must agree in their bits too.
    std::vector<Particle> wild = bunch(150, false);
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    wild[10].x = 1e200;   // the series overflows
    wild[11].y = nan;
    wild[12].xp = 1e300;  // a slope norm() scales
    wild[13].yp = -inf;
    wild[14].Pc = -PQ;
    wild[15].x = 3.5;     // outside the 3 mm aperture
    wild[16].Pc = 0.0;
    wild[17].Q = -2.0;
    wild[18].lifetime = 0.0;
    // The sets differ in length and in which terms vanish. The last one uses 1e305, within a
    // factor of about 1800 of the largest double, so modest products already overflow.
    const Multipole::Coefficients K[] = {{0.0, 0.0, {4.0, -1.5}}, {{1e-3, 2e-3}, {0.3, 0.0}, 0.0, {-7.0, 2.0}},
                                         {1e305, 0.0, 1e305}};
    for (const Multipole::Coefficients &k : K)
        for (bool walled : {false, true})
            for (const auto &[from, to, N] : {std::tuple{0, 1, 1}, std::tuple{3, 1, 4}}) {
                SCOPED_TRACE(testing::Message() << k.size() << " coefficients, walled " << walled << ", steps "
                                                << from << " to " << to);
                // Zero length makes the element a pure kick.
                Multipole m(0.0, PQ, k);
                if (walled)
                    m.set_aperture(3e-3, 2e-3, "circular");
                std::vector<Particle> a = wild, b = wild;
                m.track0_chunk(a.data(), a.data() + a.size(), from, to, N, 0);
                // The reference: the same start values taken through track0 one particle at a
                // time.
                for (Particle &p : b)
                    m.track0(p, from, to, N, 0);
                expect_same_bits(a, b);
                // The walled runs lose particles, and expect_same_bits leaves out where. Comparing
                // bits also lets the NAN of a surviving particle match.
                for (size_t i = 0; i < a.size(); ++i)
                    EXPECT_EQ(std::bit_cast<uint64_t>(a[i].S_lost), std::bit_cast<uint64_t>(b[i].S_lost)) << i;
            }
}

TEST(SteadyKinematics, AnEntryHoldsOnlyForTheValuesItWasTakenFrom) {
    std::vector<Particle> v = bunch(3, false);
    v[2].Pc = 1e300; // its energy takes more than one plain root
    SteadyKinematicsTable table;
    table.take(v.data(), v.size());
    const SteadyKinematics k = table.get();
    EXPECT_TRUE(k.holds(0, v[0]));
    // The square of 1e300 overflows a double, so a plain square root of the sum gives infinity.
    // The entry must report that it does not hold, although the particle has not changed since.
    EXPECT_FALSE(k.holds(2, v[2]));
    for (double Particle::*f : {&Particle::Pc, &Particle::Q, &Particle::mass}) {
        Particle p = v[1];
        // This moves the value by only a few units in its last place. holds() must compare
        // exactly, as any tolerance would let an outdated entry through.
        p.*f *= 1.0 + 1e-15;
        EXPECT_FALSE(k.holds(1, p));
    }
    const double E = std::sqrt(v[1].mass * v[1].mass + v[1].Pc * v[1].Pc);
    EXPECT_EQ(k.E[1], E);
    // Written as one over a quotient, not as E / Pc, because the two can round differently and the
    // check is for equality.
    EXPECT_EQ(k.inv_beta[1], 1.0 / (v[1].Pc / E));
    EXPECT_EQ(k.P_over_Q[1], v[1].Pc);
}

TEST(TileColumns, ElementsInColumnsKeepTheBitsOfTheirRecords) {
    // Covers a focusing, a defocusing and a field-free quadrupole, and one whose wall loses
    // particles.
    Quadrupole focusing(0.5, PQ, 1.2), defocusing(0.4, PQ, -0.9), empty(0.3, PQ, 0.0), walled_quadrupole(0.5, PQ, 1.2);
    defocusing.set_nsteps(3);
    walled_quadrupole.set_aperture(0.0011, 0.001, "rectangular"); // some start, some end outside
    Drift drift(0.7), walled_drift(0.7);
    walled_drift.set_aperture(0.0012, 0.0012, "circular");
    for (Element *e : {static_cast<Element *>(&focusing), static_cast<Element *>(&defocusing),
                       static_cast<Element *>(&empty), static_cast<Element *>(&drift),
                       static_cast<Element *>(&walled_quadrupole), static_cast<Element *>(&walled_drift)}) {
        // Only elements that answer true here may be given columns, so the test stops if one does
        // not.
        ASSERT_TRUE(e->moves_columns());
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "n " << c.n << " uniform " << c.uniform << " backward " << c.backward);
            std::vector<Particle> records = bunch(c.n, c.uniform);
            // Only bunches of more than nine particles have an index 9, so the cases of 1 and 9
            // run without the reversed momentum.
            if (c.n > 9)
                records[9].Pc = -records[9].Pc; // the drift takes it one at a time
            if (c.n > 7)
                records[7].lifetime = 300.0; // mm/c: it decays inside
            Bunch6d bunch6d(records.size());
            bunch6d.get_particles() = records;
            Beam beam(bunch6d);
            // Runs once before either pass, so that the records and the columns are tracked from
            // the same set-up.
            e->tiles_begin(beam, c.backward); // the integrators' set-up
            // The pass over a copy of the records gives the reference; records itself stays
            // unchanged to fill the table and the columns.
            std::vector<Particle> want = records;
            e->track_tile(want.data(), want.data() + c.n, c.backward, 0);

            SteadyKinematicsTable steady;
            steady.take(records.data(), records.size());
            TileColumnsTable table;
            const TileColumns columns = table.prepare(records.data(), records.size(), records[0]);
            TileColumnsTable::fill(columns, 0, records.size());
            // Goes through the tile block by block; std::min cuts the last block short when the
            // count is no multiple of the block size.
            for (size_t o = 0; o < records.size(); o += TileColumns::block)
                e->track_tile_columns(columns, o, std::min(records.size(), o + TileColumns::block), c.backward, 0,
                                      steady.get(), 0, e->step_count(), true);
            // Starts from fresh particles, so whatever the comparison finds in them has to come
            // out of the columns.
            std::vector<Particle> got(records.size());
            TileColumnsTable::give(columns, got.data());
            expect_same_bits(got, want);
            // The id is not among the members compared above, and a particle put back in another's
            // place would show here.
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(got[i].id, want[i].id);
        }
    }
    // A wall tested at more than the ends of one straight step is the records' pass's.
    walled_drift.set_nsteps(2);
    // With two steps the wall also matters between the ends, so both elements must now refuse
    // columns.
    walled_quadrupole.set_nsteps(2);
    EXPECT_FALSE(walled_drift.moves_columns());
    EXPECT_FALSE(walled_quadrupole.moves_columns());
}

TEST(TileColumns, RowReadOfColumnsIsTheRowReadOfRecords) {
    for (int n : {1, 70, 200}) {
        std::vector<Particle> records = bunch(n, false);
        for (int i = 0; i < n; ++i) {
            // Of 200 particles those at 130, 143, 156, 169, 182 and 195 are lost; the bunches of 1
            // and 70 have none.
            records[i].S_lost = i >= 130 && i % 13 == 0 ? 0.1 : NAN; // whole batches, then ones cut short
            records[i].Sx = 0.01 * i, records[i].Sy = -0.02 * i, records[i].Sz = 0.5;
            // Unequal weights make a sum that pairs a weight with the wrong particle come out
            // different.
            records[i].N = 1.0 + 0.001 * i;
        }
        const auto nothing = [](size_t, size_t, size_t) {};
        HVX::RowMoments a, b;
        std::vector<double> ra(n), rb(n);
        TileColumnsTable table;
        const TileColumns columns = table.prepare(records.data(), records.size(), records[0]);
        TileColumnsTable::fill(columns, 0, records.size());
        SteadyKinematicsTable steady;
        steady.take(records.data(), records.size());
        // Changed after the table and the columns were taken, then copied into the column as well:
        // both reads see the new momentum, and only the steady entry is out of date.
        records[n - 1].Pc *= 1.001; // an entry that no longer holds
        columns.Pc[n - 1] = records[n - 1].Pc;
        HVX::row_block(records.data(), records.size(), a, 0, 0, records.size(), ra.data(), nullptr,
                       HVX::BlockStep(nothing));
        HVX::row_block(columns, steady.get(), b, 0, 0, records.size(), rb.data(), nullptr, HVX::BlockStep(nothing));
        // Turns a range of doubles into bit patterns, so that vectors and arrays compare exactly,
        // NaN and the sign of zero included.
        const auto bits = [](const auto &v) {
            std::vector<uint64_t> out;
            for (double d : v)
                out.push_back(std::bit_cast<uint64_t>(d));
            return out;
        };
        EXPECT_EQ(bits(a.shift), bits(b.shift));
        EXPECT_EQ(bits(a.d), bits(b.d));
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(bits(a.c[i]), bits(b.c[i]));
        EXPECT_EQ(bits(a.square), bits(b.square));
        EXPECT_EQ(a.selected, b.selected);
        EXPECT_EQ(a.not_valid, b.not_valid);
        EXPECT_EQ(bits(ra), bits(rb));
        EXPECT_EQ(std::bit_cast<uint64_t>(a.r2max), std::bit_cast<uint64_t>(b.r2max));
    }
}

TEST(TileMemo, ASlotKeepsItsBlocksUntilRenamedOrCleared) {
    TileMemo memo;
    // Gives each slot three blocks; with eight numbers to a block a slot needs room for 3 * 8 =
    // 24.
    memo.clear(3);
    TileMemo::Slot &a = memo.slot({1.0, 2.0, 0.5}, 8);
    EXPECT_EQ(a.filled, std::vector<uint8_t>(3, 0));
    ASSERT_GE(a.data.size(), 24u);
    a.filled[1] = 1;
    // Number 9 lies in block 1, which covers 8 to 15 and was just marked as filled.
    a.data[9] = 42.0;
    // Compared by address: the same key must lead to the same slot, with its marks and numbers
    // kept.
    EXPECT_EQ(&memo.slot({1.0, 2.0, 0.5}, 8), &a);
    EXPECT_EQ(a.filled[1], 1);
    EXPECT_EQ(a.data[9], 42.0);
    // Keys compare bit for bit: -0 is not 0.
    TileMemo::Slot &b = memo.slot({1.0, 2.0, -0.5}, 8), &c = memo.slot({1.0, -0.0, 0.5}, 8);
    EXPECT_NE(&b, &a);
    EXPECT_NE(&c, &a);
    EXPECT_EQ(b.filled[1], 0);
    // The least recently used slot is the one renamed.
    memo.slot({1.0, 2.0, 0.5}, 8);
    memo.slot({2.0, 0.0, 0.0}, 8);
    memo.slot({3.0, 0.0, 0.0}, 8);
    // Survives the two new keys because it was asked for again just before them.
    EXPECT_EQ(memo.slot({1.0, 2.0, 0.5}, 8).filled[1], 1);
    EXPECT_EQ(memo.slot({1.0, 2.0, -0.5}, 8).filled, std::vector<uint8_t>(3, 0));
    memo.clear(2);
    // Clearing forgets even a key used a moment ago and sets the new number of blocks.
    EXPECT_EQ(memo.slot({1.0, 2.0, 0.5}, 8).filled, std::vector<uint8_t>(2, 0));
}

} // namespace
