/*
 * Computes the wake forces inside one bunch from fitted formulas in the cell geometry a, g and L.
 * set_geometry reduces the geometry to a few scales, and w_long and w_transv read only those. With
 * two or more cells, compute_force_ first moves the scales to the bunch's place along the taper
 * and picks that cell's offset, then hands the wakes to the convolution grid. The scales are
 * shared state, so direct wake calls answer for the last geometry set.
 */
#include "collective_effects/short_range_wakefield.hpp"

#include <gsl/gsl_rng.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <stdexcept>

#include "collective_effects/table_domains.hpp"
#include "elements/element.hpp"

namespace {
// pi / (Z0 c 1e-12): Z0 c / (pi a^2) is then 1 / (k a^2) in V/pC/m.
constexpr double long_scale = 27.81625138611302;
// 250 long_scale = pi / (4 Z0 c 1e-15), the transverse fit per mm of offset.
constexpr double transv_scale = 6954.062846528255;
} // namespace

ShortRangeWakefield::ShortRangeWakefield(double a_, double g_, double L_) : cell_dx(1, 0.0), cell_dy(1, 0.0) {
    a_domain.check(class_name, a_);
    g_domain.check(class_name, g_);
    L_domain.check(class_name, L_);
    check_scales(a_, g_, L_);
    set_geometry(a_, g_, L_);
    set_nbins(63);
}

// Takes the first two entries of each vector as the ends of a linear taper and ignores further
// ones. With n = 1 the geometry stays at the middle, because compute_force_ only moves it for two
// cells or more.
ShortRangeWakefield::ShortRangeWakefield(const VectorNd &a_, const VectorNd &g_, const VectorNd &L_, size_t n) {
    if (a_.size() < 2 || g_.size() < 2 || L_.size() < 2 || n < 1)
        throw std::invalid_argument("ShortRangeWakefield needs the first and the last cell's a, g and L "
                                    "(two entries each) and at least one cell");
    const HVX::Domain *domains[3] = {&a_domain, &g_domain, &L_domain};
    const VectorNd *given[3] = {&a_, &g_, &L_};
    for (size_t k = 0; k < 3; ++k) {
        const double ends[2] = {(*given[k])[0], (*given[k])[1]};
        HVX::check_entries(*domains[k], class_name, ends, 2);
    }
    // The taper passes between the two ends: both ends and the middle, where
    // the effect starts, must give wakes.
    check_scales(a_[0], g_[0], L_[0]);
    check_scales(a_[1], g_[1], L_[1]);
    check_scales((a_[0] + a_[1]) * 0.5, (g_[0] + g_[1]) * 0.5, (L_[0] + L_[1]) * 0.5);
    a[0] = a_[0], a[1] = a_[1];
    g[0] = g_[0], g[1] = g_[1];
    L[0] = L_[0], L[1] = L_[1];
    Ncells = n;
    cell_dx.assign(n, 0.0);
    cell_dy.assign(n, 0.0);
    set_geometry((a[0] + a[1]) * 0.5, (g[0] + g[1]) * 0.5, (L[0] + L[1]) * 0.5);
    set_nbins(63);
}

// The wake lengths are kept negative so that s / minus_s0 is positive behind the source, where s <
// 0, and can go straight into a square root.
ShortRangeWakefield::Scales ShortRangeWakefield::scales_of(double a_, double g_, double L_) {
    Scales s;
    s.a2 = a_ * a_;
    s.minus_s00 = (std::pow(g_, 1.6) * (std::pow(a_, 1.8) * (-0.41))) / std::pow(L_, 2.4);
    s.minus_s0 = (std::pow(g_, 0.38) * (std::pow(a_, 1.79) * (-0.169))) / std::pow(L_, 1.17);
    s.transverse_coef = s.minus_s0 / (s.a2 * s.a2);
    return s;
}

void ShortRangeWakefield::check_scales(double a_, double g_, double L_) {
    const Scales s = scales_of(a_, g_, L_);
    // Valid inputs can still leave the range of a double: a = 1e-100 m gives a2 = 1e-200, whose
    // square underflows to 0 and makes transverse_coef infinite.
    for (double v : {s.a2, s.minus_s00, s.minus_s0, s.transverse_coef})
        if (!(std::isfinite(v) && v != 0.0))
            HVX::refuse_argument(class_name, "the geometry a, g, L (", a_, ", ", g_, ", ", L_,
                                 " m) must give wake lengths and amplitudes that are finite and other than 0");
}

