/*
 * Checks which particles an absorber offers to collective effects, that an electron cooler leaves
 * tracked particles alone, how a laser beam handles its reference time, and how nested lattices
 * are searched by class. Elements are built directly and then used through their base classes or
 * through a beam or lattice, so the virtual and shared-pointer paths are exercised too. Positions
 * are in millimetres while apertures are in metres.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "beam/beam.hpp"
#include "beam/particleT.hpp"
#include "elements/magnets/drift.hpp"
#include "elements/matter/absorber.hpp"
#include "elements/matter/electron_cooler.hpp"
#include "elements/matter/laser_beam.hpp"
#include "tracking/lattice.hpp"
#include "tracking/lattice_lookup.hpp"
#include "tracking/screen.hpp"

namespace {

// Angles and the fifth coordinate are zero and the momentum is 100, so a selector's verdict can
// depend on the position alone.
Particle at(double x, double y) { return Particle(x, 0.0, y, 0.0, 0.0, 100.0); } // mm

TEST(AbsorberSelector, AliveParticlesInsideTheShape) {
    struct Case {
        double rx, ry; // m, -1 unset
        const char *shape;
        double x, y; // mm
        bool selected;
    };
    // A half-axis of 0.005 m against x = 4.0 mm compares 5 mm with 4 mm. An rx of -1 skips
    // set_aperture, which tests the state the constructor leaves.
    const Case cases[] = {
        {-1, -1, "circular", 1e6, -1e6, true},     // no aperture: every alive particle
        {0.005, 0.005, "none", 9.0, 9.0, true},    // no shape
        {0.005, 0.003, "circular", 4.0, 0.0, true},
        {0.005, 0.003, "circular", 0.0, 4.0, false}, // outside the ellipse's short half-axis
        {0.005, 0.003, "circular", 3.0, 2.0, true},  // 9/25 + 4/9 < 1
        {0.005, 0.003, "circular", 4.0, 2.0, false}, // 16/25 + 4/9 > 1
        {0.005, 0.003, "rectangular", 4.9, 2.9, true},
        {0.005, 0.003, "rectangular", 5.0, 0.0, false}, // the edge is outside
        {0.005, 0.003, "rectangular", 0.0, -3.5, false},
    };
    for (const Case &c : cases) {
        Absorber a(0.1);
        if (c.rx != -1)
            a.set_aperture(c.rx, c.ry, c.shape);
        const ParticleSelector &s = a.particle_selector_for_collective_effects();
        EXPECT_EQ(s(at(c.x, c.y)), c.selected) << c.shape << " " << c.x << " " << c.y;
        // The same coordinates as a ParticleT must get the same verdict as the Particle.
        EXPECT_EQ(s(ParticleT(c.x, 0.0, c.y, 0.0, 0.0, 100.0)), c.selected) << c.shape << " " << c.x << " " << c.y;
        // The point (0, 0) lies inside each shape in the table, so the rejection can come only
        // from S_lost being set.
        Particle lost = at(0.0, 0.0);
        lost.S_lost = 0.05;
        EXPECT_FALSE(s(lost));
        EXPECT_FALSE(s.is_alive_rule());
    }
}

TEST(AbsorberSelector, CopiesSelectWithTheirOwnAperture) {
    Absorber a(0.1);
    a.set_aperture(0.005, 0.005, "circular");
    auto copy = std::dynamic_pointer_cast<Absorber>(a.clone());
    ASSERT_TRUE(copy);
    Absorber assigned;
    assigned = a;
    // Shrinking the original after copying separates the three: 3 mm is outside 1 mm but inside
    // the 5 mm that both copies took. A selector still tied to the original would reject the
    // particle here.
    a.set_aperture(0.001, 0.001, "circular");
    const Particle p = at(3.0, 0.0);
    EXPECT_FALSE(a.particle_selector_for_collective_effects()(p));
    EXPECT_TRUE(copy->particle_selector_for_collective_effects()(p));
    EXPECT_TRUE(assigned.particle_selector_for_collective_effects()(p));
    // Repeated calls return the same object, so a reference obtained earlier is not replaced by
    // the next call.
    EXPECT_EQ(&copy->particle_selector_for_collective_effects(), &copy->particle_selector_for_collective_effects());
}

TEST(MatterElements, ElectronCoolerStoresStepsAndLeavesParticles) {
    std::shared_ptr<Element> cooler = std::make_shared<ElectronCooler>();
    cooler->set_nsteps(5);
    EXPECT_EQ(cooler->get_nsteps(), 5u);
    EXPECT_EQ(cooler->get_length(), 0.0);
    Bunch6d bunch;
    bunch.get_particles() = {Particle(1.0, 2.0, -3.0, 0.5, 0.25, 120.0), Particle(-1.0, 0.0, 0.0, -4.0, 0.0, 80.0)};
    const std::vector<Particle> before = bunch.get_particles();
    Beam beam;
    // The beam receives its own copy of the bunch, so the results are read back from beam[0] and
    // not from the local bunch.
    beam.get_bunches().push_back(bunch);
    cooler->track_beam(beam, false);
    for (size_t i = 0; i < before.size(); ++i) {
        const Particle &p = beam[0].get_particles()[i];
        EXPECT_EQ(p.x, before[i].x);
        EXPECT_EQ(p.xp, before[i].xp);
        EXPECT_EQ(p.y, before[i].y);
        EXPECT_EQ(p.yp, before[i].yp);
        EXPECT_EQ(p.t, before[i].t);
        EXPECT_EQ(p.Pc, before[i].Pc);
        EXPECT_TRUE(p.is_valid());
    }
}

TEST(MatterElements, LaserBeamUnsetThroughTheBase) {
    auto laser = std::make_shared<LaserBeam>(0.2);
    TimeDependent_Field &f = *laser;
    f.set_t0(4.0);
    ASSERT_TRUE(f.t0_is_set());
    // Unsetting clears the stored 4.0 as well as the flag, so the 7.0 read at the end can come
    // only from the get_field call.
    f.unset_t0();
    EXPECT_TRUE(f.t0_is_unset());
    EXPECT_EQ(f.t0.load(), 0.0);
    const FieldPair E_B = f.get_field(0.0, 0.0, 100.0, 7.0); // zero field; takes t0 from the call
    EXPECT_EQ(E_B.first, StaticVector<3>());
    EXPECT_EQ(E_B.second, StaticVector<3>());
    EXPECT_TRUE(f.t0_is_set());
    EXPECT_EQ(f.get_t0(), 7.0);
}

TEST(MatterElements, LookupsByClass) {
    auto laser = std::make_shared<LaserBeam>(0.2);
    auto absorber = std::make_shared<Absorber>(0.1);
    auto inner = std::make_shared<Lattice>();
    // The only drift sits in the inner line, so get_drifts finds it only by descending into nested
    // lattices.
    inner->append_ref(std::make_shared<Drift>(1.0));
    inner->append_ref(laser);
    Lattice line;
    line.append_ref(absorber);
    line.append_ref(std::make_shared<Screen>());
    line.append_ref(inner);
    line.append_ref(std::make_shared<ElectronCooler>());

    const auto timed = line.recursive_get_elements<TimeDependent_Field>();
    ASSERT_EQ(timed.size(), 2u); // the screen, then the laser beam inside the nested line
    // Comparing pointers shows that append_ref keeps the caller's object instead of a clone.
    EXPECT_EQ(timed[1].get(), laser.get());
    const auto absorbers = line.recursive_get_elements_3d<Absorber>();
    ASSERT_EQ(absorbers.size(), 1u);
    EXPECT_EQ(absorbers[0]->element.get(), absorber.get());
    const auto drifts = line.get_drifts();
    ASSERT_EQ(drifts.size(), 1u);
    EXPECT_EQ(drifts[0]->get_length(), 1.0);
}

} // namespace
