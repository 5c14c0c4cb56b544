#ifndef HALVEX_TRACKING_ELEMENT_KINDS_HPP
#define HALVEX_TRACKING_ELEMENT_KINDS_HPP

// The element kinds that the misalignment of a lattice or a volume selects by
// keyword. Include where the classes are needed complete.
#include <cstddef>
#include <string>

#include "elements/magnets/corrector.hpp"
#include "elements/magnets/multipole.hpp"
#include "elements/magnets/quadrupole.hpp"
#include "elements/magnets/sbend.hpp"
#include "elements/magnets/sextupole.hpp"
#include "elements/magnets/solenoid.hpp"
#include "elements/matter/absorber.hpp"
#include "elements/rf/rf_field.hpp"
#include "tracking/bpm.hpp"
#include "tracking/lattice.hpp"
#include "tracking/volume.hpp"

namespace element_kinds {

// Runs f.template operator()<T>() for the class T of the keyword (compared
// exactly, in table order) and returns its count; 0 for an unknown keyword,
// without calling f.
template <class F> size_t with_kind(const std::string &type, F &&f) {
    if (type == "bpm") return f.template operator()<Bpm>();
    if (type == "sbend") return f.template operator()<SBend>();
    if (type == "volume") return f.template operator()<Volume>();
    if (type == "lattice") return f.template operator()<Lattice>();
    if (type == "absorber") return f.template operator()<Absorber>();
    if (type == "solenoid") return f.template operator()<::Solenoid>();
    if (type == "sextupole") return f.template operator()<Sextupole>();
    if (type == "multipole") return f.template operator()<Multipole>();
    if (type == "corrector") return f.template operator()<Corrector>();
    if (type == "quadrupole") return f.template operator()<Quadrupole>();
    if (type == "rf_element") return f.template operator()<RF_Field>();
    return 0;
}

} // namespace element_kinds

#endif
