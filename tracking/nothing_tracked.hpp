#ifndef HALVEX_TRACKING_NOTHING_TRACKED_HPP
#define HALVEX_TRACKING_NOTHING_TRACKED_HPP

#include "core/hvx.hpp"

// A track of a beam that holds no particle moves nothing and records rows
// that only stand at their S: it says so, in the name of `owner`
// ("Lattice", "Volume").
template <class AnyBeam> void say_if_no_particle(const AnyBeam &beam, const char *owner, bool backward) {
    for (const auto &bunch : beam)
        if (bunch.size() > 0)
            return;
    HVX::warning() << owner << "::" << (backward ? "btrack" : "track") << "(): the "
                   << (beam.size() == 1 ? "bunch" : "beam") << " holds no particle, so nothing is tracked\n";
}

#endif
