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
    scratch_r2.resize(n);

    // One read of the particles: the covariance columns (X, Px, Y, Py, Z, Pz),
    // the spread of E, the other means, and the radii.
    enum { X, PX, Y, PY, Z, PZ, ENERGY, MASS, COUNT, SX, SY, SZ, NSUMS };
    const HVX::Selection selected(sel);
    HVX::ThreadScratch<HVX::InfoScratch<NSUMS, 1>> scratch;
    auto &[histogram, blocks] = *scratch;
    const auto fill = [&](size_t i, auto &v, size_t k, size_t &not_valid) {
        const ParticleT &p = particles[i];
        not_valid += p.is_valid() ? 0 : 1;
        if (!selected(p))
            return false;
        const double q[NSUMS] = {p.X,    p.Px,   p.Y, p.Py, p.Z,  p.Pz,
                                 p.get_total_energy(), p.mass, p.N, p.Sx, p.Sy, p.Sz};
        for (size_t j = 0; j < NSUMS; ++j)
            v[j][k] = q[j];
        return true;
    };
    HVX::block_moments<NSUMS, 1>(blocks, n, scratch_r2, histogram, fill, [](auto &, size_t) {});
    const auto total = HVX::merge_moments(blocks);
    const size_t k = total.count;
    HVX::set_radii(info, scratch_r2, blocks, total, histogram);

    ParticleT centroid; // as the average particle: unchanged when none is selected
    const double *mean = total.mean;
    if (k > 0) {
        centroid.X = mean[X];
        centroid.Y = mean[Y];
        centroid.Z = mean[Z];
        centroid.Px = mean[PX];
        centroid.Py = mean[PY];
        centroid.Pz = mean[PZ];
        centroid.mass = mean[MASS];
        info.mean_E = mean[ENERGY];
        info.mean_Sx = mean[SX];
        info.mean_Sy = mean[SY];
        info.mean_Sz = mean[SZ];
    }
    info.mean_X = centroid.X;
    info.mean_Y = centroid.Y;
    info.mean_Z = centroid.Z;
    info.mean_Px = centroid.Px;
    info.mean_Py = centroid.Py;
    info.mean_Pz = centroid.Pz;
    // A first particle the selector passes over while it is alive (not yet
    // created, outside the volume) is not lost, and is not said to be.
    ParticleT reference;
    const ParticleT *first = HVX::first_particle(particles);
    if (!get_reference_particle(reference, sel) && !(first && first->is_valid()))
        HVX::warn_centroid_reference("Bunch6dT::get_info");
    info.mean_K = info.mean_E - centroid.mass;
    info.t = t;
    info.transmission = total.sum[COUNT];
    if (k == 0)
        return info;
    const auto &sums = total.centred;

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
    } else {
        info.beta_x = C[X_][X_] / gx;
        info.beta_y = C[Y_][Y_] / gy;
    }
    // No dispersion correction: Pz is this plane's own momentum, and taking
    // its share out would leave 1 / gamma_z, not the beta that pairs with
    // alpha_z.
    info.beta_z = C[Z_][Z_] / gz;
    return info;
}
