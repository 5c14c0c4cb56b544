#include "tracking/volume_tracking.hpp"

#include <atomic>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <map>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_odeiv2.h>

#include "beam/particle.hpp"
#include "beam/particle_loops.hpp"
#include "collective_effects/space_charge.hpp"
#include "core/hvx.hpp"
#include "core/parallel.hpp"
#include "elements/integrators/parallel_ode_solver.hpp"
#include "elements/integrators/pushers.hpp"
#include "tracking/bpm.hpp"
#include "tracking/screen.hpp"
#include "tracking/volume.hpp"
#include "tracking/volume_leapfrog.hpp"
#include "tracking/volume_scopes.hpp"
#include "tracking/volume_steps.hpp"

namespace {

// Thomas-BMT: dS/dt = Q/m S x W / 1e9 for a particle of velocity beta and
// Lorentz factor gamma with anomalous moment a in the fields Ef and cB (V/m).
inline StaticVector<3> precession(const StaticVector<3> &beta, double gamma, const StaticVector<3> &Ef,
                                  const StaticVector<3> &cB, double a) {
    return (a + 1.0 / gamma) * cB - (a * gamma / (gamma + 1.0)) * dot(beta, cB) * beta -
           (a + 1.0 / (gamma + 1.0)) * cross(beta, Ef);
}

// The Lorentz force (MeV/c per mm/c) on a charge k = Q 1e-9 moving at beta in
// the fields Ef and cB = c B (V/m).
[[gnu::always_inline]] inline StaticVector<3> lorentz_force(double k, const StaticVector<3> &beta,
                                                           const StaticVector<3> &Ef, const StaticVector<3> &cB) {
    return StaticVector<3>(k * (Ef[0] + beta[1] * cB[2] - beta[2] * cB[1]),
                           k * (Ef[1] + beta[2] * cB[0] - beta[0] * cB[2]),
                           k * (Ef[2] + beta[0] * cB[1] - beta[1] * cB[0]));
}

// The rates of momentum (MeV/c per mm/c), lifetime and spin of a particle of
// energy E (MeV, inv_E its inverse) at y in the fields Ef (V/m) and Bf (T);
// dydt[0..2] are the caller's.
[[gnu::always_inline]] inline void lorentz_rates(const double y[10], double E, double inv_E, const StaticVector<3> &Ef,
                                                 const StaticVector<3> &Bf, const VolumeOdeParams &q, double dydt[10]) {
    const StaticVector<3> beta(y[3] * inv_E, y[4] * inv_E, y[5] * inv_E);
    const StaticVector<3> cB = Bf * 299792458.0; // V/m
    const StaticVector<3> F = lorentz_force(q.Q * 1e-9, beta, Ef, cB);
    dydt[3] = F[0], dydt[4] = F[1], dydt[5] = F[2];
    dydt[6] = -q.mass * inv_E;
    const double a = q.anomalous_magnetic_moment;
    if (std::isnan(a)) {
        dydt[7] = dydt[8] = dydt[9] = 0.0;
        return;
    }
    const StaticVector<3> W = precession(beta, E / q.mass, Ef, cB, a);
    const StaticVector<3> dS = cross(StaticVector<3>(y[7], y[8], y[9]), W) * (q.Q / q.mass / 1e9);
    dydt[7] = dS[0], dydt[8] = dS[1], dydt[9] = dS[2];
}

// Where a particle at (x, y, z) mm is lost: outside the aperture between the
// planes.
inline bool outside(const VolumeOdeParams &q, double x, double y, double z) {
    return !q.volume->is_point_inside_aperture(x, y) && is_between_planes(StaticVector<3>(x, y, z), q.s0, q.s1);
}

// The field at (x, y, z) mm and time t mm/c from the origin; false where it
// is undefined.
inline bool field_at(const VolumeOdeParams &q, double x, double y, double z, double t, FieldPair &f) {
    const Volume &volume = *q.volume;
    // Static fields alone need no call.
    f = volume.elements.empty() ? FieldPair(volume.static_Efield, volume.static_Bfield)
        : q.walls               ? volume.get_field(x, y, z, q.origin + t)
                                : volume.get_field_through_walls(x, y, z, q.origin + t);
    return !std::isnan(f.first[0]);
}

// Both tests for a particle at y.
inline bool field_at(const VolumeOdeParams &q, const double y[10], double t, FieldPair &f) {
    return !(q.walls && outside(q, y[0], y[1], y[2])) && field_at(q, y[0], y[1], y[2], t, f);
}

// "yoshida4" in the summed fields: Yoshida's triple jump of a symmetric
// kick-drift-kick step, four field evaluations per step. The kick holds
// position and time: half the electric push, the exact turn of the momentum
// about the magnetic field, the other half. The kick of -tau undoes the kick
// of tau, so the step is symmetric and the triple jump of fourth order; and
// a turn keeps |P| to rounding, where an implicit kick solved by a few passes
// lets it drift.
class Yoshida4 {
    const VolumeOdeParams &q;
    FieldPair f; // at the current point once known
    bool known = false;

    void kick(double y[10], double tau) const {
        const double k = q.Q * 1e-9; // MeV/c per mm/c per V/m
        const StaticVector<3> cB = f.second * 299792458.0;
        StaticVector<3> P = StaticVector<3>(y[3], y[4], y[5]) + f.first * (0.5 * k * tau);
        const double E = hypot4(q.mass, P[0], P[1], P[2]);
        const Rotation half(cB * (-0.5 * k * tau / E)); // dP/dt = -(k/E) cB x P
        P = half * P;
        if (!std::isnan(q.anomalous_magnetic_moment)) { // turned with the momentum halfway through its turn
            const StaticVector<3> W = precession(P / E, E / q.mass, f.first, cB, q.anomalous_magnetic_moment);
            const StaticVector<3> S = Rotation(W * (-q.Q / q.mass * 1e-9 * tau)) * StaticVector<3>(y[7], y[8], y[9]);
            y[7] = S[0], y[8] = S[1], y[9] = S[2];
        }
        P = half * P + f.first * (0.5 * k * tau);
        y[3] = P[0], y[4] = P[1], y[5] = P[2];
    }
    void drift(double y[10], double h) const {
        const double inv_E = 1.0 / hypot4(q.mass, y[3], y[4], y[5]);
        y[0] += y[3] * inv_E * h, y[1] += y[4] * inv_E * h, y[2] += y[5] * inv_E * h;
        y[6] -= q.mass * inv_E * h;
    }

public:
    explicit Yoshida4(const VolumeOdeParams &params) : q(params) {}
    // The field at the current point, once a step has found it.
    const FieldPair *field() const { return known ? &f : nullptr; }

    // One step from time to end (mm/c): GSL_SUCCESS and time = end, or
    // GSL_EBADFUNC with y and time as they were where the particle is lost.
    int operator()(double y[10], double &time, double end) {
        static const double w1 = 1.0 / (2.0 - std::cbrt(2.0)), w0 = 1.0 - 2.0 * w1;
        if (!known && !(known = field_at(q, y, time, f)))
            return GSL_EBADFUNC;
        const double h = end - time;
        const double sub[3] = {w1 * h, w0 * h, w1 * h}, at[3] = {time + w1 * h, time + (w1 + w0) * h, end};
        double y0[10];
        std::copy(y, y + 10, y0);
        const FieldPair f0 = f;
        for (int i = 0; i < 3; ++i) {
            kick(y, 0.5 * sub[i]);
            drift(y, sub[i]);
            if (!field_at(q, y, at[i], f)) {
                std::copy(y0, y0 + 10, y);
                f = f0;
                return GSL_EBADFUNC;
            }
            kick(y, 0.5 * sub[i]);
        }
        time = end;
        return GSL_SUCCESS;
    }
};

} // namespace

int volume_equations_of_motion(double t, const double y[10], double dydt[10], void *params) {
    const VolumeOdeParams &q = *static_cast<const VolumeOdeParams *>(params);
    FieldPair f;
    if (!field_at(q, y, t, f))
        return GSL_EBADFUNC;
    const double E = hypot4(q.mass, y[3], y[4], y[5]);
    const double inv_E = 1.0 / E;
    dydt[0] = y[3] * inv_E, dydt[1] = y[4] * inv_E, dydt[2] = y[5] * inv_E;
    lorentz_rates(y, E, inv_E, f.first, f.second, q, dydt);
    return GSL_SUCCESS;
}

