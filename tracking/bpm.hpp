#ifndef HALVEX_TRACKING_BPM_HPP
#define HALVEX_TRACKING_BPM_HPP

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "elements/magnets/constant_field.hpp"

// A beam position monitor: a field-free stretch that stores the centroid and
// total charge of the first bunch as it passes; a reading adds Gaussian noise
// of the set resolutions and applies the calibration factors. A monitor that
// no particle of the last track reached reads NaN: 0 would be a centred beam.
class Bpm : public ConstantField {
    static constexpr double none = std::numeric_limits<double>::quiet_NaN();

public:
    double reading_x = none;    // mm
    double reading_y = none;    // mm
    double reading_t = none;    // mm/c
    double scaling_x = 1.0;     // calibration factor
    double scaling_y = 1.0;     // calibration factor
    double resolution;          // mm, standard deviation of x and y noise
    double resolution_t;        // mm/c, standard deviation of t noise
    // A resolution that is not finite makes every reading NaN or infinite; a
    // negative one draws as its size does.
    static constexpr HVX::Domain resolution_domain{"resolution", "mm", HVX::Range::finite};
    static constexpr HVX::Domain resolution_t_domain{"resolution_t", "mm/c", HVX::Range::finite};
    double total_charge = 0.0;  // e, alive particles of the first bunch

    // L m, resolution mm, resolution_t mm/c
    explicit Bpm(double L = 0.0, double resolution = 0.0, double resolution_t = 0.0)
        : ConstantField(L, "Bpm"), resolution(resolution), resolution_t(resolution_t) {
        resolution_domain.check("Bpm", resolution);
        resolution_t_domain.check("Bpm", resolution_t);
    }

    std::shared_ptr<Element> clone() const override { return std::make_shared<Bpm>(*this); }
    TransportTable track_beam(Beam &beam, bool backward) override;
    // A lattice's run of tiles takes its reading (without rows of its own).
    bool moves_by_tiles() const override { return tt_nsteps == 0 && ConstantField::moves_by_tiles(); }
    // Without an aperture: the columns' aperture test takes whole steps, and
    // the reading cuts a monitor's one step in two.
    bool moves_columns() const override { return !is_limited() && ConstantField::moves_columns(); }
    // Its step count as its track takes it: cut in two at the reading.
    uint64_t reading_steps() const { return std::max<uint64_t>(step_count(), 2); }
    // The reading at the middle row's centroid (mm, mm, mm/c) and the charge
    // (e) of the alive particles after it, as track_beam takes them.
    void take_reading(const StaticVector<3> &centroid, double charge) {
        reading_x = centroid[0];
        reading_y = centroid[1];
        reading_t = centroid[2];
        total_charge = charge;
    }
    // Before a track reaches it: no centroid, and no charge has passed.
    void clear_reading() { take_reading(StaticVector<3>(none, none, none), 0.0); }
    // Whether the last track left a position to work from.
    bool has_reading() const { return !std::isnan(reading_x) && !std::isnan(reading_y); }

    StaticVector<3> get_reading() const; // x mm, y mm, t mm/c, with noise and scaling
    double get_reading_t() const;        // mm/c, with noise
    double get_total_charge() const { return total_charge; }
    void set_resolution(double r) {
        resolution_domain.check("Bpm", r);
        resolution = r;
    }
    double get_resolution() const { return resolution; }
    void set_resolution_t(double r) {
        resolution_t_domain.check("Bpm", r);
        resolution_t = r;
    }
    double get_resolution_t() const { return resolution_t; }
    // A factor that is not finite makes the readings NaN or infinite; a
    // negative one turns a reading's sign. A negative sy takes sx for both.
    static constexpr HVX::Domain scaling_domain{"scaling factor s", "", HVX::Range::finite};
    static constexpr HVX::Domain scaling_x_domain{"scaling factor sx", "", HVX::Range::finite};
    static constexpr HVX::Domain scaling_y_domain{"scaling factor sy", "", HVX::Range::finite,
                                                  "finite, or below 0: sx"};
    void set_scaling_factor(double sx, double sy) {
        scaling_x_domain.check("Bpm", sx);
        if (!(sy < 0.0))
            scaling_y_domain.check("Bpm", sy);
        scaling_x = sx;
        scaling_y = sy < 0.0 ? sx : sy;
    }
    void set_scaling_factor(double s) {
        scaling_domain.check("Bpm", s);
        scaling_x = scaling_y = s;
    }

protected:
    uint64_t column_steps() const override { return reading_steps(); }
};

#endif
