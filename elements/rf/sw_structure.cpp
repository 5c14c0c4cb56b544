#include "elements/rf/sw_structure.hpp"

SW_Structure::SW_Structure(const std::vector<double> &c, double f, double Lc, double n) {
    setup(f, 1000.0 * Lc, n);
    set_coefficients(c);
    finish_setup();
}

void SW_Structure::set_coefficients(const std::vector<double> &c) {
    if (&c != &coefficients)
        coefficients = c;
    update_variables();
    init_field();
}

void SW_Structure::update_variables() {
    const size_t N = coefficients.size();
    kr.assign(N, 0.0), a_kz.assign(N, 0.0), a_omega_c.assign(N, 0.0), fast_wave.assign(N, false);
    for (size_t i = 0; i < N; i++) {
        const double n = double(i + 1), kz = n * rf::pi / cell_length; // 1/mm
        kr[i] = std::sqrt(std::fabs(omega * omega - kz * kz));
        a_kz[i] = n * coefficients[i] * rf::pi / cell_length;
        a_omega_c[i] = coefficients[i] * omega / HVX::clight;
        fast_wave[i] = omega >= kz;
    }
}

void SW_Structure::set_cell_length(double Lc) {
    cell_length = 1000.0 * Lc;
    update_variables();
    set_z1(-1.0);
    init_field();
}

RF_MeshKey SW_Structure::mesh_key() const {
    return {coefficients, {rf::frequency_from_omega(omega), ncells, cell_length}};
}

RZ_Node SW_Structure::analytic_rz(double r, double z) const {
    const double zp = ncells < 0.0 ? z + cell_length / 2.0 : z;
    double SEz = 0.0, SEr = 0.0, SB = 0.0;
    for (size_t i = coefficients.size(); i-- > 0;) {
        const double arg = double(i + 1) * rf::pi * zp / cell_length;
        const double s = std::sin(arg), c = std::cos(arg);
        double B0, g;
        rz_radial(fast_wave[i], r * kr[i], B0, g);
        SEz += coefficients[i] * s * B0;
        SEr -= a_kz[i] * c * g;
        SB += a_omega_c[i] * s * g;
    }
    return RZ_Node(Complex(SEz), Complex(r * SEr), Complex(0.0, r * SB));
}
