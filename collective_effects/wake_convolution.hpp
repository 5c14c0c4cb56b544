#ifndef HALVEX_COLLECTIVE_EFFECTS_WAKE_CONVOLUTION_HPP
#define HALVEX_COLLECTIVE_EFFECTS_WAKE_CONVOLUTION_HPP

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dT.hpp"
#include "beam/particle_loops.hpp"
#include "core/hvx.hpp"
#include "core/parallel.hpp"
#include "elements/collective_effect.hpp"
#include "numerics/matrixnd.hpp"
#include "numerics/mesh.hpp"
#include "numerics/mesh_lint.hpp"

// One engine for every one-dimensional wake: the bunch's charge and its two
// transverse dipole moments are binned on a uniform grid that spans the
// bunch, convolved with the wakes sampled on the same grid by zero-padded
// radix-2 FFTs (GSL), and the potentials are read back at every particle.
// Grid node 0 is the head; a particle feels what sits at its node and ahead.

namespace wake {

// The longitudinal coordinate with the head smallest: arrival time c*t (mm)
// in space coordinates, -Z (mm) in time coordinates, so that u - u_min is the
// distance behind the head (Z_max - Z exactly: negation is exact).
inline double head_coordinate(const Particle &p) { return p.t; }
inline double head_coordinate(const ParticleT &p) { return -p.Z; }
inline double offset_x(const Particle &p) { return p.x; } // mm
inline double offset_y(const Particle &p) { return p.y; }
inline double offset_x(const ParticleT &p) { return p.X; }
inline double offset_y(const ParticleT &p) { return p.Y; }

// The bunch as the engine sees it: particles, count and the selector's test.
template <class P> struct View {
    const P *particles;
    size_t n;
    HVX::Selection accepted;

    View(const std::vector<P> &v, const ParticleSelector &sel) : particles(v.data()), n(v.size()), accepted(sel) {}
    bool is_accepted(size_t i) const { return accepted(particles[i]); }
};

// Head coordinate and span (mm) of the accepted particles of a view.
struct Extent {
    double u_min = std::numeric_limits<double>::infinity();
    double u_max = -std::numeric_limits<double>::infinity();
    size_t accepted = 0;
    double range() const { return u_max - u_min; }
};

template <class P> Extent extent_of(const View<P> &v) {
    Extent e;
    for (size_t i = 0; i < v.n; ++i)
        if (v.is_accepted(i)) {
            const double u = head_coordinate(v.particles[i]);
            e.u_min = std::min(e.u_min, u);
            e.u_max = std::max(e.u_max, u);
            ++e.accepted;
        }
    return e;
}

// Bin count rule of the tabulated and short-range wakes: 2^k - 1 with 2^k
// the smallest power of two above the request (0 stays 0).
size_t rounded_bin_count(size_t n);

// Charge in pC of a macro-particle.
template <class P> inline double charge_pC(const P &p) { return (p.Q * p.N) / HVX::pC; }

// A row of zeros for every particle.
void zero_rows(MatrixNd &F);

using ::shape_force;

class Convolution {
public:
    size_t nbins = 0;   // grid intervals; the grid has nbins + 1 nodes
    size_t length = 2;  // transform points: the smallest power of two >= 2 (nbins + 1)
    bool two_planes;    // separate horizontal and vertical transverse wakes
    Mesh1d charge_profile, dipole_x_profile, dipole_y_profile; // pC, pC mm; then V/m
    std::vector<double> wake_x_samples, wake_y_samples, wake_long_samples;
    // complex, (re, im) interleaved, `length` values each
    std::vector<double> charge_spectrum, dipole_x_spectrum, dipole_y_spectrum;
    std::vector<double> wake_x_spectrum, wake_y_spectrum, wake_long_spectrum;

    explicit Convolution(bool separate_planes = false) : two_planes(separate_planes) { resize(0); }

    // Sizes the workspace for n intervals. A count whose transform would not
    // fit in 64 bits or in memory is refused: false, nothing changed.
    bool resize(size_t n);
    // Doubles that resize(n) holds at once: the new workspace (built aside).
    static double workspace_values(size_t n);

    // Node coordinate of a head coordinate u on a grid from u_min over range;
    // a zero (or undefined) span puts everything on node 0.
    double node_coordinate(double u, double u_min, double range) const {
        return range > 0.0 ? ((u - u_min) * double(nbins)) / range : 0.0;
    }

