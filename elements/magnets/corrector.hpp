#ifndef HALVEX_ELEMENTS_MAGNETS_CORRECTOR_HPP
#define HALVEX_ELEMENTS_MAGNETS_CORRECTOR_HPP

#include <memory>
#include <utility>

#include "elements/magnets/multipole.hpp"

// An orbit corrector: a multipole with the single dipole coefficient
// c0 = -(h + i v) / 1000 T m. A positive h (T mm) deflects a positive
// particle towards +x, a positive v towards -y. An emptied list reads as
// zero strengths and kicks.
class Corrector : public Multipole {
public:
    static constexpr const char *class_name = "Corrector";

    explicit Corrector(double L = 0.0, double h = 0.0, double v = 0.0) : Multipole(L, class_name) {
        set_strength(h, v);
    }
    // m, MeV/c, mrad: the corrector that set_kick(P/Q, hk, vk) gives.
    Corrector(double L, double P_over_Q, double hk, double vk) : Multipole(L, class_name) {
        set_kick(P_over_Q, hk, vk);
    }

    // A strength or kick that is not finite, or an infinite P/Q, is refused
    // (std::invalid_argument) before anything changes.

    void set_strength(double h, double v);        // T mm
    std::pair<double, double> get_strength() const; // T mm
    void vary_strength(double dh, double dv);     // T mm
    void set_kick(double P_over_Q, double hk, double vk); // MeV/c, mrad
    std::pair<double, double> get_kick(double P_over_Q) const; // mrad

    std::shared_ptr<Element> clone() const override { return std::make_shared<Corrector>(*this); }
};

#endif
