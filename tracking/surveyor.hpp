#ifndef HALVEX_TRACKING_SURVEYOR_HPP
#define HALVEX_TRACKING_SURVEYOR_HPP

#include <cstddef>

#include "elements/element.hpp"
#include "elements/visitor.hpp"
#include "tracking/lattice.hpp"
#include "tracking/volume.hpp"

// Measures how far along its beam line an element sits: the lengths of the
// elements met before the target in a walk of the outermost lattice. A volume
// counts once, with its own length: the walk then visits its placed
// elements, which lie inside that length and add nothing.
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
        const auto *v = dynamic_cast<const Volume *>(e);
        if (inside_volume > 0) {
            --inside_volume;
        } else if (!done) {
            length_sum += e->get_length();
        }
        if (v)
            inside_volume += v->elements.size();
    }
    bool should_stop() const override { return done; }

private:
    size_t inside_volume = 0; // placed elements of the volumes met, still to be walked
};

#endif
