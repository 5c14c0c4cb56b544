#ifndef HALVEX_ELEMENTS_MAGNETS_DRIFT_HPP
#define HALVEX_ELEMENTS_MAGNETS_DRIFT_HPP

#include "elements/magnets/constant_field.hpp"

// A field-free stretch between elements; given a field, it acts as a
// ConstantField.
class Drift : public ConstantField {
public:
    static constexpr const char *class_name = "Drift";
    explicit Drift(double length = 0.0) : ConstantField(length, class_name) {} // m
    std::shared_ptr<Element> clone() const override { return std::make_shared<Drift>(*this); }
};

#endif
