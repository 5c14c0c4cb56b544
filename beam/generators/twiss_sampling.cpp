#include "beam/generators/twiss_sampling.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>

#include "beam/bunch_species.hpp"
#include "beam/generators/blocked_sums.hpp"
#include "beam/generators/distributions.hpp"
#include "core/hvx.hpp"
#include "core/parallel.hpp"

namespace {

// Geometric emittances and the completed longitudinal spreads.
struct Prepared {
    double ex, ey, ez;
    double sigma_l, sigma_dl, k;
};

Prepared prepare(const TwissPlanes &w, double mass, double P_ref) {
    const double bg = P_ref / mass;
    Prepared p{w.emitt_x / bg, w.emitt_y / bg, w.emitt_z / bg, w.sigma_l, w.sigma_dl, 0.0};
    double beta_z = w.beta_z;
    // An emittance with one spread gives the other; with beta_z and no spread, both.
    if (w.emitt_z != 0.0 && p.sigma_l != 0.0 && p.sigma_dl == 0.0) {
        p.sigma_dl = p.ez / std::fabs(p.sigma_l);
        beta_z = p.sigma_l * p.sigma_l / p.ez;
    } else if (w.emitt_z != 0.0 && p.sigma_l == 0.0 && p.sigma_dl != 0.0) {
        p.sigma_l = p.ez / std::fabs(p.sigma_dl);
        beta_z = p.ez / (p.sigma_dl * p.sigma_dl);
    }
    p.k = beta_z != 0.0 ? w.alpha_z / beta_z : 0.0;
    if (p.sigma_l == 0.0 && p.sigma_dl == 0.0) {
        p.sigma_l = std::sqrt(p.ez * beta_z);
        if (beta_z != 0.0)
            p.sigma_dl = std::sqrt(p.ez / beta_z);
    }
    return p;
}

// Below this cut the normal density is flat across [-cut, cut] to a few parts
// in 1e9, while drawing until a deviate falls inside would take ~1/cut draws
// each (forever for a cut near 0): one uniform deviate stands in for it.
constexpr double flat_cut = 1e-4;

double gaussian(double cut) {
    if (cut > 0.0 && cut < flat_cut)
        return cut * (2.0 * gsl_rng_uniform(HVX::rng) - 1.0);
    double g = gsl_ran_gaussian(HVX::rng, 1.0);
    if (cut > 0.0)
        while (std::fabs(g) > cut)
            g = gsl_ran_gaussian(HVX::rng, 1.0);
    return g;
}

// A negative spread selects a uniform distribution of that full width.
double deviate(double sigma, double cut) {
    return sigma >= 0.0 ? sigma * gaussian(cut) : sigma * (gsl_rng_uniform(HVX::rng) - 0.5);
}

// Removes the mean of entries 1 ... n-1; entry 0 is the reference.
void remove_mean_after_first(std::vector<double> &v) {
    if (v.size() < 2)
        return;
    const double *after_first = v.data() + 1;
    const double mean = blocked_sums<1>(v.size() - 1, [&](size_t i) { return std::array<double, 1>{after_first[i]}; })[0] /
                        double(v.size() - 1);
    HVX::parallel_for(v.size() - 1, [&](size_t, size_t first, size_t last) {
        for (size_t i = first + 1; i < last + 1; ++i)
            v[i] -= mean;
    });
}

// Scales a plane so that its rms emittance (unbiased moments) is exactly eps.
// A plane without a finite positive emittance, one particle for instance, is
// left as it is rather than scaled by NaN.
void rescale_emittance(std::vector<double> &pos, std::vector<double> &ang, double eps) {
    const size_t n = pos.size();
    const auto [sp, sa] = blocked_sums<2>(n, [&](size_t i) { return std::array<double, 2>{pos[i], ang[i]}; });
    const double mp = sp / double(n), ma = sa / double(n);
    const auto [vpp, vaa, vpa] = blocked_sums<3>(n, [&](size_t i) {
        const double dp = pos[i] - mp, da = ang[i] - ma;
        return std::array<double, 3>{dp * dp, da * da, dp * da};
    });
    const double d = double(n) - 1.0;
    const double measured = std::sqrt((vpp / d) * (vaa / d) - (vpa / d) * (vpa / d));
    if (!(std::isfinite(measured) && measured > 0.0))
        return;
    const double f = std::sqrt(eps / measured);
    HVX::parallel_for(n, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            pos[i] *= f;
            ang[i] *= f;
        }
    });
}

