#ifndef HALVEX_TRACKING_VOLUME_TIME_TRACKING_HPP
#define HALVEX_TRACKING_VOLUME_TIME_TRACKING_HPP

// One call of a volume's time tracking: the loop (volume_tracking.cpp), the
// schemes' steps (volume_time_schemes.cpp, volume_time_leapfrog.cpp) and the
// crossings, records and events (volume_time_records.cpp).

#include <atomic>
#include <cstdint>
#include <map>

#include <gsl/gsl_odeiv2.h>

#include "beam/particle.hpp"
#include "core/hvx.hpp"
#include "elements/integrators/parallel_ode_solver.hpp"
#include "tracking/volume.hpp"
#include "tracking/volume_leapfrog.hpp"
#include "tracking/volume_steps.hpp"
#include "tracking/volume_tracking.hpp"

namespace volume_time {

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

// The momentum P (MeV/c) brought back along its own direction to the squared
// magnitude n0 (MeV/c)^2. Added, not multiplied in: a factor 1 + x rounds x
// to an ulp of 1.
inline void hold_magnitude(double n0, double P[3]) {
    const double n = dot3(P, P), r = (n0 - n) / n, c = r / (1.0 + std::sqrt(1.0 + r)); // sqrt(1 + r) - 1
    if (std::isfinite(c))
        P[0] += P[0] * c, P[1] += P[1] * c, P[2] += P[2] * c;
}

// Where a particle at (x, y, z) mm is lost: outside the aperture between the
// planes.
inline bool outside(const VolumeOdeParams &q, double x, double y, double z) {
    return !q.volume->is_point_inside_aperture(x, y) && is_between_planes(StaticVector<3>(x, y, z), q.s0, q.s1);
}

// Whether a particle can move on in the field: a component that is NaN or
// infinite (a wall's NaN, a user's field) loses it where it is.
inline bool finite_field(const FieldPair &f) {
    bool ok = true;
    for (int i = 0; i < 3; ++i)
        ok &= std::isfinite(f.first[i]) & std::isfinite(f.second[i]);
    return ok;
}

// The field at (x, y, z) mm and time t mm/c from the origin; false where it
// is undefined.
inline bool field_at(const VolumeOdeParams &q, double x, double y, double z, double t, FieldPair &f) {
    const Volume &volume = *q.volume;
    // Static fields alone need no call.
    f = volume.elements.empty() ? FieldPair(volume.static_Efield, volume.static_Bfield)
        : q.walls               ? volume.get_field(x, y, z, q.origin + t)
                                : volume.get_field_through_walls(x, y, z, q.origin + t);
    return finite_field(f);
}

// Both tests for a particle at y.
inline bool field_at(const VolumeOdeParams &q, const double y[10], double t, FieldPair &f) {
    return !(q.walls && outside(q, y[0], y[1], y[2])) && field_at(q, y[0], y[1], y[2], t, f);
}

using Records = std::vector<std::map<size_t, Particle>>; // per bunch: serial -> crossing
using Found = std::vector<std::pair<size_t, Particle>>;  // one worker's crossings

// The state holds the change of the lifetime since the load, not the lifetime
// itself: a stable particle's infinite lifetime would turn the drivers' error
// estimates and tolerances into NaN (inf - inf, 0 * inf).
inline void load_state(const ParticleT &p, double y[10]) {
    y[0] = p.X, y[1] = p.Y, y[2] = p.Z, y[3] = p.Px, y[4] = p.Py, y[5] = p.Pz;
    y[6] = 0.0, y[7] = p.Sx, y[8] = p.Sy, y[9] = p.Sz;
}
inline void store_state(const double y[10], ParticleT &p) {
    p.X = y[0], p.Y = y[1], p.Z = y[2], p.Px = y[3], p.Py = y[4], p.Pz = y[5];
    p.lifetime += y[6], p.Sx = y[7], p.Sy = y[8], p.Sz = y[9];
}
inline void take_species(const ParticleT &p, VolumeOdeParams &q) {
    q.mass = p.mass;
    q.Q = p.Q;
    q.anomalous_magnetic_moment = p.anomalous_magnetic_moment;
}
// A fresh start with step h of either sign (the library's own reset refuses
// a change of direction).
inline void restart(gsl_odeiv2_driver *d, double h) {
    gsl_odeiv2_driver_reset(d);
    d->h = h;
}

inline signed char side_of(const ParticleT &p, const Frame &plane) {
    return (StaticVector<3>(p.X, p.Y, p.Z) / plane)[2] >= 0.0 ? 1 : -1;
}

// The side a particle starts from: one standing on the plane counts as
// coming from the side it moves away from, so that it is recorded there as
// one that crosses it.
inline signed char starting_side_of(const ParticleT &p, const Frame &plane, bool backward) {
    if ((StaticVector<3>(p.X, p.Y, p.Z) / plane)[2] != 0.0)
        return side_of(p, plane);
    const double heading = (StaticVector<3>(p.Px, p.Py, p.Pz) / plane.rotation)[2] * (backward ? -1.0 : 1.0);
    return heading > 0.0 ? -1 : 1;
}


class TimeTracking {
    Volume &v;
    BeamT &beam;
    const bool flag;
    const size_t threads;
    bool backward = false;

