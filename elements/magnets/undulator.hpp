#ifndef HALVEX_ELEMENTS_MAGNETS_UNDULATOR_HPP
#define HALVEX_ELEMENTS_MAGNETS_UNDULATOR_HPP

#include <complex>
#include <memory>

#include "core/parameter_checks.hpp"
#include "elements/integrators/generic_field.hpp"
#include "elements/magnets/static_fields.hpp"

// A planar undulator moved through by field integration, ten steps per
// period. B = -grad Phi, Phi = -B0 cos(ku Z) Cx(X) Sy(Y), with Cx = cosh(kx X)
// and Sy = sinh(ky Y) / ky, ky^2 = ku^2 - kx2 so that div B = 0 (kx2 < 0
// turns Cx into a cosine, kx2 > ku^2 Sy into a sine). Outside its length only
// the static fields act.
class Undulator : public GenericField, public StaticFields {
public:
    static constexpr const char *class_name = "Undulator";
    // What the constructor takes: a period above 0 (the field's wave number is
    // 2 pi over it), a number of periods that makes a count of steps (ten a
    // period, at most what a track counts in an int), finite K and kx2.
    static constexpr HVX::Domain lambda_u_domain{"lambda_u", "m", HVX::Range::finite_positive};
    static constexpr HVX::Domain K_domain{"K", "", HVX::Range::finite};
    static constexpr double max_periods = 214748364.0; // 10 steps each: below 2^31
    static constexpr HVX::Domain N_domain{"N", "periods", HVX::Range::finite_nonnegative,
                                          "finite, not below 0 and at most 214748364"};
    static constexpr HVX::Domain kx2_domain{"kx2", "1/m^2", HVX::Range::finite};

    std::complex<double> kx; // 1/m
    std::complex<double> ky; // 1/m
    double ku;               // 1/m, 2 pi / lambda_u
    double B0;               // T, peak field on the axis

    // lambda_u m, K undulator parameter, N periods, kx2 1/m^2
    Undulator(double lambda_u, double K, double N, double kx2 = 0.0);

private:
    // lambda_u N (m), once every argument is checked.
    static double checked_length(double lambda_u, double K, double N, double kx2);

public:
    std::shared_ptr<Element> clone() const override { return std::make_shared<Undulator>(*this); }
    using Element::get_field;
    FieldPair get_field(double x, double y, double z, double t) const override;
    FieldScales field_scales() const override {
        FieldScales s;
        s.periods = std::fabs(ku * get_length()) / (2.0 * M_PI);
        // A 32nd of its period; beyond five periods, whose errors add up,
        // less as the root of their number: a scheme of second order then
        // errs over them all as over five.
        s.length = 2.0 * M_PI / std::fabs(ku) * 1000.0 / 32.0 / std::sqrt(s.periods_over_five());
        s.B = std::fabs(B0);
        return s;
    }
};

#endif
