#include "elements/rf/tw_structure.hpp"

TW_Structure::TW_Structure(const std::vector<double> &c, int n0, double f, double phi_c, double n) {
    setup(f, 0.0, n);
    // The cell length phi_c / omega: 0, negative or not finite otherwise.
    if (!(std::isfinite(phi_c) && phi_c > 0.0))
        HVX::refuse_argument(class_name, "the phase advance (", phi_c, " rad) must be finite and above 0");
    if (!std::isfinite(phi_c / omega))
        HVX::refuse_argument(class_name, "the phase advance (", phi_c,
                             " rad) must be small enough to keep the cell length finite in mm");
    phase_advance = phi_c;
    cell_length = phi_c / omega;
    set_coefficients(c, n0);
    finish_setup();
}

void TW_Structure::set_coefficients(const std::vector<double> &c, int n0) {
    remesh(
        [&] {
            first_harmonic = n0;
            if (&c != &coefficients)
                coefficients = c;
        },
        first_harmonic, kz);
}

void TW_Structure::update_variables() {
    const size_t N = coefficients.size();
    kz.assign(N, 0.0), kr.assign(N, 0.0), a_kz.assign(N, 0.0), a_omega_c.assign(N, 0.0), fast_wave.assign(N, false);
    const double beta0 = phase_advance / cell_length; // 1/mm
    for (size_t i = 0; i < N; i++) {
        // In doubles: n0 + i may leave the range of an int.
        kz[i] = harmonic_number(i) * 2.0 * rf::pi / cell_length + beta0;
        kr[i] = std::sqrt(std::fabs(omega * omega - kz[i] * kz[i]));
        a_kz[i] = coefficients[i] * kz[i];
        a_omega_c[i] = coefficients[i] * omega / HVX::clight;
        fast_wave[i] = std::fabs(omega / kz[i]) >= 1.0;
    }
}

// Everything the sampling reads: omega itself (two may share a frequency in
// Hz), and the cell length and radius, which set_frequency keeps.
RF_MeshKey TW_Structure::mesh_key() const {
    return {coefficients, {double(first_harmonic), omega, phase_advance, ncells, cell_length, radius}};
}
