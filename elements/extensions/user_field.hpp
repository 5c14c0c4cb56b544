#ifndef HALVEX_ELEMENTS_EXTENSIONS_USER_FIELD_HPP
#define HALVEX_ELEMENTS_EXTENSIONS_USER_FIELD_HPP

#include "elements/integrators/generic_field.hpp"

// A field element whose field a Python subclass gives (get_field). It is
// integrated and sampled on the calling thread only (may_call_python), so
// every call into Python runs with the interpreter lock that thread holds;
// nothing takes or releases the lock.
// Its length is `length`; GenericField's own length stays what set_length
// makes it and nothing reads it.
class UserField : public GenericField {
public:
    double length; // m

    explicit UserField(double length = 0.0)
        : GenericField(0.0), length((length_domain.check("UserField", length), length)) {}

    std::shared_ptr<Element> clone() const override { return std::make_shared<UserField>(*this); }
    double get_length() const override { return length; }
    bool may_call_python() const override { return true; }
    using GenericField::get_field;
    // x, y, z mm, t mm/c -> E V/m, B T; zero here
    FieldPair get_field(double x, double y, double z, double t) const override;
};

#endif
