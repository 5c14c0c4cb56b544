/*
 * Translates h and v, as strengths or kicks, to and from the multipole's first coefficient: h is
 * its negated real part and v its imaginary part, each scaled.
 */
#include "elements/magnets/corrector.hpp"

void Corrector::set_strength(double h, double v) {
    HVX::require_finite(h, class_name, "h", "T mm");
    HVX::require_finite(v, class_name, "v", "T mm");
    // For h = 10 and v = 0 the real part is -2.99792458; get_strength divides by the same factor
    // to return 10.
    set_strengths({std::complex<double>(-0.299792458 * h, 0.299792458 * v)});
}

std::pair<double, double> Corrector::get_strength() const {
    if (BnL.empty())
        return {0.0, 0.0};
    const std::complex<double> S0 = get_strengths()[0];
    return {-S0.real() / 0.299792458, S0.imag() / 0.299792458};
}

void Corrector::vary_strength(double dh, double dv) {
    HVX::require_finite(dh, class_name, "dh", "T mm");
    HVX::require_finite(dv, class_name, "dv", "T mm");
    const auto [h, v] = get_strength();
    // Going through set_strength also refuses a sum that overflows, though both terms were finite.
    set_strength(h + dh, v + dv);
}

void Corrector::set_kick(double P_over_Q, double hk, double vk) {
    HVX::require_rigidity(P_over_Q, class_name);
    HVX::require_finite(hk, class_name, "hk", "mrad");
    HVX::require_finite(vk, class_name, "vk", "mrad");
    // From mrad to rad: hk = 2 is passed on as -0.002.
    set_KnL(P_over_Q, {std::complex<double>(-hk / 1000.0, vk / 1000.0)});
}

std::pair<double, double> Corrector::get_kick(double P_over_Q) const {
    if (BnL.empty())
        return {0.0, 0.0};
    const std::complex<double> K0 = get_KnL(P_over_Q)[0];
    return {-1000.0 * K0.real(), 1000.0 * K0.imag()};
}
