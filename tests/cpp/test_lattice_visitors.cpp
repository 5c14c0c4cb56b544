// Walks of a beam line: order, nesting and the should_stop questions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "element_test_support.hpp"
#include "tracking/lattice.hpp"

namespace {

// Records each visit and counts the questions; answers true from question `stop_at` on.
struct Recorder : ConstVisitor {
    std::vector<std::string> seen;
    // Mutable because should_stop() is const yet has to count.
    mutable int questions = 0;
    // Far above the number of questions these small lines ask, so by default the walk runs to its
    // end.
    int stop_at = 1 << 30;
    void visit(const Element *e) override { seen.push_back(e->name); }
    void visit(const Lattice *l) override { seen.push_back("[" + l->name); }
    // Counts before comparing, so stop_at = 1 refuses the very first question. The count only
    // grows, so once true the answer stays true.
    bool should_stop() const override { return ++questions >= stop_at; }
};

std::shared_ptr<Element> named(const std::string &n) {
    auto e = std::make_shared<RecordingElement>();
    e->name = n;
    return e;
}

std::shared_ptr<Lattice> nested() {
    auto inner = std::make_shared<Lattice>();
    inner->name = "inner";
    inner->append_ref(named("b"));
    inner->append_ref(named("c"));
    auto outer = std::make_shared<Lattice>();
    outer->name = "outer";
    outer->append_ref(named("a"));
    outer->append_ref(inner);
    outer->append_ref(named("d"));
    return outer;
}

} // namespace

TEST(LatticeVisitors, PlainLineAsksOnePlusTwoNQuestions) {
    Lattice line;
    for (const char *n : {"a", "b", "c"})
        line.append_ref(named(n));
    Recorder r;
    line.accept(r);
    // One question on entering the line and two for each element, 7 in all. The line has no name,
    // hence the bare "[" below.
    EXPECT_EQ(r.questions, 1 + 2 * 3);
    EXPECT_EQ(r.seen, (std::vector<std::string>{"[", "a", "b", "c"}));
}

TEST(LatticeVisitors, NestedLinesAreWalkedDepthFirst) {
    Recorder r;
    nested()->accept(r);
    EXPECT_EQ(r.seen, (std::vector<std::string>{"[outer", "a", "[inner", "b", "c", "d"}));
}

TEST(LatticeVisitors, StoppingInsideANestedLineEndsTheOuterWalk) {
    // questions: outer 1, a 2-3, inner 4-5, b 6-7, c 8 stops; the outer loop asks once more (9)
    Recorder r;
    r.stop_at = 8;
    nested()->accept(r);
    EXPECT_EQ(r.seen, (std::vector<std::string>{"[outer", "a", "[inner", "b"}));
    // The exact count shows that the walk unwinds at once: the outer loop's single further
    // question is refused, so d is not reached.
    EXPECT_EQ(r.questions, 9);
}

TEST(LatticeVisitors, StoppedFromTheStartVisitsNothing) {
    Recorder r;
    r.stop_at = 1;
    nested()->accept(r);
    // Even the outer line's own visit is missing, because the first question comes before it.
    EXPECT_TRUE(r.seen.empty());
}
