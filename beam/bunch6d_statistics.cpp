#include <algorithm>
#include <cmath>

#include "beam/bunch6d.hpp"
#include "beam/bunch_common.hpp"
#include "beam/particle_loops.hpp"
#include "core/hvx.hpp"

using HVX::merge_into;
using HVX::parallel_accumulate;

using HVX::percentile;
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
        HVX::warning() << "as the beam's first particle was lost, Bunch6d::get_info() will use the beam centroid "
                          "as reference particle.\n";
    const double P_ref = reference.Pc;
    const double betagamma = P_ref / reference.mass;

    // First pass: weights, per-particle momenta and energies, radii, and the sums
    // of the means. Each chunk keeps its radii at the front of its own range.
    enum { X, XP, Y, YP, T, PC, MASS, CHARGE, COUNT, ENERGY, PX, PY, PZ, SX, SY, SZ, NSUMS };
    struct FirstPass {
        CumulativeKahanSum<double> sum[NSUMS];
        size_t selected = 0, first = 0;
    };
    const size_t threads = HVX::number_of_threads;
    const HVX::Selection selected(sel);
    const auto first_pass = parallel_accumulate<FirstPass>(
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
    size_t L = 0;
    for (const FirstPass &s : first_pass) {
        for (int j = 0; j < NSUMS; ++j)
            merge_into(total.sum[j], s.sum[j]);
        std::copy(scratch_r2.begin() + ptrdiff_t(s.first), scratch_r2.begin() + ptrdiff_t(s.first + s.selected),
                  scratch_r2.begin() + ptrdiff_t(L));
        L += s.selected;
    }
    const size_t k = L;

    if (L > 0) {
        // Selection gives the same entries as sorting the list and reading it at these positions.
        info.rmax99p9 = std::sqrt(percentile(scratch_r2, L, 0.999));
        info.rmax99 = std::sqrt(percentile(scratch_r2, L, 0.99));
        info.rmax90 = std::sqrt(percentile(scratch_r2, L, 0.9));
        info.rmax = std::sqrt(*std::max_element(scratch_r2.begin(), scratch_r2.begin() + ptrdiff_t(L)));
    }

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
    struct SecondPass {
        double c[6][6] = {};
        double pc = 0.0, px = 0.0, py = 0.0;
    };
    const double centre[6] = {mean[X], mean[XP], mean[Y], mean[YP], mean[T], mean[ENERGY]};
    const auto second_pass = parallel_accumulate<SecondPass>(
        n,
        [&](SecondPass &s, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i) {
                if (scratch_weights[i] == 0.0)
                    continue;
                const Particle &p = particles[i];
                const double v[6] = {p.x - centre[0], p.xp - centre[1], p.y - centre[2],
                                     p.yp - centre[3], p.t - centre[4], scratch_energies[i] - centre[5]};
                for (int a = 0; a < 6; ++a)
                    for (int b = a; b < 6; ++b)
                        s.c[a][b] += v[a] * v[b];
                const double dpc = p.Pc - mean[PC], dpx = scratch_Px[i] - mean[PX], dpy = scratch_Py[i] - mean[PY];
                s.pc += dpc * dpc;
                s.px += dpx * dpx;
                s.py += dpy * dpy;
            }
        },
        threads);
    SecondPass sums;
    for (const SecondPass &s : second_pass) {
        for (int a = 0; a < 6; ++a)
            for (int b = a; b < 6; ++b)
                sums.c[a][b] += s.c[a][b];
        sums.pc += s.pc;
        sums.px += s.px;
        sums.py += s.py;
    }
    // Unbiased normalisation of 0/1 weights; the energy column becomes d = 1000 E / P_ref.
    const double norm_k = 1.0 / double(k - 1);
    const double to_d = 1000.0 / P_ref;
    double C[6][6];
    for (int a = 0; a < 6; ++a)
        for (int b = a; b < 6; ++b) {
            double c = sums.c[a][b] * norm_k;
            if (a == 5)
                c *= to_d;
            if (b == 5)
                c *= to_d;
            C[a][b] = C[b][a] = c;
        }
    enum { x_, xp_, y_, yp_, t_, d_ };

    info.emitt_6d = std::pow(std::fabs(symmetric_determinant(C, 6)), 1.0 / 6.0) * betagamma;
    info.emitt_4d = std::pow(std::fabs(symmetric_determinant(C, 4)), 1.0 / 4.0) * betagamma;

    info.sigma_x = std::sqrt(C[x_][x_]);
    info.sigma_y = std::sqrt(C[y_][y_]);
    info.sigma_t = std::sqrt(C[t_][t_]);
    info.sigma_E = std::sqrt(sums.c[5][5] * norm_k);
    info.sigma_P = std::sqrt(sums.pc * norm_k);
    info.sigma_px = 1000.0 * std::sqrt(sums.px * norm_k) / P_ref;
    info.sigma_py = 1000.0 * std::sqrt(sums.py * norm_k) / P_ref;
    info.sigma_pt = 1000.0 * info.sigma_E / P_ref;

    const double ex = std::sqrt(C[x_][x_] * C[xp_][xp_] - C[x_][xp_] * C[x_][xp_]);
    const double ey = std::sqrt(C[y_][y_] * C[yp_][yp_] - C[y_][yp_] * C[y_][yp_]);
    const double ez = std::sqrt(C[t_][t_] * C[d_][d_] - C[t_][d_] * C[t_][d_]);
    info.emitt_x = ex * betagamma;
    info.emitt_y = ey * betagamma;
    info.emitt_z = ez * betagamma;

    const double Cdd = C[d_][d_];
    // Determinant of the 3 x 3 block on (a, b, d).
    auto D3 = [&](int a, int b) {
        return C[a][a] * C[b][b] * Cdd - C[a][b] * C[a][b] * Cdd - C[a][a] * C[b][d_] * C[b][d_] +
               2.0 * C[a][b] * C[a][d_] * C[b][d_] - C[a][d_] * C[a][d_] * C[b][b];
    };
    double ex1 = ex, ey1 = ey;
    if (Cdd != 0.0) {
        info.disp_x = C[x_][d_] / Cdd;
        info.disp_px = C[xp_][d_] / Cdd;
        info.disp_y = C[y_][d_] / Cdd;
        info.disp_py = C[yp_][d_] / Cdd;
        info.disp_z = C[t_][d_] / Cdd;
        ex1 = std::sqrt(D3(x_, xp_) / Cdd);
        ey1 = std::sqrt(D3(y_, yp_) / Cdd);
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
