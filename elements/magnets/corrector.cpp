#include "elements/magnets/corrector.hpp"

void Corrector::set_strength(double h, double v) {
    set_strengths({std::complex<double>(-0.299792458 * h, 0.299792458 * v)});
}

std::pair<double, double> Corrector::get_strength() const {
    if (BnL.empty())
        return {0.0, 0.0};
    const std::complex<double> S0 = get_strengths()[0];
    return {-S0.real() / 0.299792458, S0.imag() / 0.299792458};
}

void Corrector::vary_strength(double dh, double dv) {
    const auto [h, v] = get_strength();
    set_strength(h + dh, v + dv);
}

void Corrector::set_kick(double P_over_Q, double hk, double vk) {
    set_KnL(P_over_Q, {std::complex<double>(-hk / 1000.0, vk / 1000.0)});
}

std::pair<double, double> Corrector::get_kick(double P_over_Q) const {
    if (BnL.empty())
        return {0.0, 0.0};
    const std::complex<double> K0 = get_KnL(P_over_Q)[0];
    return {-1000.0 * K0.real(), 1000.0 * K0.imag()};
}
