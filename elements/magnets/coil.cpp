#include "elements/magnets/coil.hpp"

#include <cmath>

#include <gsl/gsl_sf_ellint.h>

#include "elements/magnets/fringe_extent.hpp"

namespace {
// To double precision: single leaves 4e-12 of K and E, as much of the field.
double ellint(int (*f)(double, gsl_mode_t, gsl_sf_result *), double k) {
    gsl_sf_result r;
    return f(k, GSL_PREC_DOUBLE, &r) == GSL_SUCCESS ? r.val : NAN;
}
// (Br / r, Bz) of a loop of radius a (mm) and field B0 (T) at its centre, at
// r, zeta mm from that centre (r > 0), from
// the derivatives of the on-axis field b = B0 a^3 u^(-3/2), u = zeta^2 + a^2,
// whose m-th satisfies u b^(m+1) = -(2m + 3) zeta b^(m) - m (m + 2) b^(m-1).
// Each term is taken as g_m = b^(m) s^m / m! (s = r / 2), which stays
// within range, times C(m, floor(m / 2)); near the axis the terms fall as
// (r / sqrt(u))^m.
StaticVector<2> loop_series(double B0, double r, double zeta, double a) {
    const double u = zeta * zeta + a * a, s = 0.5 * r;
    double g_prev = 0.0, g = B0 * a * a * a / (u * std::sqrt(u)); // g_0 = b
    double sum[2] = {g, 0.0}, last[2] = {g, 0.0};                   // Bz, Br
    double binomial = 1.0;                                          // C(m, floor(m / 2))
    for (int m = 0; m < 60; ++m) {
        const double next = -((2.0 * m + 3.0) * zeta * s * g + (m + 2.0) * s * s * g_prev) / ((m + 1.0) * u);
        g_prev = g, g = next;
        const int k = m + 1, n = k / 2, odd = k % 2; // the term of order k
        binomial *= double(k) / double(odd ? n + 1 : n);
        last[odd] = (n % 2 == odd ? 1.0 : -1.0) * binomial * g; // (-1)^n, (-1)^(n+1) for Br
        sum[odd] += last[odd];
        if (m > 2 && std::fabs(last[0]) <= 1e-17 * std::fabs(sum[0]) && std::fabs(last[1]) <= 1e-17 * std::fabs(sum[1]))
            break;
    }
    return StaticVector<2>(sum[1] / r, sum[0]);
}
} // namespace

void Coil::set_F() {
    const double a = std::fabs(R);
    if (a == 0.0) {
        F = 0.0;
        return;
    }
    auto f = [a](double x) { return a * a * a / ((x * x + a * a) * std::hypot(x, a)) - 1e-4; };
    F = fringe_extent(f, a);
    if (!std::isfinite(F)) {
        HVX::error() << "cannot find the fringe extent of a coil of radius " << a / 1000.0 << " m.\n";
        F = 0.0;
    }
}

FieldPair Coil::get_field(double x, double y, double z, double) const {
    const double zeta = z - 500.0 * length; // mm from the loop
    const double a = std::fabs(R);
    if (zeta < -F || zeta > F || a == 0.0)
        return {static_Efield, static_Bfield};
    StaticVector<3> B = static_Bfield;
    if (x == 0.0 && y == 0.0) {
        const double d2 = zeta * zeta + a * a;
        B[2] += B0 * a * a * a / (d2 * std::sqrt(d2));
        return {static_Efield, B};
    }
    const double r = std::hypot(x, y), rho = r / a, q = zeta / a;
    // Near the axis the closed form's Br is the difference of two nearly
    // equal terms: its rounding grows as 1 / rho^2 (4e-10 of Br at a
    // five-hundredth of the radius, which a tight tolerance meets as a field
    // that flickers). There the series of the on-axis field is summed
    // instead, exact to rounding: Bz = sum (-1)^n (r/2)^2n b^(2n) / n!^2,
    // Br = sum (-1)^(n+1) (r/2)^(2n+1) b^(2n+1) / (n! (n+1)!). Its terms
    // fall by rho at least; beyond 0.3 the closed form's rounding is 1e-14.
    if (rho < 0.3) {
        const StaticVector<2> b = loop_series(B0, r, zeta, a);
        B[0] += x * b[0];
        B[1] += y * b[0];
        B[2] += b[1];
        return {static_Efield, B};
    }
    const double o2 = (1.0 + rho) * (1.0 + rho) + q * q, o = std::sqrt(o2);
    const double k = 2.0 * std::sqrt(rho) / o;
    const double g = (1.0 - rho) * (1.0 - rho) + q * q;
    if (g == 0.0) { // on the wire
        StaticVector<3> E = static_Efield;
        E[0] = NAN;
        return {E, B};
    }
    const double K = ellint(gsl_sf_ellint_Kcomp_e, k), E = ellint(gsl_sf_ellint_Ecomp_e, k);
    const double v = B0 / (M_PI * o);
    const double Bz = v * (K + (1.0 - rho * rho - q * q) / g * E);
    const double Br = (zeta / r) * v * ((1.0 + rho * rho + q * q) / g * E - K);
    B[0] += x * Br / r;
    B[1] += y * Br / r;
    B[2] += Bz;
    return {static_Efield, B};
}
