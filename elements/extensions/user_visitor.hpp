#ifndef HALVEX_ELEMENTS_EXTENSIONS_USER_VISITOR_HPP
#define HALVEX_ELEMENTS_EXTENSIONS_USER_VISITOR_HPP

#include <memory>

#include "elements/visitor.hpp"

class Element;
class Volume;

// A visitor whose visit a Python subclass writes: every element, lattice or
// volume of a walk reaches the one visit(std::shared_ptr<Element>). Walks
// run on the calling thread, which holds the interpreter lock.
class UserVisitor : public Visitor {
public:
    // Recorded only: a walk ends when should_stop() says so.
    const Element *stop_at_element = nullptr;
    bool stop_flag = false;

    void visit(Element *e) override;
    void visit(Lattice *l) override;
    bool should_stop() const override { return stop_flag; }
    virtual void visit(std::shared_ptr<Element> e);

    void stop_at(const Element *e) { stop_at_element = e; }
    void process(Lattice *lattice);
    void process(Volume *volume);
};

#endif