void ShortRangeWakefield::set_geometry(double a_, double g_, double L_) {
    const Scales s = scales_of(a_, g_, L_);
    a2 = s.a2, minus_s00 = s.minus_s00, minus_s0 = s.minus_s0, transverse_coef = s.transverse_coef;
}

double ShortRangeWakefield::w_long(double s) const {
    if (s > 0.0)
        return 0.0;
    // At s = 4 * minus_s00 the root is 2 and the wake has dropped to exp(-2), about 0.135 of its
    // value just behind the source.
    const double w = std::exp(-std::sqrt(s / minus_s00)) / (long_scale * a2);
    return s == 0.0 ? w * 0.5 : w;
}

double ShortRangeWakefield::w_transv(double s) const {
    if (s >= 0.0)
        return 0.0;
    const double r = std::sqrt(s / minus_s0);
    // For small r the bracket goes as r * r / 2, so the wake starts from 0 and grows linearly with
    // distance; at r = 1 it is 1 - 2 / e, about 0.26.
    return transverse_coef * (1.0 - (1.0 + r) * std::exp(-r)) / transv_scale;
}

void ShortRangeWakefield::scatter_cells(double dx, double dy) {
    dx_domain.check(class_name, dx);
    dy_domain.check(class_name, dy);
    // The generator gives [0, 1), so dx is a full width: 0.2 spreads the cells from -0.1 to 0.1.
    // All x offsets are drawn before the y ones; merging the loops would change the result for a
    // given seed.
    for (size_t i = 0; i < Ncells; ++i)
        cell_dx[i] = (gsl_rng_uniform(HVX::rng) - 0.5) * dx;
    for (size_t i = 0; i < Ncells; ++i)
        cell_dy[i] = (gsl_rng_uniform(HVX::rng) - 0.5) * dy;
}

void ShortRangeWakefield::set_nbins(size_t n) {
    // The limit is tested before rounding, so a huge count never reaches rounded_bin_count or the
    // grid.
    if (n >= (size_t(1) << 62) || !grid.resize(wake::rounded_bin_count(n)))
        HVX::error() << "in ShortRangeWakefield::set_nbins(), " << n << " bins do not fit in memory; keeping "
                     << grid.nbins << "\n";
}

// S in mm over the owner's length in m: 500 mm in a 2 m owner gives 0.25. Without an owner, or
// with one of zero length, it is 0, the first end of the taper.
double ShortRangeWakefield::fraction(double S) const {
    const double length = owner ? owner->get_length() : 0.0; // m
    return length != 0.0 ? S / (1000.0 * length) : 0.0;
}

template <class Bunch>
Bunch ShortRangeWakefield::compute_force_(MatrixNd &F, const Bunch &bunch, double S, double,
                                          const ParticleSelector &selector) {
    if (!wake::shape_force(F, bunch.size()))
        return Bunch(0);
    size_t cell = 0;
    if (Ncells >= 2) {
        double f;
        // A Bunch6d is placed by the S it is given; a Bunch6dT has no such argument and is placed
        // by the mean Z of its selected particles.
        if constexpr (std::is_same_v<Bunch, Bunch6d>)
            f = fraction(S);
        else
            f = fraction(bunch.get_average_particle(selector).Z);
        set_geometry(a[1] * f + a[0] * (1.0 - f), g[1] * f + g[0] * (1.0 - f), L[1] * f + L[0] * (1.0 - f));
        // Clamped as a double, so a negative or NaN product picks cell 0.
        const double c = std::floor(double(Ncells) * f);
        // With 10 cells, f = 0.25 gives floor(2.5) = cell 2, and f = 1 gives 10, which is held to
        // the last cell, 9.
        cell = c > 0.0 ? size_t(std::min(c, double(Ncells - 1))) : 0;
    }
    using P = typename std::decay_t<decltype(bunch.get_particles())>::value_type;
    // Both transverse planes use the same wake; they differ only in the offset of the chosen cell.
    grid.bunch_forces(
        F, wake::View<P>(bunch.get_particles(), selector), [this](double s) { return w_transv(s); },
        [this](double s) { return w_transv(s); }, [this](double s) { return w_long(s); }, false, cell_dx[cell],
        cell_dy[cell]);
    return Bunch(0);
}

Bunch6d ShortRangeWakefield::compute_force(MatrixNd &F, const Bunch6d &bunch, double S, double dS,
                                           const ParticleSelector &selector) {
    return compute_force_(F, bunch, S, dS, selector);
}

Bunch6dT ShortRangeWakefield::compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt,
                                            const ParticleSelector &selector) {
    // The 0.0 stands in for S, which compute_force_ does not read for this bunch type.
    return compute_force_(F, bunch, 0.0, dt, selector);
}
