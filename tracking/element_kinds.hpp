#ifndef HALVEX_TRACKING_ELEMENT_KINDS_HPP
#define HALVEX_TRACKING_ELEMENT_KINDS_HPP

// The element kinds that the misalignment of a lattice or a volume selects by
// keyword. Include where the classes are needed complete.
#include <cstddef>
#include <string>
#include <type_traits>

#include "elements/magnets/corrector.hpp"
#include "elements/magnets/multipole.hpp"
#include "elements/magnets/quadrupole.hpp"
#include "elements/magnets/sbend.hpp"
#include "elements/magnets/sextupole.hpp"
#include "elements/magnets/solenoid.hpp"
#include "elements/matter/absorber.hpp"
#include "tracking/bpm.hpp"
#include "tracking/lattice.hpp"
#include "tracking/volume.hpp"

namespace element_kinds {

// Stands for a kind whose class the library does not have yet: nothing is of
// that kind.
template <int N> struct Unbuilt {};
using RF_Field = Unbuilt<0>;

// Runs f.template operator()<T>() for the class T of the keyword (compared
// exactly, in table order) and returns its count; 0 for an unknown keyword or
// a kind not built yet, without calling f.
template <class F> size_t with_kind(const std::string &type, F &&f) {
    auto run = [&]<class T>() -> size_t {
        if constexpr (std::is_empty_v<T> && !std::is_polymorphic_v<T>)
            return 0;
        else
            return f.template operator()<T>();
    };
    if (type == "bpm") return run.template operator()<Bpm>();
    if (type == "sbend") return run.template operator()<SBend>();
    if (type == "volume") return run.template operator()<Volume>();
    if (type == "lattice") return run.template operator()<Lattice>();
    if (type == "absorber") return run.template operator()<Absorber>();
    if (type == "solenoid") return run.template operator()<::Solenoid>();
    if (type == "sextupole") return run.template operator()<Sextupole>();
    if (type == "multipole") return run.template operator()<Multipole>();
    if (type == "corrector") return run.template operator()<Corrector>();
    if (type == "quadrupole") return run.template operator()<Quadrupole>();
    if (type == "rf_element") return run.template operator()<RF_Field>();
    return 0;
}

} // namespace element_kinds

#endif
