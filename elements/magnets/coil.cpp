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
    // Near the axis the closed form's Br is the difference of two nearly
    // equal terms over r: its rounding grows as 1 / r (0.16 T at 1e-16 of
    // the radius, where the field is 1e-17 T), a field that flickers on the
    // scale of an ulp and that no adaptive step gets through. The series of
    // the on-axis field b(zeta) = B0 a^3 / (zeta^2 + a^2)^(3/2) is exact to
    // rounding there: Bz = b - r^2 b''/4 + r^4 b''''/64, Br = -r b'/2 + r^3 b'''/16.
    if (rho < 1e-3) {
        const double d2 = zeta * zeta + a * a, z2 = zeta * zeta, a2 = a * a;
        const double b = B0 * a2 * a / (d2 * std::sqrt(d2)); // T
        const double b1 = -3.0 * b * zeta / d2, b2 = 3.0 * b * (4.0 * z2 - a2) / (d2 * d2); // T/mm, T/mm^2
        const double b3 = -15.0 * b * zeta * (4.0 * z2 - 3.0 * a2) / (d2 * d2 * d2);
        const double b4 = 45.0 * b * (8.0 * z2 * z2 - 12.0 * a2 * z2 + a2 * a2) / (d2 * d2 * d2 * d2);
        const double r2 = r * r;
        const double Br_r = -0.5 * b1 + r2 * b3 / 16.0; // Br / r, T/mm
        B[0] += x * Br_r;
        B[1] += y * Br_r;
        B[2] += b - 0.25 * r2 * b2 + r2 * r2 * b4 / 64.0;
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
