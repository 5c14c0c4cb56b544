#include <algorithm>
#include <cmath>

#include "beam/bunch6dT.hpp"
#include "beam/bunch_common.hpp"
#include "beam/particle_loops.hpp"
#include "core/hvx.hpp"

using HVX::block_determinant;
using HVX::block_emittance;

Bunch6dT_info Bunch6dT::get_info(const ParticleSelector &sel) const {
    Bunch6dT_info info;
    const size_t n = size();
    if (n == 0)
        return info;
    scratch_weights.resize(n);
    scratch_energies.resize(n);
    scratch_r2.resize(n);

    // First pass: weights, energies, radii and the sums of the means of E and
    // the spin. Each block keeps its radii at the front of its own range.
    enum { ENERGY, SX, SY, SZ, NSUMS };
    struct FirstPass {
        CumulativeKahanSum<double> sum[NSUMS];
        size_t selected = 0, first = 0;
    };
    const size_t threads = HVX::number_of_threads;
    const HVX::Selection selected(sel);
    const auto first_pass = HVX::block_accumulate<FirstPass>(
        n,
        [&](FirstPass &s, size_t first, size_t last) {
            s.first = first;
            for (size_t i = first; i < last; ++i) {
                const ParticleT &p = particles[i];
                if (!selected(p)) {
                    scratch_weights[i] = 0.0;
                    continue;
                }
                scratch_weights[i] = 1.0;
                const double E = p.get_total_energy();
                scratch_energies[i] = E;
                scratch_r2[first + s.selected++] = p.X * p.X + p.Y * p.Y;
                const double q[NSUMS] = {E, p.Sx, p.Sy, p.Sz};
                for (int j = 0; j < NSUMS; ++j)
                    s.sum[j] += q[j];
            }
        },
        threads);
    FirstPass total;
    const size_t k = HVX::merge_first_pass(first_pass, total, scratch_r2);
    HVX::set_radii(info, scratch_r2, k);

    const ParticleT centroid = get_average_particle(sel);
    info.mean_X = centroid.X;
    info.mean_Y = centroid.Y;
    info.mean_Z = centroid.Z;
    info.mean_Px = centroid.Px;
    info.mean_Py = centroid.Py;
    info.mean_Pz = centroid.Pz;
    ParticleT reference;
    if (!get_reference_particle(reference, sel))
        HVX::warn_centroid_reference("Bunch6dT::get_info");
    if (k > 0) {
        info.mean_E = total.sum[ENERGY].sum() / double(k);
        info.mean_Sx = total.sum[SX].sum() / double(k);
        info.mean_Sy = total.sum[SY].sum() / double(k);
        info.mean_Sz = total.sum[SZ].sum() / double(k);
    }
    info.mean_K = info.mean_E - centroid.mass;
    info.t = t;
    info.transmission = get_population(sel);
    if (k == 0)
        return info;

    // Second pass: centred second moments of (X, Px, Y, Py, Z, Pz) and of E.
    const double centre[6] = {centroid.X, centroid.Px, centroid.Y, centroid.Py, centroid.Z, centroid.Pz};
    const double mean_E = info.mean_E;
    const auto sums = HVX::centred_moments<1>(
        n, scratch_weights,
        [&](size_t i, double v[6], double w[1]) {
            const ParticleT &p = particles[i];
            v[0] = p.X - centre[0];
            v[1] = p.Px - centre[1];
            v[2] = p.Y - centre[2];
            v[3] = p.Py - centre[3];
            v[4] = p.Z - centre[4];
            v[5] = p.Pz - centre[5];
            w[0] = scratch_energies[i] - mean_E;
        },
        threads);
    // Unbiased normalisation of 0/1 weights: one selected particle gives NaN spreads.
    const double norm_k = 1.0 / double(k - 1);
    double C[6][6];
    HVX::covariance(sums, norm_k, {1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, C);
    enum { X_, Px_, Y_, Py_, Z_, Pz_ };

    info.sigma_X = std::sqrt(C[X_][X_]);
    info.sigma_Y = std::sqrt(C[Y_][Y_]);
    info.sigma_Z = std::sqrt(C[Z_][Z_]);
    info.sigma_Px = std::sqrt(C[Px_][Px_]);
    info.sigma_Py = std::sqrt(C[Py_][Py_]);
    info.sigma_Pz = std::sqrt(C[Pz_][Pz_]);
    info.sigma_E = std::sqrt(sums.square[0] * norm_k);

    const double m_ref = reference.mass;
    const double P_ref = reference.get_Pc();
    info.emitt_6d = 1000.0 * std::pow(std::fabs(HVX::symmetric_determinant(C, 6)), 1.0 / 6.0) / m_ref;
    info.emitt_4d = 1000.0 * std::pow(std::fabs(HVX::symmetric_determinant(C, 4)), 1.0 / 4.0) / m_ref;

    const double ex = block_emittance(C, X_, Px_);
    const double ey = block_emittance(C, Y_, Py_);
    const double ez = block_emittance(C, Z_, Pz_);
    info.emitt_x = 1000.0 * ex / m_ref;
    info.emitt_y = 1000.0 * ey / m_ref;
    info.emitt_z = 1000.0 * ez / m_ref;

    const double Cpp = C[Pz_][Pz_];
    double ex1 = ex, ey1 = ey;
    if (Cpp != 0.0) {
        info.disp_x = C[X_][Pz_] * info.mean_Pz / Cpp;
        info.disp_y = C[Y_][Pz_] * info.mean_Pz / Cpp;
        info.disp_z = C[Z_][Pz_] * info.mean_Pz / Cpp;
        info.disp_px = C[Px_][Pz_] / Cpp;
        info.disp_py = C[Py_][Pz_] / Cpp;
        ex1 = std::sqrt(block_determinant(C, X_, Px_, Pz_) / Cpp);
        ey1 = std::sqrt(block_determinant(C, Y_, Py_, Pz_) / Cpp);
    }
    // Geometric emittances in angle units.
    const double gx = 1000.0 * ex1 / P_ref, gy = 1000.0 * ey1 / P_ref, gz = 1000.0 * ez / P_ref;
    // The covariance over the emittance in the same units: dimensionless.
    info.alpha_x = -C[X_][Px_] / ex1;
    info.alpha_y = -C[Y_][Py_] / ey1;
    info.alpha_z = -C[Z_][Pz_] / ez;
    if (Cpp != 0.0) {
        info.beta_x = (C[X_][X_] - C[X_][Pz_] * C[X_][Pz_] / Cpp) / gx;
        info.beta_y = (C[Y_][Y_] - C[Y_][Pz_] * C[Y_][Pz_] / Cpp) / gy;
        info.beta_z = (C[Z_][Z_] - C[Z_][Pz_] * C[Z_][Pz_] / Cpp) / gz;
    } else {
        info.beta_x = C[X_][X_] / gx;
        info.beta_y = C[Y_][Y_] / gy;
        info.beta_z = C[Z_][Z_] / gz;
    }
    return info;
}
