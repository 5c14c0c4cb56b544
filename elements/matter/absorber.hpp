#ifndef HALVEX_ELEMENTS_MATTER_ABSORBER_HPP
#define HALVEX_ELEMENTS_MATTER_ABSORBER_HPP

#include "elements/magnets/constant_field.hpp"

// A block of matter in the beam line, shaped as the element's aperture. The
// matter's effect on particles is not modelled: the block is a ConstantField
// (no field unless one is set) whose collective effects act only on the
// particles inside the block.
class Absorber : public ConstantField {
public:
    // Alive particles inside the absorber's transverse shape; every alive
    // particle when the absorber has no aperture.
    class Selector : public ParticleSelector {
    public:
        explicit Selector(const Absorber &a) : absorber(&a) {}
        bool operator()(const Particle &p) const override;
        bool operator()(const ParticleT &p) const override;

    private:
        friend class Absorber;
        const Absorber *absorber; // the owner, which re-points it when copied
    };

    explicit Absorber(double length = 0.0) : ConstantField(length, "Absorber"), inside(*this) {} // m
    Absorber(const Absorber &other) : ConstantField(other), inside(*this) {}
    Absorber &operator=(const Absorber &other) { // keeps its own selector, which points here
        ConstantField::operator=(other);
        return *this;
    }

    std::shared_ptr<Element> clone() const override { return std::make_shared<Absorber>(*this); }
    const ParticleSelector &particle_selector_for_collective_effects() const override { return inside; }

private:
    Selector inside;
};

#endif
