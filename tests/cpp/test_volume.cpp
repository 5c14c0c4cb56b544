/*
 * Tests a Volume as a container of placed elements: how its end planes follow the placements,
 * which field it returns at a point, and what copying, misaligning and visiting do to its
 * contents. Elements are placed in metres, while planes and field points are read in millimetres.
 * Placing by add_ref shares the element with the test, so later changes to it show through the
 * volume, whereas copies of a volume hold clones of their own. Tests that scatter elements first
 * make sure that a random generator exists.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "bunch_test_support.hpp"
#include "element_test_support.hpp"
#include "elements/magnets/constant_field.hpp"
#include "elements/matter/absorber.hpp"
#include "tracking/bpm.hpp"
#include "tracking/screen.hpp"
#include "tracking/lattice.hpp"
#include "tracking/volume.hpp"

namespace {

// Each test may run in a process of its own, before any start-up made a generator.
void ensure_generator() {
    // An existing generator is kept, so its sequence is not restarted in the middle of a run.
    if (!HVX::rng)
        HVX::rng_set("mt19937");
}

// An unturned plane as seven numbers: the position in mm, then the quaternion 1, 0, 0, 0 for no
// rotation.
std::vector<double> plane(double z) { return {0, 0, z, 1, 0, 0, 0}; }

// A uniform field whose reach has no ends, like a solenoid's.
class EndlessField : public ConstantField, public Boundless {
public:
    using ConstantField::ConstantField;
    // Returns the derived type, so that a cloned element is still Boundless.
    std::shared_ptr<Element> clone() const override { return std::make_shared<EndlessField>(*this); }
    // Ignores position and time; the declaration after it brings back the other get_field
    // overloads, which this one would hide.
    FieldPair get_field(double, double, double, double) const override { return {static_Efield, static_Bfield}; }
    using Element::get_field;
};

TEST(VolumePlanes, GrowWithPlacementsOnBothSides) {
    Volume v;
    EXPECT_EQ(row(v.get_s0()), plane(0));
    EXPECT_EQ(v.get_length(), 0.0);
    // A 2 m element at z = 0 reaches from 0 to 2000 mm when placed by its entrance, from -1000 to
    // 1000 by its center, and from -2000 to 0 by its exit.
    struct Case {
        std::string reference;
        double s0_z, s1_z;
    } cases[] = {{"entrance", 0, 2000}, {"center", -1000, 1000}, {"exit", -2000, 0}};
    for (const Case &c : cases) {
        Volume w;
        w.add_ref(std::make_shared<RecordingElement>(2.0), 0, 0, 0, c.reference);
        EXPECT_EQ(row(w.get_s0()), plane(c.s0_z)) << c.reference;
        EXPECT_EQ(row(w.get_s1()), plane(c.s1_z)) << c.reference;
        EXPECT_DOUBLE_EQ(w.get_length(), 2.0);
    }
    // A monitor moves the planes too; an element inside them does not.
    v.add_ref(std::make_shared<Bpm>(0.5), 0, 0, 3);
    v.add_ref(std::make_shared<RecordingElement>(0.5), 0, 0, 1);
    // The monitor at 3 m is 0.5 m long and ends at 3500 mm; the element from 1 m to 1.5 m lies
    // inside that. The monitor is kept in bpms, hence one entry in each list.
    EXPECT_EQ(row(v.get_s1()), plane(3500));
    EXPECT_EQ(v.elements.size(), 1u);
    EXPECT_EQ(v.bpms.size(), 1u);
    // A turned exit becomes s1 with its rotation.
    v.add_ref(std::make_shared<RecordingElement>(1.0), 0, 0, 4, 0, 0, M_PI / 2);
    // A quarter turn about y points the 1 m element along x, so its exit is at x = 1000 mm with z
    // still 4000. A quaternion holds half the angle, which gives the cosine and sine of 45
    // degrees.
    const std::vector<double> s1 = row(v.get_s1());
    EXPECT_NEAR(s1[0], 1000.0, 1e-9);
    EXPECT_NEAR(s1[2], 4000.0, 1e-9);
    EXPECT_NEAR(s1[3], std::cos(M_PI / 4), 1e-15);
    EXPECT_NEAR(s1[5], std::sin(M_PI / 4), 1e-15);
}

TEST(VolumePlacing, NullElementLatticeOrVolumeIsRefusedAndChangesNothing) {
    Volume v;
    v.add_ref(std::make_shared<RecordingElement>(1.0), 0, 0, 0);
    const std::vector<double> s1 = row(v.get_s1());
    // Each null pointer carries a type, which selects the overload for an element, a lattice or a
    // volume.
    const std::function<void()> calls[] = {
        [&] { v.add_ref(std::shared_ptr<Element>(), 0, 0, 5); },
        [&] { v.add(std::shared_ptr<const Element>(), 0, 0, 5, 0.1, 0, 0); },
        [&] { v.add_ref(std::shared_ptr<Lattice>(), 0, 0, 5); },
        [&] { v.add(std::shared_ptr<const Lattice>(), 0, 0, 5, "exit"); },
        [&] { v.add_ref(std::shared_ptr<Volume>(), 0, 0, 5); },
        [&] { v.add(std::shared_ptr<const Volume>(), 0, 0, 5); },
    };
    for (const auto &call : calls) {
        EXPECT_EQ(stderr_of(call), "error: cannot place an empty element in a volume\n");
        EXPECT_EQ(v.elements.size(), 1u);
        EXPECT_EQ(row(v.get_s1()), s1);
    }
}

TEST(VolumePlanes, SetFromOneValueOrARowOfSevenElseRefused) {
    Volume v;
    v.add_ref(std::make_shared<RecordingElement>(1.0), 0, 0, 0, 0.1, 0.2, 0.3);
    // A single value is a position along z in metres, so 2.5 becomes 2500 mm, and the new plane
    // has no rotation.
    MatrixNd S(1, 1);
    S(0, 0) = 2.5;
    v.set_s0(S);
    EXPECT_EQ(row(v.get_s0()), plane(2500));
    v.set_s0(v.get_s1()); // as stored
    EXPECT_EQ(row(v.get_s0()), row(v.get_s1()));
    // Larger than needed: only the first seven values of the first row are used, so the 8 and the
    // second row play no part.
    MatrixNd raw(2, 8);
    for (size_t j = 0; j < 8; ++j)
        raw(0, j) = j + 1.0; // a quaternion that is no unit: kept as given
    v.set_s1(raw);
    EXPECT_EQ(row(v.get_s1()), (std::vector<double>{1, 2, 3, 4, 5, 6, 7}));
    // None of these shapes is a single value or has seven columns; each must be refused with the
    // plane left as it was.
    for (MatrixNd bad : {MatrixNd(), MatrixNd(1, 3), MatrixNd(6, 1), MatrixNd(2, 6)}) {
        const std::string err = stderr_of([&] { v.set_s1(bad); });
        EXPECT_NE(err.find("Volume::set_s1() requires"), std::string::npos);
        EXPECT_EQ(row(v.get_s1()), (std::vector<double>{1, 2, 3, 4, 5, 6, 7}));
    }
    // A length set by hand outlives clear(), while the plane s0 goes back to the origin.
    v.set_length(3);
    v.clear();
    EXPECT_EQ(row(v.get_s0()), plane(0));
    EXPECT_EQ(v.get_length(), 3.0);
}

TEST(VolumeField, EndlessFieldCountsAtAnyDistanceAndItsApertureWithinItsBody) {
    Volume v;
    auto f = std::make_shared<EndlessField>(0.1);
    f->set_static_Bfield(0, 0, 2);
    v.add_ref(f, 0, 0, 1);
    EXPECT_TRUE(v.elements[0].boundless);
    for (double z : {-1e6, 0.0, 1050.0, 1e6})
        EXPECT_EQ(v.get_field(0, 0, z, 0).second[2], 2.0) << z;
    // 0.01 m is 10 mm, so the points at x = 11 below lie outside the aperture. The body reaches
    // from 1000 to 1100 mm, and only there does the wall turn the field into NaN; z = 1100 itself
    // already counts as beyond it.
    f->set_aperture(0.01);
    const FieldPair inside = v.get_field(11, 0, 1050.0, 0);
    EXPECT_TRUE(std::isnan(inside.first[0]) && std::isnan(inside.second[2]));
    for (double z : {-1e6, 999.0, 1100.0, 1e6}) // its field reaches beyond its body, its wall does not
        EXPECT_EQ(v.get_field(11, 0, z, 0).second[2], 2.0) << z;
    // Misalignment keeps the flag.
    ensure_generator();
    // Zero amplitudes move nothing, yet the call still goes through the code that rewrites the
    // placements.
    v.scatter_elements(0, 0, 0, 0, 0, 0);
    EXPECT_TRUE(v.elements[0].boundless);
}

TEST(VolumeCopies, OwnClonesAndTheSameSettings) {
    auto v = std::make_shared<Volume>();
    auto c = std::make_shared<ConstantField>(1.0);
    c->set_static_Bfield(0, 0, 1);
    v->add_ref(c, 0, 0, 0);
    v->set_static_Efield(1, 2, 3);
    v->dt_mm = -5;
    auto copy = std::static_pointer_cast<Volume>(v->clone());
    // The cast is valid because the only element placed was a ConstantField.
    auto *inner = static_cast<ConstantField *>(copy->elements[0].element.get());
    EXPECT_NE(inner, c.get());
    // The clone must point to its new owner and not to the volume it was copied from.
    EXPECT_EQ(inner->parent_volume.get(), copy.get());
    inner->set_static_Bfield(0, 0, 7);
    EXPECT_EQ(v->get_field(0, 0, 10, 0).second[2], 1.0);
    EXPECT_EQ(copy->get_field(0, 0, 10, 0).second[2], 7.0);
    EXPECT_EQ(copy->static_Efield[1], 2.0);
    EXPECT_EQ(copy->dt_mm, -5.0);
    // Assignment has to set the owner anew as well, just as clone() does.
    Volume assigned;
    assigned = *copy;
    EXPECT_EQ(assigned.elements[0].element->parent_volume.get(), &assigned);
    EXPECT_EQ(assigned.get_field(0, 0, 10, 0).second[2], 7.0);
    // A volume placed in itself doubles its records.
    v->add_ref(v, 0, 0, 0);
    // The list is read while it grows, so one record must become two without the new one being
    // taken in turn.
    EXPECT_EQ(v->elements.size(), 2u);
}

TEST(VolumeMisalignment, ElementSideOffsetsMoveTheActualFrame) {
    Volume v;
    auto c = std::make_shared<ConstantField>(1.0);
    c->set_static_Bfield(0, 0, 1);
    c->set_aperture(0.001, 0.001, "rectangular");
    v.add_ref(c, 0, 0, 0);
    // Set on the element after it was placed. The 1 mm opening is now centred on x = 5 mm, so the
    // old axis lies in the wall.
    c->set_offsets(0.005, 0, 0);
    EXPECT_EQ(v.get_field(5, 0, 500, 0).second[2], 1.0);
    EXPECT_TRUE(std::isnan(v.get_field(0, 0, 500, 0).second[2]));
}

TEST(VolumeMisalignment, AbsorberKindIsSelected) {
    ensure_generator();
    Volume v;
    auto a = std::make_shared<Absorber>(0.1);
    v.add_ref(a, 0, 0, 0);
    v.add_ref(std::make_shared<ConstantField>(0.1), 0, 0, 1);
    // The count covers only the chosen type; the ConstantField is passed over.
    EXPECT_EQ(v.scatter_elements<Absorber>(1, 1, 1, 0, 0, 0), 1u);
    const std::string err = stderr_of([&] { v.scatter_elements("absorber", 1, 1, 1, 0, 0, 0); });
    EXPECT_EQ(err.find("couldn't find"), std::string::npos);
    // Zero would be an all but impossible draw at an amplitude of 1, so a nonzero offset shows
    // that the element was moved.
    EXPECT_NE(v.elements[0].offset.x0, 0.0);
    EXPECT_EQ(v.elements[1].offset.x0, 0.0);
    EXPECT_EQ(v.align_elements<Absorber>(), 1u);
    EXPECT_EQ(v.elements[0].offset.x0, 0.0);
}

} // namespace

namespace {

// Records the visits and stops after a number of them.
class Counter : public ConstVisitor {
public:
    std::vector<const Element *> order;
    // The default is never reached, so the visit runs to the end unless a test lowers it.
    size_t stop_after = SIZE_MAX;
    void visit(const Element *e) override { order.push_back(e); }
    bool should_stop() const override { return order.size() >= stop_after; }
};

TEST(VolumeVisitors, VolumeFirstThenTheElementListWithoutMonitors) {
    Volume v;
    auto a = std::make_shared<RecordingElement>(0.1), b = std::make_shared<RecordingElement>(0.1);
    v.add_ref(a, 0, 0, 0);
    v.add_ref(std::make_shared<Bpm>(0.1), 0, 0, 1);
    v.add_ref(b, 0, 0, 2);
    Counter all;
    v.accept(all);
    // The volume visits itself before its elements; the Bpm placed between them does not appear.
    EXPECT_EQ(all.order, (std::vector<const Element *>{&v, a.get(), b.get()}));
    Counter two;
    two.stop_after = 2;
    v.accept(two);
    EXPECT_EQ(two.order.size(), 2u);
}

TEST(VolumeCopies, ScreenPlanesNameTheCopysOwnScreens) {
    auto s = std::make_shared<Screen>();
    auto v = std::make_shared<Volume>();
    v->add_ref(s, 0, 0, 1);
    // Screen planes hold plain pointers to screens. A copy has to redirect them to its own clones,
    // or they would still name the screens of the source; a null entry stays null.
    v->screen_planes.push_back({Frame(), s.get()});
    v->screen_planes.push_back({Frame(), nullptr});
    Volume copy(*v);
    EXPECT_EQ(copy.screen_planes[0].screen, copy.elements[0].element.get());
    EXPECT_NE(copy.screen_planes[0].screen, s.get());
    EXPECT_EQ(copy.screen_planes[1].screen, nullptr);
    Volume assigned;
    assigned = *v;
    EXPECT_EQ(assigned.screen_planes[0].screen, assigned.elements[0].element.get());
}

} // namespace

namespace {

TEST(VolumeMisalignment, LatticeAsOneElementMovesRigidlyAndAFlattenedOneLeavesNone) {
    ensure_generator();
    auto line = std::make_shared<Lattice>();
    line->append_ref(std::make_shared<RecordingElement>(1.0));
    Volume whole, flat;
    // The cast selects the overload that places the lattice as one element. The call after it,
    // without the cast, places the contents one by one, so no Lattice is left to be found.
    whole.add_ref(std::static_pointer_cast<Element>(line), 0, 0, 0, 0, 0, 0);
    flat.add_ref(line, 0, 0, 0);
    EXPECT_EQ(whole.get_elements<Lattice>().size(), 1u);
    EXPECT_TRUE(flat.get_elements<Lattice>().empty());
    whole.scatter_elements("lattice", 1, 1, 1, 0, 0, 0);
    EXPECT_NE(whole.elements[0].offset.x0, 0.0);
    EXPECT_EQ(line->elements[0].offset.x0, 0.0); // its own placements stay
    // Aligning by name finds nothing to act on and reports that on stderr.
    const std::string err = stderr_of([&] { flat.align_elements("lattice"); });
    EXPECT_NE(err.find("couldn't find elements of type 'lattice' in the lattice\n"), std::string::npos);
}

} // namespace
