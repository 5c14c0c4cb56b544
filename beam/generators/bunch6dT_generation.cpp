// The Bunch6dT constructors that generate their particles: from twiss
// parameters and from the bunch generator, both through the matrix constructor.
#include <vector>

#include "beam/bunch6dT.hpp"
#include "beam/generators/bunch6dT_generator.hpp"
#include "beam/generators/twiss_sampling.hpp"

namespace {

MatrixNd twiss_matrix(double mass, double population, double Q, double P_ref, const Bunch6dT_twiss &w, size_t n,
                      double cut) {
    // No more particles than memory holds: refused before anything is drawn.
    HVX::check_table_size<ParticleT>(double(n), "Bunch6dT", n, " particles");
    const TwissPlanes planes{w.emitt_x, w.emitt_y, w.emitt_z, w.alpha_x, w.alpha_y, w.alpha_z,
                             w.beta_x,  w.beta_y,  w.beta_z,  w.sigma_z, w.sigma_pz};
    const TwissDispersion dispersion{w.disp_x, w.disp_px, w.disp_y, w.disp_py, w.disp_z};
    static constexpr TwissLongitudinalNames names{"sigma_z", "sigma_pz", "mm ‰", "mm/‰", "mm", "‰", "mm/‰"};
    require_twiss_bunch("Bunch6dT", mass, population, Q, P_ref, planes, dispersion, names, cut);
    return twiss_phase_space_T(mass, population, Q, P_ref, planes, dispersion, n, cut);
}

} // namespace

Bunch6dT::Bunch6dT(double mass, double population, double Q, double P_ref, Bunch6dT_twiss twiss, size_t n, double cut)
    : Bunch6dT(twiss_matrix(mass, population, Q, P_ref, twiss, n, cut)) {}

// A refused setting gives the empty matrix, hence a bunch without particles at t = 0.
Bunch6dT::Bunch6dT(const Bunch6dT_Generator &gen, size_t n)
    : Bunch6dT(make_bunch(require_generator_settings("Bunch6dT", gen), n)) {}
