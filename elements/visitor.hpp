#ifndef HALVEX_ELEMENTS_VISITOR_HPP
#define HALVEX_ELEMENTS_VISITOR_HPP

class Element;
class Lattice;

// Walkers over beam lines and volumes, by double dispatch through
// Element::accept. A walk asks should_stop() before every step and ends at
// the first true answer, also inside nested containers.
class Visitor {
public:
    virtual ~Visitor() = default;
    virtual void visit(Element *e) = 0;
    virtual void visit(Lattice *) {}
    virtual bool should_stop() const { return false; }
};

// The read-only twin.
class ConstVisitor {
public:
    virtual ~ConstVisitor() = default;
    virtual void visit(const Element *e) = 0;
    virtual void visit(const Lattice *) {}
    virtual bool should_stop() const { return false; }
};

#endif
