#ifndef HALVEX_ELEMENTS_EXTENSIONS_USER_ELEMENT_HPP
#define HALVEX_ELEMENTS_EXTENSIONS_USER_ELEMENT_HPP

#include "core/parameter_checks.hpp"
#include "elements/element.hpp"

// An element whose tracking a Python subclass writes (track, btrack): each
// bunch is handed over whole, lost particles included; no steps, effects,
// aperture or transport-table rows. Tracked on the calling thread only, so
// the Python methods run with the interpreter lock that thread holds.
class UserElement : public Element {
public:
    double length; // m, never changed by the library
    static constexpr HVX::Domain length_domain{"length", "m", HVX::Range::finite};

    explicit UserElement(double length = 0.0) : length((length_domain.check("UserElement", length), length)) {}

    std::shared_ptr<Element> clone() const override { return std::make_shared<UserElement>(*this); }
    double get_length() const override { return length; }
    bool may_call_python() const override { return true; }
    bool passes_nest() const override { return true; } // a pass keeps nothing in the element
    // Bunch by bunch: track (btrack), then S moves by `length`, not by get_length().
    TransportTable track_beam(Beam &beam, bool backward) override;
    virtual void track(Bunch6d &bunch);
    virtual void btrack(Bunch6d &bunch);
};

#endif