    std::vector<VolumeOdeParams> params;
    std::vector<gsl_odeiv2_system> systems;
    Parallel_ODE_Solver solver, crossing;
    // Per particle, its multistep history and where the scheme left it at
    // the end of a chunk: the same particle, untouched between chunks, goes
    // on with it.
    struct History : Parallel_ODE_Solver::History {
        double time = 0.0;                        // mm/c, on the clock
        double mass = 0.0, Q = 0.0, moment = 0.0; // MeV/c^2, e, its anomalous magnetic moment
        double y[10] = {};                        // the state, life as the driver counts it
        uint64_t zones = ~uint64_t(0);            // the fields' zones it stood in
        // yoshida4's and rk4's: the start (mm/c) and state of the step the
        // chunk's end cut short, life counted from the end.
        double from = 0.0, x[10] = {};
        // Whether it holds the particle (MeV/c^2, e) as it stands at `at`
        // (mm/c) in the state s: untouched since.
        bool holds(double at, const double s[10], double m, double q) const {
            return kept && time == at && mass == m && Q == q && std::equal(s, s + 6, y) &&
                   std::equal(s + 7, s + 10, y + 7);
        }
        // Keeps the state s at a chunk's end `at` and the step the end cut
        // short: its start `start` and the state c there.
        void cut(double at, const double s[10], double m, double q, double start, const double c[10]) {
            time = at, mass = m, Q = q, from = start;
            std::copy(s, s + 10, y), std::copy(c, c + 10, x);
            x[6] -= s[6];
        }
    };
    std::vector<History> histories;
    // Per particle, with a step the user set, where leapfrog left it before
    // the step that a chunk's end cut short, and the record that chunk wrote
    // (`at`): the same particle, untouched between chunks, goes on from
    // there, so that a chunk's end leaves its track as one run would.
    struct Resume {
        double at[6] = {}, D = 0.0;      // the record (mm, MeV/c) at the chunk's end D (mm/c)
        double s = 0.0;                  // mm/c, the cut step's start
        double x[6] = {}, S[3] = {};     // the state there
        double E = 0.0, inv_E = 0.0;     // MeV, 1/MeV
        double life = 0.0;               // mm/c, the lifetime the cut step took
        double last = 0.0, rate_due = 0.0, E_last[3] = {}, cB_last[3] = {};
        double before_last = 0.0, held = 0.0, E_prev[3] = {}, cB_prev[3] = {};
        bool kept = false;
    };
    mutable std::vector<std::vector<Resume>> resumes; // per bunch
    // After lost particles are removed: each bunch's size before and its
    // new places to old (empty where it lost none).
    void move_histories(const std::vector<std::pair<size_t, std::vector<size_t>>> &moves);
    // Particles a driver gave up on, lost where it stopped, and the status
    // of the first: said once as the track ends.
    std::atomic<uint64_t> failures{0};
    std::atomic<int> failure_status{GSL_SUCCESS};
    // Particles at rest where no field moves them, in a run without a time
    // limit: they could never leave.
    uint64_t stranded = 0;
    std::atomic<bool> tolerance_held{false}; // the user's tolerance finer than held, said once a track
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
    // mm, MeV/c: the transverse tolerance the Runge-Kutta drivers were made
    // with (NaN: none), which each particle takes its share of.
    double held_transverse = std::numeric_limits<double>::quiet_NaN();
    double held_longitudinal = std::numeric_limits<double>::quiet_NaN();
    bool swings = false; // a field that oscillates in time acts somewhere
    double reach = 1.0;
    bool fields_vary = false; // some element's field varies over space or time
    bool fields_turn = false; // some element's field turns in time
    bool carries = false;     // rk4's steps go on through a chunk's end in a field that reverses
    // The scheme's steps let |P| drift where only a magnetic field acts,
    // which keeps it: each step taken there is brought back to it.
    bool keeps_magnitude = false;

public:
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
    // mm: how far past the exit plane a leaving particle may be carried
    // (StepBounds::past); infinite where no field acts there. A multistep
    // scheme, started afresh each chunk, would lose more on its first-order
    // starts than its tight tolerance loses on the way back. Once prepared.
    double past_exit() const {
        if (solver.odeint_algorithm == Parallel_ODE_Solver::MSADAMS)
            return std::numeric_limits<double>::infinity();
        return bounds.past(backward ? v.s0.origin : v.s1.origin);
    }
    // The share of the fields' scales a scheme's step takes, for the same
    // accuracy.
    static double share_of(int algorithm) { return 1.0 / Parallel_ODE_Solver::substeps_of(algorithm); }
    // And of a field that reverses period after period: through an
    // undulator's five periods rk2's |P| drifted by 1e-5 at the default
    // tolerance, rkf45's and leapfrog's exit slopes by a few times their
    // tolerance of the net kick, which is tiny beside the swing inside
    // (leapfrog at a third: C6+ ions of 25 GeV/c, pitched, 1.1e-3 of it off
    // on the slope across the undulator's plane; now 7.7e-4).
    static double reversing_share_of(int algorithm) {
        switch (algorithm) {
        case Parallel_ODE_Solver::RK2: return 0.1;
        case Parallel_ODE_Solver::RKF45: return 0.5;
        case Parallel_ODE_Solver::LEAPFROG: return 0.3;
        default: return 1.0;
        }
    }
    // Whether the fixed steps (leapfrog's, yoshida4's) run through each
    // chunk, cut by the fields and the user's step alone, rather than at
    // each step of the grid: with a step the user set, and among a mesh's
    // node planes.
    bool runs_through() const { return std::isfinite(cap) || bounds.has_nodes(); }
    // "yoshida4" has no error estimate: under a driver's control every step
    // would be accepted and grow fivefold, so it takes the steps it is given.
    bool fixed_steps() const { return solver.odeint_algorithm == Parallel_ODE_Solver::YOSHIDA4; }

