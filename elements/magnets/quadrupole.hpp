#ifndef HALVEX_ELEMENTS_MAGNETS_QUADRUPOLE_HPP
#define HALVEX_ELEMENTS_MAGNETS_QUADRUPOLE_HPP

#include <cmath>
#include <memory>

#include "elements/element.hpp"
#include "elements/magnets/magnet_checks.hpp"

// A hard-edged normal quadrupole moved by its thick-lens map, one step at a
// time; length 0 is a thin lens. K1 > 0 focuses a positive rigidity in x.
class Quadrupole : public Element {
public:
    static constexpr const char *class_name = "Quadrupole";
    double length;   // m
    double strength; // MeV/c/m per unit charge (299.792458 G L); NaN: taken from the beam
    double K1 = 0.0; // 1/m^2, read only while strength is NaN (thin: the K1L)

    explicit Quadrupole(double L = 0.0, double S = 0.0) : length(L), strength(S) {
        require_length(L);
        HVX::require_finite(S, class_name, "strength", "MeV/c/m");
    }
    Quadrupole(double L, double P_over_Q, double K1) // P/Q MeV/c, K1 1/m^2
        : length(L), strength(K1 * P_over_Q * L), K1(K1) {
        require_length(L);
        require_K1(P_over_Q, K1);
    }

    // Each setter refuses (std::invalid_argument) a value that can only give
    // NaN, before it changes anything.
    void set_length(double L) { // m; keeps the integrated strength
        require_length(L);
        if (std::isnan(strength)) // K1 of a thin lens is its K1L
            K1 = L == 0.0 ? get_K1L(strength) : get_K1L(strength) / L;
        length = L;
    }
    void set_strength(double S) { // MeV/c/m
        HVX::require_finite(S, class_name, "strength", "MeV/c/m");
        strength = S;
    }
    double get_strength() const { return strength; }
    void set_gradient(double G) { // T/m
        HVX::require_finite(G, class_name, "gradient", "T/m");
        strength = G * length * 299792458.0 / 1000000.0;
    }
    double get_gradient() const { return strength / length / 299792458.0 * 1000000.0; }
    void set_K1(double P_over_Q, double k1) { // MeV/c, 1/m^2
        require_K1(P_over_Q, k1);
        strength = P_over_Q * k1 * length;
        K1 = k1;
    }
    void set_K1L(double P_over_Q, double k1l) { // MeV/c, 1/m
        HVX::require_rigidity(P_over_Q, class_name);
        HVX::require_finite(k1l, class_name, "K1L", "1/m");
        K1 = length == 0.0 ? k1l : k1l / length; // a thin lens keeps its K1L

        strength = k1l * P_over_Q;
    }
    double get_K1(double P_over_Q) const { return std::isnan(strength) ? K1 : strength / P_over_Q / length; }
    double get_K1L(double P_over_Q) const {
        return std::isnan(strength) ? (length == 0.0 ? K1 : K1 * length) : strength / P_over_Q;
    }

    double get_length() const override { return length; }
    bool needs_autophase() const override { return std::isnan(strength); }
    std::shared_ptr<Element> clone() const override { return std::make_shared<Quadrupole>(*this); }

    using Element::get_field;
    FieldPair get_field(double x, double y, double z, double t) const override;
    FieldScales field_scales() const override {
        FieldScales s;
        s.G = std::fabs(strength / length / 299792458.0 * 1000.0); // NaN until a beam sets it: its edges only
        return s;
    }
    void track0(Particle &p, int step_from, int step_to, int nsteps_total, size_t thread) const override;
    void track0_chunk(Particle *first, Particle *last, int step_from, int step_to, int nsteps_total,
                      size_t thread) const override;
    void track0_steady_chunk(Particle *first, Particle *last, int step_from, int step_to, int nsteps_total,
                             size_t thread, const SteadyKinematics &steady) const override;
    bool exit_is_plain() const override { return true; }
    bool moves_by_tiles() const override { return true; }
    bool moves_columns() const override;
    bool track_columns(const TileColumns &c, size_t first, size_t last, bool backward, size_t thread,
                       const SteadyKinematics &steady, uint64_t k0, uint64_t k1, bool exit) const override;

private:
    static void require_length(double L) { HVX::require_finite(L, class_name, "length", "m"); }
    static void require_K1(double P_over_Q, double k1) {
        HVX::require_rigidity(P_over_Q, class_name);
        HVX::require_finite(k1, class_name, "K1", "1/m^2");
    }
    void track_chunk(Particle *first, Particle *last, int step_from, int step_to, int nsteps_total,
                     const SteadyKinematics *steady) const;
};

#endif
