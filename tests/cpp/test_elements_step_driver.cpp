/*
 * Checks how an element is cut into steps and where kicks, table rows, apertures and losses fall
 * on those steps. A typical driver test builds a bunch with pencil, wraps it in a Beam, sends it
 * through a RecordingElement with track_beam, and then reads the recorded spans, the bunch
 * position S and the kick left in xp. Forces come from ConstantPush and its subclasses; the
 * element holds clones of them, so results return through a shared pointer or through the
 * particles. The thread count and the space-charge engine are HVX globals, which a test that
 * replaces them must put back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "bunch_test_support.hpp"
#include "collective_effects/space_charge.hpp"
#include "core/failure_reason.hpp"
#include "core/hvx.hpp"
#include "element_test_support.hpp"
#include "tests/cpp/case_names.hpp"

namespace {

// Particles stand on the x axis at 0, 0.1, 0.2 mm and so on, with zero angles, so a final xp comes
// from kicks alone. S sets the starting position of the bunch and does not shift the particles.
Bunch6d pencil(size_t n, double S = 0.0) {
    Bunch6d b(n);
    for (size_t i = 0; i < n; ++i) {
        Particle &p = b.get_particle(i);
        p = Particle(0.1 * double(i), 0.0, 0.0, 0.0, 0.0, 1e6); // ultra-relativistic
        p.mass = 0.511;
        p.Q = -1.0;
        p.N = 1.0;
    }
    b.S = S;
    return b;
}

// A transverse force of 1 MeV/m on every particle; records the positions and
// steps it is called at.
class ConstantPush : public CollectiveEffect {
public:
    // Borrowed and may be null, which turns recording off. Cloning copies the pointer, so the copy
    // held by an element writes into the vector of the test, which must stay alive while tracking
    // runs.
    std::vector<std::pair<double, double>> *calls;
    explicit ConstantPush(std::vector<std::pair<double, double>> *c) : calls(c) {}
    // Copies only the ConstantPush part. A subclass must override this, or the element would hold
    // a plain ConstantPush and lose the changed force.
    std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<ConstantPush>(*this); }
    using CollectiveEffect::compute_force;
    Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S, double dS, const ParticleSelector &) override {
        if (calls)
            calls->emplace_back(S, dS);
        // One row per particle and one column per force component. Clearing comes first because
        // only column 0, the x force, is written below.
        F.resize(bunch.size(), 3);
        F.set_all(0.0);
        for (size_t i = 0; i < bunch.size(); ++i)
            F(i, 0) = 1.0;
        // An empty bunch means that the effect creates no secondaries.
        return Bunch6d();
    }
    Bunch6dT compute_force(MatrixNd &, const Bunch6dT &, double, const ParticleSelector &) override {
        return Bunch6dT();
    }
};

// The sum of the transverse kick lengths as seen by an ultra-relativistic
// particle: Px = F * sum(w ds) with F = 1 MeV/m, bz = 1.
double kick_length_sum(const Particle &p) { return p.Pc * p.xp / std::hypot(p.xp, 1000.0); }

// One row of step counts with the result expected from them. A span is (first step, last step,
// steps in the element), so {2, 5, 5} runs from step 2 to the exit of a five-step element.
struct Schedule {
    size_t nsteps, sc, cfx, tt;
    std::vector<std::tuple<int, int, int>> spans;
    // Where the force is evaluated, from the element entrance. Both ends count, so 4 kicks over 2
    // m need 5 entries, 500 mm apart, and no kicks need none.
    std::vector<double> effect_S; // mm
};

class StepDriver : public testing::TestWithParam<Schedule> {};

// The bunch starts at S = 10 and the element is 2 m long, so S must end at 12 however the length
// is divided.
TEST_P(StepDriver, SpansEventsAndKickLengths) {
    const Schedule &c = GetParam();
    RecordingElement e(2.0);
    e.set_nsteps(c.nsteps);
    e.set_cfx_nsteps(c.cfx);
    e.set_tt_nsteps(c.tt);
    std::vector<std::pair<double, double>> calls;
    e.add_collective_effect(std::make_shared<ConstantPush>(&calls));
    Beam beam(pencil(4, 10.0));
    const TransportTable table = e.track_beam(beam, false);
    EXPECT_EQ(e.spans, c.spans);
    // Stops here on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(calls.size(), c.effect_S.size());
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_DOUBLE_EQ(calls[i].first, c.effect_S[i]);
    EXPECT_EQ(table.rows.size(), c.tt);
    EXPECT_DOUBLE_EQ(beam[0].S, 12.0);
    // The kicks of one kind add up to the element's length.
    EXPECT_NEAR(kick_length_sum(beam[0].get_particle(0)), c.cfx ? 2.0 : 0.0, 1e-9);
}

// In these rows the grid has as many steps as the largest count, and at least one. Kick event k of
// c falls on step k*N/c rounded down: 2 kicks on 5 steps give events 0, 2 and 5, which lie at 0,
// 800 and 2000 mm. Table steps split the spans too, but do not add force calls.
INSTANTIATE_TEST_SUITE_P(
    Cases, StepDriver,
    testing::Values(
        Schedule{0, 0, 0, 0, {{0, 1, 1}}, {}},
        Schedule{5, 0, 2, 0, {{0, 2, 5}, {2, 5, 5}}, {0.0, 800.0, 2000.0}},
        Schedule{1, 0, 4, 0, {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 4, 4}}, {0.0, 500.0, 1000.0, 1500.0, 2000.0}},
        Schedule{3, 0, 2, 3, {{0, 1, 3}, {1, 2, 3}, {2, 3, 3}}, {0.0, 2000.0 / 3.0, 2000.0}},
        Schedule{1, 0, 0, 3, {{0, 1, 3}, {1, 2, 3}, {2, 3, 3}}, {}}),
                         CASE_NAMES(Schedule, "nsteps", c.nsteps, "sc", c.sc, "cfx", c.cfx, "tt", c.tt));

TEST(StepDriver, WeightsOfTwoKicksOnFiveSteps) {
    // N = 5, c = 2: events 0, 2, 5 with kicks 4L/25, 3L/5, 6L/25; checked one
    // event at a time by switching the force on at one event only.
    const double L = 2.0;
    // For L = 2 these are 0.32, 1.2 and 0.48, which add up to the full 2 m.
    const double expected[] = {4.0 * L / 25.0, 3.0 * L / 5.0, 6.0 * L / 25.0};
    for (int event = 0; event < 3; ++event) {
        // Keeps the force of call number which and zeroes the others. Counting calls is the same
        // as counting events here because the beam has a single bunch. The element's clone starts
        // with seen = 0, since the object it is copied from has not been called.
        struct OneEvent : ConstantPush {
            int which, seen = 0;
            OneEvent(int w) : ConstantPush(nullptr), which(w) {}
            std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<OneEvent>(*this); }
            using CollectiveEffect::compute_force;
            Bunch6d compute_force(MatrixNd &F, const Bunch6d &b, double S, double dS,
                                  const ParticleSelector &sel) override {
                ConstantPush::compute_force(F, b, S, dS, sel);
                // The old value of seen is compared, so the first call is event 0, and the count
                // goes on whether or not the force is kept.
                if (seen++ != which)
                    F.set_all(0.0);
                return Bunch6d();
            }
        };
        RecordingElement e(L);
        e.set_nsteps(5);
        e.set_cfx_nsteps(2);
        e.add_collective_effect(std::make_shared<OneEvent>(event));
        Beam beam(pencil(1));
        e.track_beam(beam, false);
        EXPECT_NEAR(kick_length_sum(beam[0].get_particle(0)), expected[event], 1e-12) << event;
    }
}

// Backward tracking enters at the exit plane, so dS is negative and the same force gives a kick of
// the opposite sign: 1 MeV/m over -2 m.
TEST(StepDriver, BackwardPassesDecreasingStepsAndMovesSBack) {
    RecordingElement e(2.0);
    e.set_nsteps(3);
    std::vector<std::pair<double, double>> calls;
    e.set_cfx_nsteps(1);
    e.add_collective_effect(std::make_shared<ConstantPush>(&calls));
    Beam beam(pencil(3, 10.0));
    e.track_beam(beam, true);
    // One kick has its events at the two ends only, so the three steps are passed as a single span
    // from 3 down to 0.
    const std::vector<std::tuple<int, int, int>> spans{{3, 0, 3}};
    EXPECT_EQ(e.spans, spans);
    EXPECT_DOUBLE_EQ(beam[0].S, 8.0);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_DOUBLE_EQ(calls[0].first, 2000.0); // backward: the exit first
    EXPECT_DOUBLE_EQ(calls[0].second, -2000.0);
    EXPECT_DOUBLE_EQ(calls[1].first, 0.0);
    EXPECT_NEAR(kick_length_sum(beam[0].get_particle(0)), -2.0, 1e-9);
}

TEST(StepDriver, ExitApertureMarksLossAtTheExitPlane) {
    for (bool backward : {false, true}) {
        RecordingElement e(2.0);
        // The setter takes metres. Of the particles at 0, 0.1 and 0.2 mm only the last is outside
        // 0.15 mm.
        e.set_aperture(0.00015); // 0.15 mm
        Beam beam(pencil(3));
        beam[0].get_particle(2).S_lost = 7.0; // lost before: untouched
        e.track_beam(beam, backward);
        EXPECT_TRUE(std::isnan(beam[0].get_particle(0).S_lost));
        EXPECT_TRUE(std::isnan(beam[0].get_particle(1).S_lost)); // x = 0.1 mm
        EXPECT_EQ(beam[0].get_particle(2).S_lost, 7.0);
        // A second beam is needed because particle 2 of the first was already marked. The new mark
        // is the plane where the beam leaves: 2.0 forward, 0.0 backward.
        Beam far(pencil(3));
        e.track_beam(far, backward);
        EXPECT_EQ(far[0].get_particle(2).S_lost, backward ? 0.0 : 2.0); // x = 0.2 mm
    }
}

// Either a set S_lost or a zero lifetime takes a particle out of tracking, which leaves particles
// 0 and 3 and so two calls.
TEST(StepDriver, LostParticlesAreNotTracked) {
    RecordingElement e;
    Beam beam(pencil(4));
    beam[0].get_particle(1).S_lost = 0.5;
    beam[0].get_particle(2).lifetime = 0.0;
    e.track_beam(beam, false);
    EXPECT_EQ(e.calls, 2);
}

TEST(StepDriver, FailureInAnyChunkIsTrackingException1) {
    const size_t saved = HVX::number_of_threads;
    // Runs once on one thread and once on four, so that a failure raised while the work is shared
    // out must still reach the caller as the same exception.
    for (size_t threads : {size_t(1), size_t(4)}) {
        HVX::number_of_threads = threads;
        RecordingElement e;
        e.fail = true;
        e.set_tt_nsteps(2);
        Beam beam(pencil(16));
        try {
            e.track_beam(beam, false);
            // Records the failure without leaving the function, so the thread count is still
            // restored at the end.
            ADD_FAILURE() << "no exception";
        } catch (HVX::EXCEPTION x) {
            EXPECT_EQ(int(x), 1);
        }
    }
    HVX::number_of_threads = saved;
}

// The largest accepted count is 2^31 - 1 = 2147483647, and the tests use one more. The setter must
// leave the old count in place, and the driver must refuse before any particle or S changes.
TEST(StepDriver, StepCountsBeyond32BitsAreRefusedBeforeMoving) {
    RecordingElement e;
    const size_t before = e.get_nsteps();
    EXPECT_THROW(e.set_nsteps(size_t(1) << 31), std::invalid_argument); // where it is given
    EXPECT_EQ(e.get_nsteps(), before);
    e.nsteps = size_t(1) << 31; // written past the setter: the driver refuses it still, saying why
    Beam beam(pencil(2));
    EXPECT_THROW(e.track_beam(beam, false), HVX::EXCEPTION);
    EXPECT_NE(HVX::coded_failure_reason.find("its 2147483648 steps are more than the 2147483647"), std::string::npos);
    EXPECT_EQ(e.calls, 0);
    EXPECT_EQ(beam[0].S, 0.0);
}

TEST(StepDriver, RowsOrderAndEmptyBeam) {
    RecordingElement e;
    e.set_tt_nsteps(2);
    Beam none;
    const TransportTable t = e.track_beam(none, false);
    // Rows follow the table steps and not the bunches, so an empty beam still gives two rows, each
    // without entries to fill in.
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_TRUE(t.rows.front().empty());
}

// A force that marks particle 0 lost: the loss carries the event point.
class LoseFirst : public ConstantPush {
public:
    LoseFirst() : ConstantPush(nullptr) {}
    std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<LoseFirst>(*this); }
    using CollectiveEffect::compute_force;
    Bunch6d compute_force(MatrixNd &F, const Bunch6d &b, double S, double dS, const ParticleSelector &s) override {
        ConstantPush::compute_force(F, b, S, dS, s);
        // S is measured from the entrance, so the event at 0 is spared. The NaN force is what
        // makes the driver count particle 0 as lost.
        if (S > 0.0)
            F(0, 0) = std::numeric_limits<double>::quiet_NaN();
        return Bunch6d();
    }
};

TEST(StepDriver, KickLossesAreAtTheEventPointFromTheEntrance) {
    for (bool backward : {false, true}) {
        RecordingElement e(2.0);
        e.set_nsteps(4);
        e.set_cfx_nsteps(4);
        e.add_collective_effect(std::make_shared<LoseFirst>());
        Beam beam(pencil(2, 100.0));
        e.track_beam(beam, backward);
        // The first event with S > 0: forward step 1 (0.5 m), backward the exit (2 m).
        EXPECT_DOUBLE_EQ(beam[0].get_particle(0).S_lost, backward ? 2.0 : 0.5);
    }
}

// Secondaries of a matching beam are appended after the kick.
class Emitter : public ConstantPush {
public:
    Emitter() : ConstantPush(nullptr) {}
    std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<Emitter>(*this); }
    using CollectiveEffect::compute_force;
    // Returns one new particle per call whatever the bunch size, so secondaries that have already
    // joined do not change the later count.
    Bunch6d compute_force(MatrixNd &F, const Bunch6d &b, double S, double dS, const ParticleSelector &s) override {
        ConstantPush::compute_force(F, b, S, dS, s);
        return pencil(1);
    }
};

TEST(StepDriver, SecondariesJoinTheirBunch) {
    RecordingElement e;
    e.set_cfx_nsteps(1);
    e.add_collective_effect(std::make_shared<Emitter>());
    Beam beam;
    beam.append(pencil(2));
    beam.append(pencil(3));
    e.track_beam(beam, false);
    EXPECT_EQ(beam[0].size(), 4u); // two events, one secondary each
    EXPECT_EQ(beam[1].size(), 5u);
}

// A short force list: the missing bunch is kicked by nothing.
class ShortList : public ConstantPush {
public:
    ShortList() : ConstantPush(nullptr) {}
    std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<ShortList>(*this); }
    using ConstantPush::compute_force;
    // Lets the base class fill one force matrix per bunch and then keeps only the first. The
    // qualified call reaches the base form; an unqualified one would come back here.
    Beam compute_force(std::valarray<MatrixNd> &forces, const Beam &beam, double S, double dS,
                       const ParticleSelector &sel) override {
        Beam out = CollectiveEffect::compute_force(forces, beam, S, dS, sel);
        MatrixNd first = forces[0];
        forces.resize(1); // valarray::resize drops every value
        forces[0] = first;
        return out;
    }
};

TEST(StepDriver, MissingForceEntriesAddNothing) {
    RecordingElement e;
    e.set_cfx_nsteps(1);
    e.add_collective_effect(std::make_shared<ShortList>());
    Beam beam;
    beam.append(pencil(1));
    beam.append(pencil(1));
    e.track_beam(beam, false);
    // Bunch 0 gets the full 1 MeV/m over the default length of 1 m, while bunch 1 must keep an xp
    // of exactly zero.
    EXPECT_NEAR(kick_length_sum(beam[0].get_particle(0)), 1.0, 1e-9);
    EXPECT_EQ(beam[1].get_particle(0).xp, 0.0);
}

TEST(StepDriver, NoEngineSkipsSpaceChargeWithOneWarning) {
    std::shared_ptr<SpaceCharge> saved = HVX::SC_engine;
    HVX::SC_engine.reset();
    RecordingElement e;
    e.set_sc_nsteps(3);
    Beam beam(pencil(2));
    HVX::warning(0);
    testing::internal::CaptureStderr();
    e.track_beam(beam, false);
    const std::string text = testing::internal::GetCapturedStderr();
    // Three kicks would mean four events, yet the missing engine is reported once for the whole
    // pass.
    EXPECT_EQ(count_of(text, "warning: "), 1u) << text;
    EXPECT_EQ(beam[0].S, 1.0);
    HVX::SC_engine = saved;
}

// The bunches differ in size on purpose: particle 2 exists only in the second one, so its kick can
// come only from a matrix computed for that bunch.
TEST(StepDriver, SpaceChargeKicksEachBunchWithItsOwnForce) {
    struct Push : SpaceCharge {
        int calls = 0;
        void compute_force(MatrixNd &F, const Bunch6d &b, const ParticleSelector &) override {
            ++calls;
            F.resize(b.size(), 3);
            F.set_all(0.0);
            for (size_t i = 0; i < b.size(); ++i)
                F(i, 0) = 1.0;
        }
        void compute_force(MatrixNd &, const Bunch6dT &, const ParticleSelector &) override {}
    };
    std::shared_ptr<SpaceCharge> saved = HVX::SC_engine;
    auto engine = std::make_shared<Push>();
    HVX::SC_engine = engine;
    RecordingElement e(2.0);
    e.set_nsteps(5);
    e.set_sc_nsteps(2);
    Beam beam;
    beam.append(pencil(2));
    beam.append(pencil(3));
    e.track_beam(beam, false);
    EXPECT_EQ(engine->calls, 6); // three events, two bunches
    EXPECT_NEAR(kick_length_sum(beam[1].get_particle(2)), 2.0, 1e-9);
    HVX::SC_engine = saved;
}

// Widths are given in metres, stored in mm as half-widths, and the area is in square metres. For
// the 10 mm circle, (7, 7) is inside as 98 < 100 and (8, 7) is outside as 113 > 100. A point on
// the wall or at NaN counts as outside.
TEST(Aperture, PointTests) {
    Aperture a;
    EXPECT_TRUE(a.is_point_inside_aperture(1e9, 1e9));
    EXPECT_EQ(a.get_aperture_area(), INFINITY);
    a.set_aperture(0.01);
    EXPECT_EQ(a.rx, 10.0);
    EXPECT_EQ(a.ry, 10.0);
    EXPECT_STREQ(a.get_aperture_shape(), "circular");
    EXPECT_TRUE(a.is_point_inside_aperture(7, 7));
    EXPECT_FALSE(a.is_point_inside_aperture(8, 7));
    EXPECT_FALSE(a.is_point_inside_aperture(10, 0));
    EXPECT_FALSE(a.is_point_inside_aperture(NAN, 0));
    EXPECT_NEAR(a.get_aperture_area(), M_PI * 1e-4, 1e-18);
    a.set_aperture(0.01, 0.005, "rectangular");
    EXPECT_TRUE(a.is_point_inside_aperture(9.9, 4.9));
    EXPECT_FALSE(a.is_point_inside_aperture(10, 0));
    EXPECT_DOUBLE_EQ(a.get_aperture_area(), 2e-4);
    // -1000 mm would act as no wall (the ellipse squares it): refused, the wall as it was
    EXPECT_THROW(a.set_aperture(-1), std::invalid_argument);
    EXPECT_EQ(a.rx, 10.0);
    EXPECT_EQ(a.ry, 5.0);
    EXPECT_STREQ(a.get_aperture_shape(), "rectangular");
}

TEST(Aperture, UnknownShapeKeepsShapeAndStoresWidths) {
    Aperture a;
    a.set_aperture(0.01, 0.02, "rectangular");
    // The capital letter makes the name unknown, as names are case-sensitive. The second width of
    // -1 means the same as the first, so both become 30 mm although the shape is refused.
    const std::string text = stderr_of([&] { a.set_aperture(0.03, -1, "Circular"); });
    EXPECT_EQ(text, "error: unknown aperture shape 'Circular'. Valid options are: 'none', 'rectangular', and "
                    "'circular'.\n");
    EXPECT_EQ(a.shape, Aperture::RECTANGULAR);
    EXPECT_EQ(a.rx, 30.0);
    EXPECT_EQ(a.ry, 30.0);
}

// Adding an effect stores a clone whose owner is the element, so adding one object twice gives two
// independent effects and leaves the original without an owner. Copies must point their clones at
// the new element.
TEST(CollectiveEffectCopies, ElementsOwnTheirClones) {
    auto effect = std::make_shared<ConstantPush>(nullptr);
    RecordingElement a;
    a.add_collective_effect(effect);
    a.add_collective_effect(effect);
    ASSERT_EQ(a.collective_effects.size(), 2u);
    EXPECT_NE(a.collective_effects[0], effect);
    EXPECT_NE(a.collective_effects[0], a.collective_effects[1]);
    EXPECT_EQ(a.collective_effects[0]->owner, &a);
    EXPECT_EQ(effect->owner, nullptr);
    RecordingElement b(a);
    EXPECT_EQ(b.collective_effects[0]->owner, &b);
    RecordingElement c;
    Element &base = c;
    base = a; // the Element part only
    EXPECT_EQ(c.collective_effects.size(), 2u);
    EXPECT_EQ(c.collective_effects[1]->owner, &c);
    // Self-assignment must keep the list, which clearing before copying would destroy.
    base = base;
    EXPECT_EQ(c.collective_effects.size(), 2u);
}

// Reuses one force list for beams of 0, 2 and 1 bunches, so it must both grow and shrink, with
// each matrix sized to its bunch and nothing left from the call before.
TEST(CollectiveEffectCopies, PerBeamFormFreesAndRefills) {
    ConstantPush push(nullptr);
    std::valarray<MatrixNd> forces;
    Beam none;
    EXPECT_EQ(push.compute_force(forces, none, 0, 0).size(), 0u);
    EXPECT_EQ(forces.size(), 0u);
    Beam two;
    two.append(pencil(2));
    two.append(pencil(5));
    const Beam out = push.compute_force(forces, two, 0, 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].size(), 0u);
    ASSERT_EQ(forces.size(), 2u);
    EXPECT_EQ(forces[1].size1(), 5u);
    Beam one(pencil(1));
    push.compute_force(forces, one, 0, 0);
    ASSERT_EQ(forces.size(), 1u);
    EXPECT_EQ(forces[0].size1(), 1u);
}

} // namespace
