/*
 * Checks what an element can do through its links back to the Lattice or Volume that holds it:
 * read and set its misalignment, find its S, and replace, insert or remove itself. A container
 * keeps records that pair a shared element with an offset, so one element may stand in several
 * records and each call has its own rule for which one it means. Further tests cover the count
 * that tells when a container's content changed, the refusal of circular containment, the visiting
 * order through nested lattices, and field sampling over arrays. Errors are read from stderr, next
 * to the neutral result the call gives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gsl/gsl_randist.h>

#include "bunch_test_support.hpp"
#include "element_test_support.hpp"
#include "tracking/bpm.hpp"
#include "tracking/lattice.hpp"
#include "tracking/screen.hpp"
#include "tracking/volume.hpp"

namespace {

// Three records over two elements: a spans S from 0 to 1, b from 1 to 1.5, and a again from 1.5 to
// 2.5. Both records of a share one object, but each has its own offset.
struct Line {
    std::shared_ptr<Lattice> lattice = std::make_shared<Lattice>();
    std::shared_ptr<RecordingElement> a = std::make_shared<RecordingElement>(1.0);
    std::shared_ptr<RecordingElement> b = std::make_shared<RecordingElement>(0.5);
    Line() {
        lattice->append_ref(a);
        lattice->append_ref(b);
        lattice->append_ref(a); // placed twice
    }
};

TEST(Placement, OffsetsInMetresComeBackInMillimetresAndQuaternion) {
    Line line;
    line.b->set_offsets(0.001, 0, 0);
    // The row holds x, y, z in millimetres and then the quaternion with w first, so a shift of
    // 0.001 m without angles reads 1, 0, 0, 1, 0, 0, 0.
    EXPECT_EQ(row(line.b->get_offsets()), (std::vector<double>{1, 0, 0, 1, 0, 0, 0}));
    line.b->set_offsets(0.001, 0.002, 0.003, 0.1, 0.2, 0.3, "center");
    const MatrixNd M = line.b->get_offsets();
    // The matrix form takes millimetres and a quaternion, just what get_offsets returns, so a
    // saved placement can be put back without conversion and with no change in any bit.
    line.b->set_offsets(M);
    EXPECT_EQ(row(line.b->get_offsets()), row(M));
}

// Fixes which placement each call means when an element stands twice in the line: set_offsets
// writes to both, get_offsets reads the last, and get_S, insert_ref and remove work on the first.
TEST(Placement, TwicePlacedElement) {
    Line line;
    line.a->set_offsets(0.001, 0, 0); // both placements
    EXPECT_EQ(line.lattice->elements[0].offset.x0, 1.0);
    EXPECT_EQ(line.lattice->elements[2].offset.x0, 1.0);
    // Written straight into one record, so that the two placements differ and the next check can
    // tell which of them is read.
    line.lattice->elements[2].offset.y0 = 5.0;
    EXPECT_EQ(row(line.a->get_offsets())[1], 5.0); // the last one
    EXPECT_DOUBLE_EQ(line.a->get_S("entrance"), 0.0); // the first one
    // Without an argument S is taken at the exit: 1.0 for the first element plus 0.5 for b itself.
    // The center lies at 1.25.
    EXPECT_DOUBLE_EQ(line.b->get_S(), 1.5);
    EXPECT_DOUBLE_EQ(line.b->get_S("center"), 1.25);
    // A word get_S does not know gives the entrance, here 1.0.
    EXPECT_DOUBLE_EQ(line.b->get_S("anything"), 1.0);
    auto q = std::make_shared<RecordingElement>(2.0);
    line.a->insert_ref(q, 0.001, 0, 0);
    ASSERT_EQ(line.lattice->size(), 4u);
    EXPECT_EQ(line.lattice->elements[0].element, q); // before the first
    EXPECT_EQ(line.lattice->elements[0].offset.x0, 1.0);
    // The line was q, a, b, a and becomes q, b, a, so the remaining placement of a is found at
    // index 2.
    line.a->remove(); // only the first
    ASSERT_EQ(line.lattice->size(), 3u);
    EXPECT_EQ(line.lattice->elements[2].element, line.a);
}

TEST(Placement, InsertCopiesInsertRefShares) {
    Line line;
    auto q = std::make_shared<RecordingElement>(2.0);
    line.b->insert(q);
    // insert places a copy, so the caller's q is not in the line and keeps no link to it.
    // insert_ref places q itself and sets the link.
    EXPECT_NE(line.lattice->elements[1].element, q);
    EXPECT_EQ(q->parent_lattice.get(), nullptr);
    line.b->insert_ref(q);
    EXPECT_EQ(line.lattice->elements[2].element, q);
    EXPECT_EQ(q->parent_lattice.get(), line.lattice.get());
    const std::string text = stderr_of([&] { line.b->insert_ref(std::make_shared<RecordingElement>(), 0, 0, 0, 0.1, 0, 0, "Centre"); });
    EXPECT_EQ(text, "error: argument 'reference' must be either 'entrance', 'center', or 'exit'\n");
    // The refused reference must not leave half a placement behind: nothing of the 0.1 rad reaches
    // this record.
    EXPECT_TRUE(line.lattice->elements[3].offset.is_identity());
}

// The misalignment belongs to the place in the line and stays there, while the name moves over to
// the new element. The caller's own object is placed and renamed, not a copy of it.
TEST(Placement, ReplaceKeepsMisalignmentAndGivesTheName) {
    Line line;
    line.b->set_name("QF");
    line.b->set_offsets(0.001, 0, 0);
    auto q = std::make_shared<RecordingElement>(3.0);
    line.b->replace_with(q);
    EXPECT_EQ(line.lattice->elements[1].element, q);
    EXPECT_EQ(q->name, "QF");
    EXPECT_EQ(line.lattice->elements[1].offset.x0, 1.0);
}

// S is summed up through the enclosing lattices: f starts after d1, e and d2, at 1.0 + 0.5 + 2.0 =
// 3.5, although it is only 2.0 into the lattice that holds it.
TEST(Placement, NestedLatticeCountsFromTheOutermost) {
    auto outer = std::make_shared<Lattice>(), inner = std::make_shared<Lattice>();
    auto d1 = std::make_shared<RecordingElement>(1.0), e = std::make_shared<RecordingElement>(0.5);
    auto d2 = std::make_shared<RecordingElement>(2.0), f = std::make_shared<RecordingElement>(0.25);
    inner->append_ref(d2);
    inner->append_ref(f);
    outer->append_ref(d1);
    outer->append_ref(e);
    outer->append_ref(inner);
    EXPECT_DOUBLE_EQ(e->get_S("entrance"), 1.0);
    EXPECT_DOUBLE_EQ(f->get_S("entrance"), 3.5);
    EXPECT_DOUBLE_EQ(inner->get_S("entrance"), 1.5);
}

// One call that needs a placement, with the exact text it must print without one. The callables
// also check the returned value where there is one.
struct Message {
    std::string name;
    std::function<void(Element &)> call;
    std::string text;
};

// An element can be without a place in three ways: never placed, its lattice destroyed, or removed
// from it. All three must look the same to the caller, with the message, and an empty matrix or
// NaN where a value is returned.
TEST(Placement, UnplacedOrGoneGivesTheMessageAndANeutralResult) {
    const std::vector<Message> cases = {
        {"set_offsets", [](Element &e) { e.set_offsets(0.1, 0, 0); },
         "error: Element::set_offsets() can be used only for elements placed in a Lattice or in a Volume.\n"},
        {"get_offsets", [](Element &e) { EXPECT_TRUE(e.get_offsets().empty()); },
         "error: Element::get_offsets() can be used only for elements placed in a Lattice or in a Volume.\n"},
        {"get_S", [](Element &e) { EXPECT_TRUE(std::isnan(e.get_S())); },
         "error: Element::get_S() can be used only for elements placed in a Lattice.\n"},
        {"replace", [](Element &e) { e.replace_with(std::make_shared<RecordingElement>()); },
         "error: Element::replace() can be called only for elements placed in a Lattice.\n"},
        {"insert", [](Element &e) { e.insert_ref(std::make_shared<RecordingElement>()); },
         "error: Element::insert() can be called only for elements placed in a Lattice.\n"},
        {"remove", [](Element &e) { e.remove(); },
         "error: Element::remove() can be called only for elements placed in a Lattice or in a Volume.\n"},
    };
    for (const Message &m : cases) {
        RecordingElement never;
        EXPECT_EQ(stderr_of([&] { m.call(never); }), m.text) << m.name;
        auto gone = std::make_shared<RecordingElement>();
        {
            // The lattice dies at the end of this scope while the element lives on. The element's
            // link must then read as empty, since following it would reach a destroyed object.
            auto l = std::make_shared<Lattice>();
            l->append_ref(gone);
        }
        EXPECT_EQ(stderr_of([&] { m.call(*gone); }), m.text) << m.name << " after the lattice is gone";
        auto removed = std::make_shared<RecordingElement>();
        auto l = std::make_shared<Lattice>();
        l->append_ref(removed);
        // Removal through the lattice has to clear the element's link as well; the lattice is
        // still alive here, so a link left behind would look valid.
        l->remove_element(removed.get());
        EXPECT_EQ(stderr_of([&] { m.call(*removed); }), m.text) << m.name << " after removal";
    }
}

TEST(Placement, ShortOffsetMatrixChangesNothing) {
    Line line;
    line.b->set_offsets(0.001, 0, 0);
    // Six columns where the x, y, z and quaternion row needs seven. The call reports an error and
    // must leave the earlier shift as it was.
    const std::string text = stderr_of([&] { line.b->set_offsets(matrix({{1, 2, 3, 4, 5, 6}})); });
    EXPECT_NE(text.find("error: "), std::string::npos);
    EXPECT_EQ(row(line.b->get_offsets()), (std::vector<double>{1, 0, 0, 1, 0, 0, 0}));
}

using Scatter = SeededGenerator<7>;

// The six draws are made even when there is no placement to write to and all widths are zero. The
// random numbers that follow thus do not depend on whether an element was placed.
TEST_F(Scatter, DrawsSixDeviatesEvenUnplaced) {
    gsl_rng_set(HVX::rng, 7);
    // The reference has to draw Gaussian deviates, not six uniform ones, because gsl_ran_gaussian
    // rejects some pairs and so uses a varying number of uniforms. The width only scales the
    // result.
    for (int i = 0; i < 6; ++i)
        gsl_ran_gaussian(HVX::rng, 1.0);
    const double after_six = gsl_rng_uniform(HVX::rng);
    gsl_rng_set(HVX::rng, 7);
    RecordingElement never;
    stderr_of([&] { never.scatter_element(0, 0, 0, 0, 0, 0); });
    EXPECT_EQ(gsl_rng_uniform(HVX::rng), after_six);
    Line one, two;
    gsl_rng_set(HVX::rng, 11);
    one.b->scatter_element(1, 2, 3, 0.1, 0.2, 0.3);
    gsl_rng_set(HVX::rng, 11);
    two.b->scatter_element(1, 2, 3, 0.1, 0.2, 0.3);
    EXPECT_EQ(row(one.b->get_offsets()), row(two.b->get_offsets()));
    // Equal results alone would also come from a scatter that writes nothing, so a shift different
    // from zero is required too.
    EXPECT_NE(row(one.b->get_offsets())[0], 0.0);
}

TEST(Placement, VolumeMonitorsAreSearchedWhenElementsHoldNone) {
    auto v = std::make_shared<Volume>();
    // The volume's entrance frame lies at z = 100 mm, so S inside the volume counts from there:
    // the element at 600 is 0.5 m in and the monitor at 1100 is 1.0 m in.
    v->s0 = Frame(StaticVector<3>(0.0, 0.0, 100.0), Rotation());
    auto e = std::make_shared<RecordingElement>(0.4), m = std::make_shared<RecordingElement>(0.0);
    Volume::Element_3d pe, pm;
    pe.placement = Frame(StaticVector<3>(0.0, 0.0, 600.0), Rotation());
    pe.element = e;
    pm.placement = Frame(StaticVector<3>(0.0, 0.0, 1100.0), Rotation());
    pm.element = m;
    v->elements.push_back(pe);
    v->bpms.push_back(pm);
    // The records were pushed by hand, so the links back to the volume must be set by hand too;
    // without them the elements would count as unplaced.
    e->parent_volume.set(v.get());
    m->parent_volume.set(v.get());
    v->parent_lattice.set(static_cast<Lattice *>(nullptr));
    // A volume in no container has no S: the placed element reports NaN.
    stderr_of([&] { EXPECT_TRUE(std::isnan(e->get_S())); });
    auto line = std::make_shared<Lattice>();
    line->append_ref(std::make_shared<RecordingElement>(2.0));
    line->append_ref(v);
    // The volume starts at S = 2.0 behind the first element, which gives 2.0 + 0.5 here and 2.0 +
    // 1.0 for the monitor.
    EXPECT_DOUBLE_EQ(e->get_S("entrance"), 2.5);
    EXPECT_DOUBLE_EQ(m->get_S("entrance"), 3.0);
    m->set_offsets(0.001, 0, 0);
    EXPECT_EQ(v->bpms[0].offset.x0, 1.0);
    EXPECT_EQ(row(m->get_offsets())[0], 1.0);
    // The monitor is held only in bpms, so remove has to search that list as well and must leave
    // the list of elements alone.
    m->remove();
    EXPECT_TRUE(v->bpms.empty());
    EXPECT_EQ(v->elements.size(), 1u);
}

// What a correction took from a line is known to be the line's still only
// while the edit count reads as it did: every call that changes which
// elements a lattice or a volume holds moves it, and a track, which sets the
// volume's screens aside and gives them back, does not.
TEST(Placement, EveryEditOfWhatAContainerHoldsMovesTheEditCount) {
    // A line holding an element, a nested lattice and a volume with an element and a monitor, so
    // that each kind of container can be edited while it is part of a larger line.
    struct Scene {
        std::shared_ptr<Lattice> line = std::make_shared<Lattice>(), nested = std::make_shared<Lattice>();
        std::shared_ptr<Volume> volume = std::make_shared<Volume>();
        std::shared_ptr<RecordingElement> in_line = std::make_shared<RecordingElement>(0.5),
                                          in_nested = std::make_shared<RecordingElement>(0.5),
                                          in_volume = std::make_shared<RecordingElement>(0.5);
        std::shared_ptr<Bpm> monitor = std::make_shared<Bpm>(0.0);
        Scene() {
            line->append_ref(in_line);
            nested->append_ref(in_nested);
            line->append_ref(nested);
            volume->add_ref(std::static_pointer_cast<Element>(in_volume), 0.0, 0.0, 0.0);
            volume->add_ref(std::static_pointer_cast<Element>(monitor), 0.0, 0.0, 0.5);
            line->append_ref(volume);
        }
    };
    // Assigning a new Volume or Lattice keeps the object in the line but swaps its whole content,
    // so it counts as an edit like a removal or an insertion.
    const std::vector<std::pair<const char *, std::function<void(Scene &)>>> edits = {
        {"a volume's element removed", [](Scene &s) { s.in_volume->remove(); }},
        {"a volume's monitor removed", [](Scene &s) { s.monitor->remove(); }},
        {"a nested lattice's element removed", [](Scene &s) { s.in_nested->remove(); }},
        {"an element replaced", [](Scene &s) { s.in_nested->replace_with(std::make_shared<RecordingElement>()); }},
        {"an element inserted", [](Scene &s) { s.in_line->insert_ref(std::make_shared<RecordingElement>()); }},
        {"an element placed in the volume",
         [](Scene &s) { s.volume->add_ref(std::make_shared<RecordingElement>(), 0.0, 0.0, 0.2); }},
        {"the volume cleared", [](Scene &s) { s.volume->clear(); }},
        {"the volume assigned", [](Scene &s) { *s.volume = Volume(); }},
        {"the nested lattice assigned", [](Scene &s) { *s.nested = Lattice(); }},
    };
    for (const auto &[what, edit] : edits) {
        // Every edit gets a fresh scene, built before the count is read, because building one
        // places elements and moves the count as well.
        Scene scene;
        const uint64_t before = HVX::placement_edits_now();
        stderr_of([&] { edit(scene); });
        // Only a difference is asked for; how far one edit moves the count is left open.
        EXPECT_NE(HVX::placement_edits_now(), before) << what;
    }
    Scene scene;
    scene.volume->add_ref(std::static_pointer_cast<Element>(std::make_shared<Screen>()), 0.0, 0.0, 0.3);
    MatrixNd M(1, 6, 0.0);
    M(0, 5) = 100.0; // MeV/c
    const uint64_t before = HVX::placement_edits_now();
    scene.line->track(Bunch6d(938.272, 1.0, 1.0, M));
    EXPECT_EQ(HVX::placement_edits_now(), before);
    // The two are in_volume and the screen; the Bpm is not part of this size.
    EXPECT_EQ(scene.volume->size(), 2u); // the screen back in the list
}

// The links through a volume: a lattice given the Element settings of an
// element of the volume it holds keeps its own links, as the volume keeps its
// place in the lattice; a link that closes no circle is copied.
TEST(Placement, AssignmentLeavesTheLinkThatWouldPutAnElementAboveItself) {
    auto line = std::make_shared<Lattice>();
    auto v = std::make_shared<Volume>();
    auto e = std::make_shared<RecordingElement>(0.4);
    line->append_ref(std::make_shared<RecordingElement>(2.0));
    line->append_ref(v);
    v->add_ref(std::static_pointer_cast<Element>(e), 0.0, 0.0, 0.5);
    // Assigns only the Element part of the lattice, which includes the link to a parent volume.
    // Taking e's link would put the line inside v while v is inside the line, and a walk up the
    // parents, as get_S makes, would never end.
    static_cast<Element &>(*line) = *e;
    EXPECT_EQ(line->parent_volume.get(), nullptr);
    EXPECT_EQ(v->parent_lattice.get(), line.get());
    EXPECT_DOUBLE_EQ(e->get_S("entrance"), 2.5);
    auto other = std::make_shared<Volume>();
    other->add_ref(std::make_shared<RecordingElement>(1.0), 0.0, 0.0, 0.0);
    // The other volume is not held by this line, so its link closes no circle and is taken over as
    // usual.
    static_cast<Element &>(*line) = *other->elements[0].element;
    EXPECT_EQ(line->parent_volume.get(), other.get());
}

// Placed as one record (the Element form, which Python never reaches with a
// lattice or a volume), what holds the volume would put it inside itself and
// every walk of it would go round for ever; the volume flattened into itself
// only places its records again.
TEST(Placement, VolumeRefusesToHoldItselfAsOneRecord) {
    auto v = std::make_shared<Volume>();
    v->add_ref(std::static_pointer_cast<Element>(std::make_shared<RecordingElement>(0.5)), 0.0, 0.0, 0.0);
    auto line = std::make_shared<Lattice>();
    line->append_ref(v);
    // Covers both circles: the lattice that already holds the volume, and the volume itself. The
    // casts to Element choose the form of add_ref that places one record instead of flattening a
    // volume.
    for (std::shared_ptr<Element> e : {std::static_pointer_cast<Element>(line), std::static_pointer_cast<Element>(v)}) {
        EXPECT_EQ(stderr_of([&] { v->add_ref(e, 0.0, 0.0, 1.0); }), "error: a volume cannot be placed inside itself\n");
        EXPECT_EQ(v->size(), 1u);
    }
    // Adding by copy is allowed, because the copied line holds a copy of the volume as it was, and
    // the chain ends there.
    EXPECT_EQ(stderr_of([&] { v->add(std::static_pointer_cast<const Element>(line), 0.0, 0.0, 1.0); }), "");
    EXPECT_EQ(v->size(), 2u); // a copy of the line, holding a copy of the volume
    EXPECT_EQ(static_cast<const Lattice &>(*v->elements[1].element).size(), 1u);
    // Called with a Volume, add_ref places each of its records separately. The source is also the
    // target here, so only the two records present at the start may be placed again, giving 2 + 2
    // = 4.
    v->add_ref(v, 0.0, 0.0, 2.0);
    EXPECT_EQ(v->size(), 4u);
}

// Counts the questions and records the order of visits.
class Walker : public ConstVisitor {
public:
    // Mutable because should_stop is const and still has to count how often it was asked.
    mutable int questions = 0;
    // A negative value means the walk is never stopped.
    int stop_after = -1; // visits
    std::vector<const void *> order;
    void visit(const Element *e) override { order.push_back(e); }
    // Goes through the Element base, so that lattices and elements are stored as addresses of the
    // same kind and can be compared with the expected list.
    void visit(const Lattice *l) override { order.push_back(static_cast<const Element *>(l)); }
    bool should_stop() const override {
        ++questions;
        return stop_after >= 0 && int(order.size()) >= stop_after;
    }
};

TEST(Visitors, QuestionsAndNestedOrder) {
    auto outer = std::make_shared<Lattice>(), inner = std::make_shared<Lattice>();
    std::vector<std::shared_ptr<RecordingElement>> e;
    for (int i = 0; i < 4; ++i)
        e.push_back(std::make_shared<RecordingElement>());
    outer->append_ref(e[0]);
    inner->append_ref(e[1]);
    inner->append_ref(e[2]);
    outer->append_ref(inner);
    outer->append_ref(e[3]);
    Walker w;
    outer->accept(w);
    // Depth first: a lattice is visited before its content, and a nested one is finished before
    // the walk goes on to the next element of the outer one.
    const std::vector<const void *> expected{static_cast<const Element *>(outer.get()), e[0].get(),
                                             static_cast<const Element *>(inner.get()), e[1].get(), e[2].get(),
                                             e[3].get()};
    EXPECT_EQ(w.order, expected);

    auto flat = std::make_shared<Lattice>();
    for (int i = 0; i < 5; ++i)
        flat->append_ref(std::make_shared<RecordingElement>());
    Walker count;
    flat->accept(count);
    // The number of questions is fixed too: one for the lattice and two for each of the five
    // elements, 11 in all.
    EXPECT_EQ(count.questions, 1 + 2 * 5);

    Walker stops;
    // Zero makes the very first answer a stop, so an empty order proves that the question comes
    // before the first visit.
    stops.stop_after = 0;
    flat->accept(stops);
    EXPECT_TRUE(stops.order.empty());
    Walker one;
    // Stops after the outer lattice and e[0], so the nested lattice must not be entered any more.
    one.stop_after = 2;
    outer->accept(one);
    EXPECT_EQ(one.order.size(), 2u);
}

// The walker has no overload for a volume, so an empty one arrives through the Element overload,
// exactly once.
TEST(Visitors, EmptyVolumeVisitsItselfAsAnElement) {
    Volume v;
    Walker w;
    v.accept(w);
    ASSERT_EQ(w.order.size(), 1u);
    EXPECT_EQ(w.order[0], static_cast<const Element *>(&v));
}

// A field that depends on every coordinate, to check the broadcasting.
class Probe : public RecordingElement {
public:
    // Returns E = (x, y, z) and B = (t, x + y, NaN), so each output column shows which input it
    // came from, and the NaN shows that a bad value is passed on and not replaced. Overriding this
    // form hides the array forms of the base, which the using declaration brings back.
    FieldPair get_field(double x, double y, double z, double t) const override {
        return {StaticVector<3>(x, y, z), StaticVector<3>(t, x + y, NAN)};
    }
    using Element::get_field;
};

TEST(FieldSampling, BroadcastShapesAndMismatch) {
    Probe p;
    // A vector of length 1 is stretched to the longest input: five x values with single values for
    // y, z and t give five rows, and row i has B y = i + 2.
    VectorNd x(5), one(1, 2.0), empty;
    for (size_t i = 0; i < 5; ++i)
        x[i] = double(i);
    const auto EB = p.get_field(x, one, one, one);
    ASSERT_EQ(EB.first.size1(), 5u);
    ASSERT_EQ(EB.first.size2(), 3u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(EB.first(i, 0), double(i));
        EXPECT_EQ(EB.second(i, 1), double(i) + 2.0);
        EXPECT_TRUE(std::isnan(EB.second(i, 2)));
    }
    // Four empty inputs are not an error; they give an empty result.
    const auto none = p.get_field(empty, empty, empty, empty);
    EXPECT_TRUE(none.first.empty());
    VectorNd four(4), three(3);
    std::string text;
    // Lengths 4 and 3 cannot be matched, as only a length of 1 is stretched. The exception has to
    // pass out through stderr_of, so coming back normally is itself the failure.
    try {
        text = stderr_of([&] { p.get_field(four, four, three, one); });
        ADD_FAILURE() << "no exception";
    } catch (HVX::EXCEPTION e) {
        EXPECT_EQ(int(e), 1);
    }
    // An element without a field of its own must give zeros through the array form as well; a NaN
    // in either field would also fail the comparison.
    RecordingElement zero;
    const auto Z = zero.get_field(one, one, one, one);
    for (size_t j = 0; j < 3; ++j)
        EXPECT_EQ(Z.first(0, j) + Z.second(0, j), 0.0);
}

} // namespace