Bunch6dT make_average_particle_bunch(const Bunch6dT &b) {
    Bunch6dT out(1);
    ParticleT &p = out.get_particle(0);
    p = b.get_average_particle();
    p.N = p.Q != 0.0 ? b.get_total_charge() / p.Q : 0.0; // a NaN charge counts as non-zero
    out.t = b.t;
    return out;
}

namespace {

using Records = std::vector<std::map<size_t, Particle>>; // per bunch: serial -> crossing
using Found = std::vector<std::pair<size_t, Particle>>;  // one worker's crossings

// The state holds the change of the lifetime since the load, not the lifetime
// itself: a stable particle's infinite lifetime would turn the drivers' error
// estimates and tolerances into NaN (inf - inf, 0 * inf).
void load_state(const ParticleT &p, double y[10]) {
    y[0] = p.X, y[1] = p.Y, y[2] = p.Z, y[3] = p.Px, y[4] = p.Py, y[5] = p.Pz;
    y[6] = 0.0, y[7] = p.Sx, y[8] = p.Sy, y[9] = p.Sz;
}
void store_state(const double y[10], ParticleT &p) {
    p.X = y[0], p.Y = y[1], p.Z = y[2], p.Px = y[3], p.Py = y[4], p.Pz = y[5];
    p.lifetime += y[6], p.Sx = y[7], p.Sy = y[8], p.Sz = y[9];
}
void take_species(const ParticleT &p, VolumeOdeParams &q) {
    q.mass = p.mass;
    q.Q = p.Q;
    q.anomalous_magnetic_moment = p.anomalous_magnetic_moment;
}
// A fresh start with step h of either sign (the library's own reset refuses
// a change of direction).
void restart(gsl_odeiv2_driver *d, double h) {
    gsl_odeiv2_driver_reset(d);
    d->h = h;
}

signed char side_of(const ParticleT &p, const Frame &plane) {
    return (StaticVector<3>(p.X, p.Y, p.Z) / plane)[2] >= 0.0 ? 1 : -1;
}

// The side a particle starts from: one standing on the plane counts as
// coming from the side it moves away from, so that it is recorded there as
// one that crosses it.
signed char starting_side_of(const ParticleT &p, const Frame &plane, bool backward) {
    if ((StaticVector<3>(p.X, p.Y, p.Z) / plane)[2] != 0.0)
        return side_of(p, plane);
    const double heading = (StaticVector<3>(p.Px, p.Py, p.Pz) / plane.rotation)[2] * (backward ? -1.0 : 1.0);
    return heading > 0.0 ? -1 : 1;
}

// Everything one call of the loop owns.
class TimeTracking {
    Volume &v;
    BeamT &beam;
    const bool flag;
    const size_t threads;
    bool backward = false;

    std::vector<VolumeOdeParams> params;
    std::vector<gsl_odeiv2_system> systems;
    Parallel_ODE_Solver solver, crossing;
    std::atomic<bool> failed{false};
    // Asked every few thousand particle steps: one chunk may be the whole run.
    static constexpr size_t stop_period = 4096; // particle steps between questions
    mutable HVX::StopPoll stop{stop_period};

    ParticleSelector_exists_fwd exists_fwd;
    ParticleSelector_exists_bwd exists_bwd;
    ParticleSelector_is_inside_volume inside;
    ParticleSelector_exists_in_volume_fwd in_volume_fwd;
    ParticleSelector_exists_in_volume_bwd in_volume_bwd;

    // Per bunch, per particle.
    std::vector<std::vector<signed char>> plane_flags;
    std::vector<std::vector<size_t>> serials; // per-call identity of the particle
    std::vector<size_t> next_serial;
    std::vector<std::vector<std::vector<signed char>>> sides; // [screen][bunch][particle]
    Records at_s0, at_s1;
    std::vector<Records> at_screens;
    std::vector<Found> found0, found1; // per worker
    std::vector<size_t> index;
    std::vector<signed char> flags_tmp;
    std::vector<size_t> serials_tmp;

    std::valarray<MatrixNd> cfx_forces;
    MatrixNd sc_force;
    bool sc_warned = false;

    // Where the particle is, the fields it meets bound its step. The
    // triple jump's stages reach past its step by |w0| - w1 of it.
    StepBounds bounds;
    double reach = 1.0;

public:
    // mm and MeV/c per step: the loosest tolerance of an adaptive scheme.
    static constexpr double loosest_epsabs = 1e-4;
    // mm/c: the step the user set (dt_mm), which no step passes.
    double cap = std::numeric_limits<double>::infinity();
    std::vector<Volume::SCREEN> screens;
    double dt = 1.0;
    size_t n_tt = 0, n_sc = 0, n_cfx = 0, n_wp = 0, n_total = 0, chunk = 1, wp_counter = 0;
    // Steps between continue tests as they would be without events, and the
    // shortest event interval (0: none).
    size_t base_chunk = 1, n_events = 0;
    // mm/c: a run without a bound goes on to the next kick of an event no
    // longer apart than this (the volume's length), so that the kick can
    // stand for its half ahead.
    double kick_reach = 0.0;
    bool within_reach(size_t n) const { return n && double(n) * std::fabs(dt) <= kick_reach; }
    size_t steps = 0, total_steps = 0; // of the phase, of the call
    // The phase's time bounds (mm/c), taken as it starts: Python code that
    // runs during it may set the volume's.
    double t_min_mm = -std::numeric_limits<double>::infinity(), t_max_mm = std::numeric_limits<double>::infinity();
    // The integrators' clock counts from the beam's time at the start, so
    // that a step moves it, and a crossing is found, to the same bits at any
    // time the beam starts from (at 1e15 mm/c a sum with the time keeps
    // eighths of a mm/c). The bounds as seen from the origin.
    double origin = 0.0, clock = 0.0, t_lo = t_min_mm, t_hi = t_max_mm; // mm/c

    TimeTracking(Volume &volume, BeamT &b, bool f)
        : v(volume), beam(b), flag(f), threads(std::max<size_t>(1, volume.may_call_python() ? 1 : HVX::number_of_threads)) {}

    double t() const { return beam.size() ? beam[0].t : 0.0; }
    const ParticleSelector &active() const {
        return backward ? static_cast<const ParticleSelector &>(exists_bwd) : exists_fwd;
    }
    const ParticleSelector &active_in_volume() const {
        return backward ? static_cast<const ParticleSelector &>(in_volume_bwd) : in_volume_fwd;
    }
    // A creation time on the clock.
    double birth(const ParticleT &p) const { return p.t0 - origin; }
    bool exists_at(const ParticleT &p, double T) const { return backward ? birth(p) >= T : birth(p) <= T; }
    double clamp(double F) const { return t_lo > F ? t_lo : std::min(t_hi, F); }
    void set_bounds(double t_min, double t_max) {
        t_min_mm = t_min, t_max_mm = t_max;
        t_lo = t_min - origin, t_hi = t_max - origin;
    }

    void set_direction(bool b) { backward = b; }
    // The share of the fields' scales a scheme's step takes, for the same
    // accuracy.
    static double share_of(int algorithm) { return 1.0 / Parallel_ODE_Solver::substeps_of(algorithm); }
    // "yoshida4" has no error estimate: under a driver's control every step
    // would be accepted and grow fivefold, so it takes the steps it is given.
    bool fixed_steps() const { return solver.odeint_algorithm == Parallel_ODE_Solver::YOSHIDA4; }

