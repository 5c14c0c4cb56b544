/*
 * Takes a beam's bunches one at a time through the virtual track or btrack and then shifts each S.
 */
#include "elements/extensions/user_element.hpp"

TransportTable UserElement::track_beam(Beam &beam, bool backward) {
    for (Bunch6d &bunch : beam) {
        if (backward) {
            btrack(bunch);
            bunch.S -= length;
        } else {
            track(bunch);
            bunch.S += length;
        }
    }
    return TransportTable();
}

// Leaves the particles as they are; track_beam still moves S.
void UserElement::track(Bunch6d &) { HVX::error() << "track(Bunch6d) must be overridden in UserElement subclass\n"; }

void UserElement::btrack(Bunch6d &) { HVX::error() << "btrack(Bunch6d) must be overridden in UserElement subclass\n"; }
