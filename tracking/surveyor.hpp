#ifndef HALVEX_TRACKING_SURVEYOR_HPP
#define HALVEX_TRACKING_SURVEYOR_HPP

#include "elements/element.hpp"
#include "elements/visitor.hpp"
#include "tracking/lattice.hpp"
#include "tracking/volume.hpp"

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
        if (done || placed_in_a_volume_met(e))
            return;
        length_sum += e->get_length();
        if (auto *v = dynamic_cast<const Volume *>(e))
            volumes.push_back(v);
    }
    bool should_stop() const override { return done; }

private:
    // A volume's walk visits its placed elements after the volume itself,
    // whose length already counts them.
    std::vector<const Volume *> volumes;
    bool placed_in_a_volume_met(const Element *e) const {
        for (const Volume *v : volumes)
            if (v->find_placement(e))
                return true;
        return false;
    }
};

#endif
