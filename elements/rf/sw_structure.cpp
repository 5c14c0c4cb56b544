/*
 * Derives the wave number and field factors of each standing-wave harmonic from the amplitudes,
 * frequency and cell length; both setters change their input inside remesh, and mesh_key lists
 * what the sampled mesh depends on.
 */
#include "elements/rf/sw_structure.hpp"

SW_Structure::SW_Structure(const std::vector<double> &c, double f, double Lc, double n) {
    check_cell_length(Lc);
    setup(f, 1000.0 * Lc, n);
    set_coefficients(c);
    finish_setup();
}

void SW_Structure::set_coefficients(const std::vector<double> &c) {
    remesh([&] {
        if (&c != &coefficients)
            coefficients = c;
    });
}

void SW_Structure::update_variables() {
    const size_t N = coefficients.size();
    kr.assign(N, 0.0), a_kz.assign(N, 0.0), a_omega_c.assign(N, 0.0), fast_wave.assign(N, false);
    for (size_t i = 0; i < N; i++) {
        const double n = double(i + 1), kz = n * rf::pi / cell_length; // 1/mm
        // fabs keeps the root real for slow harmonics; fast_wave keeps the lost sign. For Lc = 50
        // mm and omega = 0.1/mm, n = 1 (kz 0.063) is fast, n = 2 (kz 0.126) slow.
        kr[i] = std::sqrt(std::fabs(omega * omega - kz * kz));
        a_kz[i] = n * coefficients[i] * rf::pi / cell_length;
        a_omega_c[i] = coefficients[i] * omega / HVX::clight;
        fast_wave[i] = omega >= kz;
    }
}

void SW_Structure::set_cell_length(double Lc) {
    check_cell_length(Lc);
    remesh([&] {
        cell_length = 1000.0 * Lc;
        // -1 m lies below any z0, so the region end becomes the new full length.
        set_z1(-1.0);
    });
}

// Everything the sampling reads: omega itself (two may share a frequency in
// Hz) and the radius, which set_frequency keeps.
RF_MeshKey SW_Structure::mesh_key() const { return {coefficients, {omega, ncells, cell_length, radius}}; }
