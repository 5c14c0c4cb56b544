#include <algorithm>
#include <cmath>

#include "beam/bunch6d.hpp"
#include "beam/bunch_common.hpp"
#include "beam/particle_loops.hpp"
#include "core/hvx.hpp"

using HVX::block_determinant;
using HVX::block_emittance;
using HVX::symmetric_determinant;

Bunch6d_info Bunch6d::get_info(const ParticleSelector &sel) const {
    Bunch6d_info info;
    const size_t n = size();
    if (n == 0)
        return info;
    scratch_weights.resize(n);
    scratch_energies.resize(n);
    scratch_Px.resize(n);
    scratch_Py.resize(n);
    scratch_Pz.resize(n);
    scratch_r2.resize(n);

    Particle reference;
    if (!get_reference_particle(reference))
        HVX::warn_centroid_reference("Bunch6d::get_info");
    const double P_ref = reference.Pc;
    const double betagamma = P_ref / reference.mass;

    // First pass: weights, per-particle momenta and energies, radii, and the sums
    // of the means. Each block keeps its radii at the front of its own range.
    enum { X, XP, Y, YP, T, PC, MASS, CHARGE, COUNT, ENERGY, PX, PY, PZ, SX, SY, SZ, NSUMS };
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
                const Particle &p = particles[i];
                if (!selected(p)) {
                    scratch_weights[i] = 0.0;
                    continue;
                }
                scratch_weights[i] = 1.0;
                const double E = std::hypot(p.mass, p.Pc);
                const double nrm = p.get_direction_norm();
                const double Pz = 1000.0 * p.Pc / nrm, Px = p.xp * p.Pc / nrm, Py = p.yp * p.Pc / nrm;
                scratch_energies[i] = E;
                scratch_Px[i] = Px;
                scratch_Py[i] = Py;
                scratch_Pz[i] = Pz;
                scratch_r2[first + s.selected++] = p.x * p.x + p.y * p.y;
                const double q[NSUMS] = {p.x, p.xp, p.y, p.yp, p.t, p.Pc, p.mass, p.Q, p.N,
                                         E,   Px,   Py,  Pz,   p.Sx, p.Sy, p.Sz};
                for (int j = 0; j < NSUMS; ++j)
                    s.sum[j] += q[j];
            }
        },
        threads);
    FirstPass total;
    const size_t k = HVX::merge_first_pass(first_pass, total, scratch_r2);
    HVX::set_radii(info, scratch_r2, k);

    double mean[NSUMS] = {};
    if (k > 0)
        for (int j = 0; j < NSUMS; ++j)
            mean[j] = total.sum[j].sum() / double(k);
    info.mean_x = mean[X];
    info.mean_y = mean[Y];
    info.mean_t = mean[T];
    info.mean_xp = mean[XP];
    info.mean_yp = mean[YP];
    info.mean_P = mean[PC];
    info.mean_E = mean[ENERGY];
    info.mean_K = mean[ENERGY] - mean[MASS];
    info.mean_Px = mean[PX];
    info.mean_Py = mean[PY];
    info.mean_Pz = mean[PZ];
    info.mean_Sx = mean[SX];
    info.mean_Sy = mean[SY];
    info.mean_Sz = mean[SZ];
    info.S = S;
    info.transmission = total.sum[COUNT].sum();
    if (k < 2)
        return info;

    // Second pass: centred second moments of (x, xp, y, yp, t, E), and of Pc, Px, Py.
    const double centre[6] = {mean[X], mean[XP], mean[Y], mean[YP], mean[T], mean[ENERGY]};
    const auto sums = HVX::centred_moments<3>(
        n, scratch_weights,
        [&](size_t i, double v[6], double w[3]) {
            const Particle &p = particles[i];
            v[0] = p.x - centre[0];
            v[1] = p.xp - centre[1];
            v[2] = p.y - centre[2];
            v[3] = p.yp - centre[3];
            v[4] = p.t - centre[4];
            v[5] = scratch_energies[i] - centre[5];
            w[0] = p.Pc - mean[PC];
            w[1] = scratch_Px[i] - mean[PX];
            w[2] = scratch_Py[i] - mean[PY];
        },
        threads);
    // Unbiased normalisation of 0/1 weights; the energy column becomes d = 1000 E / P_ref.
    const double norm_k = 1.0 / double(k - 1);
    const double to_d = 1000.0 / P_ref;
    double C[6][6];
    HVX::covariance(sums, norm_k, {1.0, 1.0, 1.0, 1.0, 1.0, to_d}, C);
    enum { x_, xp_, y_, yp_, t_, d_ };

    info.emitt_6d = std::pow(std::fabs(symmetric_determinant(C, 6)), 1.0 / 6.0) * betagamma;
    info.emitt_4d = std::pow(std::fabs(symmetric_determinant(C, 4)), 1.0 / 4.0) * betagamma;

    info.sigma_x = std::sqrt(C[x_][x_]);
    info.sigma_y = std::sqrt(C[y_][y_]);
    info.sigma_t = std::sqrt(C[t_][t_]);
    info.sigma_E = std::sqrt(sums.c[5][5] * norm_k);
    info.sigma_P = std::sqrt(sums.square[0] * norm_k);
    info.sigma_px = 1000.0 * std::sqrt(sums.square[1] * norm_k) / P_ref;
    info.sigma_py = 1000.0 * std::sqrt(sums.square[2] * norm_k) / P_ref;
    info.sigma_pt = 1000.0 * info.sigma_E / P_ref;

    const double ex = block_emittance(C, x_, xp_);
    const double ey = block_emittance(C, y_, yp_);
    const double ez = block_emittance(C, t_, d_);
    info.emitt_x = ex * betagamma;
    info.emitt_y = ey * betagamma;
    info.emitt_z = ez * betagamma;

    const double Cdd = C[d_][d_];
    double ex1 = ex, ey1 = ey;
    if (Cdd != 0.0) {
        info.disp_x = C[x_][d_] / Cdd;
        info.disp_px = C[xp_][d_] / Cdd;
        info.disp_y = C[y_][d_] / Cdd;
        info.disp_py = C[yp_][d_] / Cdd;
        info.disp_z = C[t_][d_] / Cdd;
        ex1 = std::sqrt(block_determinant(C, x_, xp_, d_) / Cdd);
        ey1 = std::sqrt(block_determinant(C, y_, yp_, d_) / Cdd);
        info.beta_x = (C[x_][x_] - C[x_][d_] * C[x_][d_] / Cdd) / ex1;
        info.beta_y = (C[y_][y_] - C[y_][d_] * C[y_][d_] / Cdd) / ey1;
        info.beta_z = (C[t_][t_] - C[t_][d_] * C[t_][d_] / Cdd) / ez;
    } else {
        info.beta_x = C[x_][x_] / ex1;
        info.beta_y = C[y_][y_] / ey1;
        info.beta_z = C[t_][t_] / ez;
    }
    info.alpha_x = -C[x_][xp_] / ex1;
    info.alpha_y = -C[y_][yp_] / ey1;
    info.alpha_z = -C[t_][d_] / ez;
    return info;
}

StaticVector<3> Bunch6d::get_bunch_temperature() const { return HVX::bunch_temperature(particles); }
