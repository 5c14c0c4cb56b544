#include "elements/aperture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/hvx.hpp"

void Aperture::set_aperture(double rx_, double ry_, const char *shape_, const char *owner) {
    rx_domain.check(owner, rx_);
    if (ry_ != -1.0) // -1: as rx
        ry_domain.check(owner, ry_);
    rx = 1000.0 * rx_;
    ry = ry_ == -1.0 ? rx : 1000.0 * ry_;
    settle_ellipse();
    set_aperture_shape(shape_);
}

void Aperture::settle_ellipse() {
    // rx = u 2^a, ry = v 2^b; the constants are u^2 v^2 2^(2a+2b), v^2 2^2b
    // and u^2 2^2a, each times 2^s. An infinite half-width, divided out,
    // counts as u = 1, a = 0, and its term goes; a NaN one stays NaN
    // (nothing inside).
    const auto split = [](double r, int &e) {
        e = 0;
        if (std::isinf(r))
            return 1.0;
        const double m = std::frexp(r, &e);
        if (!std::isfinite(r))
            e = 0;
        return m;
    };
    int a, b;
    const double u = split(rx, a), v = split(ry, b);
    // Each constant's exponent within +-1020, where it is normal; where no s
    // does for all, the smaller half-width's term underflows rather than c0
    // overflowing.
    constexpr int most = 1020;
    const int lo = std::max({-most - 2 * (a + b), -most - 2 * a, -most - 2 * b});
    const int hi = std::min({most - 2 * (a + b), most - 2 * a, most - 2 * b});
    const int s = std::min(std::max(0, lo), hi);
    const double u2 = u * u, v2 = v * v;
    ellipse.c0 = std::ldexp(u2 * v2, 2 * (a + b) + s);
    ellipse.cx = std::isinf(rx) ? 0.0 : std::ldexp(v2, 2 * b + s);
    ellipse.cy = std::isinf(ry) ? 0.0 : std::ldexp(u2, 2 * a + s);
}

void Aperture::set_aperture_shape(const char *name) {
    const char *s = name ? name : "";
    if (std::strcmp(s, "circular") == 0)
        shape = CIRCULAR;
    else if (std::strcmp(s, "rectangular") == 0)
        shape = RECTANGULAR;
    else if (std::strcmp(s, "none") == 0)
        shape = NONE;
    else
        HVX::error() << "unknown aperture shape '" << s
                     << "'. Valid options are: 'none', 'rectangular', and 'circular'.\n";
}
