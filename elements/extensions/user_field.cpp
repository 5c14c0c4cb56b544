/*
 * Supplies the zero field used when get_field is not overridden.
 */
#include "elements/extensions/user_field.hpp"

FieldPair UserField::get_field(double, double, double, double) const {
    return FieldPair(StaticVector<3>(0.0, 0.0, 0.0), StaticVector<3>(0.0, 0.0, 0.0));
}