    // The longest step (mm/c) from the state y of a particle of mass and Q.
    // dir: -1 stepping back in time.
    // `f`, when known, the field where the particle is.
    double limit(const double y[10], double mass, double Q, double dir, const FieldPair *f = nullptr) const {
        return std::min(cap, bounds(y, y + 3, mass, Q, reach, dir, nullptr, [f] { return f; }));
    }
    double limit(const ParticleT &p, const FieldPair *f) const {
        const double y[6] = {p.X, p.Y, p.Z, p.Px, p.Py, p.Pz};
        return limit(y, p.mass, p.Q, backward ? -1.0 : 1.0, f);
    }
    // The shortest step (mm/c) that a refused trial point halves a step to:
    // the particle is then lost within the wall resolution of where it left.
    static double shortest(const double y[10], double mass) {
        const double E = hypot4(mass, y[3], y[4], y[5]), P = hypot4(0.0, y[3], y[4], y[5]);
        return StepBounds::wall_resolution * E / P;
    }
    // The end of a step from s towards F: F itself when the bound allows.
    double step_to(double s, double F, double h) const {
        return std::fabs(F - s) <= h ? F : F > s ? s + h : s - h;
    }
    // From time to end (mm/c) in yoshida4 steps within the bounds; a step
    // with a trial point out of the aperture is halved down to the shortest.
    int yoshida_to(double y[10], double &time, double end, const VolumeOdeParams &q, size_t j) const {
        Yoshida4 step(q);
        double cut = std::numeric_limits<double>::infinity();
        while (time != end) {
            if (stop(j, 1))
                return Parallel_ODE_Solver::stopped;
            FieldPair f;
            const double h = bounds(y, y + 3, q.mass, q.Q, reach, end > time ? 1.0 : -1.0, nullptr, [&] {
                return step.field() ? step.field() : field_at(q, y, time, f) ? &f : nullptr;
            });
            const double to = step_to(time, end, std::min({cut, cap, h}));
            const int status = step(y, time, to);
            if (status == GSL_EBADFUNC) {
                cut = 0.5 * std::fabs(to - time);
                if (!(cut >= shortest(y, q.mass)))
                    return status;
                continue;
            }
            if (status != GSL_SUCCESS)
                return status;
            cut = std::numeric_limits<double>::infinity();
        }
        return GSL_SUCCESS;
    }
    // The same with the driver of an adaptive scheme.
    int driver_to(gsl_odeiv2_driver *d, double y[10], double &time, double end, const VolumeOdeParams &q,
                  size_t j) const {
        uint64_t zones = ~uint64_t(0);
        size_t stretch = ~size_t(0);
        return Parallel_ODE_Solver::integrate(
            d, &time, end, y, [&](size_t n) { return stop(j, n); },
            [&, dir = end > time ? 1.0 : -1.0](double t, const double *x, bool &fresh) {
                // Nothing on the way to the end: the common case near a plane.
                const double r = std::fabs(end - t);
                const double E = hypot4(q.mass, x[3], x[4], x[5]);
                if (r <= cap && bounds.clear_of(x, E, q.Q, r, reach, nullptr, stretch)) {
                    fresh = zones != 0 && zones != ~uint64_t(0); // out of every zone
                    zones = 0;
                    return std::numeric_limits<double>::infinity();
                }
                uint64_t now;
                // Within a field, what it does where the particle is.
                FieldPair f;
                const double h = std::min(cap, bounds(x, x + 3, q.mass, q.Q, reach, dir, &now, [&] {
                    return field_at(q, x[0], x[1], x[2], t, f) ? &f : nullptr;
                }));
                fresh = now != zones && zones != ~uint64_t(0);
                zones = now;
                return h;
            },
            shortest(y, q.mass));
    }
    void refresh_selectors() {
        exists_fwd.t = exists_bwd.t = in_volume_fwd.t = in_volume_bwd.t = t();
        inside.s0 = in_volume_fwd.s0 = in_volume_bwd.s0 = v.s0;
        inside.s1 = in_volume_fwd.s1 = in_volume_bwd.s1 = v.s1;
    }