void random_plane(std::vector<double> &pos, std::vector<double> &ang, double beta, double alpha, double eps,
                  double cut) {
    const size_t n = pos.size();
    if (beta == 0.0)
        return; // stays zero, draws nothing
    const double a = std::sqrt(eps * beta), b = std::sqrt(eps / beta);
    for (size_t i = 1; i < n; ++i) {
        const double u = gaussian(cut);
        const double v = gaussian(cut);
        pos[i] = a * u;
        ang[i] = b * (v - alpha * u);
    }
    remove_mean_after_first(pos);
    remove_mean_after_first(ang);
    rescale_emittance(pos, ang, eps);
}

void quasi_random_plane(std::vector<double> &pos, std::vector<double> &ang, double beta, double alpha, double eps,
                        const std::vector<double> &va, const std::vector<double> &vb) {
    if (beta == 0.0)
        return;
    const double a = std::sqrt(eps * beta), b = std::sqrt(eps / beta);
    HVX::parallel_for(pos.size(), [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            pos[i] = a * va[i];
            ang[i] = b * (vb[i] - alpha * va[i]);
        }
    });
    rescale_emittance(pos, ang, eps);
}

TwissSample zero_sample(size_t n, double k) {
    TwissSample s;
    for (std::vector<double> *v : {&s.x, &s.xp, &s.y, &s.yp, &s.l, &s.dl})
        v->assign(n, 0.0);
    s.k = k;
    return s;
}

} // namespace

void require_twiss_bunch(const char *owner, double mass, double population, double Q, double P_ref,
                         const TwissPlanes &w, const TwissDispersion &d, const TwissLongitudinalNames &names,
                         double cut) {
    HVX::require_species(owner, mass, population, Q);
    HVX::require_finite_positive(P_ref, owner, "reference momentum", "MeV/c");
    // The sampling squares both for the reference energy: beyond ~1e154 that
    // is no number, and every particle would come out so.
    if (!std::isfinite(mass * mass + P_ref * P_ref)) {
        const bool heavy = !std::isfinite(mass * mass);
        HVX::refuse_parameter(owner, heavy ? "mass" : "reference momentum", heavy ? mass : P_ref,
                              heavy ? "MeV/c^2" : "MeV/c", "small enough that the reference energy squared is finite");
    }
    if (std::isnan(cut))
        HVX::refuse_parameter(owner, "cut", cut, "sigmas", "a number");
    struct Field {
        const char *name;
        double value;
        const char *unit;
        bool nonnegative; // emittances and betas
    };
    const Field fields[] = {
        {"emitt_x", w.emitt_x, "mm mrad", true},
        {"emitt_y", w.emitt_y, "mm mrad", true},
        {"emitt_z", w.emitt_z, names.emitt_z_unit, true},
        {"alpha_x", w.alpha_x, "", false},
        {"alpha_y", w.alpha_y, "", false},
        {"alpha_z", w.alpha_z, "", false},
        {"beta_x", w.beta_x, "m", true},
        {"beta_y", w.beta_y, "m", true},
        {"beta_z", w.beta_z, names.beta_z_unit, true},
        {names.sigma_l, w.sigma_l, names.sigma_l_unit, false},
        {names.sigma_dl, w.sigma_dl, names.sigma_dl_unit, false},
        {"disp_x", d.disp_x, "mm/‰", false},
        {"disp_px", d.disp_px, "mrad/‰", false},
        {"disp_y", d.disp_y, "mm/‰", false},
        {"disp_py", d.disp_py, "mrad/‰", false},
        {"disp_z", d.disp_z, names.disp_z_unit, false},
    };
    for (const Field &f : fields) {
        if (std::isfinite(f.value) && !(f.nonnegative && f.value < 0.0))
            continue; // the name is spelt out only for a refusal
        const std::string parameter = std::string("twiss ") + f.name;
        if (f.nonnegative)
            HVX::require_finite_nonnegative(f.value, owner, parameter.c_str(), f.unit);
        else
            HVX::require_finite(f.value, owner, parameter.c_str(), f.unit);
    }
}

