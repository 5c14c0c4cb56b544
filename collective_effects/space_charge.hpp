#ifndef HALVEX_COLLECTIVE_EFFECTS_SPACE_CHARGE_HPP
#define HALVEX_COLLECTIVE_EFFECTS_SPACE_CHARGE_HPP

// Interface of the space-charge engines.
class SpaceCharge {
public:
    virtual ~SpaceCharge() = default;
};

#endif