    void prepare() {
        origin = t(), clock = 0.0;
        params.assign(threads, VolumeOdeParams());
        for (VolumeOdeParams &q : params) {
            q.s0 = v.s0;
            q.s1 = v.s1;
            q.volume = &v;
            q.origin = origin;
        }
        systems.clear();
        for (VolumeOdeParams &q : params)
            systems.push_back(gsl_odeiv2_system{volume_equations_of_motion, nullptr, 10, &q});
        solver.set_odeint_algorithm(v.odeint_algorithm.c_str());
        // A tolerance looser than this lets an adaptive scheme keep steps
        // that the bounds allow but the fields' meshes and edges do not: it
        // acts as this, so that no setting is coarser than the default.
        const double epsabs = std::min(v.odeint_epsabs, loosest_epsabs);
        solver.init_gsl_drivers(systems, epsabs, v.odeint_epsrel);
        crossing.odeint_algorithm = solver.uses_gsl_driver() ? solver.odeint_algorithm : int(Parallel_ODE_Solver::RK2);
        crossing.init_gsl_drivers(systems, epsabs, v.odeint_epsrel);
        bounds.clear();
        bounds.share = share_of(solver.odeint_algorithm);
        reach = fixed_steps() ? 1.0 + (std::cbrt(2.0) - 1.0) / (2.0 - std::cbrt(2.0)) : 1.0;
        for (const Volume::Element_3d &r : v.elements)
            bounds.add(r.frame.origin, r.R, r.length, r.element->field_scales(), r.boundless, r.element.get());
        // The volume's own wall, tested at X and Y as they are between its planes.
        const double axes[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        bounds.add(StaticVector<3>(0.0, 0.0, v.s0.origin[2]), axes, v.s1.origin[2] - v.s0.origin[2], FieldScales(),
                   false, &v);
        bounds.set_static(v.static_Efield, v.static_Bfield);
        bounds.index();

        const size_t nb = beam.size();
        plane_flags.assign(nb, {});
        serials.assign(nb, {});
        next_serial.assign(nb, 0);
        for (size_t b = 0; b < nb; ++b) {
            plane_flags[b].assign(beam[b].size(), 0);
            serials[b].resize(beam[b].size());
            for (size_t i = 0; i < beam[b].size(); ++i)
                serials[b][i] = next_serial[b]++;
        }
        at_s0.assign(nb, {});
        at_s1.assign(nb, {});
        at_screens.assign(screens.size(), Records(nb));
        found0.assign(threads, {});
        found1.assign(threads, {});
        sides.assign(screens.size(), std::vector<std::vector<signed char>>(nb));
        for (size_t k = 0; k < screens.size(); ++k)
            for (size_t b = 0; b < nb; ++b) {
                auto &s = sides[k][b];
                s.resize(beam[b].size());
                const Frame &plane = screens[k].frame;
                const auto &particles = beam[b].get_particles();
                HVX::parallel_for(
                    s.size(),
                    [&](size_t, size_t first, size_t last) {
                        for (size_t i = first; i < last; ++i)
                            s[i] = particles[i].is_valid() ? starting_side_of(particles[i], plane, backward) : 0;
                    },
                    threads);
            }
        refresh_selectors();
    }

    // ---- integration ----------------------------------------------------
    void integrate_analytic(ParticleT &p, double t0, size_t j) const {
        for (size_t i = 0; i < chunk; ++i) {
            if (stop(j, 1))
                return;
            const double G = t0 + double(i) * dt, F = clamp(G + dt);
            if (backward ? F >= G : F <= G)
                return;
            if (!exists_at(p, F))
                continue;
            for (double s = backward ? std::min(G, birth(p)) : std::max(G, birth(p)); s != F;) {
                if (!analytic_step(p, s, F) || stop(j, 1))
                    return;
            }
        }
    }
    // One step of the uniform-field pusher from s towards G (mm/c), as far
    // as the bounds allow; false when the particle is lost in it. s moves
    // on to the step's end.
    bool analytic_step(ParticleT &p, double &s, double G) const {
        if (!v.is_point_inside_aperture(p.X, p.Y) && is_between_planes({p.X, p.Y, p.Z}, v.s0, v.s1)) {
            p.t_lost = origin + s;
            return false;
        }
        const FieldPair f = v.get_field(p.X, p.Y, p.Z, origin + s);
        const auto &[E, B] = f;
        if (std::isnan(E[0])) {
            p.t_lost = origin + s;
            return false;
        }
        const double F = step_to(s, G, limit(p, &f)), I = F - s;
        const double gamma0 = hypot4(p.mass, p.Px, p.Py, p.Pz) / p.mass;
        p.lifetime -= (I / 2) / gamma0;
        if (p.lifetime <= 0.0) {
            p.t_lost = origin + s;
            return false;
        }
        const double lifetime = p.lifetime; // the pusher's own account is replaced by the two halves
        move_particle_through_EBfield(p, E, B, I);
        p.lifetime = lifetime;
        const double gamma1 =
            (E[0] == 0.0 && E[1] == 0.0 && E[2] == 0.0) ? gamma0 : hypot4(p.mass, p.Px, p.Py, p.Pz) / p.mass;
        p.lifetime -= (I / 2) / gamma1;
        if (p.lifetime <= 0.0) {
            p.t_lost = origin + F;
            return false;
        }
        s = F;
        return true;
    }

    using Block = LeapfrogBlock;
    static constexpr size_t lanes = Block::lanes;

    void state_of(const Block &b, size_t k, double y[10]) const {
        y[0] = b.X[k], y[1] = b.Y[k], y[2] = b.Z[k], y[3] = b.Px[k], y[4] = b.Py[k], y[5] = b.Pz[k];
        y[6] = b.life[k], y[7] = b.S[0][k], y[8] = b.S[1][k], y[9] = b.S[2][k];
    }
    void set_field(Block &b, size_t k, const FieldPair &f) const {
        for (int c = 0; c < 3; ++c)
            b.Ef[c][k] = f.first[c], b.cB[c][k] = f.second[c] * 299792458.0;
    }

    // Kick-drift over the chunk for a block of particles.
    void integrate_leapfrog(Block &b, double t0, const VolumeOdeParams &q, size_t j) const {
        const size_t n = b.n;
        VolumeOdeParams species = q;
        double y[10], dydt[10];
        // The particles' records are read once, into the columns; what follows
        // from them is worked out column by column, where it vectorises.
        bool spin = false;
        for (size_t k = 0; k < n; ++k) {
            const ParticleT &p = *b.p[k];
            b.X[k] = p.X, b.Y[k] = p.Y, b.Z[k] = p.Z, b.Px[k] = p.Px, b.Py[k] = p.Py, b.Pz[k] = p.Pz;
            b.S[0][k] = p.Sx, b.S[1][k] = p.Sy, b.S[2][k] = p.Sz;
            b.lifetime[k] = p.lifetime, b.t0[k] = birth(p);
            b.m[k] = p.mass, b.Q[k] = p.Q, b.k[k] = p.Q * 1e-9;
            spin |= !std::isnan(p.anomalous_magnetic_moment);
        }
        b.spin = spin;
        // E as hypot4 forms it (the same sum in the same order, then its root),
        // so that a particle's bits do not depend on where it is computed.
        bool odd = false;
        for (size_t k = 0; k < n; ++k) {
            const double E2 = b.m[k] * b.m[k] + b.Px[k] * b.Px[k] + b.Py[k] * b.Py[k] + b.Pz[k] * b.Pz[k];
            odd |= !(E2 >= norm_plain_low && E2 <= norm_plain_high);
            b.E[k] = std::sqrt(E2);
        }
        for (size_t k = 0; odd && k < n; ++k)
            b.E[k] = hypot4(b.m[k], b.Px[k], b.Py[k], b.Pz[k]);
        for (size_t k = 0; k < n; ++k) {
            b.inv_E[k] = 1.0 / b.E[k];
            b.life[k] = b.s[k] = b.I[k] = b.w[k] = b.t_lost[k] = 0.0, b.lost[k] = 0;
        }
        for (size_t k = n; k < lanes; ++k) { // idle: lost, at rest, feels nothing
            b.X[k] = b.Y[k] = b.Z[k] = b.Px[k] = b.Py[k] = b.Pz[k] = b.life[k] = 0.0;
            b.S[0][k] = b.S[1][k] = b.S[2][k] = b.t0[k] = b.k[k] = b.Q[k] = b.s[k] = b.I[k] = b.w[k] = 0.0;
            b.m[k] = b.E[k] = b.inv_E[k] = b.lifetime[k] = 1.0;
            b.t_lost[k] = 0.0, b.lost[k] = 1;
            for (int c = 0; c < 3; ++c)
                b.Ef[c][k] = b.cB[c][k] = 0.0;
        }
        // Static fields alone are the same for every particle and step.
        // Otherwise a lane's field is set on the steps it takes, yet every
        // step kicks every lane, an idle one by w = 0 times its field: a lane
        // waiting for its birth must hold a finite field, as 0 x NaN is NaN.
        const bool uniform = v.elements.empty() && !std::isnan(v.static_Efield[0]);
        FieldPair f(v.static_Efield, v.static_Bfield);
        for (int c = 0; c < 3; ++c) {
            std::fill(b.Ef[c], b.Ef[c] + n, uniform ? f.first[c] : 0.0);
            std::fill(b.cB[c], b.cB[c] + n, uniform ? f.second[c] * 299792458.0 : 0.0);
        }
        // Without an aperture, spin or fields that vary, nothing but birth and
        // lifetime gates a step: the whole chunk goes in one call, where the
        // grid's step alone meets the bounds. A static magnetic field keeps
        // each particle's energy, so the grid that meets its bound for every
        // particle at the chunk's start meets it all through.
        StepBounds::Window window[lanes];
        bool fixed = uniform && !v.is_limited() && !b.spin;
        if (fixed && !(bounds.empty() && !std::isfinite(cap))) {
            fixed = std::fabs(dt) <= cap && f.first[0] == 0.0 && f.first[1] == 0.0 && f.first[2] == 0.0;
            for (size_t k = 0; fixed && k < n; ++k)
                fixed = bounds.clear_on_grid(b.Z[k], b.E[k], b.Q[k], true, f, window[k]);
        }
        // In pieces, so that a request to stop is heard within a chunk.
        const size_t piece = std::max<size_t>(1, stop_period / n);
        for (size_t first = 0; fixed && first < chunk; first += piece) {
            if (stop(j, n * piece))
                return;
            leapfrog_fixed_field_chunk(b, {t0, dt, t_lo, t_hi, std::min(chunk, first + piece), backward, first});
        }
        // Each particle's own steps within a step of the grid, as the fields
        // where it is bound them: `at` its time, `last` its last step's
        // length; a particle whose steps were never cut kicks as the grid
        // alone would have it.
        double at[lanes], last[lanes];
        bool cut[lanes];
        std::fill(last, last + lanes, 0.0);
        std::fill(cut, cut + lanes, false);
        const bool bounded = !bounds.empty() || std::isfinite(cap), grid_fits = std::fabs(dt) <= cap;
        for (size_t i = 0; !fixed && i < chunk; ++i) {
            if (stop(j, n))
                return;
            const double G = t0 + double(i) * dt, F = clamp(G + dt);
            if (backward ? F >= G : F <= G)
                break;
            for (size_t k = 0; k < n; ++k)
                at[k] = backward ? std::min(G, b.t0[k]) : std::max(G, b.t0[k]);
            for (bool more = true; more;) {
                more = false;
                for (size_t k = 0; k < n; ++k) {
                    b.I[k] = b.w[k] = 0.0;
                    // From the columns alone: the particle's record lies far apart.
                    if (b.lost[k] || !(backward ? b.t0[k] >= F : b.t0[k] <= F) || at[k] == F)
                        continue;
                    const double s = at[k];
                    if (outside(q, b.X[k], b.Y[k], b.Z[k]) ||
                        (!uniform && !field_at(q, b.X[k], b.Y[k], b.Z[k], s, f))) {
                        b.lost[k] = true, b.t_lost[k] = s;
                        continue;
                    }
                    if (!uniform)
                        set_field(b, k, f);
                    double end = F;
                    const bool up = backward ? b.Pz[k] < 0.0 : b.Pz[k] > 0.0;
                    if (bounded && !(grid_fits && bounds.clear_on_grid(b.Z[k], b.E[k], b.Q[k], up, f, window[k]))) {
                        const double x[6] = {b.X[k], b.Y[k], b.Z[k], b.Px[k], b.Py[k], b.Pz[k]};
                        end = step_to(s, F, limit(x, b.m[k], b.Q[k], backward ? -1.0 : 1.0, &f));
                    }
                    b.s[k] = s;
                    b.I[k] = end - s;
                    if (end == F && !cut[k]) {
                        b.w[k] = i == 0 ? b.I[k] / 2 : b.I[k];
                    } else {
                        b.w[k] = (last[k] + b.I[k]) / 2;
                        cut[k] = true;
                    }
                    last[k] = b.I[k];
                    at[k] = end;
                    more |= end != F;
                    if (b.spin && !std::isnan(b.p[k]->anomalous_magnetic_moment)) {
                        const ParticleT &p = *b.p[k];
                        state_of(b, k, y);
                        take_species(p, species);
                        lorentz_rates(y, b.E[k], b.inv_E[k], f.first, f.second, species, dydt);
                        for (int c = 0; c < 3; ++c)
                            b.S[c][k] += dydt[7 + c] * b.I[k];
                    }
                }
                leapfrog_kick_drift(b); // an idle particle has w = I = 0 and stays where it is
            }
        }
        const double D = t0 + double(chunk) * dt;
        if (fixed) {
            // Nothing to meet at D either: the closing half kick runs over the
            // columns, and one pass writes the records back.
            for (size_t k = 0; k < n; ++k) {
                const double ie = b.inv_E[k];
                const StaticVector<3> F = lorentz_force(b.k[k], {b.Px[k] * ie, b.Py[k] * ie, b.Pz[k] * ie},
                                                        {b.Ef[0][k], b.Ef[1][k], b.Ef[2][k]},
                                                        {b.cB[0][k], b.cB[1][k], b.cB[2][k]});
                if (!b.lost[k] && (backward ? b.t0[k] > D : b.t0[k] < D))
                    b.Px[k] += F[0] * dt / 2, b.Py[k] += F[1] * dt / 2, b.Pz[k] += F[2] * dt / 2;
            }
            for (size_t k = 0; k < n; ++k) {
                state_of(b, k, y);
                store_state(y, *b.p[k]);
                if (b.lost[k])
                    b.p[k]->t_lost = origin + b.t_lost[k];
            }
            return;
        }
        for (size_t k = 0; k < n; ++k) {
            ParticleT &p = *b.p[k];
            state_of(b, k, y);
            if (!b.lost[k] && (backward ? b.t0[k] > D : b.t0[k] < D)) {
                if (!field_at(q, y, D, f)) {
                    b.lost[k] = true, b.t_lost[k] = D;
                } else {
                    take_species(p, species);
                    lorentz_rates(y, b.E[k], b.inv_E[k], f.first, f.second, species, dydt);
                    const double half = (cut[k] ? last[k] : dt) / 2;
                    for (int c = 3; c < 6; ++c)
                        y[c] += dydt[c] * half;
                }
            }
            store_state(y, p);
            if (b.lost[k])
                p.t_lost = origin + b.t_lost[k];
        }
    }

    void integrate_gsl(ParticleT &p, double t0, size_t j) {
        const double F = clamp(t0 + double(chunk) * dt);
        if ((backward ? F >= t0 : F <= t0) || !exists_at(p, F))
            return;
        double time = backward ? std::min(t0, birth(p)) : std::max(t0, birth(p));
        double y[10];
        load_state(p, y);
        take_species(p, params[j]);
        int status = GSL_SUCCESS;
        if (fixed_steps()) {
            // The steps of the time grid, the first and last cut to the
            // particle's birth and to the end of tracking, each cut further
            // where the fields bound it.
            for (size_t i = 0; i < chunk && status == GSL_SUCCESS && !stop(j, 1); ++i) {
                const double end = clamp(t0 + double(i + 1) * dt);
                if (backward ? end < time : end > time)
                    status = yoshida_to(y, time, end, params[j], j);
            }
            if (status == Parallel_ODE_Solver::stopped)
                return;
        } else {
            gsl_odeiv2_driver *d = solver.gsl_drivers[j];
            restart(d, dt);
            status = driver_to(d, y, time, F, params[j], j);
            if (status != GSL_SUCCESS)
                gsl_odeiv2_driver_reset(d);
        }
        const bool lost = status == GSL_EBADFUNC;
        if (status != GSL_SUCCESS && !lost)
            failed = true;
        store_state(y, p);
        if (lost || p.lifetime <= 0.0)
            p.t_lost = origin + time;
    }

    // The host asked to stop: the run ends as a failure of an element would
    // end the lattice's.
    [[noreturn]] void interrupt() const {
        HVX::error() << "tracking is interrupted\n";
        throw HVX::Interrupted();
    }

    // One chunk for every bunch; false on an integration error.
    bool integrate() {
        failed = false;
        if (solver.odeint_algorithm == Parallel_ODE_Solver::LEAPFROG)
            bounds.grid(std::fabs(dt), reach);
        const double t0 = clock;
        for (size_t b = 0; b < beam.size(); ++b) {
            auto &particles = beam[b].get_particles();
            HVX::parallel_for(
                particles.size(),
                [&](size_t j, size_t first, size_t last) {
                    if (solver.odeint_algorithm == Parallel_ODE_Solver::LEAPFROG) {
                        Block block;
                        for (size_t i = first; i < last; ++i) {
                            if (particles[i].is_valid())
                                block.p[block.n++] = &particles[i];
                            if (block.n == lanes || (i + 1 == last && block.n)) {
                                integrate_leapfrog(block, t0, params[j], j);
                                block.n = 0;
                            }
                        }
                        return;
                    }
                    for (size_t i = first; i < last; ++i) {
                        ParticleT &p = particles[i];
                        if (!p.is_valid())
                            continue;
                        if (stop(j, chunk))
                            return;
                        if (solver.odeint_algorithm == Parallel_ODE_Solver::ANALYTIC)
                            integrate_analytic(p, t0, j);
                        else
                            integrate_gsl(p, t0, j);
                    }
                },
                threads);
            if (stop.requested())
                interrupt();
        }
        return !failed;
    }

    // The next chunk: the shortest event interval, unless that is longer than
    // a run without events goes between its continue tests. Then chunks of
    // that length, cut to end on each multiple of the interval: an interval
    // longer than the track neither carries it past its end nor moves its
    // chunks.
    size_t chunk_from(size_t s) const {
        return n_events ? std::min(base_chunk, n_events - s % n_events) : base_chunk;
    }
    void next_chunk() { chunk = chunk_from(steps); }

    void advance_time() {
        const double t_free = clock + double(chunk) * dt;
        clock = clamp(t_free);
        const bool held = clock != t_free;
        cut = cut || held;
        // Held at a bound, the beam stands at the bound itself.
        const double t_new = !held ? origin + clock : clock == t_hi ? t_max_mm : t_min_mm;
        for (Bunch6dT &b : beam)
            b.t = t_new;
        steps += chunk;
        total_steps += chunk;
        refresh_selectors();
    }

    // A particle created at an infinite time ahead is never created: the
    // run does not wait for it, nor for it to move.
    bool goes_on() const {
        if (n_total)
            return steps < n_total;
        if (steps < granted_to)
            return true;
        const double T = clock, inf = std::numeric_limits<double>::infinity(), never = backward ? -inf : inf;
        for (const Bunch6dT &b : beam)
            for (const ParticleT &p : b.get_particles())
                if (inside(p) && p.t0 != never &&
                    ((backward ? T >= birth(p) : birth(p) >= T) || p.Px != 0.0 || p.Py != 0.0 || p.Pz != 0.0))
                    return true;
        return false;
    }

    // ---- crossings --------------------------------------------------------
    // The crossing of p with the plane, found by integrating a copy of it
    // along straight-line estimates of at most |dt| each. False when they do
    // not settle: a particle at rest, or one that a field keeps from coming
    // back to the plane, would search forever. Twice the estimated number of
    // steps, and a margin for the estimates of a curved path, are allowed.
    bool bring_onto(const ParticleT &p, const Frame &plane, size_t j, Particle &r) {
        VolumeOdeParams &q = params[j];
        take_species(p, q);
        // A lost particle may stand past the wall that stopped it, where no
        // field is defined; it came there through the bore.
        struct Walls {
            VolumeOdeParams &q;
            ~Walls() { q.walls = true; }
        } walls{q};
        q.walls = std::isnan(p.t_lost);
        double tau = std::isnan(p.t_lost) ? clock : p.t_lost - origin;
        double y[10];
        load_state(p, y);
        gsl_odeiv2_driver *d = crossing.gsl_drivers[j];
        size_t limit = 100;
        for (size_t n = 0;; ++n) {
            const StaticVector<3> x = StaticVector<3>(y[0], y[1], y[2]) / plane;
            const double E = hypot4(q.mass, y[3], y[4], y[5]);
            const StaticVector<3> beta = StaticVector<3>(y[3] / E, y[4] / E, y[5] / E) / plane.rotation;
            const double h = -x[2] / beta[2];
            const double sigma = h > 0 ? std::min(std::fabs(dt), h) : h < 0 ? -std::min(std::fabs(dt), -h) : 0.0;
            if (sigma == 0.0 || std::isnan(sigma))
                break;
            if (n == 0 && std::isfinite(h))
                limit += 2 * size_t(std::min(std::ceil(std::fabs(h / dt)), 1e7));
            if (n == limit || stop(j, 1))
                return false;
            int status;
            if (fixed_steps()) {
                status = yoshida_to(y, tau, tau + sigma, q, j);
                if (status == Parallel_ODE_Solver::stopped)
                    return false;
            } else {
                restart(d, sigma);
                status = driver_to(d, y, tau, tau + sigma, q, j);
                if (status == Parallel_ODE_Solver::stopped)
                    return false;
                if (status != GSL_SUCCESS)
                    gsl_odeiv2_driver_reset(d);
            }
            if (status != GSL_SUCCESS || 1e4 * std::fabs(sigma) <= std::fabs(dt))
                break;
        }
        const StaticVector<3> x = StaticVector<3>(y[0], y[1], y[2]) / plane;
        const StaticVector<3> P = StaticVector<3>(y[3], y[4], y[5]) / plane.rotation;
        r = Particle();
        r.mass = p.mass, r.Q = p.Q, r.N = p.N;
        r.x = x[0], r.y = x[1];
        r.xp = 1000.0 * P[0] / P[2], r.yp = 1000.0 * P[1] / P[2];
        r.t = origin + tau;
        r.Pc = norm(P);
        r.S_lost = std::numeric_limits<double>::quiet_NaN();
        r.lifetime = p.lifetime + y[6];
        r.id = p.id, r.pdg_id = p.pdg_id;
        r.anomalous_magnetic_moment = p.anomalous_magnetic_moment;
        if (!std::isnan(p.anomalous_magnetic_moment)) {
            const StaticVector<3> S = StaticVector<3>(y[7], y[8], y[9]) / plane.rotation;
            r.Sx = S[0], r.Sy = S[1], r.Sz = S[2];
        } else
            r.Sx = r.Sy = r.Sz = 0.0;
        return true;
    }

    // A particle whose crossing cannot be found goes no further: lost where
    // it stands (or where it was lost already), not recorded.
    void lose(ParticleT &p) const {
        if (std::isnan(p.t_lost))
            p.t_lost = t();
    }

    static void merge(std::vector<Found> &found, std::map<size_t, Particle> &into) {
        for (Found &f : found)
            for (auto &[serial, rec] : f)
                into.emplace(serial, rec); // the first record of a particle stays
    }

    void record_planes() {
        const double T = clock;
        for (size_t b = 0; b < beam.size(); ++b) {
            auto &particles = beam[b].get_particles();
            auto &flags = plane_flags[b];
            const auto &serial = serials[b];
            HVX::parallel_for(
                particles.size(),
                [&](size_t j, size_t first, size_t last) {
                    found0[j].clear();
                    found1[j].clear();
                    Particle r;
                    for (size_t i = first; i < last; ++i) {
                        ParticleT &p = particles[i];
                        if (flags[i] != 0 || !exists_at(p, T))
                            continue;
                        const StaticVector<3> X(p.X, p.Y, p.Z);
                        const bool beyond = (X / v.s1)[2] > 0.0;
                        if (!beyond && (X / v.s0)[2] >= 0.0)
                            continue;
                        flags[i] = beyond ? 1 : -1;
                        if (bring_onto(p, beyond ? v.s1 : v.s0, j, r))
                            (beyond ? found1 : found0)[j].emplace_back(serial[i], r);
                        else if (stop.requested())
                            return;
                        else
                            lose(p);
                    }
                },
                threads);
            if (stop.requested())
                interrupt();
            merge(found0, at_s0[b]);
            merge(found1, at_s1[b]);
            for (auto &f : found0)
                f.clear();
            for (auto &f : found1)
                f.clear();
        }
    }

    void record_screens() {
        const double T = clock;
        for (size_t k = 0; k < screens.size(); ++k) {
            const Frame &plane = screens[k].frame;
            Screen *screen = screens[k].screen;
            for (size_t b = 0; b < beam.size(); ++b) {
                auto &particles = beam[b].get_particles();
                auto &side = sides[k][b];
                const auto &serial = serials[b];
                HVX::parallel_for(
                    particles.size(),
                    [&](size_t j, size_t first, size_t last) {
                        found0[j].clear();
                        Particle r;
                        for (size_t i = first; i < last; ++i) {
                            ParticleT &p = particles[i];
                            if (!exists_at(p, T) || side[i] == 0 || side_of(p, plane) == side[i])
                                continue;
                            if (!bring_onto(p, plane, j, r)) {
                                if (stop.requested())
                                    return;
                                lose(p);
                                side[i] = 0;
                                continue;
                            }
                            if (screen) {
                                if (flag && screen->t0_is_unset()) {
                                    std::lock_guard<std::mutex> lock(TimeDependent_Field::mutex);
                                    if (screen->t0_is_unset())
                                        screen->store_t0(r.t);
                                }
                                if (!(std::fabs(r.x) <= screen->half_width && std::fabs(r.y) <= screen->half_height))
                                    continue;
                                if (!(std::fabs(r.t - screen->get_t0()) <= screen->half_time_window))
                                    continue;
                            }
                            side[i] = 0;
                            found0[j].emplace_back(serial[i], r);
                        }
                    },
                    threads);
                if (stop.requested())
                    interrupt();
                merge(found0, at_screens[k][b]);
                for (auto &f : found0)
                    f.clear();
            }
        }
    }

    // ---- lost particles ---------------------------------------------------
    void remove_lost() {
        for (size_t b = 0; b < beam.size(); ++b) {
            Bunch6dT &bunch = beam[b];
            const auto &lost = bunch.remove_lost_particles(&index);
            v.lost_particles.insert(v.lost_particles.end(), lost.begin(), lost.end());
            if (lost.empty())
                continue;
            const size_t n = index.size();
            flags_tmp.resize(n);
            for (size_t i = 0; i < n; ++i)
                flags_tmp[i] = index[i] < plane_flags[b].size() ? plane_flags[b][index[i]] : 0;
            plane_flags[b].swap(flags_tmp);
            serials_tmp.resize(n);
            for (size_t i = 0; i < n; ++i)
                serials_tmp[i] = index[i] < serials[b].size() ? serials[b][index[i]] : next_serial[b]++;
            serials[b].swap(serials_tmp);
            for (size_t k = 0; k < screens.size(); ++k) {
                auto &side = sides[k][b];
                flags_tmp.resize(n);
                for (size_t i = 0; i < n; ++i) {
                    const ParticleT &p = bunch.get_particle(i);
                    flags_tmp[i] = index[i] < side.size() ? side[index[i]]
                                   : p.is_valid()         ? starting_side_of(p, screens[k].frame, backward)
                                                          : 0;
                }
                side.swap(flags_tmp);
            }
        }
    }

    // ---- events -----------------------------------------------------------
    void table_row() {
        row_at = clock;
        const std::string &sel = v.tt_select;
        if (sel == "active_in_volume")
            v.transport_table.append(beam, active_in_volume());
        else if (sel == "all_in_volume")
            v.transport_table.append(beam, inside);
        else if (sel == "active")
            v.transport_table.append(beam, active());
        else
            v.transport_table.append(beam);
    }

    void watch_point() {
        wp_at = clock;
        write_watch_point(v, wp_counter, beam, active(), beam.size());
    }

    // An event's kicks, leapfrog fashion: each stands for half the time
    // since the event's last kick and half the time to its next, as long as
    // these really last: the phase's end closes the last interval with a half
    // kick of its own, and an interval longer than the track is the track. A
    // run without a bound goes on to the next kick of an event within the
    // volume's length, as a bounded one would, whatever its continue tests
    // find: a kick's half ahead then stands for time the run tracks. Of a
    // longer interval it knows only that it goes on to its next continue
    // test: the half ahead is granted up to there, and the next kick makes up
    // the rest.
    struct Kicks {
        size_t from = 0;       // step of the last kick
        double t_from = 0.0;   // its time on the clock, mm/c
        double granted = 0.0;  // mm/c ahead that it stood for
        double interval = 0.0; // mm/c, handed to the effects
    };
    Kicks sc_kicks, cfx_kicks;
    bool cut = false; // a chunk was held at a bound
    size_t granted_to = 0; // step that the kicks' halves ahead reach

    // The time (mm/c) the clock will run from now to step `to`.
    double time_to(size_t to) const {
        const double T = double(to - steps) * dt, end = clamp(clock + T);
        return end == clock + T ? T : end - clock;
    }
    // Where the half ahead of a kick of an event of interval n ends: at the
    // event's next kick or the phase's end; without a bound, at the next
    // continue test.
    size_t next_kick(size_t n) const {
        if (!n_total && !within_reach(n))
            return steps + chunk_from(steps);
        // Chunks end on the multiples of the shortest interval up to the
        // first at or past the budget; the event is due at the first chunk
        // end past its next multiple.
        const size_t next = (steps / n + 1) * n, due = (next + n_events - 1) / n_events * n_events;
        if (!n_total)
            return due;
        const size_t end = n_events <= n_total ? (n_total + n_events - 1) / n_events * n_events : n_total;
        return std::min(due, end);
    }
    // The time of a kick of an event of interval n now, the one closing the
    // phase when `last`.
    double kick_time(Kicks &k, size_t n, bool last) {
        const double behind = steps == k.from ? 0.0 : cut ? clock - k.t_from : double(steps - k.from) * dt;
        const size_t to = last ? steps : next_kick(n);
        granted_to = std::max(granted_to, to);
        const double ahead = last ? 0.0 : time_to(to);
        const double time = (behind - k.granted) + ahead * 0.5;
        k.interval = last ? behind : ahead;
        k.from = steps, k.t_from = clock, k.granted = ahead * 0.5;
        return time;
    }

    void space_charge(bool last) {
        const double time = kick_time(sc_kicks, n_sc, last);
        const std::shared_ptr<SpaceCharge> engine = HVX::SC_engine;
        if (!engine) {
            if (!sc_warned)
                HVX::warning() << "no space-charge engine is set: space-charge kicks are skipped\n";
            sc_warned = true;
            return;
        }
        for (Bunch6dT &b : beam) {
            if (b.size() == 0)
                continue;
            engine->compute_force(sc_force, b, active());
            b.kick(sc_force, time, active());
        }
    }

    void collective(bool last) {
        const double time = kick_time(cfx_kicks, n_cfx, last);
        auto [received, created] = v.accumulate_forces_from_collective_effects(cfx_forces, beam, cfx_kicks.interval,
                                                                              active());
        // The new particles' sides first, then kicks and appends.
        for (size_t k = 0; k < screens.size(); ++k)
            for (size_t b = 0; b < beam.size() && b < created.size(); ++b) {
                const auto &fresh = created[b].get_particles();
                auto &side = sides[k][b];
                const size_t old = side.size();
                side.resize(old + fresh.size(), 0);
                for (size_t i = 0; i < fresh.size(); ++i)
                    side[old + i] = fresh[i].is_valid() ? starting_side_of(fresh[i], screens[k].frame, backward) : 0;
            }
        for (size_t b = 0; b < beam.size(); ++b) {
            if (received[b])
                beam[b].kick(cfx_forces[b], time, active());
            if (b < created.size() && created[b].size()) {
                beam[b].append(created[b]);
                plane_flags[b].resize(beam[b].size(), 0);
                while (serials[b].size() < beam[b].size())
                    serials[b].push_back(next_serial[b]++);
            }
        }
    }

    // The clock (mm/c) of the last row and watch point: the phase after an
    // emission opens where the emission's last chunk may have written them.
    double row_at = std::numeric_limits<double>::quiet_NaN(), wp_at = row_at;

    void opening_events() {
        sc_kicks = cfx_kicks = Kicks{0, clock};
        cut = false;
        granted_to = 0;
        if (n_tt && row_at != clock)
            table_row();
        if (n_wp && wp_at != clock)
            watch_point();
        if (n_sc)
            space_charge(false);
        if (n_cfx)
            collective(false);
    }

    // The kicks also close the phase on its last chunk, due or not.
    void due_events(bool last) {
        const auto due = [&](size_t n) { return n && steps / n != (steps - chunk) / n; };
        if (due(n_tt))
            table_row();
        if (due(n_wp))
            watch_point();
        if (due(n_sc) || (last && n_sc))
            space_charge(last);
        if (due(n_cfx) || (last && n_cfx))
            collective(last);
    }

    // ---- results ----------------------------------------------------------
    static std::vector<Bunch6d> to_bunches(const Records &records, double S) {
        std::vector<Bunch6d> out(records.size());
        for (size_t b = 0; b < records.size(); ++b) {
            out[b].S = S;
            auto &particles = out[b].get_particles();
            particles.reserve(records[b].size());
            for (const auto &[serial, rec] : records[b])
                particles.push_back(rec);
        }
        return out;
    }

    void finish(size_t n_own, size_t n_scr) {
        const double L = v.get_length();
        v.beams_at_screens.assign(n_scr, Beam());
        v.beams_at_screen_planes.assign(n_own, Beam());
        const auto as_beam = [](std::vector<Bunch6d> bunches) {
            Beam out;
            for (Bunch6d &b : bunches)
                out.append(b);
            return out;
        };
        HVX::parallel_for(
            screens.size() + 2,
            [&](size_t, size_t first, size_t last) {
                for (size_t item = first; item < last; ++item) {
                    if (item == 0)
                        v.bunches_at_s0 = to_bunches(at_s0, 0.0);
                    else if (item == 1)
                        v.bunches_at_s1 = to_bunches(at_s1, L);
                    else {
                        const size_t k = item - 2;
                        if (k < n_own)
                            v.beams_at_screen_planes[k] =
                                as_beam(to_bunches(at_screens[k], double(k + 1) * L / double(n_own + 1)));
                        else if (k < n_own + n_scr)
                            v.beams_at_screens[k - n_own] =
                                as_beam(to_bunches(at_screens[k], screens[k].frame.origin[2] / 1000.0));
                        else {
                            const std::vector<Bunch6d> bunches = to_bunches(at_screens[k], 0.0);
                            Bpm &bpm = static_cast<Bpm &>(*v.bpms[k - n_own - n_scr].element);
                            if (!bunches.empty() && bunches[0].get_ngood() > 0) {
                                const Particle a = bunches[0].get_average_particle();
                                bpm.take_reading(StaticVector<3>(a.x, a.y, a.t), bunches[0].get_total_charge());
                            }
                        }
                    }
                }
            },
            threads);
    }

    ~TimeTracking() {
        solver.free_gsl_drivers();
        crossing.free_gsl_drivers();
    }
};

// Puts back what a call changes in the volume, on every way out.
struct Restore {
    Volume &v;
    std::vector<Volume::Element_3d> elements;
    double t_max_mm, tt_dt_mm, sc_dt_mm, cfx_dt_mm;
    explicit Restore(Volume &volume)
        : v(volume), elements(volume.elements), t_max_mm(volume.t_max_mm), tt_dt_mm(volume.tt_dt_mm),
          sc_dt_mm(volume.sc_dt_mm), cfx_dt_mm(volume.cfx_dt_mm) {}
    void options() {
        v.t_max_mm = t_max_mm;
        v.tt_dt_mm = tt_dt_mm;
        v.sc_dt_mm = sc_dt_mm;
        v.cfx_dt_mm = cfx_dt_mm;
    }
    ~Restore() {
        v.elements.lent() = std::move(elements);
        options();
    }
};

} // namespace

BeamT Volume::track_beamt(BeamT beam, bool flag) {
    const HVX::Counted busy_tracking(busy), tracking(tracks);
    HVX::error(0);
    HVX::warning(0);
    transport_table.clear();
    bunches_at_s0.clear();
    bunches_at_s1.clear();
    beams_at_screens.clear();
    beams_at_screen_planes.clear();
    lost_particles.clear();
    for (const Element_3d &r : bpms)
        static_cast<Bpm &>(*r.element).clear_reading();
    if (dt_mm == 0.0) {
        if (verbosity > 0)
            HVX::error() << "dt_mm should be != 0. Tracking isn't performed.\n";
        return beam;
    }
    const bool backward = dt_mm < 0.0;
    const bool alive = std::any_of(beam.begin(), beam.end(), [](const Bunch6dT &b) { return b.get_ngood() > 0; });
    // At an infinite time no step has a length: the loop would never end
    // while a particle is alive.
    if (beam.size() && !std::isfinite(beam[0].t) && alive) {
        HVX::error() << "the beam's time is not finite. Tracking isn't performed.\n";
        return beam;
    }

    follow_element_lengths();
    // Such planes would keep every particle inside for good.
    if (alive && exit_behind_entrance(s0, s1) && std::isinf(backward ? t_min_mm : t_max_mm)) {
        HVX::error() << planes_out_of_order(s0, s1) << ". Tracking isn't performed.\n";
        return beam;
    }
    if (alive)
        warn_of_idle_kicks();

    if (backtrack_at_entrance && beam.size()) {
        const auto counts = [](const Bunch6dT &b, const ParticleT &p) { return p.is_valid() && b.t >= p.t0; };
        double h = -std::numeric_limits<double>::infinity();
        for (const Bunch6dT &b : beam)
            for (const ParticleT &p : b.get_particles())
                if (counts(b, p)) {
                    const double z = (StaticVector<3>(p.X, p.Y, p.Z) / s0)[2];
                    const double E = hypot4(p.mass, p.Px, p.Py, p.Pz);
                    const double bz = (StaticVector<3>(p.Px, p.Py, p.Pz) / E / s0.rotation)[2];
                    h = std::max(h, z / bz);
                }
        if (!(h < -1.7976931348623157e308)) {
            for (Bunch6dT &b : beam) {
                for (ParticleT &p : b.get_particles())
                    if (counts(b, p))
                        p.drift(-h);
                b.t -= h;
            }
        }
    }

    const double t_start = beam.size() ? beam[0].t : 0.0; // mm/c
    Restore restore(*this);
    // Screens record crossings instead of adding a field; monitors get
    // screens of their own for the call.
    std::vector<std::shared_ptr<Screen>> bpm_screens;
    TimeTracking run(*this, beam, flag);
    run.set_direction(backward);
    size_t n_scr = 0;
    for (const SCREEN &s : screen_planes)
        run.screens.push_back(SCREEN{s.frame, nullptr});
    for (const Element_3d &r : restore.elements)
        if (auto *s = dynamic_cast<Screen *>(r.element.get())) {
            run.screens.push_back(SCREEN{r.frame, s});
            ++n_scr;
        }
    for (const Element_3d &r : bpms) {
        bpm_screens.push_back(std::make_shared<Screen>());
        run.screens.push_back(SCREEN{r.frame, bpm_screens.back().get()});
    }
    std::erase_if(elements.lent(), [](const Element_3d &r) { return dynamic_cast<Screen *>(r.element.get()) != nullptr; });
    run.prepare();

    // Particles still to be emitted call for a phase of their own when
    // collective effects act; one created at an infinite time ahead never is.
    double first = std::numeric_limits<double>::infinity(), last = -first;
    using Births = std::pair<double, double>; // earliest and latest t0 (mm/c)
    for (const Bunch6dT &b : beam) {
        const auto &particles = b.get_particles();
        const auto births = HVX::parallel_accumulate<Births>(particles.size(), [&](Births &s, size_t i0, size_t i1) {
            s = {first, last};
            for (size_t i = i0; i < i1; ++i)
                if (const ParticleT &p = particles[i]; p.is_valid() && !run.active()(p) && std::isfinite(p.t0))
                    s = {std::min(s.first, p.t0), std::max(s.second, p.t0)};
        });
        for (const Births &s : births)
            first = std::min(first, s.first), last = std::max(last, s.second);
    }
    const double emission_time = first <= last ? last - first : 0.0;
    const bool collective = sc_dt_mm != 0.0 || cfx_dt_mm != 0.0;
    const bool emission = emission_time != 0.0 && std::isfinite(emission_time) && collective;

    for (int phase = emission ? 0 : 1; phase < 2; ++phase) {
        if (phase == 0) {
            if (verbosity > 0)
                HVX::info() << "emission time = " << emission_time << " mm/c (" << emission_time / HVX::ps
                            << " ps)" << std::endl;
            t_max_mm = run.t() + emission_time * emission_range;
            const double step = emission_time / double(std::max<size_t>(1, emission_nsteps));
            tt_dt_mm = restore.tt_dt_mm != 0.0 ? step : 0.0;
            sc_dt_mm = restore.sc_dt_mm != 0.0 ? step : 0.0;
            cfx_dt_mm = restore.cfx_dt_mm != 0.0 ? step : 0.0;
        } else if (emission) {
            if (verbosity > 0)
                HVX::info() << "emission completed, tracking continues from t = " << run.t() << " mm/c" << std::endl;
            restore.options();
        }

        run.set_bounds(t_min_mm, t_max_mm);
        const double bound = backward ? t_min_mm : t_max_mm;
        // A bound the bunch has reached leaves nothing to do, as one behind
        // it, infinite or not: the clock, held at the bound, would never end
        // the run. Only an infinite bound ahead leaves the budget open.
        const double remaining = bound - run.t();
        if (!(backward ? remaining < 0.0 : remaining > 0.0)) {
            if (verbosity > 0) {
                std::cout << "\n";
                HVX::info() << "total number of integration steps = 0";
            }
            return beam;
        }

        // The grid of events and chunks; each particle's steps within it are
        // bounded where it is by the fields it meets, and by dt_mm when set.
        const double L = get_length();
        double dt = std::min(1000.0 * L, std::fabs(dt_mm));
        for (double o : {cfx_dt_mm, sc_dt_mm, wp_dt_mm, tt_dt_mm})
            if (o != 0.0)
                dt = std::min(dt, std::fabs(o));
        if (dt == 0.0 || std::isinf(dt))
            dt = 1.0;
        if (backward)
            dt = -dt;
        // A time that a step no longer moves is never left, nor reached.
        const auto unmoved = [dt](double T) { return T + dt == T; };
        const char *ending = phase == 1 && emission ? " Tracking ends after the emission phase.\n"
                                                    : " Tracking isn't performed.\n";
        if (alive && unmoved(run.t())) {
            HVX::error() << "the beam's time (" << run.t() << " mm/c) is too far from 0 for a step of "
                         << std::fabs(dt) << " mm/c to move it." << ending;
            return beam;
        }
        // Nor does a step too short to move a particle across the volume:
        // its positions would stand still while the clock crept on.
        if (alive && unmoved(1000.0 * L)) {
            HVX::error() << "a step of " << std::fabs(dt) << " mm/c is too short to move a particle in a volume of "
                         << 1000.0 * L << " mm." << ending;
            return beam;
        }
        if (const double farthest = backward ? first : last; first <= last && unmoved(farthest)) {
            HVX::error() << "a particle is created at t0 = " << farthest << " mm/c, too far from 0 for steps of "
                         << std::fabs(dt) << " mm/c to reach." << ending;
            return beam;
        }
        // Held below any count a run could reach, so that an infinite
        // interval converts: it is never due.
        const auto steps_of = [&](double o) {
            const double n = std::ceil(std::fabs(o / dt));
            return o == 0.0 ? size_t(0) : n < 1e18 ? size_t(n) : size_t(1e18);
        };
        run.dt = dt;
        run.cap = std::fabs(dt_mm);
        run.n_cfx = steps_of(cfx_dt_mm);
        run.n_sc = steps_of(sc_dt_mm);
        run.n_tt = steps_of(tt_dt_mm);
        run.n_wp = steps_of(wp_dt_mm);
        run.n_total = std::isinf(bound) ? 0 : steps_of(remaining);
        run.n_events = 0;
        for (size_t n : {run.n_cfx, run.n_sc, run.n_wp, run.n_tt})
            if (n && (run.n_events == 0 || n < run.n_events))
                run.n_events = n;
        run.base_chunk = run.n_total ? run.n_total
                                     : size_t(std::clamp(std::ceil(std::fabs(1000.0 * L / dt / 10.0)), 1.0, 100.0));
        run.kick_reach = 1000.0 * L;
        // Such a run goes on to its kicks whatever its continue tests find:
        // its chunks end on its events, as a bounded run's do.
        if (!run.n_total && (run.within_reach(run.n_sc) || run.within_reach(run.n_cfx)))
            run.base_chunk = std::max(run.base_chunk, run.n_events);
        run.steps = 0;

        run.opening_events();
        bool go_on = true;
        while (go_on) {
            if (HVX::interrupted())
                run.interrupt();
            if (verbosity > 0)
                std::cout << (phase == 0 ? "\x1b[2K\rinfo: emission tracking in progress, t = "
                                         : "\x1b[2K\rinfo: tracking in progress, t = ")
                          << std::fixed << std::setprecision(1) << run.t() << " mm/c" << std::flush;
            run.next_chunk();
            if (!run.integrate()) {
                HVX::error() << "an error occurred integrating the equations of motion, consider reducing the "
                                "integration step\n";
                break;
            }
            run.advance_time();
            go_on = run.goes_on();
            run.record_planes();
            run.record_screens();
            run.remove_lost();
            run.due_events(!go_on);
        }
        if (verbosity > 0)
            std::cout << "\n";
    }

    run.finish(screen_planes.size(), n_scr);
    elements.lent() = std::move(restore.elements);
    restore.elements = elements;
    for (size_t k = 0, n = 0; k < run.screens.size(); ++k)
        if (k >= screen_planes.size() && n < n_scr)
            run.screens[k].screen->beam = beams_at_screens[n++];
    if (verbosity > 0)
        HVX::info() << "total number of integration steps = " << run.total_steps << std::endl;
    warn_if_nobody_existed(beam, t_start);
    return beam;
}
