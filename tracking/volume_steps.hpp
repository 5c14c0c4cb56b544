#ifndef HALVEX_TRACKING_VOLUME_STEPS_HPP
#define HALVEX_TRACKING_VOLUME_STEPS_HPP

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "elements/aperture.hpp"
#include "elements/element.hpp"
#include "numerics/rotation.hpp"
#include "tracking/volume_tracking.hpp"

// How long a step of tracking in time may be where the particle is: each
// element bounds it by the scales of its field (FieldScales) where that
// field acts, lands it on the hard edges of its body, and near a wall keeps
// it short enough that a particle leaving the aperture is lost within half
// a millimetre of where it leaves. Field-free space bounds nothing, so the
// cost follows the fields a particle crosses.
//
//   StepBounds bounds;
//   bounds.add(frame, R, 1000.0 * L, element.field_scales(), boundless, &element);
//   double h = bounds(y, mass, Q); // mm/c, the step from the state y
class StepBounds {
public:
    static constexpr double inf = std::numeric_limits<double>::infinity();
    // Of a radian: the particle's turning, focusing phase and relative
    // change of energy in one step.
    static constexpr double turn = 0.05;
    // mm: the path a step may cover near a wall.
    static constexpr double wall_resolution = 0.5;

    struct Zone {
        double o[3];           // mm, the body's entrance
        double ax[3][3];       // the element's axes x, y, z in the volume's
        double lo, hi;         // mm along its z: where its field acts
        double body;           // mm, the body's length: its wall and hard edges
        bool hard;             // edges with nothing beyond: a step lands on them
        FieldScales s;
        const Aperture *wall;  // null: none
    };
    std::vector<Zone> zones;
    // The share of each field's scales a step takes: a scheme of low order
    // takes less, to the same accuracy.
    double share = 1.0;

    void clear() { zones.clear(); }
    // One placement: its frame's origin (mm) and rotation rows R (element
    // axes into the volume's), its body length (mm).
    void add(const StaticVector<3> &origin, const double R[3][3], double length_mm, const FieldScales &s,
             bool boundless, const Aperture *aperture) {
        const bool field = s.has_field();
        const bool wall = aperture && aperture->is_limited() && length_mm > 0.0;
        if (!field && !wall)
            return;
        Zone z;
        for (int i = 0; i < 3; ++i) {
            z.o[i] = origin[i];
            for (int k = 0; k < 3; ++k)
                z.ax[k][i] = R[i][k];
        }
        const double reach = std::isfinite(s.reach) && s.reach > 0.0 ? s.reach : 0.0;
        z.body = std::max(length_mm, 0.0);
        z.lo = boundless ? -reach : 0.0;
        z.hi = z.body + (boundless ? reach : 0.0);
        if (!field) // a wall only
            z.lo = 0.0, z.hi = z.body;
        z.hard = !boundless || reach == 0.0;
        z.s = s;
        z.wall = wall ? aperture : nullptr;
        if (z.hi > z.lo || (boundless && field))
            zones.push_back(z);
    }
    bool empty() const { return zones.empty(); }

