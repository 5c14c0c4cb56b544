#ifndef HALVEX_TRACKING_SCREEN_HPP
#define HALVEX_TRACKING_SCREEN_HPP

#include <limits>

#include "elements/integrators/time_dependent_field.hpp"

// A thin diagnostic that records the bunches reaching it, optionally only
// the alive particles inside a rectangle and a time window about t0.
class Screen : public TimeDependent_Field {
public:
    Beam beam; // the last record, one bunch per bunch of the beam
    double half_width = std::numeric_limits<double>::infinity();       // mm
    double half_height = std::numeric_limits<double>::infinity();      // mm
    double half_time_window = std::numeric_limits<double>::infinity(); // mm/c

    // A NaN limit records nothing; a negative one keeps its meaning (nothing
    // passes it) and an infinite one is none.
    static constexpr HVX::Domain width_domain{"width", "mm", HVX::Range::number};
    static constexpr HVX::Domain height_domain{"height", "mm", HVX::Range::number};
    static constexpr HVX::Domain time_window_domain{"window", "mm/c", HVX::Range::number};

    Screen() = default;
    std::shared_ptr<Element> clone() const override { return std::make_shared<Screen>(*this); }

    void set_width(double w) { // mm
        width_domain.check("Screen", w);
        half_width = 0.5 * w;
    }
    void set_height(double h) { // mm
        height_domain.check("Screen", h);
        half_height = 0.5 * h;
    }
    void set_time_window(double T) { // mm/c
        time_window_domain.check("Screen", T);
        half_time_window = 0.5 * T;
    }
    Bunch6d get_bunch() const { return beam.size() ? beam[0] : Bunch6d(); }
    const Beam &get_beam() const { return beam; }

    // Records the beam; the beam is not changed and the table is empty.
    TransportTable track_beam(Beam &beam, bool backward) override;
};

#endif
