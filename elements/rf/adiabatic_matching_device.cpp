/*
 * Evaluates the tapered solenoid's field at one point: beyond the length both fields are zero,
 * outside the cone or where D is not positive they are NaN to mark a lost particle, and elsewhere
 * the expansion adds to the static fields.
 */
#include "elements/rf/adiabatic_matching_device.hpp"

#include <cmath>
#include <limits>

FieldPair AdiabaticMatchingDevice::get_field(double x, double y, double z, double /*t*/) const {
    const double L = 1000.0 * length; // mm
    if (z < 0.0 || z > L)
        return {StaticVector<3>(), StaticVector<3>()};
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const StaticVector<3> lost(nan, nan, nan);
    const double r = std::hypot(x, y);
    if (entrance_aperture >= 0.0 && exit_aperture >= 0.0 &&
        r > (exit_aperture - entrance_aperture) * z / L + entrance_aperture)
        return {lost, lost};
    const double D = (z / 1000.0) * mu + 1.0;
    if (!(D > 0.0)) // a NaN z too
        return {lost, lost};
    if (B0 == 0.0)
        return {static_Efield, static_Bfield};
    const double b = B0 / D; // T, on the axis
    StaticVector<3> B = static_Bfield;
    if (r == 0.0) {
        B[2] += b;
        return {static_Efield, B};
    }
    const double g = (mu / D) / 1000.0; // 1/mm, relative slope of the on-axis field
    // Both components share the series 0.5 - rho = 0.5 - 0.375 o + 0.3125 o^2; at u = 0.2, o is
    // 0.04 and the series gives 0.4855.
    const double u = r * g, o = u * u;
    const double rho = (0.375 - (5.0 * o) * 0.0625) * o;
    const double F = (g * b) * (0.5 - rho);
    B[0] += x * F;
    B[1] += y * F;
    B[2] += b * (1.0 - o * (0.5 - rho));
    return {static_Efield, B};
}