    // Clears the profiles and deposits q, q (x - dx), q (y - dy) of every
    // accepted particle by linear sharing; dx, dy in mm.
    template <class P> void deposit(const View<P> &v, double u_min, double range, double dx = 0.0, double dy = 0.0) {
        charge_profile.set_all(0.0);
        dipole_x_profile.set_all(0.0);
        dipole_y_profile.set_all(0.0);
        double *qc = charge_profile.data(), *qx = dipole_x_profile.data(), *qy = dipole_y_profile.data();
        for (size_t i = 0; i < v.n; ++i) {
            if (!v.is_accepted(i))
                continue;
            const P &p = v.particles[i];
            const double w = node_coordinate(head_coordinate(p), u_min, range);
            if (!mesh_detail::inside(w, length))
                continue;
            double f;
            const size_t k = mesh_detail::split(w, f);
            const double q = charge_pC(p), x = q * (offset_x(p) - dx), y = q * (offset_y(p) - dy);
            if (k + 1 < length) {
                qc[k + 1] += q * f;
                qx[k + 1] += x * f;
                qy[k + 1] += y * f;
            }
            qc[k] += q * (1.0 - f);
            qx[k] += x * (1.0 - f);
            qy[k] += y * (1.0 - f);
        }
    }

    // Samples the wakes at s_k = k range / nbins / 1000 m behind the source
    // (s_0 = 0 always), k = 0..nbins, as w(-s_k); then convolves the profiles.
    // wx, wy, wl: functions of the signed distance (m). Without two planes wy
    // is not called and the horizontal samples serve both planes.
    template <class Wx, class Wy, class Wl> void convolve(double range, Wx &&wx, Wy &&wy, Wl &&wl) {
        std::fill(wake_x_samples.begin(), wake_x_samples.end(), 0.0);
        std::fill(wake_y_samples.begin(), wake_y_samples.end(), 0.0);
        std::fill(wake_long_samples.begin(), wake_long_samples.end(), 0.0);
        for (size_t k = 0; k <= nbins; ++k) {
            const double s = k == 0 ? 0.0 : -(((double(k) * range) / double(nbins)) / 1000.0);
            wake_long_samples[k] = wl(s);
            wake_x_samples[k] = wx(s);
            if (two_planes)
                wake_y_samples[k] = wy(s);
        }
        transform_and_multiply();
    }

    // Potential of a profile at node coordinate w: 0 ahead of node 0 (NaN
    // included), node nbins behind the last node, linear in between.
    double potential(const Mesh1d &profile, double w) const {
        if (!(w >= 0.0))
            return 0.0;
        const double *P = profile.data();
        if (w >= double(nbins))
            return P[nbins];
        double f;
        const size_t k = mesh_detail::split(w, f);
        return P[k] * (1.0 - f) + P[k + 1] * f;
    }

    // Rows (-Q V_x, -Q V_y, -Q V_L) / 10^6 (MeV/m) of every particle of a view
    // on the grid from u_min over range; rejected particles get zeros.
    template <class P> void read_back(MatrixNd &F, const View<P> &v, double u_min, double range) const {
        HVX::parallel_for(v.n, [&](size_t, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i) {
                double *row = F.row(i);
                if (!v.is_accepted(i)) {
                    row[0] = row[1] = row[2] = 0.0;
                    continue;
                }
                const P &p = v.particles[i];
                const double w = node_coordinate(head_coordinate(p), u_min, range);
                row[0] = (potential(dipole_x_profile, w) * (-p.Q)) / 1e6;
                row[1] = (potential(dipole_y_profile, w) * (-p.Q)) / 1e6;
                row[2] = (potential(charge_profile, w) * (-p.Q)) / 1e6;
            }
        });
    }

    // The wake of a bunch on itself. One particle: its own longitudinal
    // self-wake wl(0) and no grid. Otherwise the grid over the accepted
    // particles; a zero span puts all charge on node 0 unless
    // zero_span_is_zero, which then gives zero rows. dx, dy: the reference of
    // the dipole moments, mm.
    template <class P, class Wx, class Wy, class Wl>
    void bunch_forces(MatrixNd &F, const View<P> &v, Wx &&wx, Wy &&wy, Wl &&wl, bool zero_span_is_zero = false,
                      double dx = 0.0, double dy = 0.0) {
        if (!shape_force(F, v.n))
            return;
        if (v.n == 1) {
            double *row = F.row(0);
            const P &p = v.particles[0];
            row[0] = row[1] = 0.0;
            row[2] = v.is_accepted(0) ? ((charge_pC(p) * wl(0.0)) * (-p.Q)) / 1e6 : 0.0;
            return;
        }
        const Extent e = extent_of(v);
        const double range = e.range();
        if (e.accepted == 0 || (zero_span_is_zero && !(range > 0.0))) {
            zero_rows(F);
            return;
        }
        deposit(v, e.u_min, range, dx, dy);
        convolve(range, wx, wy, wl);
        read_back(F, v, e.u_min, range);
    }

private:
    void transform_and_multiply();
};

} // namespace wake

#endif