TwissSample sample_twiss(const TwissPlanes &w, double mass, double P_ref, size_t n, double cut) {
    const Prepared p = prepare(w, mass, P_ref);
    TwissSample s = zero_sample(n, p.k);
    random_plane(s.x, s.xp, w.beta_x, w.alpha_x, p.ex, cut);
    random_plane(s.y, s.yp, w.beta_y, w.alpha_y, p.ey, cut);
    for (size_t i = 1; i < n; ++i) {
        s.l[i] = deviate(p.sigma_l, cut);
        s.dl[i] = deviate(p.sigma_dl, cut);
    }
    remove_mean_after_first(s.l);
    remove_mean_after_first(s.dl);
    return s;
}

TwissSample sample_twiss_quasi_random(const TwissPlanes &w, double mass, double P_ref, size_t n, double cut) {
    const Prepared p = prepare(w, mass, P_ref);
    TwissSample s = zero_sample(n, p.k);
    if (n == 0)
        return s;
    if (cut <= 0.0)
        cut = 6.0;
    const MatrixNd Q = qrand(n, 6, "halton");
    const MatrixNd T = gauss(1.0, cut, 1001);
    std::vector<double> V[6];
    for (size_t c = 0; c < 6; ++c) {
        V[c] = randPDF(T, Q, c);
        // A cut that leaves no usable table (NaN, infinite) has been reported
        // by randPDF; the coordinates become NaN, as for other unphysical input.
        if (V[c].size() != n)
            V[c].assign(n, std::numeric_limits<double>::quiet_NaN());
    }
    quasi_random_plane(s.x, s.xp, w.beta_x, w.alpha_x, p.ex, V[0], V[1]);
    quasi_random_plane(s.y, s.yp, w.beta_y, w.alpha_y, p.ey, V[2], V[3]);
    HVX::parallel_for(n, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            s.l[i] = p.sigma_l >= 0.0 ? p.sigma_l * V[4][i] : p.sigma_l * (Q(i, 4) - 0.5);
            s.dl[i] = p.sigma_dl >= 0.0 ? p.sigma_dl * V[5][i] : p.sigma_dl * (Q(i, 5) - 0.5);
        }
    });
    return s;
}

MatrixNd twiss_phase_space_T(double mass, double population, double Q, double P_ref, const TwissPlanes &twiss,
                             const TwissDispersion &d, size_t n, double cut) {
    MatrixNd M(n, 9);
    if (n == 0)
        return M;
    const TwissSample s = sample_twiss(twiss, mass, P_ref, n, cut);
    const double N = population / double(n);
    HVX::parallel_for(n, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            const double delta = s.dl[i];
            double *row = M.row(i);
            row[0] = s.x[i] + d.disp_x * delta;
            row[1] = (s.xp[i] + d.disp_px * delta) * P_ref / 1000.0;
            row[2] = s.y[i] + d.disp_y * delta;
            row[3] = (s.yp[i] + d.disp_py * delta) * P_ref / 1000.0;
            row[4] = s.l[i] + d.disp_z * delta;
            // the transverse momenta scale with P_ref, not with the particle's Pz
            row[5] = (1000.0 + delta - s.k * s.l[i]) * P_ref / 1000.0;
            row[6] = mass;
            row[7] = Q;
            row[8] = N;
        }
    });
    return M;
}