    // The step (mm/c, > 0, infinite where nothing bounds it) from the
    // position x (mm) and momentum P (MeV/c) of a particle of mass (MeV/c^2)
    // and charge Q (e).
    // A scheme whose stages reach `overshoot` times its step ahead (and
    // behind) lands that much shorter of an edge. `dir` -1: a step back in
    // time, which moves the particle against its momentum.
    // `inside`, when given, gets bit i set for zone i (the first 64) that
    // holds the particle: a multistep scheme starts afresh where it changes.
    double operator()(const double x[3], const double P[3], double mass, double Q, double overshoot = 1.0,
                      double dir = 1.0, uint64_t *inside = nullptr) const {
        if (inside)
            *inside = 0;
        const double E = hypot4(mass, P[0], P[1], P[2]), Pn = hypot4(0.0, P[0], P[1], P[2]);
        const double beta = Pn / E; // at rest 0: only the period and the energy bound then
        if (!std::isfinite(E))
            return inf;
        const double b[3] = {dir * P[0] / E, dir * P[1] / E, dir * P[2] / E};
        const double q = std::fabs(Q) * 0.299792458; // MeV/c per mm per T
        double h = inf;
        for (size_t i = 0; i < zones.size(); ++i) {
            const Zone &z = zones[i];
            const double d[3] = {x[0] - z.o[0], x[1] - z.o[1], x[2] - z.o[2]};
            const double w = z.ax[2][0] * d[0] + z.ax[2][1] * d[1] + z.ax[2][2] * d[2];
            const double vw = z.ax[2][0] * b[0] + z.ax[2][1] * b[1] + z.ax[2][2] * b[2];
            // The step inside: the field's own scales.
            double in = std::min(z.s.period, z.s.length / beta);
            if (z.s.B > 0.0)
                in = std::min(in, turn * E / (q * z.s.B));
            if (z.s.G > 0.0)
                in = std::min(in, turn / std::sqrt(q * z.s.G * beta / E));
            if (z.s.E > 0.0)
                in = std::min(in, turn * E / (std::fabs(Q) * 1e-9 * z.s.E));
            if (z.hard && z.body > 0.0) // a body is never passed over
                in = std::min(in, 0.5 * z.body / beta);
            in *= share;
            if (!(in > 0.0))
                in = inf; // an unknown scale (NaN until a beam sets it) bounds nothing
            if (w < z.lo || w >= z.hi) {
                // Outside: to just short of its nearer end, so that no stage
                // of the step samples the field at the edge for the whole
                // step; then the steps inside.
                const double gap = w < z.lo ? z.lo - w : w - z.hi;
                const bool closing = w < z.lo ? vw > 0.0 : vw < 0.0;
                if (closing && (z.s.has_field() || outside_wall(z, d))) {
                    const double margin = std::min(0.5 * gap, 1e-3 * std::min(in * beta, wall_resolution)) +
                                          (overshoot > 1.0 ? 0.1 * gap : 0.0);
                    h = std::min(h, std::max((gap - margin) / (overshoot * std::fabs(vw)), in));
                } else if (overshoot > 1.0 && z.s.has_field() && vw != 0.0) {
                    // Its stages reach back: a tenth to spare, for a speed
                    // that changes within the step.
                    h = std::min(h, std::max(0.9 * gap / ((overshoot - 1.0) * std::fabs(vw)), in));
                }
                continue;
            }
            if (inside && i < 64)
                *inside |= uint64_t(1) << i;
            double here = in;
            if (z.hard && vw != 0.0) {
                // Land just past the far edge: the long step beyond then
                // starts, and samples its field, where the field is not.
                const double margin = 1e-3 * std::min(in * beta, wall_resolution);
                const double to_edge = ((vw > 0.0 ? z.hi - w : w - z.lo) + margin) / (overshoot * std::fabs(vw));
                here = std::min(here, std::max(to_edge, 1e-6 * std::min(in, z.body / beta)));
            }
            if (z.wall && w >= 0.0 && w < z.body) {
                const double u = z.ax[0][0] * d[0] + z.ax[0][1] * d[1] + z.ax[0][2] * d[2];
                const double v = z.ax[1][0] * d[0] + z.ax[1][1] * d[1] + z.ax[1][2] * d[2];
                const double bu = z.ax[0][0] * b[0] + z.ax[0][1] * b[1] + z.ax[0][2] * b[2];
                const double bv = z.ax[1][0] * b[0] + z.ax[1][1] * b[1] + z.ax[1][2] * b[2];
                const double across = std::hypot(bu, bv);
                if (across > 0.0)
                    here = std::min(here, std::max(wall_distance(*z.wall, u, v) / across, wall_resolution / beta));
            }
            h = std::min(h, here);
        }
        return h;
    }

    // The step (mm/c) that the summed field where the particle is (E V/m,
    // B T) allows: what it does to the particle there, turning it or
    // changing its energy.
    double by_field(const double P[3], double mass, double Q, const FieldPair &field) const {
        const double E = hypot4(mass, P[0], P[1], P[2]);
        const double B = norm(field.second), Ef = norm(field.first);
        double h = inf;
        if (B > 0.0)
            h = turn * E / (std::fabs(Q) * 0.299792458 * B) * share;
        if (Ef > 0.0)
            h = std::min(h, turn * E / (std::fabs(Q) * 1e-9 * Ef) * share);
        return h > 0.0 ? h : inf;
    }

    // mm from (u, v) to the wall, never more than it is.
    static double wall_distance(const Aperture &a, double u, double v) {
        if (a.shape == Aperture::RECTANGULAR)
            return std::max(0.0, std::min(std::fabs(a.rx) - std::fabs(u), std::fabs(a.ry) - std::fabs(v)));
        const double rx = std::fabs(a.rx), ry = std::fabs(a.ry), r = std::min(rx, ry);
        if (!(r > 0.0))
            return 0.0;
        const double e = std::hypot(u / rx, v / ry); // 1 on the wall
        return std::isfinite(r) ? std::max(0.0, r * (1.0 - e)) : inf;
    }

private:
    static bool outside_wall(const Zone &z, const double d[3]) {
        if (!z.wall)
            return false;
        const double u = z.ax[0][0] * d[0] + z.ax[0][1] * d[1] + z.ax[0][2] * d[2];
        const double v = z.ax[1][0] * d[0] + z.ax[1][1] * d[1] + z.ax[1][2] * d[2];
        return !z.wall->is_point_inside_aperture(u, v);
    }
};

#endif
