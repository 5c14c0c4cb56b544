// The Bunch6d constructors that generate their particles: from twiss
// parameters (pseudo-random and quasi-random) and from the bunch generator.
#include <cmath>
#include <vector>

#include "beam/bunch6d.hpp"
#include "beam/generators/bunch6d_qr.hpp"
#include "beam/generators/bunch6dT_generator.hpp"
#include "beam/generators/twiss_sampling.hpp"
#include "core/hvx.hpp"
#include "core/parameter_checks.hpp"
#include "core/parallel.hpp"
#include "numerics/static_vector.hpp"

namespace {

// Repacks the twiss record by position: emittances, alphas, betas, then the two longitudinal
// spreads, the order in which TwissPlanes declares its members. The dispersions stay behind,
// because assemble adds them after the sampling.
TwissPlanes planes(const Bunch6d_twiss &w) {
    return {w.emitt_x, w.emitt_y, w.emitt_z, w.alpha_x, w.alpha_y, w.alpha_z,
            w.beta_x,  w.beta_y,  w.beta_z,  w.sigma_t, w.sigma_pt};
}

// Both twiss generators call this before they test for n == 0, so the arguments are checked even
// when no particles are asked for.
void require_twiss(const char *owner, double mass, double population, double Q, double P_ref,
                   const Bunch6d_twiss &w, double cut) {
    static constexpr TwissLongitudinalNames names{"sigma_t", "sigma_pt", "mm/c ‰", "mm/c/‰",
                                                  "mm/c",    "‰",        "mm/c/‰"};
    require_twiss_bunch(owner, mass, population, Q, P_ref, planes(w),
                        {w.disp_x, w.disp_px, w.disp_y, w.disp_py, w.disp_z}, names, cut);
}

// Turns sampled (x, xp), (y, yp), (t, pt) into particles around P_ref.
void assemble(std::vector<Particle> &particles, const TwissSample &s, const Bunch6d_twiss &w, double mass,
              double population, double Q, double P_ref) {
    const size_t n = particles.size();
    // Total energy of the reference particle, from mass and P_ref added in quadrature.
    const double E_ref = norm(StaticVector<2>(mass, P_ref));
    // The population is shared equally: 1e10 real particles over n = 1000 give N = 1e7 each.
    // Callers return early on n == 0, so n is at least 1 here.
    const double N = population / double(n);
    HVX::parallel_for(n, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            Particle &p = particles[i];
            // The dispersions act on the sampled pt itself, before the correlation with time is
            // taken out below.
            const double pt = s.dl[i];
            p.x = s.x[i] + w.disp_x * pt;
            p.xp = s.xp[i] + w.disp_px * pt;
            p.y = s.y[i] + w.disp_y * pt;
            p.yp = s.yp[i] + w.disp_py * pt;
            p.t = s.l[i] + w.disp_z * pt;
            // pt is in thousandths of P_ref, hence the 1000: with P_ref = 100 and pt = 2, and no
            // correlation, E lies 0.2 above E_ref. The correlated part uses the sampled s.l, not
            // p.t, so disp_z does not feed back into the energy.
            const double E = E_ref + (pt - s.k * s.l[i]) * P_ref / 1000.0;
            // The factored form of E^2 - mass^2 keeps more digits when E is close to mass.
            p.Pc = std::sqrt((E - mass) * (E + mass));
            p.mass = mass;
            p.Q = Q;
            p.N = N;
            p.id = int32_t(i);
        }
    });
}

// Runs `draw` on the calling thread, the only one that may use HVX::rng, while
// another thread builds the n default particles.
template <class Draw> void draw_while_building(std::vector<Particle> &particles, size_t n, Draw &&draw) {
    // The size is checked before either task starts, so a request that is too large is caught
    // ahead of the resize.
    HVX::check_table_size<Particle>(double(n), "Bunch6d", n, " particles");
    // Both tasks may run at once, so draw must not touch particles. If one range holds both tasks,
    // the loop draws first and builds second.
    HVX::parallel_for(2, [&](size_t, size_t first, size_t last) {
        for (size_t task = first; task < last; ++task) {
            if (task == 0)
                draw();
            else
                particles.resize(n);
        }
    });
}

} // namespace

Bunch6d::Bunch6d(double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t n, double cut) {
    require_twiss("Bunch6d", mass, population, Q, P_ref, twiss, cut);
    if (n == 0)
        return;
    TwissSample s;
    // The sample is written by the draw task alone and read only after both tasks have ended.
    draw_while_building(particles, n, [&] { s = sample_twiss(planes(twiss), mass, P_ref, n, cut); });
    assemble(particles, s, twiss, mass, population, Q, P_ref);
}

Bunch6d Bunch6d_QR(double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t n,
                   double cut) {
    // A Gaussian tabulated out to an infinite cut has no values to draw from.
    HVX::require_finite(cut, "Bunch6d_QR", "cut", "sigmas");
    require_twiss("Bunch6d_QR", mass, population, Q, P_ref, twiss, cut);
    // The particles are built inside the returned bunch, through the vector that get_particles()
    // gives access to.
    Bunch6d bunch;
    if (n == 0)
        return bunch;
    TwissSample s;
    draw_while_building(bunch.get_particles(), n,
                        [&] { s = sample_twiss_quasi_random(planes(twiss), mass, P_ref, n, cut); });
    assemble(bunch.get_particles(), s, twiss, mass, population, Q, P_ref);
    return bunch;
}

Bunch6d::Bunch6d(const Bunch6dT_Generator &gen, size_t n) {
    require_generator_settings("Bunch6d", gen);
    // This refusal returns before any particle is built and before S is set.
    if (!gen.cathode) {
        HVX::error() << "Bunch6d() can only generate cathode-like beams\n";
        return;
    }
    MatrixNd G;
    // make_bunch takes the settings by value, so its working fields never reach the caller's gen.
    draw_while_building(particles, n, [&] { G = make_bunch(gen, n); });
    // A refused request leaves G empty, but the other task has already built n default particles,
    // which must go.
    if (G.empty())
        particles.clear();
    if (!G.empty()) {
        MatrixNd P(G.size1(), 9);
        HVX::parallel_for(G.size1(), [&](size_t, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i) {
                const double *g = G.row(i);
                double *row = P.row(i);
                row[0] = g[0];
                // Slopes in mrad from momentum ratios: Px = 0.002 and Pz = 4 MeV/c give 0.5.
                // Column 4 of G, the position Z, is not copied; the time in column 9 takes the
                // longitudinal place.
                row[1] = 1000.0 * g[1] / g[5];
                row[2] = g[2];
                row[3] = 1000.0 * g[3] / g[5];
                row[4] = g[9];
                row[5] = norm(g[1], g[3], g[5]);
                row[6] = g[6];
                row[7] = g[7];
                row[8] = g[8];
            }
        });
        set_phase_space(P);
    } else if (n == 0) {
        set_phase_space(MatrixNd()); // reports the empty request in its own words
    }
    // ref_zpos is in mm, S in m.
    S = gen.ref_zpos / 1000.0;
}
