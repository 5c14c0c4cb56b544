/*
 * Tests how bunches are spaced in time when they join a beam, and whether bunches and beams
 * survive being written and read back. The inputs come mainly from bunch_with_times, which gives
 * each particle a chosen t and marks some as lost. The append tests then look at t, where lost
 * particles neither count nor move, while the file tests compare stored fields bit by bit and
 * check what reading does to a target that already holds particles.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string>
#include <vector>

#include "beam/beam.hpp"
#include "beam/bunch6d_files.hpp"
#include "core/hvx.hpp"
#include "tests/cpp/file_test_support.hpp"

namespace {

using test_files::TempFile;

// The entries of `lost` are indices into `times` and must be below its size. x and y vary with the
// index, so particles read back in the wrong order would not compare equal.
Bunch6d bunch_with_times(const std::vector<double> &times, std::initializer_list<size_t> lost = {}) {
    Bunch6d b(times.size());
    size_t i = 0;
    for (double t : times) {
        Particle &p = b.get_particle(i);
        p.mass = 0.511;
        p.Q = -1;
        p.N = 1;
        p.x = 0.1 * double(i);
        p.xp = 1;
        p.y = -0.2 * double(i);
        p.yp = 2;
        p.t = t;
        p.Pc = 10;
        p.id = int32_t(i);
        p.pdg_id = 11;
        ++i;
    }
    for (size_t k : lost)
        b.get_particle(k).lost_at(0.5);
    return b;
}

// Lost particles are left out of the mean: times 3, 4, 5 and a lost -8 give 4, not 1.
double alive_mean_t(const Bunch6d &b) { return b.get_average_particle().t; }

struct Shift {
    const char *name;
    size_t threads;
};
void PrintTo(const Shift &s, std::ostream *os) { *os << s.name; }

class ShiftingAppend : public ::testing::TestWithParam<Shift> {
protected:
    // The thread count is global to the process, so TearDown puts it back for the tests that
    // follow. The cap means that a machine allowing fewer threads runs with its own maximum.
    void SetUp() override {
        saved = HVX::number_of_threads;
        HVX::number_of_threads = std::min(GetParam().threads, HVX::max_number_of_threads);
    }
    void TearDown() override { HVX::number_of_threads = saved; }
    size_t saved = 1;
};

TEST_P(ShiftingAppend, MovesAliveParticlesToTheSpacing) {
    Beam beam(bunch_with_times({-1, 0, 1}));
    const Bunch6d b = bunch_with_times({99, 101, 100, 7}, {3});
    // The bunch already in the beam has mean t 0, so the new mean must be 10. The alive particles
    // of b average 100 and each shifts by -90: 99 becomes 9.
    beam.append(b, 10.0);
    ASSERT_EQ(beam.size(), 2u);
    const Bunch6d &moved = beam[1];
    EXPECT_DOUBLE_EQ(moved.get_particle(0).t, 9.0);
    EXPECT_DOUBLE_EQ(moved.get_particle(1).t, 11.0);
    EXPECT_DOUBLE_EQ(moved.get_particle(2).t, 10.0);
    EXPECT_EQ(moved.get_particle(3).t, 7.0); // lost: untouched
    EXPECT_EQ(b.get_particle(0).t, 99.0);    // the caller's bunch is a copy
}

TEST_P(ShiftingAppend, TrainOfCopiesIsEvenlySpaced) {
    const Bunch6d b = bunch_with_times({3, 4, 5, -8}, {3});
    const Beam beam(4, b, 2.5);
    ASSERT_EQ(beam.size(), 4u);
    for (size_t j = 0; j < 4; ++j) {
        // The first copy keeps its mean of 4; the others follow at 6.5, 9 and 11.5.
        EXPECT_NEAR(alive_mean_t(beam[j]), 4.0 + 2.5 * double(j), 1e-12);
        EXPECT_EQ(beam[j].get_particle(3).t, -8.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, ShiftingAppend,
                         ::testing::Values(Shift{"one", 1}, Shift{"more_than_particles", 8}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Beam, AppendKeepsBunchesWithoutAliveParticlesOrToEmptyBeam) {
    Beam beam;
    beam.append(bunch_with_times({5, 6}), 3.0);
    // An empty beam has no earlier bunch to measure the spacing from, so the times stay.
    EXPECT_EQ(beam[0].get_particle(0).t, 5.0);
    beam.append(bunch_with_times({50, 60}, {0, 1}), 3.0);
    EXPECT_EQ(beam[1].get_particle(1).t, 60.0);
    beam.append(Bunch6d(), 3.0);
    EXPECT_EQ(beam.size(), 3u);
    // Assigning a bunch replaces the three held so far.
    beam = bunch_with_times({1});
    EXPECT_EQ(beam.size(), 1u);
}

bool same_stored_fields(const Particle &a, const Particle &b) {
    const double va[10] = {a.mass, a.Q, a.N, a.x, a.xp, a.y, a.yp, a.t, a.Pc, a.S_lost};
    const double vb[10] = {b.mass, b.Q, b.N, b.x, b.xp, b.y, b.yp, b.t, b.Pc, b.S_lost};
    // Comparing bits lets identical NaNs match, which == would reject, and tells 0.0 from -0.0.
    return std::memcmp(va, vb, sizeof va) == 0 && a.id == b.id && a.pdg_id == b.pdg_id;
}

TEST(BunchFiles, LoadStartsParticlesFromDefaults) {
    TempFile f;
    Bunch6d b = bunch_with_times({1, 2, 3}, {2});
    b.S = 1.5;
    b.set_coasting(2.0);
    ASSERT_TRUE(b.save(f.path.c_str()));
    // Five particles against three in the file: the load has to shrink the bunch as well as
    // overwrite it.
    Bunch6d target = bunch_with_times({0, 0, 0, 0, 0});
    for (Particle &p : target.get_particles()) {
        p.lifetime = 0.0; // decayed: would stay dead if the slot were reused
        p.Sx = 1;
        p.anomalous_magnetic_moment = 0.5;
    }
    ASSERT_TRUE(target.load(f.path.c_str()));
    ASSERT_EQ(target.size(), 3u);
    EXPECT_EQ(target.S, 1.5);
    EXPECT_EQ(target.coasting(), 2.0);
    for (size_t i = 0; i < 3; ++i) {
        const Particle &p = target.get_particle(i);
        EXPECT_TRUE(same_stored_fields(p, b.get_particle(i)));
        EXPECT_EQ(p.lifetime, std::numeric_limits<double>::infinity());
        EXPECT_EQ(p.Sx, 0.0);
        EXPECT_TRUE(std::isnan(p.anomalous_magnetic_moment));
    }
    EXPECT_EQ(target.get_ngood(), 2u);
}

TEST(BunchFiles, BeamRoundTripThroughStreamOperators) {
    TempFile f;
    const Beam beam(3, bunch_with_times({1, 2}, {0}), 4.0);
    {
        File_OStream out(::open(f.path.c_str(), O_WRONLY | O_TRUNC));
        out << beam;
        // 21 bytes once, 37 per bunch and 88 per particle, lost ones included: 21 + 3 * 213 = 660.
        EXPECT_EQ(out.bytes_written, 21u + 3 * (37 + 2 * 88));
    }
    // Starts with a bunch of its own, which must be gone after the read, not kept in front of the
    // three.
    Beam back(bunch_with_times({9}));
    File_IStream in(::open(f.path.c_str(), O_RDONLY));
    in >> back;
    ASSERT_EQ(back.size(), 3u);
    for (size_t j = 0; j < 3; ++j)
        for (size_t i = 0; i < 2; ++i)
            EXPECT_TRUE(same_stored_fields(back[j].get_particle(i), beam[j].get_particle(i)));
    EXPECT_EQ(in.remaining(), 0u);
}

struct ShortData {
    const char *name;
    size_t target_size; // 4: room for the file's particles; 0: none
    bool size_known;    // whether the stream claims the full size
};
void PrintTo(const ShortData &d, std::ostream *os) { *os << d.name; }

class BunchReadShortData : public ::testing::TestWithParam<ShortData> {};

// Data that ends early although nothing said so in advance: the bunch stays as it was.
TEST_P(BunchReadShortData, LeavesBunchUnchanged) {
    TempFile f;
    const Bunch6d written = bunch_with_times({1, 2, 3});
    ASSERT_TRUE(written.save(f.path.c_str()));
    test_files::Bytes bytes = f.contents();
    const size_t full = bytes.size();
    bytes.resize(full - 10);
    // Either way remaining() does not reveal the missing 10 bytes, so the shortage shows only when
    // a read returns less than it was asked for.
    test_files::MemoryIStream in(bytes, GetParam().size_known ? full : IStream::unknown_size);

    // The 9.0 differs from every written time, so even one overwritten particle would show. With a
    // target size of 0 the loop below has nothing to check, and the size and S carry the test.
    Bunch6d target = bunch_with_times(std::vector<double>(GetParam().target_size, 9.0));
    target.S = 4.0;
    EXPECT_FALSE(read_bunch(in, target));
    EXPECT_EQ(target.size(), GetParam().target_size);
    EXPECT_EQ(target.S, 4.0);
    for (const Particle &p : target.get_particles())
        EXPECT_EQ(p.t, 9.0);
}

INSTANTIATE_TEST_SUITE_P(Streams, BunchReadShortData,
                         ::testing::Values(ShortData{"reused_claimed", 4, true},
                                           ShortData{"reused_unknown", 4, false},
                                           ShortData{"new_claimed", 0, true},
                                           ShortData{"new_unknown", 0, false}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
