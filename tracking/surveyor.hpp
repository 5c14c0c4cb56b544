#ifndef HALVEX_TRACKING_SURVEYOR_HPP
#define HALVEX_TRACKING_SURVEYOR_HPP

#include "elements/element.hpp"
#include "elements/visitor.hpp"
#include "tracking/lattice.hpp"

// Measures how far along its beam line an element sits: the lengths of the
// elements met before the target in a walk of the outermost lattice.
class Surveyor : public ConstVisitor {
public:
    double length_sum = 0.0; // m
    const Element *target;
    bool done = false;

    explicit Surveyor(const Element *target) : target(target) {}
    void visit(const Lattice *l) override {
        if (static_cast<const Element *>(l) == target)
            done = true;
    }
    void visit(const Element *e) override {
        if (e == target)
            done = true;
        if (!done)
            length_sum += e->get_length();
    }
    bool should_stop() const override { return done; }
};

#endif
