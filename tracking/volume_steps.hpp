#ifndef HALVEX_TRACKING_VOLUME_STEPS_HPP
#define HALVEX_TRACKING_VOLUME_STEPS_HPP

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "elements/aperture.hpp"
#include "elements/element.hpp"
#include "numerics/rotation.hpp"
#include "tracking/volume_tracking.hpp"
#include "tracking/z_stretches.hpp"

// How long a step of tracking in time may be where the particle is: each
// element bounds it by the scales of its field (FieldScales) where that
// field acts, and near a wall keeps it short enough that a particle leaving
// the aperture is lost within half a millimetre of where it leaves; the
// volume's own static fields bound it everywhere. A step ends just short of
// a hard edge of a field and a short one carries the particle across, so
// that no stage of a longer step samples the other side. Field-free space
// bounds nothing, so the cost follows the fields a particle crosses. The
// zones are sorted along z: a particle meets only those of its stretch.
//
//   StepBounds bounds;
//   bounds.add(frame, R, 1000.0 * L, element.field_scales(), boundless, &element);
//   bounds.set_static(E, B);
//   bounds.index(); // once all are added
//   double h = bounds(y, y + 3, mass, Q); // mm/c, the step from the state y
class StepBounds {
public:
    static constexpr double inf = std::numeric_limits<double>::infinity();
    // Of a radian: the particle's turning, focusing phase and relative
    // change of energy in one step.
    static constexpr double turn = FieldScales::turn;
    // mm: the path a step may cover near a wall.
    static constexpr double wall_resolution = 0.5;
    // Steps over the particle's distance from the axis of a field that
    // varies across it, where its path crosses that field at an angle; mm,
    // the least such distance counted: a multipole's field near its axis is
    // weak beside its effect on the particles further out.
    static constexpr double across = 8.0, near_axis = 0.5;

    struct Zone {
        double o[3];           // mm, the body's entrance
        double ax[3][3];       // the element's axes x, y, z in the volume's
        double lo, hi;         // mm along its z: where its field acts
        double body;           // mm, the body's length: its wall and hard edges
        bool hard;             // edges with nothing beyond: a step lands on them
        FieldScales s;
        const Aperture *wall;  // null: none
        bool aligned = false;  // its z along the volume's: sorted by z0, z1 (mm), where it acts
        double z0 = 0.0, z1 = 0.0;
        // mm along its z of the point x (mm); its field acts where lo <= w < hi.
        double along(const double x[3]) const {
            const double d[3] = {x[0] - o[0], x[1] - o[1], x[2] - o[2]};
            return dot3(ax[2], d);
        }
    };
    std::vector<Zone> zones;
    // The share of each field's scales a step takes: a scheme of low order
    // takes less, to the same accuracy.
    double share = 1.0;
    // And the further share it takes of a field that reverses period after
    // period, where a scheme's errors add up over the periods.
    double reversing_share = 1.0;
    double share_of(const FieldScales &s) const { return s.reverses() ? share * reversing_share : share; }
    // Whether a scheme's errors add up over the periods of a field that
    // turns in time, crossed over more than one of them: its steps then
    // take a share that falls as their root, and faster beyond a few
    // (FieldScales::adding_up).
    bool periods_add = false;
    // Whether they add up over the periods a particle falls behind light
    // across a field's body: its share of the period falls as their root.
    bool slips_add = false;
    // And the further share of the length of a current loop's field, where
    // a scheme's error on a weak field, whose length alone bounds its steps,
    // is largest beside its effect.
    double loop_share = 1.0;
    // Whether a scheme's position errs by its step's square times the turn
    // per mm a uniform magnetic field gives (leapfrog's): its steps keep
    // that within FieldScales::sagitta, as along S.
    bool bends = false;
    // mm/c: the step the user set, which no step passes; steps between a
    // mesh's node planes are cut to it as to the fields' own bound.
    double longest = inf;
    // Whether steps land on a mesh's node planes where only the field's
    // slope jumps. A multistep scheme steps over those: started afresh
    // beyond each, its first-order starts would cost it more than the
    // planes do. Where the field itself jumps every scheme lands.
    bool at_nodes = true;
    // Whether steps through a field that reverses period after period land
    // on an even division of its period from its entrance. A scheme's error
    // per step there follows the field's phase, and cancels over each period
    // only where its steps are equal and divide it evenly: an error control
    // that splits some and not others leaves the rest.
    bool on_periods = false;
    static constexpr double beats = FieldScales::beats;
    // Whether steps land on the node planes of a field of these scales.
    bool lands(const FieldScales &s) const { return s.nodes > 0.0 && (at_nodes || s.jumps); }
    static bool varies_across(const FieldScales &s) { return s.G > 0.0 && s.length == FieldScales::none; }

    // mm/c: how far from the particle, along its path ahead and behind, a
    // step's stages may reach before they meet a node plane (behind: or a
    // hard edge).
    struct Room {
        double ahead = inf, behind = inf;
    };

