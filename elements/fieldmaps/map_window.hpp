#ifndef HALVEX_ELEMENTS_FIELDMAPS_MAP_WINDOW_HPP
#define HALVEX_ELEMENTS_FIELDMAPS_MAP_WINDOW_HPP

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/parameter_checks.hpp"
#include "elements/element.hpp"
#include "numerics/mesh.hpp"
#include "numerics/static_vector.hpp"

// Shared pieces of the static field maps.
namespace fieldmap {

// The numbers of a field map's geometry, in m at the interface. A step
// that is not above 0 or not finite puts every node at one place (the
// field absent, or NaN); an end, an origin or a length that is not finite
// leaves no window. A length below 0 reaches the last node plane.
inline constexpr HVX::Domain hx_domain{"hx", "m", HVX::Range::finite_positive};
inline constexpr HVX::Domain hy_domain{"hy", "m", HVX::Range::finite_positive};
inline constexpr HVX::Domain hz_domain{"hz", "m", HVX::Range::finite_positive};
inline constexpr HVX::Domain hr_domain{"hr", "m", HVX::Range::finite_positive};
inline constexpr HVX::Domain x0_domain{"x0", "m", HVX::Range::finite};
inline constexpr HVX::Domain y0_domain{"y0", "m", HVX::Range::finite};
inline constexpr HVX::Domain z0_domain{"z0", "m", HVX::Range::finite};
inline constexpr HVX::Domain z1_domain{"z1", "m", HVX::Range::finite};
inline constexpr HVX::Domain length_domain{"length", "m", HVX::Range::finite};
// A number in m that the maps keep in mm: its millimetres must be finite
// too (1e308 m would make an infinite step, origin or window).
inline void check_mm(const HVX::Domain &d, const char *owner, double v) { // m
    d.check(owner, v);
    if (!std::isfinite(1000.0 * v))
        HVX::refuse_parameter(owner, d.parameter, v, d.unit, d.condition ? d.condition : HVX::range_condition(d.range));
}
inline void check_length(const char *owner, double L) { check_mm(length_domain, owner, L); } // m

// Width of a Gaussian smoothing; 0 is none, and only its square enters the
// kernel: a negative width smooths as its absolute value.
inline constexpr HVX::Domain smooth_domain{"smooth", "node steps", HVX::Range::finite};

// A map of no nodes has no field, and its length to the last node plane
// would be one node step below 0.
inline void require_nodes(size_t n, const char *owner, const char *mesh) {
    if (n == 0)
        HVX::refuse_argument(owner, "the ", mesh, " (0 nodes) must hold at least one node");
}

// A NaN node marks where no field is known (a particle there is lost); an
// infinite one would give an infinite or NaN field wherever it is read.
template <class Values> void require_no_infinite_node(const Values &values, size_t n, const char *owner,
                                                      const char *mesh, const char *unit) {
    for (size_t i = 0; i < n; i++)
        if (std::isinf(values[i]))
            HVX::refuse_argument(owner, "the ", mesh, " node ", i, " (", values[i], " ", unit,
                                 ") must be finite, or NaN where no field is known");
}
// Samples that a transform mixes into every node: each must be finite.
template <class Values> void require_finite_nodes(const Values &values, size_t n, const char *owner,
                                                  const char *mesh, const char *unit) {
    for (size_t i = 0; i < n; i++)
        if (!std::isfinite(values[i]))
            HVX::refuse_argument(owner, "the ", mesh, " node ", i, " (", values[i], " ", unit, ") must be finite");
}

// Map coordinate zm (mm from the first node plane) of a point at element z
// (mm from the entrance), or false outside the window [z0, z1].
inline bool map_z(double z, double z0, double z1, double &zm) {
    if (z < 0.0 || z > z1 - z0)
        return false;
    zm = z + z0;
    return !(zm < 0.0 || zm > z1);
}

// Meshes handed to one map must agree node for node: none is read outside
// its own nodes.
template <class M> bool same_shape(const M &a, const M &b) {
    if constexpr (requires { a.size3(); })
        return a.size1() == b.size1() && a.size2() == b.size2() && a.size3() == b.size3();
    else if constexpr (requires { a.size2(); })
        return a.size1() == b.size1() && a.size2() == b.size2();
    else
        return a.size() == b.size();
}
template <class M> void require_same_shape(const M &first, const M &other, const char *name) {
    if (!same_shape(first, other))
        throw std::invalid_argument(std::string(name) + ": its node counts differ from those of the first mesh");
}

// FFTW takes its sizes as int.
inline int fftw_size(size_t n) {
    if (n > size_t(std::numeric_limits<int>::max()))
        throw std::invalid_argument("mesh too large for the FFT: an axis of more than 2^31 - 1 points");
    return int(n);
}

// Transverse grid and z window of the 3-D maps. Node (i, j, k) sits at
// x0 + i hx, y0 + j hy and map z = k hz; the element spans map z in [z0, z1].
// Owner gives the class_name that the refusals start with.
template <class Owner> struct GridWindow {
    double x0 = 0.0, y0 = 0.0;                    // mm, node column (0, 0, .): x0_domain, y0_domain
    double z0 = 0.0, z1 = 0.0;                    // mm, map z of the entrance and the exit: z0_domain, z1_domain
    double hx = 1000.0, hy = 1000.0, hz = 1000.0; // mm: hx_domain, hy_domain, hz_domain

    void set_hx(double v) { check_mm(hx_domain, Owner::class_name, v), hx = 1000.0 * v; } // m
    void set_hy(double v) { check_mm(hy_domain, Owner::class_name, v), hy = 1000.0 * v; } // m
    void set_hz(double v) { check_mm(hz_domain, Owner::class_name, v), hz = 1000.0 * v; } // m
    void set_x0(double v) { check_mm(x0_domain, Owner::class_name, v), x0 = 1000.0 * v; } // m
    void set_y0(double v) { check_mm(y0_domain, Owner::class_name, v), y0 = 1000.0 * v; } // m
    void set_z0(double v) { check_mm(z0_domain, Owner::class_name, v), z0 = 1000.0 * v; } // m
    void set_z1(double v) { check_mm(z1_domain, Owner::class_name, v), z1 = 1000.0 * v; } // m

    // Refuses before anything changes.
    void set_grid(double x0_, double y0_, double hx_, double hy_, double hz_) { // m
        check_grid(x0_, y0_, hx_, hy_, hz_);
        x0 = 1000.0 * x0_, y0 = 1000.0 * y0_;
        hx = 1000.0 * hx_, hy = 1000.0 * hy_, hz = 1000.0 * hz_;
        z0 = 0.0;
    }
    static void check_grid(double x0_, double y0_, double hx_, double hy_, double hz_) { // m
        check_mm(x0_domain, Owner::class_name, x0_), check_mm(y0_domain, Owner::class_name, y0_);
        check_mm(hx_domain, Owner::class_name, hx_), check_mm(hy_domain, Owner::class_name, hy_);
        check_mm(hz_domain, Owner::class_name, hz_);
    }
    // Node coordinates of an element point (mm, z from the entrance), or
    // false where the map has no field at all, not even its uniform part.
    bool grid_coordinates(double x, double y, double z, size_t nx, size_t ny, double &gx, double &gy,
                          double &gz) const {
        double zm;
        if (!map_z(z, z0, z1, zm))
            return false;
        gx = (x - x0) / hx;
        if (gx < 0.0)
            return false;
        gy = (y - y0) / hy;
        if (gy < 0.0 || gx > double(nx) - 1.0 || gy > double(ny) - 1.0)
            return false;
        gz = zm / hz;
        return true;
    }
    // The sides of the box of nx by ny nodes, beyond which the field is 0.
    void take_sides(FieldScales &s, size_t nx, size_t ny) const {
        s.x_lo = x0, s.x_hi = x0 + (double(nx) - 1.0) * hx, s.y_lo = y0, s.y_hi = y0 + (double(ny) - 1.0) * hy;
    }
    // z1 for a length L (m); L < 0 reaches the last node plane, whatever z0 is.
    void set_window(double L, size_t nz) {
        check_length(Owner::class_name, L);
        z1 = L < 0.0 ? (double(nz) - 1.0) * hz : z0 + 1000.0 * L;
    }
};

// Step, z window and uniform field of the on-axis and (z, r) maps, with
// their accessors (lengths in m at the interface). Owner gives the
// class_name that the refusals start with.
template <class Owner> struct AxialWindow {
    double hz = 0.0;               // mm: hz_domain
    double z0 = 0.0, z1 = 0.0;     // mm, map z of the entrance and the exit: z0_domain, z1_domain
    StaticVector<3> static_Bfield; // T, each component finite

    double get_hz() const { return hz / 1000.0; }
    double get_z0() const { return z0 / 1000.0; }
    double get_z1() const { return z1 / 1000.0; }
    void set_hz(double v) { check_mm(hz_domain, Owner::class_name, v), hz = 1000.0 * v; }
    void set_z0(double v) { check_mm(z0_domain, Owner::class_name, v), z0 = 1000.0 * v; }
    void set_z1(double v) { check_mm(z1_domain, Owner::class_name, v), z1 = 1000.0 * v; }
    const StaticVector<3> &get_static_Bfield() const { return static_Bfield; }
    void set_static_Bfield(double Bx, double By, double Bz) { // T
        HVX::require_finite_field(Bx, By, Bz, Owner::class_name, "static magnetic field", "T");
        static_Bfield = StaticVector<3>(Bx, By, Bz);
    }
    void set_window(double L, size_t nz) {
        check_length(Owner::class_name, L);
        z1 = L < 0.0 ? (double(nz) - 1.0) * hz : z0 + 1000.0 * L;
    }
};

} // namespace fieldmap

#endif
