#include "elements/magnets/coil.hpp"

#include <cmath>

#include <gsl/gsl_sf_ellint.h>

#include "elements/magnets/fringe_extent.hpp"

namespace {
double ellint(int (*f)(double, gsl_mode_t, gsl_sf_result *), double k) {
    gsl_sf_result r;
    return f(k, GSL_PREC_SINGLE, &r) == GSL_SUCCESS ? r.val : NAN;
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
