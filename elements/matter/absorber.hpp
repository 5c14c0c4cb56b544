#ifndef HALVEX_ELEMENTS_MATTER_ABSORBER_HPP
#define HALVEX_ELEMENTS_MATTER_ABSORBER_HPP

#include "elements/magnets/constant_field.hpp"

// A block of matter in the beam line. For now only its place among the
// element kinds: a field region without the matter's effect on particles.
class Absorber : public ConstantField {
public:
    explicit Absorber(double length = 0.0) : ConstantField(length) {} // m
    std::shared_ptr<Element> clone() const override { return std::make_shared<Absorber>(*this); }
};

#endif
