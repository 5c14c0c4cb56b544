#ifndef HALVEX_COLLECTIVE_EFFECTS_SPACE_CHARGE_HPP
#define HALVEX_COLLECTIVE_EFFECTS_SPACE_CHARGE_HPP

#include "elements/change_coordinates.hpp"

// Interface of the space-charge engines. The engines compute their fields in
// the frame moving with the bunch; the boost is theirs, not part of the
// interface, hence the protected base.
class SpaceCharge : protected ChangeCoordinates {
public:
    virtual ~SpaceCharge() = default;
};

#endif
