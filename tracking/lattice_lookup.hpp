#ifndef HALVEX_TRACKING_LATTICE_LOOKUP_HPP
#define HALVEX_TRACKING_LATTICE_LOOKUP_HPP

// The lookups of a lattice by element class. A class test is a down-cast, so
// derived classes are found too. Include where T is a complete type.
#include "tracking/lattice.hpp"
#include "tracking/volume.hpp"

template <class T> std::vector<std::shared_ptr<T>> Lattice::recursive_get_elements() const {
    std::vector<std::shared_ptr<T>> out;
    for (const Element_3d &p : elements) {
        if (!p.element)
            continue;
        if (auto t = std::dynamic_pointer_cast<T>(p.element))
            out.push_back(std::move(t));
        std::vector<std::shared_ptr<T>> inner;
        if (auto *nested = dynamic_cast<const Lattice *>(p.element.get()))
            inner = nested->recursive_get_elements<T>();
        else if (auto *v = dynamic_cast<const Volume *>(p.element.get()))
            inner = v->get_elements<T>(); // its own level only
        out.insert(out.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
    }
    return out;
}

template <class T> size_t Lattice::recursive_element_count() const { return recursive_get_elements<T>().size(); }

template <class T> std::vector<Lattice::Element_3d *> Lattice::recursive_get_elements_3d() {
    std::vector<Element_3d *> out;
    for (Element_3d &p : elements) {
        if (!p.element)
            continue;
        if (dynamic_cast<T *>(p.element.get()))
            out.push_back(&p);
        if (auto *nested = dynamic_cast<Lattice *>(p.element.get())) {
            std::vector<Element_3d *> inner = nested->recursive_get_elements_3d<T>();
            out.insert(out.end(), inner.begin(), inner.end());
        }
    }
    return out;
}

#endif
