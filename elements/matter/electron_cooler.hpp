#ifndef HALVEX_ELEMENTS_MATTER_ELECTRON_COOLER_HPP
#define HALVEX_ELEMENTS_MATTER_ELECTRON_COOLER_HPP

#include "elements/element.hpp"

// An electron cooler. Its electron plasma and the cooling forces are not
// modelled: the element has length 0 and leaves particles untouched.
class ElectronCooler : public Element {
public:
    ElectronCooler() = default;

    std::shared_ptr<Element> clone() const override { return std::make_shared<ElectronCooler>(*this); }

    // The step count also sizes whatever per-step state a cooler keeps; with
    // none, storing it is all there is to do.
    void set_nsteps(size_t n) override { Element::set_nsteps(n); }
};

#endif
