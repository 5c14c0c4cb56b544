#ifndef HALVEX_ELEMENTS_MATTER_LASER_BEAM_HPP
#define HALVEX_ELEMENTS_MATTER_LASER_BEAM_HPP

#include "elements/integrators/time_dependent_field.hpp"

// A laser beam crossing the beam line. The laser's field and its interaction
// with particles are not modelled: a time-dependent field that is zero
// everywhere, whose reference time is set and unset as any other's.
class LaserBeam : public TimeDependent_Field {
public:
    explicit LaserBeam(double length = 0.0) : TimeDependent_Field(length, "LaserBeam") {} // m, finite

    std::shared_ptr<Element> clone() const override { return std::make_shared<LaserBeam>(*this); }

    // Unsetting t0 also resets the state of a laser pulse timed by it; there
    // is none yet beyond the reference time itself.
    void unset_t0() override { TimeDependent_Field::unset_t0(); }
};

#endif
