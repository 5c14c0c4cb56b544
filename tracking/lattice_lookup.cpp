// Lookups of a lattice: by class, by placement and by name pattern.
#include "tracking/lattice_lookup.hpp"

#include <fnmatch.h>

#include "elements/magnets/corrector.hpp"
#include "elements/magnets/drift.hpp"
#include "elements/magnets/quadrupole.hpp"
#include "elements/magnets/coil.hpp"
#include "elements/magnets/multipole.hpp"
#include "elements/magnets/sbend.hpp"
#include "elements/magnets/sextupole.hpp"
#include "elements/magnets/solenoid.hpp"
#include "elements/rf/rf_field.hpp"
#include "tracking/bpm.hpp"
#include "tracking/screen.hpp"

// Walks depth first and lists a placement just before those of the lattice it holds: a line of A,
// a sub-lattice with B and C, then D gives A, sub-lattice, B, C, D. The rows of the offsets matrix
// follow this order. The pointers lead to the stored placements themselves, so callers can change
// offsets through them, but must not keep them once a line gains or loses placements.
std::vector<Lattice::Element_3d *> Lattice::recursive_get_elements_3d() {
    std::vector<Element_3d *> out;
    for (Element_3d &p : elements) {
        out.push_back(&p);
        // A null element casts to null, so its placement is listed but not descended into. Volumes
        // are not entered here, unlike in recursive_get_elements.
        if (auto *nested = dynamic_cast<Lattice *>(p.element.get())) {
            std::vector<Element_3d *> inner = nested->recursive_get_elements_3d();
            out.insert(out.end(), inner.begin(), inner.end());
        }
    }
    return out;
}

std::vector<const Lattice::Element_3d *> Lattice::recursive_get_elements_3d() const {
    // The walk changes nothing itself, and const is put back on the pointers in the returned
    // vector.
    std::vector<Element_3d *> all = const_cast<Lattice *>(this)->recursive_get_elements_3d();
    return std::vector<const Element_3d *>(all.begin(), all.end());
}

std::vector<std::shared_ptr<Element>> Lattice::get_elements_by_name(const char *pattern) {
    std::vector<std::shared_ptr<Element>> out;
    for (Element_3d &p : elements) {
        if (!p.element)
            continue;
        // fnmatch returns 0 on a match and tests the whole name: Q* takes QF1 but not BQ1. With no
        // flags set, a star also matches a slash or a leading dot.
        if (fnmatch(pattern, p.element->name.c_str(), 0) == 0)
            out.push_back(p.element);
        // A nested lattice is searched whether or not its own name matched.
        if (auto *nested = dynamic_cast<Lattice *>(p.element.get())) {
            std::vector<std::shared_ptr<Element>> inner = nested->get_elements_by_name(pattern);
            out.insert(out.end(), inner.begin(), inner.end());
        }
    }
    return out;
}

std::vector<std::shared_ptr<const Element>> Lattice::get_elements_by_name(const char *pattern) const {
    std::vector<std::shared_ptr<Element>> all = const_cast<Lattice *>(this)->get_elements_by_name(pattern);
    return std::vector<std::shared_ptr<const Element>>(all.begin(), all.end());
}

// These getters are defined here because the down-cast to each class needs its full definition,
// which the includes above supply.
std::vector<std::shared_ptr<Bpm>> Lattice::get_bpms() const { return recursive_get_elements<Bpm>(); }
std::vector<std::shared_ptr<Screen>> Lattice::get_screens() const { return recursive_get_elements<Screen>(); }
std::vector<std::shared_ptr<Drift>> Lattice::get_drifts() const { return recursive_get_elements<Drift>(); }
std::vector<std::shared_ptr<Quadrupole>> Lattice::get_quadrupoles() const {
    return recursive_get_elements<Quadrupole>();
}
std::vector<std::shared_ptr<SBend>> Lattice::get_sbends() const { return recursive_get_elements<SBend>(); }
std::vector<std::shared_ptr<Lattice>> Lattice::get_lattices() const { return recursive_get_elements<Lattice>(); }
std::vector<std::shared_ptr<Volume>> Lattice::get_volumes() const { return recursive_get_elements<Volume>(); }
std::vector<std::shared_ptr<Solenoid>> Lattice::get_solenoids() const { return recursive_get_elements<Solenoid>(); }
std::vector<std::shared_ptr<Coil>> Lattice::get_coils() const { return recursive_get_elements<Coil>(); }
std::vector<std::shared_ptr<Multipole>> Lattice::get_multipoles() const { return recursive_get_elements<Multipole>(); }
std::vector<std::shared_ptr<Sextupole>> Lattice::get_sextupoles() const { return recursive_get_elements<Sextupole>(); }
std::vector<std::shared_ptr<RF_Field>> Lattice::get_rf_elements() const { return recursive_get_elements<RF_Field>(); }
// Counts by building the whole list, so an element placed twice counts twice, as in get_bpms.
size_t Lattice::get_nbpms() const { return recursive_element_count<Bpm>(); }
std::vector<std::shared_ptr<Corrector>> Lattice::get_correctors() const { return recursive_get_elements<Corrector>(); }
size_t Lattice::get_ncorrectors() const { return recursive_element_count<Corrector>(); }