    // The longest step (mm/c) from the state y of a particle of mass and Q.
    // dir: -1 stepping back in time.
    // `f`, when known, the field where the particle is.
    double limit(const double y[10], double mass, double Q, double dir, const FieldPair *f = nullptr) const {
        return std::min(cap, bounds(y, y + 3, mass, Q, reach, dir, nullptr, [f] { return f; }));
    }
    // The same at the time t (mm/c, the clock's) of the step's start, for
    // the Runge-Kutta schemes and the triple jump: within a field sampled
    // in time also up to its next slice, where its slope jumps. Leapfrog
    // steps over them: its kicks sum the force by the trapezoid rule, of
    // second order across a slice still, and steps cut there would leave
    // pieces of unequal length, whose kicks are of first order (through a
    // dielectric structure 4e-5 of its effect, against 2.1e-5 over them).
    // `zones`: as StepBounds's `inside`; `room`: as its own.
    template <class Field>
    double limit(const double y[6], double mass, double Q, double dir, double t, uint64_t &zones, Field &&field,
                 StepBounds::Room *room = nullptr, double wanted = std::numeric_limits<double>::infinity()) const {
        const double h = std::min(cap, bounds(y, y + 3, mass, Q, reach, dir, &zones, field, room, wanted));
        return zones != 0 ? std::min(h, bounds.to_slice(origin + t, dir)) : h;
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
    // `from`, `x`: where the last step starts, and the state there.
    int yoshida_to(double y[10], double &time, double end, const VolumeOdeParams &q, size_t j,
                   double *from = nullptr, double *x = nullptr) const;
    // The same with the driver of an adaptive scheme.
    // `zones`: those the particle stood in where the driver took it up
    // (all ones: not known), and where it leaves it. `from`, `x`: as
    // yoshida_to's.
    int driver_to(gsl_odeiv2_driver *d, double y[10], double &time, double end, const VolumeOdeParams &q,
                  size_t j) const {
        uint64_t zones = ~uint64_t(0);
        return driver_to(d, y, time, end, q, j, zones);
    }
    int driver_to(gsl_odeiv2_driver *d, double y[10], double &time, double end, const VolumeOdeParams &q,
                  size_t j, uint64_t &zones, double *from = nullptr, double *x = nullptr) const;
    void refresh_selectors() {
        exists_fwd.t = exists_bwd.t = in_volume_fwd.t = in_volume_bwd.t = t();
        inside.s0 = in_volume_fwd.s0 = in_volume_bwd.s0 = v.s0;
        inside.s1 = in_volume_fwd.s1 = in_volume_bwd.s1 = v.s1;
    }

    void prepare();

    // ---- integration ----------------------------------------------------
    void integrate_analytic(ParticleT &p, double t0, size_t j) const;
    // The pusher's steps sum the electric force by the midpoint rule, whose
    // error over steps of one length is bounded (h^2/24 of the change of
    // the force's rate along the path); where the length changes, each
    // step takes the rule's end terms of the change, as leapfrog's kicks
    // take the trapezoid's. What they need of the last step: its length
    // (mm/c, 0: none yet), the field it took (V/m), the field's rate
    // between the last two (V/m per mm/c), and the first term of a stretch
    // of steps, waiting for a rate.
    struct Midpoints {
        double h = 0.0, E[3] = {0.0, 0.0, 0.0}, rate[3] = {0.0, 0.0, 0.0}, due = 0.0;
        bool has_rate = false;
        // The terms where a step of I (mm/c) takes the field E: kicks of p.
        void step(ParticleT &p, double I, const StaticVector<3> &E);
        // Where the steps stop: the last term of their stretch.
        void stop(ParticleT &p);
    };
    // One step of the uniform-field pusher from s towards G (mm/c), as far
    // as the bounds allow; false when the particle is lost in it. s moves
    // on to the step's end. `near`: the field the last step took, which
    // bounds this one (`known` false: none yet).
    bool analytic_step(ParticleT &p, double &s, double G, FieldPair &near, bool &known, Midpoints &m) const;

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
    // `r`: each lane's resume, or null.
    void integrate_leapfrog(Block &b, Resume *const *r, double t0, const VolumeOdeParams &q, size_t j) const;

    // The momentum (MeV/c) a particle's tolerance is scaled by: its own
    // unless it is at rest at t (mm/c, the clock's).
    double momentum_scale(const double y[10], const VolumeOdeParams &q, double t) const;
    // `h`: the particle's history, null where it keeps none.
    void integrate_gsl(ParticleT &p, double t0, size_t j, History *h);

    // The host asked to stop: the run ends as a failure of an element would
    // end the lattice's.
    [[noreturn]] void interrupt() const {
        HVX::error() << "tracking is interrupted\n";
        throw HVX::Interrupted();
    }

    // One chunk for every bunch.
    void integrate();
    // Says what the track lost on its way that no loss test stands for:
    // particles a driver gave up on, and those left at rest.
    void say_losses() const;

    // The next chunk: the shortest event interval, unless that is longer than
    // a run without events goes between its continue tests. Then chunks of
    // that length, cut to end on each multiple of the interval: an interval
    // longer than the track neither carries it past its end nor moves its
    // chunks.
    // A multistep scheme that starts afresh on each node plane where a
    // field jumps would also start afresh, in mid-cell, on each chunk: its
    // chunks there are as long as the default's, the volume's length,
    // whatever step the user sets.
    size_t chunk_from(size_t s) const {
        size_t base = base_chunk;
        if (solver.odeint_algorithm == Parallel_ODE_Solver::MSADAMS && bounds.has_nodes() && !n_total)
            base = std::max(base, size_t(std::clamp(std::ceil(kick_reach / std::fabs(dt)), 1.0, 1e18)));
        return n_events ? std::min(base, n_events - s % n_events) : base;
    }
    void next_chunk() { chunk = chunk_from(steps); }

    void advance_time();

    // A particle created at an infinite time ahead is never created: the
    // run does not wait for it, nor for it to move. One at rest goes on
    // where an electric field will move it.
    bool goes_on() const;
    // Where a run without a time limit ends, a particle still inside is at
    // rest where no field moves it: it would never leave, and is lost
    // where it stands.
    void lose_stranded();

    // ---- crossings --------------------------------------------------------
    // The crossing of p with the plane, found by integrating a copy of it
    // along straight-line estimates of at most |dt| each. False when they do
    // not settle: a particle at rest, or one that a field keeps from coming
    // back to the plane, would search forever. Twice the estimated number of
    // steps, and a margin for the estimates of a curved path, are allowed.
    bool bring_onto(const ParticleT &p, const Frame &plane, size_t j, Particle &r);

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

    void record_planes();

    void record_screens();

    // ---- lost particles ---------------------------------------------------
    void remove_lost();

    // ---- events -----------------------------------------------------------
    void table_row();

    void watch_point();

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
    double time_to(size_t to) const;
    // Where the half ahead of a kick of an event of interval n ends: at the
    // event's next kick or the phase's end; without a bound, at the next
    // continue test.
    size_t next_kick(size_t n) const;
    // The time of a kick of an event of interval n now, the one closing the
    // phase when `last`.
    double kick_time(Kicks &k, size_t n, bool last);

    void space_charge(bool last);

    void collective(bool last);

    // The clock (mm/c) of the last row and watch point: the phase after an
    // emission opens where the emission's last chunk may have written them.
    double row_at = std::numeric_limits<double>::quiet_NaN(), wp_at = row_at;

    void opening_events();

    // The kicks also close the phase on its last chunk, due or not.
    void due_events(bool last);

    // ---- results ----------------------------------------------------------
    static std::vector<Bunch6d> to_bunches(const Records &records, double S);

    void finish(size_t n_own, size_t n_scr);

    ~TimeTracking();
};

} // namespace volume_time

#endif
