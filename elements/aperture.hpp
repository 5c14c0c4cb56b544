#ifndef HALVEX_ELEMENTS_APERTURE_HPP
#define HALVEX_ELEMENTS_APERTURE_HPP

#include <cmath>

#include "beam/particle.hpp"
#include "core/parameter_checks.hpp"
#include "beam/particleT.hpp"

// The transverse limit of an element, centred on its axis. Setters take
// metres; the half-widths are kept in mm because every test is in mm.
class Aperture {
public:
    enum Shape { NONE = 0, RECTANGULAR = 1, CIRCULAR = 2 };

    // Written through the setters, which keep the ellipse's constants in step.
    double rx = -1.0; // mm, -1 unset
    double ry = -1.0; // mm, -1 unset
    Shape shape = NONE;

    // The ellipse's test rx^2 ry^2 > x^2 ry^2 + y^2 rx^2 as c0 > x^2 cx + y^2 cy:
    // both sides scaled by a power of two, none where the products are in
    // range (the bits of the test as written), else so that they are (huge
    // half-widths overflowed it and lost every particle); an infinite
    // half-width divides out, leaving a band or no limit.
    struct Ellipse {
        double c0 = 1.0, cx = 1.0, cy = 1.0; // as rx = ry = -1 settle them
    };

    // A NaN half-width holds no point: every particle would be lost; a
    // negative one would act as none (the ellipse squares it) or as a closed
    // pipe. An infinite one is no wall on that side, 0 a closed pipe.
    static constexpr HVX::Domain rx_domain{"rx", "m", HVX::Range::nonnegative};
    static constexpr HVX::Domain ry_domain{"ry", "m", HVX::Range::nonnegative};

    // rx, ry in m; ry = -1 exactly means "as rx". Refusals name `owner`.
    void set_aperture(double rx, double ry = -1.0, const char *shape = "circular", const char *owner = "Aperture");
    void set_aperture_shape(const char *shape);
    const char *get_aperture_shape() const {
        return shape == CIRCULAR ? "circular" : shape == RECTANGULAR ? "rectangular" : "none";
    }
    void set_aperture_x(double x, const char *owner = "Aperture") { // m
        rx_domain.check(owner, x);
        rx = 1000.0 * x;
        settle_ellipse();
    }
    void set_aperture_y(double y, const char *owner = "Aperture") { // m
        ry_domain.check(owner, y);
        ry = 1000.0 * y;
        settle_ellipse();
    }
    double get_aperture_x() const { return rx / 1000.0; } // m
    double get_aperture_y() const { return ry / 1000.0; } // m
    double get_aperture_area() const {                     // m^2
        if (shape == RECTANGULAR)
            return 4.0 * rx * ry / 1e6;
        if (shape == CIRCULAR)
            return M_PI * rx * ry / 1e6;
        return INFINITY;
    }

    // x, y in mm. The edge itself is outside, and so is a NaN coordinate.
    bool is_point_inside_aperture(double x, double y) const {
        if (!is_limited())
            return true;
        return shape == RECTANGULAR ? is_inside_rectangle(x, y) : is_inside_ellipse(x, y);
    }
    // The parts of that test, for loops that decide the shape once: both
    // half-widths tested without a branch, so that such a loop vectorises.
    bool is_limited() const { return shape != NONE && rx != -1.0 && ry != -1.0; }
    bool is_inside_rectangle(double x, double y) const { return inside_rectangle(x, y, rx, ry); }
    bool is_inside_ellipse(double x, double y) const { return inside_ellipse(x, y, ellipse); }
    const Ellipse &ellipse_constants() const { return ellipse; }
    [[gnu::always_inline]] static bool inside_rectangle(double x, double y, double rx, double ry) {
        return (std::fabs(x) < rx) & (std::fabs(y) < ry);
    }
    [[gnu::always_inline]] static bool inside_ellipse(double x, double y, const Ellipse &e) {
        return e.c0 > x * x * e.cx + y * y * e.cy;
    }
    bool is_particle_inside_aperture(const Particle &p) const { return is_point_inside_aperture(p.x, p.y); }
    bool is_particle_inside_aperture(const ParticleT &p) const { return is_point_inside_aperture(p.X, p.Y); }

protected:
    // After rx or ry changed.
    void settle_ellipse();

private:
    Ellipse ellipse;
};

#endif
