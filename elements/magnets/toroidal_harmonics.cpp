/*
 * Evaluates the field of a toroidal-harmonic expansion at one point and adds it to the static
 * fields. The point is turned into toroidal coordinates, the series is summed there as a gradient
 * along eta, xi and phi, and the result is turned back to x, y, z. A failed Legendre function does
 * not stop the sum: its NaN runs through to the finiteness test on B at the end.
 */
#include "elements/magnets/toroidal_harmonics.hpp"

#include <algorithm>
#include <array>

#include <gsl/gsl_sf_gamma.h>
#include <gsl/gsl_sf_hyperg.h>

#include "numerics/kahan_sum.hpp"

namespace {

constexpr double INV_MU0_PER_MM = 795.774715023846; // A/(T mm)
constexpr size_t STACK_M = 64;                      // columns with cached trigonometry

double coefficient(const MatrixNd &M, size_t n, size_t m) { return n < M.size1() && m < M.size2() ? M(n, m) : 0.0; }

// Q^m_(n-1/2)(cosh eta) through the hypergeometric function; NaN on failure.
double legendre_Q(int n, int m, double cosh_eta, double tanh_eta) {
    gsl_sf_result g1, g2, f;
    if (gsl_sf_gamma_e(n + m + 0.5, &g1) || gsl_sf_gamma_e(n + 1.0, &g2) ||
        gsl_sf_hyperg_2F1_e((n + m + 0.5) / 2.0, (n + m + 1.5) / 2.0, n + 1.0, 1.0 / (cosh_eta * cosh_eta), &f))
        return NAN;
    gsl_sf_result sqrt_pi;
    gsl_sf_gamma_e(0.5, &sqrt_pi);
    return sqrt_pi.val * g1.val * std::pow(tanh_eta, m) * f.val /
           (std::pow(2.0, n + 0.5) * g2.val * std::pow(cosh_eta, n + 0.5));
}

} // namespace

FieldPair ToroidalHarmonics::get_field(double x, double y, double z, double) const {
    const double rho = std::hypot(x, y);
    // On the axis a / rho and phi are undefined, so M00 and the harmonics are left out and the
    // static fields alone remain.
    if (rho == 0.0)
        return {static_Efield, static_Bfield};
    const double d1 = std::hypot(rho + a, z), d2 = std::hypot(rho - a, z);
    const double s2 = rho * rho + z * z + a * a;
    const double cosh_eta = s2 / (d1 * d2), sinh_eta = 2.0 * a * rho / (d1 * d2), tanh_eta = 2.0 * a * rho / s2;
    // Equals (rho^2 + z^2 - a^2) / (d1 d2). With a = 100, rho = 200, z = 0, cosh_eta is 5/3 and
    // sinh_eta 4/3, so cos_xi is 1; rounding can carry it just past that, where acos gives NaN,
    // hence the clamp.
    const double cos_xi = std::clamp(cosh_eta - (a / rho) * sinh_eta, -1.0, 1.0);
    const double xi = z > 0.0 ? std::acos(cos_xi) : -std::acos(cos_xi);
    const double sin_xi = std::sin(xi);
    const double cos_phi = x / rho, sin_phi = y / rho, phi = std::atan2(y, x);
    const double D = cosh_eta - cos_xi;

    const size_t N = Mcc.size1(), M = Mcc.size2();
    std::array<double, STACK_M> cos_m{}, sin_m{};
    for (size_t m = 0; m < std::min(M, STACK_M); ++m) {
        cos_m[m] = m == 0 ? 1.0 : m == 1 ? cos_phi : std::cos(m * phi);
        sin_m[m] = m == 0 ? 0.0 : m == 1 ? sin_phi : std::sin(m * phi);
    }
    CumulativeKahanSum<double> S_eta, S_xi, S_phi;
    for (size_t n = 0; n < N; ++n) {
        const double cn = n == 0 ? 1.0 : n == 1 ? cos_xi : std::cos(n * xi);
        const double sn = n == 0 ? 0.0 : n == 1 ? sin_xi : std::sin(n * xi);
        for (size_t m = 0; m < M; ++m) {
            const double cc = Mcc(n, m), cs = coefficient(Mcs, n, m), sc = coefficient(Msc, n, m),
                         ss = coefficient(Mss, n, m);
            // Besides saving two Legendre evaluations, this keeps a NaN from a term without weight
            // out of the sums.
            if (cc == 0.0 && cs == 0.0 && sc == 0.0 && ss == 0.0)
                continue;
            const double cm = m < STACK_M ? cos_m[m] : std::cos(m * phi);
            const double sm = m < STACK_M ? sin_m[m] : std::sin(m * phi);
            const double Q = legendre_Q(int(n), int(m), cosh_eta, tanh_eta);
            const double Q1 = legendre_Q(int(n) + 1, int(m), cosh_eta, tanh_eta);
            // The derivative of Q by eta, from the recurrence that needs the next degree, Q1.
            const double dQ = ((double(n) - double(m) + 0.5) * Q1 - (double(n) + 0.5) * cosh_eta * Q) / sinh_eta;
            const double T = cc * cn * cm + cs * sn * cm + sc * cn * sm + ss * sn * sm;
            const double dT_dxi = double(n) * (-cc * sn * cm + cs * cn * cm - sc * sn * sm + ss * cn * sm);
            const double dT_dphi = double(m) * (-cc * cn * sm - cs * sn * sm + sc * cn * cm + ss * sn * cm);
            // The part over 2 D comes from differentiating sqrt(D), a factor pulled out here and
            // restored in D32.
            S_eta += (dQ + sinh_eta / (2.0 * D) * Q) * T;
            S_xi += Q * (dT_dxi + sin_xi / (2.0 * D) * T);
            S_phi += Q * dT_dphi;
        }
    }
    const double sqrt_D = std::sqrt(D), D32 = D * sqrt_D;
    const double A_eta = -D32 * S_eta.sum() / (a * INV_MU0_PER_MM);
    const double A_xi = -D32 * S_xi.sum() / (a * INV_MU0_PER_MM);
    CumulativeKahanSum<double> phi_sum(sqrt_D * S_phi.sum());
    // M00 phi carries no sqrt(D), so it joins after the harmonics are scaled. D / (a sinh_eta) is
    // 1 / rho: an M00 of about 796 A gives 0.01 T in magnitude at 100 mm.
    phi_sum += M00;
    const double A_phi = -(D / (a * sinh_eta)) * phi_sum.sum() / INV_MU0_PER_MM;
    const double one_minus = 1.0 - cosh_eta * cos_xi;
    const double B_rho = (A_eta * one_minus - A_xi * sinh_eta * sin_xi) / D;
    const double B_z = -(A_eta * sinh_eta * sin_xi + A_xi * one_minus) / D;
    StaticVector<3> B = static_Bfield, E = static_Efield;
    B[0] += cos_phi * B_rho - sin_phi * A_phi;
    B[1] += sin_phi * B_rho + cos_phi * A_phi;
    B[2] += B_z;
    if (!std::isfinite(B[0]) || !std::isfinite(B[1]) || !std::isfinite(B[2]))
        E[0] = NAN; // focal ring or a coordinate singularity: lost there
    return {E, B};
}
