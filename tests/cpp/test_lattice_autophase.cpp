// Autophasing of an oscillating field through the hooks RF elements
// implement, and the walks over volumes: screens and surveying.
#include <gtest/gtest.h>

#include <cmath>

#include "element_test_support.hpp"
#include "elements/integrators/time_dependent_field.hpp"
#include "elements/magnets/drift.hpp"
#include "elements/magnets/quadrupole.hpp"
#include "tracking/lattice.hpp"
#include "tracking/screen.hpp"
#include "tracking/surveyor.hpp"
#include "tracking/volume.hpp"

namespace {

// A thin gap: Pc grows by V cos(omega (t - t0) + phi).
class Gap : public TimeDependent_Field {
public:
    double V = 2.0;         // MeV
    double omega = 0.01;    // rad per mm/c
    double phi = M_PI / 6;  // rad
    std::shared_ptr<Element> clone() const override { return std::make_shared<Gap>(*this); }
    double get_omega() const override { return omega; }
    double get_phid() const override { return phi * 180.0 / M_PI; }
    void set_phid(double d) override { phi = d * M_PI / 180.0; }
    // A particle arriving at t0 sees the bare phase, so at the default phi it gains 2 cos(30 deg)
    // = 1.732 MeV. Nothing but Pc changes, which keeps the expected result a closed formula.
    void track0(Particle &p, int, int, int, size_t) const override {
        p.Pc += V * std::cos(omega * (p.t - get_t0()) + phi);
    }
};

// Two particles of Pc 100 whose times straddle t, so the mean arrival is t while neither particle
// sits on it. That lets a test tell timing on the mean from timing on the first particle.
Bunch6d probe(double t) {
    MatrixNd M(2, 6, 0.0);
    M(0, 4) = t - 1.0;
    M(1, 4) = t + 1.0;
    M(0, 5) = M(1, 5) = 100.0;
    M(0, 0) = 3.0; // off axis: the crest is sought on axis
    return Bunch6d(938.272, 1.0, 1.0, M);
}

class Sized : public Volume {
public:
    double L = 2.0; // m
    std::shared_ptr<Element> clone() const override { return std::make_shared<Sized>(*this); }
    double get_length() const override { return L; }
};

// Sets the back link by hand because the element goes straight into v.elements. The caller's
// pointer stays shared with the volume, so a test can still inspect the element after a walk.
void place(Volume &v, std::shared_ptr<Element> e) {
    Volume::Element_3d p;
    p.element = e;
    e->parent_volume.set(&v);
    v.elements.push_back(p);
}

// One bunch with one particle; x serves as a tag by which the test recognises the record later.
Beam record(double x) {
    MatrixNd M(1, 6, 0.0);
    M(0, 0) = x;
    M(0, 5) = 100.0;
    return Beam(Bunch6d(938.272, 1.0, 1.0, M));
}

} // namespace

TEST(LatticeAutophase, OscillatingFieldIsTimedToItsCrestAndKeepsItsPhase) {
    // The period is 2 pi / 0.01 = 628.3 mm/c, so these arrivals lie at the origin, inside the
    // first period and close to two periods on.
    for (double arrival : {0.0, 250.0, 1234.5}) {
        Lattice line;
        auto gap = std::make_shared<Gap>();
        line.append_ref(gap);
        const double Pc = line.autophase(probe(arrival));
        EXPECT_FALSE(HVX::quiet);
        EXPECT_TRUE(gap->t0_is_set());
        // Only t0 may move during the search; the 30 degrees set by the user must come back
        // unchanged.
        EXPECT_DOUBLE_EQ(gap->get_phid(), 30.0);
        // On the crest at phase 0: omega (arrival - t0) is a whole number of
        // turns, to the simplex size T / 100000 (2 pi 1e-5 rad).
        const double turns = gap->omega * (arrival - gap->get_t0()) / (2 * M_PI);
        // The tolerance is in turns: T / 100000 = 0.00628 mm/c, times omega gives 6.28e-5 rad, or
        // 1e-5 of a turn.
        EXPECT_NEAR(turns, std::round(turns), 1e-5) << arrival;
        // The result is the first particle's, 1 mm/c ahead of the mean.
        EXPECT_NEAR(Pc, 100.0 + 2.0 * std::cos(-gap->omega + M_PI / 6), 2.0 * 2 * M_PI * 1e-5);
    }
}

TEST(LatticeAutophase, ElementsInsideAVolumeAreLeftToIt) {
    Lattice line;
    auto v = std::make_shared<Volume>();
    // With a NaN P/Q the strength stays NaN until autophasing supplies the momentum for K1 = 1.2.
    auto q = std::make_shared<Quadrupole>(0.5, std::nan(""), 1.2);
    place(*v, q);
    line.append_ref(v);
    auto outside = std::make_shared<Quadrupole>(0.5, std::nan(""), 1.2);
    line.append_ref(outside);
    line.autophase(probe(0.0));
    EXPECT_TRUE(std::isnan(q->strength));
    // K1 L P/Q = 1.2 * 0.5 * 100 = 60, with the probe's momentum unchanged as no RF precedes it.
    EXPECT_DOUBLE_EQ(outside->strength, 60.0);
}

TEST(ScreenCollection, ScreensNestedScreensVolumePlanesThenVolumeScreens) {
    auto screen = [](double x) {
        auto s = std::make_shared<Screen>();
        s->beam = record(x);
        return s;
    };
    Lattice line;
    line.append_ref(screen(1.0));
    auto inner = std::make_shared<Lattice>();
    inner->append_ref(screen(2.0));
    inner->append_ref(std::make_shared<Screen>()); // nothing recorded
    inner->append_ref(screen(3.0));
    line.append_ref(inner);
    auto v = std::make_shared<Volume>();
    v->beams_at_screen_planes = {record(4.0), Beam()};
    place(*v, screen(5.0));
    line.append_ref(v);

    std::vector<double> xs;
    // Beams without a bunch drop out here, whereas the beam list below keeps them as size 0: five
    // bunches against seven beams.
    for (const Bunch6d &b : line.get_bunch_at_screens())
        xs.push_back(b.get_particle(0).x);
    EXPECT_EQ(xs, (std::vector<double>{1.0, 2.0, 3.0, 4.0, 5.0}));
    std::vector<size_t> sizes;
    for (const Beam &b : line.get_beam_at_screens())
        sizes.push_back(b.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 1, 0, 1, 1, 0, 1}));
}

TEST(Surveying, AVolumeCountsOnceWithItsOwnLength) {
    Lattice line;
    line.append_ref(std::make_shared<RecordingElement>(1.0));
    auto v = std::make_shared<Sized>();
    // The lengths 5 and 7 are there to be ignored: if the walk descended into the volume, the sum
    // would leave 3.
    place(*v, std::make_shared<RecordingElement>(5.0));
    place(*v, std::make_shared<RecordingElement>(7.0));
    line.append_ref(v);
    auto after = std::make_shared<RecordingElement>(0.5);
    line.append_ref(after);
    Surveyor s(after.get());
    line.accept(s);
    // 1 + 2, without the 0.5 of the element sought; its exit therefore lies at 3.5.
    EXPECT_DOUBLE_EQ(s.length_sum, 3.0);
    EXPECT_DOUBLE_EQ(after->get_S("exit"), 3.5);
}
