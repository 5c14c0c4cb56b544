#ifndef HALVEX_ELEMENTS_ELEMENT_PYTHON_HPP
#define HALVEX_ELEMENTS_ELEMENT_PYTHON_HPP

#include "elements/element.hpp"
#include "python/runtime.hpp"

namespace hvxpy {

// Elements reach Python as their most derived listed class: each class adds
// itself with its rank in that list; a lattice or clone result is tested in
// rank order, so a class must rank before every listed class it derives from.
using ElementClassTest = TypeInfo *(*)(Element *element, void **derived_address);
void register_element_row(int rank, ElementClassTest test);

template <class X> void register_element_class(int rank) {
    register_element_row(rank, [](Element *e, void **out) -> TypeInfo * {
        X *x = dynamic_cast<X *>(e);
        if (!x)
            return nullptr;
        *out = x;
        return &type_info_of<X>();
    });
}

} // namespace hvxpy

#endif
