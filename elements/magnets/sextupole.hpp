#ifndef HALVEX_ELEMENTS_MAGNETS_SEXTUPOLE_HPP
#define HALVEX_ELEMENTS_MAGNETS_SEXTUPOLE_HPP

#include <cmath>
#include <memory>

#include "elements/integrators/generic_field.hpp"
#include "elements/magnets/magnet_checks.hpp"
#include "elements/magnets/static_fields.hpp"

// A hard-edged normal sextupole, By + i Bx = G (x + i y)^2 / 2. Thick:
// integrated through its field; length 0: a thin kick.
class Sextupole : public GenericField, public StaticFields {
public:
    static constexpr const char *class_name = "Sextupole";
    double strength; // MeV/c/m^2 per unit charge (299.792458 G L); NaN: taken from the beam
    double K2 = 0.0; // 1/m^3, read only while strength is NaN (thin: the K2L)

    explicit Sextupole(double L = 0.0, double S = 0.0) : GenericField(L), strength(S) { // m
        require_length(L);
        HVX::require_finite(S, class_name, "strength", "MeV/c/m^2");
    }
    Sextupole(double L, double P_over_Q, double K2) // m, MeV/c, 1/m^3
        : GenericField(L), strength(P_over_Q * K2 * L), K2(K2) {
        require_length(L);
        require_K2(P_over_Q, K2);
    }

    // Each setter refuses (std::invalid_argument) a value that can only give
    // NaN, before it changes anything.
    void set_strength(double S) { // MeV/c/m^2
        HVX::require_finite(S, class_name, "strength", "MeV/c/m^2");
        strength = S;
    }
    double get_strength() const { return strength; }
    void set_gradient(double G) { // T/m^2
        HVX::require_finite(G, class_name, "gradient", "T/m^2");
        strength = G * length * 299792458.0 / 1000000.0;
    }
    double get_gradient() const { return strength / length / 299792458.0 * 1000000.0; }
    void set_K2(double P_over_Q, double k2) { // MeV/c, 1/m^3
        require_K2(P_over_Q, k2);
        strength = P_over_Q * k2 * length;
        K2 = k2;
    }
    void set_K2L(double P_over_Q, double k2l) { // MeV/c, 1/m^2
        HVX::require_rigidity(P_over_Q, class_name);
        HVX::require_finite(k2l, class_name, "K2L", "1/m^2");
        K2 = length == 0.0 ? k2l : k2l / length; // a thin kick keeps its K2L
        strength = k2l * P_over_Q;
    }
    double get_K2(double P_over_Q) const { return std::isnan(strength) ? K2 : strength / P_over_Q / length; }
    double get_K2L(double P_over_Q) const {
        return std::isnan(strength) ? (length == 0.0 ? K2 : K2 * length) : strength / P_over_Q;
    }

    bool needs_autophase() const override { return std::isnan(strength); }
    std::shared_ptr<Element> clone() const override { return std::make_shared<Sextupole>(*this); }

    using Element::get_field;
    FieldPair get_field(double x, double y, double z, double t) const override;
    // Its gradient at the wall (1 cm without one) focuses the most.
    FieldScales field_scales() const override {
        FieldScales s;
        const double r = is_limited() ? std::max(rx, ry) : 10.0; // mm
        s.G = std::fabs(get_gradient()) * r / 1e6;
        s.nonlinear = s.G > 0.0;
        return s;
    }
    void track0(Particle &p, int step_from, int step_to, int nsteps_total, size_t thread) const override;
    void track0_chunk(Particle *first, Particle *last, int step_from, int step_to, int nsteps_total,
                      size_t thread) const override;

private:
    static void require_length(double L) { HVX::require_finite(L, class_name, "length", "m"); }
    static void require_K2(double P_over_Q, double k2) {
        HVX::require_rigidity(P_over_Q, class_name);
        HVX::require_finite(k2, class_name, "K2", "1/m^3");
    }
};

#endif
