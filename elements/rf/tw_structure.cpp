#include "elements/rf/tw_structure.hpp"

TW_Structure::TW_Structure(const std::vector<double> &c, int n0, double f, double phi_c, double n) {
    phase_advance = phi_c;
    setup(f, 0.0, n);
    cell_length = phi_c / omega;
    set_coefficients(c, n0);
    finish_setup();
}

void TW_Structure::set_coefficients(const std::vector<double> &c, int n0) {
    first_harmonic = n0;
    if (&c != &coefficients)
        coefficients = c;
    const size_t N = coefficients.size();
    kz.assign(N, 0.0), kr.assign(N, 0.0), a_kz.assign(N, 0.0), a_omega_c.assign(N, 0.0), fast_wave.assign(N, false);
    const double beta0 = phase_advance / cell_length; // 1/mm
    for (size_t i = 0; i < N; i++) {
        const int n = n0 + int(i);
        kz[i] = n * 2 * rf::pi / cell_length + beta0;
        kr[i] = std::sqrt(std::fabs(omega * omega - kz[i] * kz[i]));
        a_kz[i] = coefficients[i] * kz[i];
        a_omega_c[i] = coefficients[i] * omega / HVX::clight;
        fast_wave[i] = std::fabs(omega / kz[i]) >= 1.0;
    }
    init_field();
}

RF_MeshKey TW_Structure::mesh_key() const {
    return {coefficients, {double(first_harmonic), rf::frequency_from_omega(omega), phase_advance, ncells}};
}

RZ_Node TW_Structure::analytic_rz(double r, double z) const {
    const double zp = ncells < 0.0 ? z + cell_length / 2.0 : z;
    Complex SEz, SEr, SB;
    for (size_t i = coefficients.size(); i-- > 0;) {
        const double s = std::sin(-kz[i] * zp), c = std::cos(-kz[i] * zp);
        double B0, g;
        rz_radial(fast_wave[i], r * kr[i], B0, g);
        SEz += Complex(coefficients[i] * B0 * s, -coefficients[i] * B0 * c); // -i a B0 e^{-i kz z'}
        SEr += Complex(a_kz[i] * g * c, a_kz[i] * g * s);
        SB += Complex(a_omega_c[i] * g * c, a_omega_c[i] * g * s);
    }
    return RZ_Node(SEz, SEr * r, SB * r);
}