    void clear() {
        zones.clear();
        time_slices.clear();
        boundless_fields = false;
        everywhere = FieldScales();
        index();
    }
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
        if (field && s.slice_count > 1 && s.slices > 0.0 && std::isfinite(s.slices) && std::isfinite(s.slice0))
            time_slices.push_back(s);
        boundless_fields |= boundless && field;
        if (z.hi > z.lo || (boundless && field))
            zones.push_back(z);
    }

    // mm/c: from the time T to the next slice of a field sampled in time,
    // stepping forward (dir > 0) or back; infinite where none lies ahead.
    // A step across one would take the field's slope of one side for the
    // other's, which an error estimate sees only as a much shorter step.
    // A multistep scheme steps over them, as over node planes. `behind`:
    // back to the slice at or behind T instead, 0 on one.
    double to_slice(double T, double dir, bool behind = false) const {
        double in = inf;
        if (!at_nodes)
            return in;
        const double next = behind ? 0.0 : 1.0;
        for (const FieldScales &s : time_slices) {
            const double u = (T - s.slice0) / s.slices;
            const double k = dir > 0.0 ? std::floor(u + 1e-9) + next : std::ceil(u - 1e-9) - next;
            if (k >= 0.0 && k <= double(s.slice_count - 1))
                in = std::min(in, std::fabs(s.slice0 + k * s.slices - T));
        }
        return in;
    }

    // The volume's own static fields (E V/m, B T), which act everywhere.
    void set_static(const StaticVector<3> &E, const StaticVector<3> &B) {
        everywhere = FieldScales();
        everywhere.E = norm(E), everywhere.B = norm(B);
        if (!std::isfinite(everywhere.E))
            everywhere.E = 0.0;
        if (!std::isfinite(everywhere.B))
            everywhere.B = 0.0;
    }

    // Sorts the zones along the volume's z, once all are added: a particle
    // then meets only those of the stretch of z it is in, and the nearest
    // hard edges ahead and behind.
    void index() {
        field_edges.clear(), walls_up.clear(), walls_down.clear(), wall_z0.clear(), wall_z1.clear(), tilted.clear(),
            soft_edges.clear();
        nodes = jumps = false;
        std::vector<std::pair<double, double>> spans(zones.size(), {0.0, -1.0}); // tilted: none
        for (size_t i = 0; i < zones.size(); ++i) {
            Zone &z = zones[i];
            nodes |= lands(z.s);
            jumps |= lands(z.s) && z.s.jumps;
            z.aligned = z.ax[2][0] == 0.0 && z.ax[2][1] == 0.0 && std::fabs(z.ax[2][2]) == 1.0;
            if (!z.aligned) {
                tilted.push_back(i);
                continue;
            }
            const double a = z.o[2] + z.ax[2][2] * z.lo, b = z.o[2] + z.ax[2][2] * z.hi;
            z.z0 = std::min(a, b), z.z1 = std::max(a, b);
            spans[i] = {z.z0, z.z1};
            if (z.s.has_field()) {
                if (z.hard)
                    field_edges.push_back(z.z0), field_edges.push_back(z.z1);
                else
                    soft_edges.emplace_back(z.z0, i), soft_edges.emplace_back(z.z1, i);
            } else if (z.wall) {
                walls_up.push_back(i), walls_down.push_back(i);
            }
        }
        stretches.build(spans);
        const std::vector<double> &cuts = stretches.edges();
        std::sort(soft_edges.begin(), soft_edges.end());
        std::sort(field_edges.begin(), field_edges.end());
        field_edges.erase(std::unique(field_edges.begin(), field_edges.end()), field_edges.end());
        std::sort(walls_up.begin(), walls_up.end(), [&](size_t a, size_t b) { return zones[a].z0 < zones[b].z0; });
        std::sort(walls_down.begin(), walls_down.end(),
                  [&](size_t a, size_t b) { return zones[a].z1 > zones[b].z1; });
        for (size_t i : walls_up)
            wall_z0.push_back(zones[i].z0);
        for (size_t i : walls_down)
            wall_z1.push_back(zones[i].z1);
        // What bounds a step in each stretch whatever the particle: the
        // coefficients of its energy over its charge.
        quick.assign(cuts.size() + 1, Quick());
        on_grid.clear();
        for (size_t k = 0; k <= cuts.size(); ++k) {
            Quick &c = quick[k];
            c.lo = k ? cuts[k - 1] : -inf, c.hi = k < cuts.size() ? cuts[k] : inf;
            c.slow = !tilted.empty();
            take(c, everywhere, false, 0.0);
            stretches.for_each(k, [&](size_t i) {
                const Zone &z = zones[i];
                c.zones = true;
                c.slow |= z.wall != nullptr;
                c.across |= varies_across(z.s) && z.s.nonlinear;
                take(c, z.s, z.hard, z.body);
            });
        }
    }

    // The same for steps of a time grid, no longer than r (mm/c): what it
    // asks of each stretch, once a track.
    void grid(double r, double overshoot) {
        if (r == grid_r && overshoot == grid_overshoot && on_grid.size() == quick.size())
            return;
        grid_r = r, grid_overshoot = overshoot;
        on_grid.assign(quick.size(), Grid());
        for (size_t k = 0; k < quick.size(); ++k) {
            const Quick &c = quick[k];
            Grid &g = on_grid[k];
            // The edge ahead must lie two steps' reach away, the one behind
            // beyond what the stages reach back.
            const double ahead = 2.0 * overshoot * r, behind = overshoot > 1.0 ? ahead : 0.0;
            g.w[0] = {c.lo + behind, c.hi - ahead}, g.w[1] = {c.lo + ahead, c.hi - behind};
            g.emin = std::max({r / c.kB, r / c.kE, r * r / c.kG2});
            g.free = !c.zones && everywhere.E == 0.0 && everywhere.B == 0.0 && !boundless_fields;
            // inside_zone's bound across at the least distance from the axis
            if (c.across)
                g.slope = share * near_axis / (across * r);
            if (c.slow || !(c.fixed >= r) || std::isnan(g.emin))
                g.w[0] = g.w[1] = {inf, -inf};
        }
        const double a = turn * share / r;
        kb = a * a / (0.299792458 * 0.299792458), ke = a * a * 1e18;
    }
    // Whether nothing would cut a step of the grid (at most r) from z (mm)
    // of a particle of energy E (MeV) and charge Q (e) in the field f,
    // moving up z or down it. `w`: the particle's own copy of its stretch.
    struct Window {
        double lo = inf, hi = -inf; // mm: its stretch
        double zlo[2] = {inf, inf}, zhi[2] = {-inf, -inf}, emin = 0.0, slope = inf;
        bool free = false; // no field acts in the stretch
    };
    // `across`: the particle's speed (c) across z; `along`: along it.
    bool clear_on_grid(double z, double E, double Q, bool up, const FieldPair &f, Window &w, double across = 0.0,
                       double along = 1.0) const {
        if (on_grid.empty())
            return true;
        if (!(z >= w.lo && z < w.hi)) {
            const size_t k = stretches.at(z);
            const Grid &g = on_grid[k];
            w.lo = quick[k].lo, w.hi = quick[k].hi, w.emin = g.emin, w.free = g.free, w.slope = g.slope;
            for (int i = 0; i < 2; ++i)
                w.zlo[i] = g.w[i].first, w.zhi[i] = g.w[i].second;
        }
        const int i = up ? 0 : 1;
        // An edge the particle stands on is still ahead of it.
        if (!(z > w.zlo[i] && z < w.zhi[i] && E >= w.emin * std::fabs(Q) && across <= w.slope))
            return false;
        if (w.free) // most of a line: the field there is 0, nothing to weigh
            return true;
        const auto &B = f.second, &Ef = f.first;
        const double B2 = B[0] * B[0] + B[1] * B[1] + B[2] * B[2], E2 = Ef[0] * Ef[0] + Ef[1] * Ef[1] + Ef[2] * Ef[2];
        const double Q2 = Q * Q, EE = E * E;
        if (!(Q2 * B2 <= EE * kb && Q2 * E2 <= EE * ke))
            return false;
        // Within a step of the edge behind, one the field may turn round in
        // the step crosses back over it.
        return (up ? z - w.lo : w.hi - z) >= grid_r ||
               along * E > std::fabs(Q) * 1e-9 * (std::sqrt(E2) + 299792458.0 * std::sqrt(B2)) * grid_r;
    }

    // Whether nothing would cut a step of r (mm/c) from x (mm) of a
    // particle of energy E (MeV) and charge Q (e) in the field f (nullptr:
    // unknown) - the case of most steps, told at a fraction of the cost of
    // the bound itself. `hint`: the particle's last stretch.
    bool clear_of(const double x[3], double E, double Q, double r, double overshoot, const FieldPair *f,
                  size_t &hint) const {
        if (quick.empty())
            return true;
        if (!(hint < quick.size() && x[2] >= quick[hint].lo && x[2] < quick[hint].hi))
            hint = stretches.at(x[2]);
        const Quick &c = quick[hint];
        const double reach = 2.0 * overshoot * r;
        if (c.slow || !(x[2] - c.lo >= reach && c.hi - x[2] >= reach) || !(c.fixed >= r))
            return false;
        const double e = E / std::fabs(Q); // MeV per e
        if (!(c.kB * e >= r && c.kE * e >= r && c.kG2 * e >= r * r))
            return false;
        if (!f) // the field where the particle is bounds the step within a zone
            return !c.zones;
        // The local field's bound, by_field's, squared.
        const auto &B = f->second, &Ef = f->first;
        const double B2 = B[0] * B[0] + B[1] * B[1] + B[2] * B[2], E2 = Ef[0] * Ef[0] + Ef[1] * Ef[1] + Ef[2] * Ef[2];
        const double a = turn * share * e;
        return a * a >= r * r * 0.299792458 * 0.299792458 * B2 && a * a >= r * r * 1e-18 * E2;
    }
    // mm: the shortest length on which a field that does not fade varies
    // at the point x (mm) of an exit plane, infinite where none acts. A
    // particle found past the exit is brought back onto it through that
    // field, which is no milder there (one of no body is all reach): carried
    // a whole volume past, it takes on the errors of steps through a field
    // unlike the volume's own, such as the axis of a torus it closes in on.
    // A fringe past a body fades, and costs the way back little.
    double past(const StaticVector<3> &x) const {
        double d = inf;
        for (const Zone &z : zones) {
            if (z.hard || !z.s.has_field())
                continue;
            const double w = z.along(x.data());
            if (w >= z.lo && w < z.hi && (z.body == 0.0 || (w >= 0.0 && w < z.body)))
                for (double s : {z.s.period, z.s.length})
                    if (s > 0.0) // an unknown scale (NaN) bounds nothing
                        d = std::min(d, s);
        }
        return d;
    }
    // Of the position's size (mm): how near a hard edge a step from it may
    // land, a few thousand roundings of it (operator()). A step that moves the
    // particle no more than a few times this is beyond what an error
    // control can refine: shortened further, its stages move the position
    // by less than its rounding, and a scheme that adds them one by one
    // (rk4) no longer moves it at all, while its clock creeps on.
    static constexpr double landing_share = 1e-12;
    static double size_of(const double x[3]) { return 1.0 + std::fabs(x[0]) + std::fabs(x[1]) + std::fabs(x[2]); }
    static bool unrefined(double h, double beta, const double x[3]) {
        return h * beta <= 8.0 * landing_share * size_of(x);
    }
    // 1/mm: the most the field f (V/m, T) turns or speeds up, over a step's
    // square, a particle of speed beta (c) and |Q| 1e-9 / E (per MeV) q_E.
    static double bend_of(const FieldPair &f, double q_E, double beta) {
        return q_E * (norm(f.first) + beta * 299792458.0 * norm(f.second));
    }
    bool empty() const { return zones.empty() && everywhere.E == 0.0 && everywhere.B == 0.0; }
    // The least of `share` over the volume's fields: the one everywhere and
    // each zone's that has one.
    template <class Share> double least_of(Share share) const {
        double least = share(everywhere);
        for (const Zone &z : zones)
            if (z.s.has_field())
                least = std::min(least, share(z.s));
        return least;
    }
    // The least share of its tolerance msadams takes in a field of the
    // volume for a particle of momentum P (MeV/c), mass and charge Q (e),
    // its tolerance measured by the momentum `measure` (MeV/c), of which it
    // takes `held` already (FieldScales::msadams_share); down to 1e-4 of
    // that: a field that is all but nothing would ask a tolerance no step
    // can meet.
    double msadams_share(const double P[3], double mass, double Q, double measure, double held) const {
        const double E = hypot4(mass, P[0], P[1], P[2]), beta = hypot4(0.0, P[0], P[1], P[2]) / E;
        const double least = least_of([&](const FieldScales &s) { return s.msadams_share(E, beta, Q, measure, held); });
        return std::max(least, 1e-4 * held);
    }
    // Whether the field of a zone that reverses period after period acts at x (mm).
    bool reverses_at(const double x[3]) const {
        for (const Zone &z : zones)
            if (z.s.reverses()) {
                if (const double w = z.along(x); w >= z.lo && w < z.hi)
                    return true;
            }
        return false;
    }
    // The share of its tolerance an adaptive Runge-Kutta scheme takes for a
    // particle of momentum P (MeV/c), mass and charge Q (e): the angle
    // (rad) a field that oscillates in time swings its path by within a
    // period (FieldScales::swing), against `angle`, where it is smaller.
    double rk_share(const double P[3], double mass, double Q, double angle) const {
        const double E = hypot4(mass, P[0], P[1], P[2]), Pn = hypot4(0.0, P[0], P[1], P[2]), beta = Pn / E;
        const double least = least_of([&](const FieldScales &s) {
            const double share = s.swing(beta, Q) / (Pn * angle);
            return share > 0.0 && share < 1.0 ? share : 1.0; // NaN: none
        });
        return std::max(least, 1e-3);
    }
    // Whether a field that oscillates in time acts somewhere.
    bool swings() const {
        for (const Zone &z : zones)
            if (z.s.swing(1.0, 1.0) > 0.0)
                return true;
        return false;
    }
    // Whether steps land on the node planes of a mesh somewhere.
    bool has_nodes() const { return nodes; }
    // And node planes where the field itself jumps.
    bool has_jumps() const { return jumps; }

    // The step (mm/c, > 0, infinite where nothing bounds it) from the
    // position x (mm) and momentum P (MeV/c) of a particle of mass (MeV/c^2)
    // and charge Q (e).
    // A scheme whose stages reach `overshoot` times its step ahead (and
    // `overshoot` - 1 of it behind) keeps them all on the near side of an
    // edge. `dir` -1: a step back in time, which moves the particle against
    // its momentum.
    // `inside`, when given, gets a code of the zones that hold the particle
    // and of the cells it is in where a field jumps across node planes (0:
    // none): a multistep scheme starts afresh where it changes.
    // `field()` gives the summed field where the particle is (nullptr where
    // unknown); it is asked only where a zone holds the particle.
    // `room`, when given, gets what the node planes around leave it.
    double operator()(const double x[3], const double P[3], double mass, double Q, double overshoot = 1.0,
                      double dir = 1.0, uint64_t *inside = nullptr) const {
        return (*this)(x, P, mass, Q, overshoot, dir, inside, [] { return static_cast<const FieldPair *>(nullptr); });
    }
    template <class Field>
    double operator()(const double x[3], const double P[3], double mass, double Q, double overshoot, double dir,
                      uint64_t *inside, Field &&field, Room *room = nullptr, double wanted = inf) const {
        if (inside)
            *inside = 0;
        if (room)
            *room = Room();
        const double E = hypot4(mass, P[0], P[1], P[2]), Pn = hypot4(0.0, P[0], P[1], P[2]);
        const double beta = Pn / E; // at rest 0: only the period and the energy bound then
        if (!std::isfinite(E))
            return inf;
        const Particle1 p{{dir * P[0] / E, dir * P[1] / E, dir * P[2] / E}, E, beta, std::fabs(Q) * 0.299792458,
                          std::fabs(Q), wanted};
        double h = inf;
        if (everywhere.B > 0.0 || everywhere.E > 0.0)
            h = in_field(everywhere, p, false, 0.0);
        // What the particle's path may bend away from the straight line in a
        // step (1/mm): outside every zone only the volume's own fields act.
        const double q_E = std::fabs(Q) * 1e-9 / E;
        double bend = q_E * (everywhere.E + beta * 299792458.0 * everywhere.B);
        // mm: how near an edge a step may land; a shorter step carries the
        // particle across it, and takes the field of one side for the
        // other's over its length: a field that jumps by a whole strength
        // there (an undulator starts at its peak) leaves an error of that
        // length times the jump, so it lies a few thousand roundings of a
        // position from the edge, not more. A mesh takes a position within
        // 1e-10 of its own index of a node plane as on it: a step lands
        // further from those.
        const double size = size_of(x);
        const double eps = landing_share * size, node_eps = 1e-9 * size;
        uint64_t code = 0;
        Planes planes;
        bool known = false;
        const FieldPair *here = nullptr;
        auto take_field = [&] {
            if (known)
                return;
            known = true;
            if (const FieldPair *f = here = field()) {
                bend = bend_of(*f, q_E, beta);
                h = std::min(h, by_field(P, mass, Q, *f));
            }
        };
        // The zones of the stretch of z the particle is in.
        if (!stretches.edges().empty()) {
            const size_t k = stretches.at(x[2]);
            stretches.for_each(k, [&](size_t i) {
                if (inside_zone(zones[i], x, p, h, planes))
                    code = uint64_t(k) + 1;
            });
        }
        for (size_t n = 0; n < tilted.size(); ++n)
            if (inside_zone(zones[tilted[n]], x, p, h, planes))
                code |= uint64_t(1) << (32 + n % 32);
        if (code != 0) {
            take_field();
            // A multistep scheme, which steps over the planes where only the
            // slope jumps, starts afresh in each cell where the field jumps:
            // its history is of the other side.
            if (!at_nodes)
                code |= (planes.cells & 0xfff) << 20;
        }
        const double node = planes.ahead, node_v = planes.ahead_v;
        if (inside)
            *inside = code;
        // What the fields' scales allow, which the steps between node planes
        // may pass by a tenth rather than take one more; the edges below
        // and the user's step they never pass. A scheme whose stages reach
        // past its step (`room` asked) takes those that meet a node plane
        // as a composition within the step, 5/3 as costly: as long, for
        // the same cost.
        const bool compose = room && overshoot > 1.0 && node < inf;
        const double scales = h, slack = node < inf ? 1.1 : 1.0, wide = compose ? 5.0 / 3.0 : 1.0;
        h = std::min(longest, slack * wide * scales);
        // The hard edges ahead and behind along z. One the particle stands
        // on (a field's entrance on the volume's entrance plane) is ahead:
        // a short step crosses it, where a whole one would take the field
        // on its far side for the step's.
        const double vz = p.b[2];
        // mm/c: how far back along its path a step's stages may reach
        // before they meet a hard edge behind. A scheme that can keep its
        // stages within the step is told it (`room`) and steps on whole;
        // else its steps grow from the edge by its reach, dozens of them
        // from a crossing a few roundings past it.
        double edge_behind = inf;
        const auto away_from_edge = [&](double gap, double v) {
            if (!room)
                return from_edge(gap, v, overshoot, eps);
            // r (mm/c) back along a path that bends from the straight line
            // by bend r^2: r v + bend r^2 = gap - eps.
            const double d = std::max(0.0, gap - eps);
            edge_behind = std::min(edge_behind, 2.0 * d / (v + std::sqrt(v * v + 4.0 * bend * d)));
            return inf;
        };
        if (vz != 0.0 && !field_edges.empty()) {
            const auto up = std::upper_bound(field_edges.begin(), field_edges.end(), x[2]);
            const auto down = std::lower_bound(field_edges.begin(), field_edges.end(), x[2]);
            const bool has_ahead = vz > 0.0 ? down != field_edges.end() : up != field_edges.begin();
            if (has_ahead) {
                const double e = vz > 0.0 ? *down : *(up - 1);
                h = std::min(h, to_edge(std::fabs(e - x[2]), std::fabs(vz), overshoot, bend, eps));
            }
            if (overshoot > 1.0) {
                const bool has_behind = vz > 0.0 ? down != field_edges.begin() : up != field_edges.end();
                if (has_behind) {
                    const double e = vz > 0.0 ? *(down - 1) : *up;
                    h = std::min(h, away_from_edge(std::fabs(x[2] - e), std::fabs(vz)));
                }
            }
        }
        // The sides of a field that ends across its axis: as at its ends, the
        // last step lands short of one and a short one crosses it. A scheme
        // told the room ahead keeps its stages within the step that lands.
        double side_land = inf;
        if (planes.side < inf) {
            side_land = to_edge(planes.side, planes.side_v, room ? 1.0 : overshoot, bend, eps);
            h = std::min(h, side_land);
        }
        if (overshoot > 1.0 && planes.side_behind < inf)
            h = std::min(h, away_from_edge(planes.side_behind, planes.side_behind_v));
        // A field that fades in ahead: no step passes over its start.
        if (vz != 0.0 && !soft_edges.empty()) {
            const auto up = std::upper_bound(soft_edges.begin(), soft_edges.end(), std::make_pair(x[2], zones.size()));
            const auto down = std::lower_bound(soft_edges.begin(), soft_edges.end(), std::make_pair(x[2], size_t(0)));
            if (vz > 0.0 ? up != soft_edges.end() : down != soft_edges.begin()) {
                const auto &[e, i] = vz > 0.0 ? *up : *(down - 1);
                const Zone &z = zones[i];
                h = std::min(h, std::max(std::fabs(e - x[2]) / (overshoot * std::fabs(vz)),
                                         in_field(z.s, p, false, z.body)));
            }
        }
        // A wall ahead that the particle is outside of: it is lost where it
        // meets its face.
        if (vz > 0.0) {
            for (size_t n = size_t(std::upper_bound(wall_z0.begin(), wall_z0.end(), x[2]) - wall_z0.begin());
                 n < wall_z0.size() && (wall_z0[n] - x[2]) / vz < h; ++n)
                h = std::min(h, to_wall(zones[walls_up[n]], x, p, overshoot, bend, eps));
        } else if (vz < 0.0) {
            for (size_t n = size_t(std::upper_bound(wall_z1.begin(), wall_z1.end(), x[2], std::greater<double>()) -
                                   wall_z1.begin());
                 n < wall_z1.size() && (x[2] - wall_z1[n]) / -vz < h; ++n)
                h = std::min(h, to_wall(zones[walls_down[n]], x, p, overshoot, bend, eps));
        }
        // Zones at an angle to z: their edges one by one.
        for (size_t i : tilted) {
            const Zone &z = zones[i];
            const double d[3] = {x[0] - z.o[0], x[1] - z.o[1], x[2] - z.o[2]};
            const double w = dot3(z.ax[2], d), vw = dot3(z.ax[2], p.b);
            if (vw == 0.0)
                continue;
            const bool field = z.s.has_field() && z.hard;
            if (field || (outside_wall(z, d) && (w < z.lo || w >= z.hi))) {
                const double ahead = vw > 0.0 ? (w <= z.lo ? z.lo - w : w <= z.hi && field ? z.hi - w : inf)
                                              : (w >= z.hi ? w - z.hi : w >= z.lo && field ? w - z.lo : inf);
                if (ahead < inf)
                    h = std::min(h, to_edge(ahead, std::fabs(vw), overshoot, bend, eps));
            }
            if (z.s.has_field() && !z.hard && (w < z.lo ? vw > 0.0 : w >= z.hi && vw < 0.0))
                h = std::min(h, std::max((w < z.lo ? z.lo - w : w - z.hi) / (overshoot * std::fabs(vw)),
                                         in_field(z.s, p, false, z.body)));
            if (field && overshoot > 1.0) {
                const double behind = vw > 0.0 ? (w > z.hi ? w - z.hi : w > z.lo ? w - z.lo : inf)
                                               : (w < z.lo ? z.lo - w : w < z.hi ? z.hi - w : inf);
                if (behind < inf)
                    h = std::min(h, away_from_edge(behind, std::fabs(vw)));
            }
        }
        // Equal steps up to the node plane ahead: no step's stages sample
        // both sides of a jump in the field's slope, where a scheme would
        // lose its order. Where the field itself jumps, the last lands just
        // short of the plane and a short one crosses it, as at an edge: a
        // stage on the plane would take the far side's field for the step's.
        double behind = inf; // mm/c since the node plane behind
        if (planes.behind < inf) {
            const double back = planes.behind, t = back / planes.behind_v;
            behind = planes.behind_jump ? std::max(0.0, back - node_eps - bend * t * t) / planes.behind_v : t;
        }
        if (node < inf) {
            const double land =
                planes.jump ? to_edge(node, node_v, 1.0, bend, node_eps, planes.turns ? stray_at_nodes : stray)
                            : node / node_v;
            if (!compose) {
                const double n = std::max({1.0, std::ceil(land / scales - 0.1), std::ceil(land / longest - 1e-9)});
                h = std::min(h, land / n);
            } else {
                // The steps from each plane and onto the next are the
                // composition's, c times as long as those between.
                const double narrow = std::min(scales, longest);
                const double c = narrow < inf ? std::min(wide * scales, longest) / narrow : 1.0;
                const bool starts = behind < (overshoot - 1.0) * narrow;
                if (starts && land <= std::min(slack * c * narrow, longest)) {
                    h = std::min(h, land);
                } else {
                    const double m = (starts ? 2.0 : 1.0) * c;
                    const double k = std::max({0.0, std::ceil(land / scales - m - 0.1),
                                               std::ceil(land * c / longest - m - 1e-9)});
                    const double b = land / (m + k);
                    h = std::min(h, starts || k == 0.0 ? c * b : b);
                }
            }
            if (room)
                room->ahead = land;
        }
        if (room) {
            room->ahead = std::min(room->ahead, side_land);
            room->behind = std::min(behind, edge_behind);
        }
        // A push towards a hard edge carries the particle further in a step
        // than its velocity does: one at rest or turned round near it, which
        // the edges ahead of its velocity do not bound, crossed it in one step
        // with the push of this side all through, and left a retarding field
        // with more energy than it came in with (yoshida4 1.23 times the
        // momentum). Its stages stay this side of where it may be after the
        // step, u T + a T^2 at the speed u towards the edge and the push a
        // there, the square's factor for stages that reach further than the
        // path (rk4's third).
        if (bend > 0.0 && !field_edges.empty()) {
            const auto up = vz > 0.0 ? std::lower_bound(field_edges.begin(), field_edges.end(), x[2])
                                     : std::upper_bound(field_edges.begin(), field_edges.end(), x[2]);
            const auto down = vz < 0.0 ? std::upper_bound(field_edges.begin(), field_edges.end(), x[2])
                                       : std::lower_bound(field_edges.begin(), field_edges.end(), x[2]);
            if (up != field_edges.end())
                h = pushed_to_edge(*up - x[2], 1.0, h, overshoot, eps, bend, P, E, Q, p, take_field, here);
            if (down != field_edges.begin())
                h = pushed_to_edge(x[2] - *(down - 1), -1.0, h, overshoot, eps, bend, P, E, Q, p, take_field, here);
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
        const double e = hypot2(u / rx, v / ry); // 1 on the wall
        return std::isfinite(r) ? std::max(0.0, r * (1.0 - e)) : inf;
    }

private:
    FieldScales everywhere; // the volume's own fields
    std::vector<FieldScales> time_slices; // of the fields sampled in time
    ZStretches stretches; // of the zones along z (tilted ones: none)
    std::vector<double> field_edges;          // mm along z: the hard edges of fields
    std::vector<std::pair<double, size_t>> soft_edges; // the ends of fields that fade, and their zones
    std::vector<size_t> walls_up, walls_down; // walls alone, by entry going up and going down
    std::vector<double> wall_z0, wall_z1;     // their entries
    std::vector<size_t> tilted;               // zones at an angle to z
    // Per stretch: a step no longer than fixed, kB E/|Q|, kE E/|Q| and
    // sqrt(kG2 E/|Q|) (mm/c, E in MeV) is never cut by its zones' scales.
    struct Quick {
        double lo = -inf, hi = inf; // mm along z
        double fixed = inf, kB = inf, kE = inf, kG2 = inf;
        bool slow = false;  // a wall, a zone at an angle, a scale not a number
        bool zones = false; // a zone covers it
        bool across = false; // a field that varies across its axis faster than the distance: the slope bounds the step
    };
    std::vector<Quick> quick;
    struct Grid {
        // mm: where a step of the grid meets no edge, moving up z and down it
        std::pair<double, double> w[2] = {{inf, -inf}, {inf, -inf}};
        double emin = 0.0; // MeV per e: the least energy over charge its scales allow
        bool free = false; // no zone, no static field, no boundless field: the field is 0
        double slope = inf; // c: the largest transverse speed its fields' variation across allows
    };
    std::vector<Grid> on_grid;
    double grid_r = -1.0, grid_overshoot = 0.0, kb = 0.0, ke = 0.0;
    bool boundless_fields = false; // a field that reaches past its zone
    bool nodes = false;            // a mesh whose node planes steps land on
    bool jumps = false;            // one whose field jumps there
    void take(Quick &c, const FieldScales &s, bool hard, double body) const {
        const double sh = share_of(s), t = turn * sh;
        double fixed = std::min({s.period, s.length, s.beat / beats}); // beta <= 1
        if (hard && body > 0.0)
            fixed = std::min(fixed, 0.5 * body);
        c.fixed = std::min(c.fixed, fixed * sh);
        if (s.B > 0.0)
            c.kB = std::min(c.kB, t / (0.299792458 * s.B));
        if (s.G > 0.0)
            c.kG2 = std::min(c.kG2, t * t / (0.299792458 * s.G));
        // bend_step's, at its least for the particle's energy: E^2 / P > E
        if (bends && s.uniform() && s.B > 0.0)
            c.kG2 = std::min(c.kG2, FieldScales::sagitta / (0.299792458 * s.B));
        if (s.E > 0.0)
            c.kE = std::min(c.kE, t / (1e-9 * s.E));
        c.slow |= lands(s) || s.has_sides() || s.axis > 0.0 || s.ring > 0.0 || std::isnan(s.period) ||
                  std::isnan(s.length) || std::isnan(s.B) || std::isnan(s.G) || std::isnan(s.E) || !(c.fixed > 0.0);
    }

    struct Particle1 {
        double b[3];      // its velocity (c) along the direction of the step
        double E, beta;   // MeV
        double q, Q;      // MeV/c per mm per T; e
        double wanted;    // mm/c: the step an error control would take (infinite: none)
    };

    // The step inside a field of these scales: `share` of a Runge-Kutta
    // scheme's, infinite where nothing bounds it.
    double in_field(const FieldScales &s, const Particle1 &p, bool hard, double body) const {
        double h = s.longest_step(share_of(s), p.E, p.beta, p.Q, hard ? body : 0.0, periods_add);
        if (slips_add && hard && body > 0.0)
            h = std::min(h, share_of(s) * s.period / std::sqrt(std::max(1.0, s.slip(p.beta, body))));
        return bends ? std::min(h, s.bend_step(p.E, p.beta, p.Q)) : h;
    }
    // The step (mm/c) from w (mm along the zone's axis, moving along it at
    // vw, c) onto the next of the points that divide its period evenly, for
    // a step of `here` (mm/c) that the points may pass by a tenth, as those
    // between node planes do, and the user's step never: `here` itself
    // where the path barely moves along the axis. Where an error control
    // wants shorter steps than those (`wanted`, mm/c), the points halve
    // until they meet it, so that its steps stay equal and on the
    // divisions. One a hair ahead is passed: the last step's landing erred
    // by the particle's change of speed within it.
    double onto_periods(const Zone &z, double w, double vw, double here, double wanted) const {
        const double v = std::fabs(vw), period = z.body / z.s.periods; // mm
        double n = std::max(std::ceil(period / (here * v) - 0.1), std::ceil(period / (longest * v) - 1e-9));
        if (!(n >= 1.0 && n < 1e6))
            return here;
        while (n * wanted * v < period && n < 1e6)
            n *= 2.0;
        const double d = period / n, u = w / d, hair = 1e-6;
        const double next = vw > 0.0 ? std::floor(u + hair) + 1.0 : std::ceil(u - hair) - 1.0;
        return std::fabs(next * d - w) / v;
    }
    // The nearest node planes that steps land on, ahead and behind the
    // particle along its path: mm to each, the speed (c) towards it, and
    // whether the field jumps there; and a code of the cells it is in
    // where fields jump.
    struct Planes {
        double ahead = inf, ahead_v = 0.0, behind = inf, behind_v = 0.0;
        bool jump = false, behind_jump = false;
        bool turns = false; // the field of the plane ahead turns in time
        uint64_t cells = 0;
        // mm to the nearest side of a field ahead and behind along the
        // particle's path across the element's axis, and its speed (c) there
        double side = inf, side_v = 0.0, side_behind = inf, side_behind_v = 0.0;
    };
    // The sides ahead and behind of a field that ends across its axis.
    static void take_sides(const FieldScales &s, double u, double w, double bu, double bw, Planes &planes) {
        const double v = hypot2(bu, bw);
        if (const double t = s.to_side(u, w, bu, bw); t * planes.side_v < planes.side * v)
            planes.side = t * v, planes.side_v = v;
        if (const double t = s.to_side(u, w, -bu, -bw); t * planes.side_behind_v < planes.side_behind * v)
            planes.side_behind = t * v, planes.side_behind_v = v;
        // a multistep scheme starts afresh across them, as across a jump
        planes.cells = planes.cells * 3 + (s.within_sides(u, w) ? 1 : 2);
    }
    // Whether z holds the particle at x; if so, h is bounded by its field's
    // scales and its wall, and `planes` takes its mesh's node planes.
    bool inside_zone(const Zone &z, const double x[3], const Particle1 &p, double &h, Planes &planes) const {
        const double d[3] = {x[0] - z.o[0], x[1] - z.o[1], x[2] - z.o[2]};
        const double w = dot3(z.ax[2], d);
        // On a hard edge the particle is not yet across it: a multistep
        // scheme starts afresh once it is.
        if (w < z.lo || w >= z.hi || (z.hard && w == z.lo && z.s.has_field()))
            return false;
        double here = in_field(z.s, p, z.hard, z.body);
        if (z.s.axis > 0.0) {
            const double across = hypot2(dot3(z.ax[0], d), dot3(z.ax[1], d)) * z.s.axis * share / p.beta;
            if (across > 0.0)
                here = std::min(here, across);
        }
        if (z.s.ring > 0.0) {
            // Near a ring where a winding's current ends its field varies on
            // the distance to it, as a field scale's length varies on the
            // bore: R/4 took a proton 10 mm off the axis of a 20 mm bore past
            // its ends with rkf45 at 5.5e-5 of the effect.
            const double rho = hypot2(dot3(z.ax[0], d), dot3(z.ax[1], d)) - z.s.ring;
            const double along = std::min(std::fabs(w - z.s.ring_z0), std::fabs(w - z.s.ring_z1));
            here = std::min(here, share_of(z.s) * z.s.ring_share * hypot2(rho, along) / p.beta);
            if (z.s.ring_z0 == z.s.ring_z1) // a loop
                here = std::min(here, share_of(z.s) * loop_share * z.s.length / p.beta);
        }
        if (varies_across(z.s) && (!z.aligned || z.s.nonlinear)) {
            // A field that varies across its axis, not along it, crossed at
            // an angle, of a pitch or a yaw or the particle's own slope,
            // varies along the path as across it: on the distance from its
            // axis over the angle. Its steps only by its strength,
            // leapfrog's kicks through a sextupole pitched by 10 mrad were
            // 1.1e-3 of its effect off, through an aligned one at a slope
            // of 0.1 rad 1.3e-2. Along its axis a field that varies in
            // proportion to the distance does so along any straight path,
            // which the schemes follow.
            const double rho = std::max(hypot2(dot3(z.ax[0], d), dot3(z.ax[1], d)), near_axis);
            const double v = hypot2(dot3(z.ax[0], p.b), dot3(z.ax[1], p.b));
            if (v > 0.0)
                here = std::min(here, share * rho / (across * v));
        }
        if (z.wall && w >= 0.0 && w < z.body) {
            const double u = dot3(z.ax[0], d), v = dot3(z.ax[1], d);
            const double across = hypot2(dot3(z.ax[0], p.b), dot3(z.ax[1], p.b));
            if (across > 0.0)
                here = std::min(here, std::max(wall_distance(*z.wall, u, v) / across, wall_resolution / p.beta));
        }
        const double vw = dot3(z.ax[2], p.b);
        if (on_periods && z.s.reverses() && z.hard && z.body > 0.0)
            here = onto_periods(z, w, vw, here, p.wanted);
        h = std::min(h, here);
        if (lands(z.s) && vw != 0.0) {
            // A step that lands on a plane ends within its path's bending
            // of it: one a hair short stands on it. The body's ends are
            // edges of their own.
            const double hair = z.s.jumps ? 0.0 : vw > 0.0 ? 1e-4 : -1e-4, end = 1e-6 * z.s.nodes;
            const double u = (w - z.s.node0) / z.s.nodes + hair;
            const double k = vw > 0.0 ? std::floor(u) + 1.0 : std::ceil(u) - 1.0; // the plane ahead
            const double plane = z.s.node0 + k * z.s.nodes, before = plane + (vw > 0.0 ? -z.s.nodes : z.s.nodes);
            const double gap = std::fabs(plane - w), v = std::fabs(vw);
            if (plane > end && plane < z.body - end && gap * planes.ahead_v < planes.ahead * v)
                planes.ahead = gap, planes.ahead_v = v, planes.jump = z.s.jumps,
                planes.turns = z.s.period > 0.0 && std::isfinite(z.s.period);
            // One the particle stands on, or a hair short of, is behind it.
            const double back = std::max(0.0, z.s.nodes - gap);
            if (before > end && before < z.body - end && back * planes.behind_v < planes.behind * v)
                planes.behind = back, planes.behind_v = v, planes.behind_jump = z.s.jumps;
            if (z.s.jumps)
                planes.cells = planes.cells * 4099 + (uint64_t(int64_t(k)) & 0xfff);
        }
        if (z.s.has_sides())
            take_sides(z.s, dot3(z.ax[0], d), dot3(z.ax[1], d), dot3(z.ax[0], p.b), dot3(z.ax[1], p.b), planes);
        return true;
    }
    // The step towards an edge `gap` mm ahead, approached at v (c): its
    // stages stay on this side, by more than the path may bend from the
    // straight line; within a few eps of it, a short step across. The
    // stages extrapolate the path, by weights as large as rkf45's 8, from
    // rates sampled where a field that turns in time is weaker than it
    // grows to within the step: they stray from it by several times its
    // bending at the start. A slow particle's stage past a node plane of a
    // 1-D RF map took the far cell's field for its own, 5e-3 of the map's
    // effect at the defaults (rk8pd 1.5e-4). Onto a node plane of such a
    // field, which goes on past it, they strayed further: at ten times the
    // bending rkf45's muons of beta 0.07, 1 mm off the axis, were 3.5e-3 of
    // the effect off.
    static constexpr double stray = 10.0, stray_at_nodes = 40.0;
    static double to_edge(double gap, double v, double overshoot, double bend, double eps, double strays = stray) {
        if (gap <= 3.0 * eps)
            return (gap + eps) / v;
        const double t = gap / (overshoot * v), margin = eps + strays * bend * t * t;
        return (margin < 0.5 * gap ? gap - margin : 0.5 * gap) / (overshoot * v);
    }
    // The step (mm/c) no longer than h after which the particle is still
    // short of an edge `gap` mm up z (side 1) or down it (-1), pushed
    // towards it by no more than `bend` (1/mm); within a few eps of it, a
    // step that crosses by no more than they. The field where the particle
    // is tells the push along z, asked only where the bound might cut.
    template <class TakeField>
    static double pushed_to_edge(double gap, double side, double h, double overshoot, double eps, double bend,
                                 const double P[3], double E, double Q, const Particle1 &p, TakeField &take_field,
                                 const FieldPair *&here) {
        const bool cross = gap <= 3.0 * eps;
        const double L = cross ? gap + 2.0 * eps : gap - eps, o = cross ? 1.0 : overshoot;
        const double u = side * p.b[2], T = o * h;
        const auto within = [&](double a) { return T < inf && u * T + a * T * T <= L; };
        if (within(bend))
            return h;
        take_field();
        double a = bend;
        if (here) {
            // dv/dt along z (1/mm) of the forward motion, which the path
            // back in time retraces.
            const auto &Ef = here->first, &B = here->second;
            const double v[3] = {P[0] / E, P[1] / E, P[2] / E}, c = 299792458.0;
            const double vE = v[0] * Ef[0] + v[1] * Ef[1] + v[2] * Ef[2];
            const double az = Q * 1e-9 / E * (Ef[2] + c * (v[0] * B[1] - v[1] * B[0]) - v[2] * vE);
            a = std::min(bend, std::max(0.0, side * az));
        }
        if (!(a > 0.0) || within(a))
            return h;
        const double d = std::sqrt(u * u + 4.0 * a * L);
        const double t = u >= 0.0 ? 2.0 * L / (u + d) : (d - u) / (2.0 * a);
        return std::min(h, t / o);
    }
    // The step away from an edge `gap` mm behind, of a scheme whose stages
    // reach back `overshoot` - 1 of its step: a tenth to spare, for a speed
    // that changes within the step.
    static double from_edge(double gap, double v, double overshoot, double eps) {
        return std::max(0.9 * gap, eps) / ((overshoot - 1.0) * v);
    }
    // The face of a wall ahead, when the particle is outside its aperture.
    static double to_wall(const Zone &z, const double x[3], const Particle1 &p, double overshoot, double bend,
                          double eps) {
        const double d[3] = {x[0] - z.o[0], x[1] - z.o[1], x[2] - z.o[2]};
        if (!outside_wall(z, d))
            return inf;
        const double gap = p.b[2] > 0.0 ? z.z0 - x[2] : x[2] - z.z1;
        return gap >= 0.0 ? to_edge(gap, std::fabs(p.b[2]), overshoot, bend, eps) : inf;
    }
    static bool outside_wall(const Zone &z, const double d[3]) {
        if (!z.wall)
            return false;
        const double u = z.ax[0][0] * d[0] + z.ax[0][1] * d[1] + z.ax[0][2] * d[2];
        const double v = z.ax[1][0] * d[0] + z.ax[1][1] * d[1] + z.ax[1][2] * d[2];
        return !z.wall->is_point_inside_aperture(u, v);
    }
};

#endif
