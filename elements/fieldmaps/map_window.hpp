#ifndef HALVEX_ELEMENTS_FIELDMAPS_MAP_WINDOW_HPP
#define HALVEX_ELEMENTS_FIELDMAPS_MAP_WINDOW_HPP

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include "numerics/mesh.hpp"
#include "numerics/static_vector.hpp"

// Shared pieces of the static field maps.
namespace fieldmap {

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
struct GridWindow {
    double x0 = 0.0, y0 = 0.0;                    // mm, node column (0, 0, .)
    double z0 = 0.0, z1 = 0.0;                    // mm, map z of the entrance and the exit
    double hx = 1000.0, hy = 1000.0, hz = 1000.0; // mm

    void set_grid(double x0_, double y0_, double hx_, double hy_, double hz_) { // m
        x0 = 1000.0 * x0_, y0 = 1000.0 * y0_;
        hx = 1000.0 * hx_, hy = 1000.0 * hy_, hz = 1000.0 * hz_;
        z0 = 0.0;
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
    // z1 for a length L (m); L < 0 reaches the last node plane, whatever z0 is.
    void set_window(double L, size_t nz) { z1 = L < 0.0 ? (double(nz) - 1.0) * hz : z0 + 1000.0 * L; }
};

// Step, z window and uniform field of the on-axis and (z, r) maps, with
// their accessors (lengths in m at the interface).
struct AxialWindow {
    double hz = 0.0;               // mm
    double z0 = 0.0, z1 = 0.0;     // mm, map z of the entrance and the exit
    StaticVector<3> static_Bfield; // T

    double get_hz() const { return hz / 1000.0; }
    double get_z0() const { return z0 / 1000.0; }
    double get_z1() const { return z1 / 1000.0; }
    void set_hz(double v) { hz = 1000.0 * v; }
    void set_z0(double v) { z0 = 1000.0 * v; }
    void set_z1(double v) { z1 = 1000.0 * v; }
    const StaticVector<3> &get_static_Bfield() const { return static_Bfield; }
    void set_static_Bfield(double Bx, double By, double Bz) { static_Bfield = StaticVector<3>(Bx, By, Bz); } // T
    void set_window(double L, size_t nz) { z1 = L < 0.0 ? (double(nz) - 1.0) * hz : z0 + 1000.0 * L; }
};

} // namespace fieldmap

#endif
