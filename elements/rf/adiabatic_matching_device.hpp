#ifndef HALVEX_ELEMENTS_RF_ADIABATIC_MATCHING_DEVICE_HPP
#define HALVEX_ELEMENTS_RF_ADIABATIC_MATCHING_DEVICE_HPP

#include <memory>

#include "core/parameter_checks.hpp"
#include "elements/integrators/generic_field.hpp"
#include "elements/magnets/static_fields.hpp"

// A solenoid whose on-axis field falls as B0 / (1 + mu z) (z in m), with the
// paraxial expansion of that field up to r^6 off the axis, an optional cone
// of aperture from the entrance radius to the exit radius, and uniform static
// fields. Where 1 + mu z <= 0 the field would be infinite or reversed: the
// particle is lost there instead.
class AdiabaticMatchingDevice : public GenericField, public StaticFields {
public:
    static constexpr const char *class_name = "AdiabaticMatchingDevice";
    double B0 = 0.0;                 // T, on-axis field at the entrance
    double mu = 0.0;                 // 1/m; negative: the field rises (lost where 1 + mu z <= 0)
    double entrance_aperture = -1.0; // mm, < 0: no cone
    double exit_aperture = -1.0;     // mm, < 0: no cone
    static constexpr HVX::Domain B0_domain{"B0", "T", HVX::Range::finite};
    static constexpr HVX::Domain mu_domain{"mu", "1/m", HVX::Range::finite};
    // A cone radius: infinity loses nothing; NaN would switch the cone off unseen.
    static constexpr HVX::Domain entrance_aperture_domain{"entrance aperture", "m", HVX::Range::number,
                                                         "a number; below 0: no cone"};
    static constexpr HVX::Domain exit_aperture_domain{"exit aperture", "m", HVX::Range::number,
                                                     "a number; below 0: no cone"};

    explicit AdiabaticMatchingDevice(double length = 0.0, double B0 = 0.0, double mu = 0.0) // m, T, 1/m
        : GenericField((length_domain.check(class_name, length), length)), B0((B0_domain.check(class_name, B0), B0)), mu((mu_domain.check(class_name, mu), mu)) {}

    std::shared_ptr<Element> clone() const override { return std::make_shared<AdiabaticMatchingDevice>(*this); }

    using Element::get_field;
    FieldPair get_field(double x, double y, double z, double t) const override;
    // The field falls as 1 / (1 + mu z): a 16th of 1 / mu a step.
    FieldScales field_scales() const override {
        FieldScales s = GenericField::field_scales();
        if (mu != 0.0)
            s.length = std::min(s.length, 1000.0 / std::fabs(mu) / 16.0);
        s.B = std::fabs(B0) * std::max(1.0, std::fabs(1.0 / (1.0 + mu * length)));
        return s;
    }

    void set_B0(double B) { B0_domain.check(class_name, B), B0 = B; } // T
    double get_B0() const { return B0; }
    void set_mu(double m) { mu_domain.check(class_name, m), mu = m; } // 1/m
    double get_mu() const { return mu; }
    void set_entrance_aperture(double r) { // m
        entrance_aperture_domain.check(class_name, r), entrance_aperture = 1000.0 * r;
    }
    double get_entrance_aperture() const { return entrance_aperture / 1000.0; }
    void set_exit_aperture(double r) { exit_aperture_domain.check(class_name, r), exit_aperture = 1000.0 * r; } // m
    double get_exit_aperture() const { return exit_aperture / 1000.0; }
};

#endif
