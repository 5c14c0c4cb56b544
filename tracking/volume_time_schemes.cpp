// A volume's schemes but leapfrog: the equations of motion for the GSL
// drivers, the triple jump, the uniform-field pusher, and the chunk that
// hands each particle to its scheme.
#include "tracking/volume_time_tracking.hpp"

#include <gsl/gsl_errno.h>

#include "elements/integrators/pushers.hpp"
#include "elements/integrators/step_types.hpp"

int volume_equations_of_motion(double t, const double y[10], double dydt[10], void *params) {
    VolumeOdeParams &q = *static_cast<VolumeOdeParams *>(params);
    FieldPair f;
    if (!volume_time::field_at(q, y, t, f))
        return GSL_EBADFUNC;
    q.electric |= (f.first[0] != 0.0) | (f.first[1] != 0.0) | (f.first[2] != 0.0);
    const double E = hypot4(q.mass, y[3], y[4], y[5]);
    const double inv_E = 1.0 / E;
    dydt[0] = y[3] * inv_E, dydt[1] = y[4] * inv_E, dydt[2] = y[5] * inv_E;
    volume_time::lorentz_rates(y, E, inv_E, f.first, f.second, q, dydt);
    // A finite field beyond any magnet's (1e300 T) gives rates that are not:
    // the particle cannot move on there.
    for (int i = 0; i < 10; ++i)
        if (!std::isfinite(dydt[i]))
            return GSL_EBADFUNC;
    return GSL_SUCCESS;
}

namespace volume_time {

namespace {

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
        const double turned = P[0] * P[0] + P[1] * P[1] + P[2] * P[2];
        P = half * P;
        if (!std::isnan(q.anomalous_magnetic_moment)) { // turned with the momentum halfway through its turn
            const StaticVector<3> W = precession(P / E, E / q.mass, f.first, cB, q.anomalous_magnetic_moment);
            const StaticVector<3> S = Rotation(W * (-q.Q / q.mass * 1e-9 * tau)) * StaticVector<3>(y[7], y[8], y[9]);
            y[7] = S[0], y[8] = S[1], y[9] = S[2];
        }
        P = half * P;
        // A turn's matrix keeps |P| to a rounding of one sign, field after
        // field: over thousands of steps |P| drifted by 1e-12 of itself. The
        // correction is added, not multiplied in: 1 + x rounds x to steps of
        // an ulp of 1, most of them larger than the error itself.
        if (const double n = P[0] * P[0] + P[1] * P[1] + P[2] * P[2]; n != turned && n > 0.0)
            P = P + P * (0.5 * (turned - n) / n);
        P = P + f.first * (0.5 * k * tau);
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
    // `triple`: as the triple jump, whose stages reach past the step;
    // else as the five-fold composition, whose stages stay within it.
    int operator()(double y[10], double &time, double end, bool triple) {
        if (!known && !(known = field_at(q, y, time, f)))
            return GSL_EBADFUNC;
        const double h = end - time;
        const Yoshida4Weights &w = yoshida4_weights(triple);
        double y0[10];
        std::copy(y, y + 10, y0);
        const FieldPair f0 = f;
        double c = 0.0; // of h, the stages so far
        for (int i = 0; i < w.n; ++i) {
            const double sub = w.c[i] * h;
            c += w.c[i];
            kick(y, 0.5 * sub);
            drift(y, sub);
            if (!field_at(q, y, i + 1 < w.n ? time + c * h : end, f)) {
                std::copy(y0, y0 + 10, y);
                f = f0;
                return GSL_EBADFUNC;
            }
            kick(y, 0.5 * sub);
        }
        time = end;
        return GSL_SUCCESS;
    }
};

} // namespace

int TimeTracking::yoshida_to(double y[10], double &time, double end, const VolumeOdeParams &q, size_t j,
                             double *from, double *x) const {
    Yoshida4 step(q);
    double cut = std::numeric_limits<double>::infinity();
    while (time != end) {
        if (stop(j, 1))
            return Parallel_ODE_Solver::stopped;
        FieldPair f;
        StepBounds::Room room;
        uint64_t zones;
        const double dir = end > time ? 1.0 : -1.0;
        const double h = limit(
            y, q.mass, q.Q, dir, time, zones,
            [&] { return step.field() ? step.field() : field_at(q, y, time, f) ? &f : nullptr; }, &room);
        const double to = step_to(time, end, std::min(cut, h));
        if (to == time) // a field too strong for any step to move the clock
            return GSL_EBADFUNC;
        if (from && to == end)
            *from = time, std::copy(y, y + 10, x);
        // The triple jump's stages reach past the step, and back before it:
        // across a node plane they would sample the field of the next cell
        // or the last, where its slope differs, and the scheme lose its
        // order; across a hard edge behind, the field of the other side;
        // across a slice in time, the slope of the next or the last.
        const double span = std::fabs(to - time);
        if (zones != 0) {
            room.ahead = std::min(room.ahead, bounds.to_slice(origin + time, dir));
            room.behind = std::min(room.behind, bounds.to_slice(origin + time, dir, true));
        }
        const int status = step(y, time, to, reach * span <= room.ahead && (reach - 1.0) * span <= room.behind);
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

int TimeTracking::driver_to(gsl_odeiv2_driver *d, double y[10], double &time, double end,
                            const VolumeOdeParams &q, size_t j, uint64_t &zones, double *from, double *at) const {
    size_t stretch = ~size_t(0);
    q.electric = false;
    return Parallel_ODE_Solver::integrate(
        d, &time, end, y, [&](size_t n) { return stop(j, n); },
        [&, dir = end > time ? 1.0 : -1.0](double t, const double *x, bool &fresh, bool &whole) {
            if (from)
                *from = t, std::copy(x, x + 10, at);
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
            const double h = limit(
                x, q.mass, q.Q, dir, t, now, [&] { return field_at(q, x[0], x[1], x[2], t, f) ? &f : nullptr; },
                nullptr, bounds.on_periods ? std::fabs(d->h) : std::numeric_limits<double>::infinity());
            fresh = now != zones && zones != ~uint64_t(0);
            zones = now;
            const double beta = hypot4(0.0, x[3], x[4], x[5]) / E;
            whole = StepBounds::unrefined(h, beta, x);
            // Nor where a push moves it further: one at rest or turned round,
            // taken whole, went by its speed at the step's end all through
            // (msadams's first order from rest, twice the path).
            if (FieldPair g; whole && field_at(q, x[0], x[1], x[2], t, g))
                whole = StepBounds::unrefined(h, beta + StepBounds::bend_of(g, std::fabs(q.Q) * 1e-9 / E, beta) * h, x);
            return h;
        },
        shortest(y, q.mass), Parallel_ODE_Solver::EveryRefusal{}, true,
        [&, held = dot3(y + 3, y + 3)](const double *, double *x) mutable {
            // Where no stage of a step met an electric field, |P| is what it
            // was, as a Boris push keeps it by construction. rk2's error
            // through an undulator was all in it: 1276 MeV/c protons drifted
            // by 3.1e-7 of it, 1.85e-3 of the undulator's effect (4.7e-6 so).
            // Held to where the stretch began, not to each step's start,
            // |P| takes no walk of roundings.
            if (!keeps_magnitude)
                return;
            if (!q.electric)
                hold_magnitude(held, x + 3);
            else
                held = dot3(x + 3, x + 3);
            q.electric = false;
        });
}

// A step a twentieth as long as the one beside it crosses a face or a jump:
// no rate is taken across it, and each side is a stretch of its own.
void TimeTracking::Midpoints::step(ParticleT &p, double I, const StaticVector<3> &Ef) {
    const double k = p.Q * 1e-9; // MeV/c per mm/c per V/m
    const auto kick = [&](double c, const double r[3]) {
        p.Px += k * c * r[0], p.Py += k * c * r[1], p.Pz += k * c * r[2];
    };
    if (h == 0.0) {
        due = -I * I / 24.0;
    } else if (std::fabs(h) < 0.05 * std::fabs(I)) {
        due = -I * I / 24.0, has_rate = false;
    } else if (std::fabs(I) < 0.05 * std::fabs(h)) {
        stop(p);
    } else {
        for (int c = 0; c < 3; ++c)
            rate[c] = (Ef[c] - E[c]) / ((h + I) / 2.0);
        kick((h * h - I * I) / 24.0 + due, rate);
        due = 0.0, has_rate = true;
    }
    h = I;
    for (int c = 0; c < 3; ++c)
        E[c] = Ef[c];
}

void TimeTracking::Midpoints::stop(ParticleT &p) {
    if (has_rate) {
        const double k = p.Q * 1e-9, c = h * h / 24.0;
        p.Px += k * c * rate[0], p.Py += k * c * rate[1], p.Pz += k * c * rate[2];
    }
    due = 0.0, has_rate = false;
}

void TimeTracking::integrate_analytic(ParticleT &p, double t0, size_t j) const {
    FieldPair near;
    bool known = false;
    Midpoints m;
    // With a step the user set, the steps through fields that vary run
    // through the chunk, as leapfrog's do: cut at each step of the grid,
    // where the fields bound them below it, they left pieces whose errors
    // followed the grid rather than the field. Protons at beta 0.1 through
    // two standing-wave cells of an RF map, where the net gain is a
    // thousandth of the swing, were 1.4e-3 of it off at dt_mm 5, 1.1e-3 at
    // 1 and 1.9e-4 at the defaults (now 1.5e-4, 4.6e-4 and 2.8e-5).
    const bool through = fields_vary && std::isfinite(cap);
    const double grid = through ? double(chunk) * dt : dt;
    for (size_t i = 0; i < (through ? 1 : chunk); ++i) {
        if (stop(j, 1))
            return;
        const double G = t0 + double(i) * grid, F = clamp(G + grid);
        if (backward ? F >= G : F <= G)
            return;
        if (!exists_at(p, F))
            continue;
        for (double s = backward ? std::min(G, birth(p)) : std::max(G, birth(p)); s != F;) {
            if (!analytic_step(p, s, F, near, known, m) || stop(j, 1))
                return;
        }
    }
    m.stop(p);
}

bool TimeTracking::analytic_step(ParticleT &p, double &s, double G, FieldPair &near, bool &known,
                                 Midpoints &m) const {
    if (!v.is_point_inside_aperture(p.X, p.Y) && is_between_planes({p.X, p.Y, p.Z}, v.s0, v.s1)) {
        p.t_lost = origin + s;
        return false;
    }
    // Lost where the field is undefined, or so strong that no step moves
    // the clock or the pusher's result is not finite.
    if (!known && !(known = volume_time::finite_field(near = v.get_field(p.X, p.Y, p.Z, origin + s)))) {
        p.t_lost = origin + s;
        return false;
    }
    const double F = step_to(s, G, limit(p, &near)), I = F - s;
    if (F == s) {
        p.t_lost = origin + s;
        return false;
    }
    // The field halfway through the step, where a straight line puts the
    // particle: the step is then symmetric and of second order where the
    // field varies, and exact where it does not. It bounds the next step,
    // and where it is undefined (past a wall) the particle is lost.
    const double gamma0 = hypot4(p.mass, p.Px, p.Py, p.Pz) / p.mass;
    const double half = 0.5 * I / (gamma0 * p.mass); // mm per MeV/c
    const FieldPair f = near =
        v.get_field(p.X + p.Px * half, p.Y + p.Py * half, p.Z + p.Pz * half, origin + s + 0.5 * I);
    if (!volume_time::finite_field(f)) {
        p.t_lost = origin + s;
        return false;
    }
    const auto &[E, B] = f;
    p.lifetime -= (I / 2) / gamma0;
    if (p.lifetime <= 0.0) {
        p.t_lost = origin + s;
        return false;
    }
    const double lifetime = p.lifetime; // the pusher's own account is replaced by the two halves
    const ParticleT before = p;
    m.step(p, I, E);
    move_particle_through_EBfield(p, E, B, I);
    if (!(std::isfinite(p.X) && std::isfinite(p.Y) && std::isfinite(p.Z) && std::isfinite(p.Px) &&
          std::isfinite(p.Py) && std::isfinite(p.Pz))) {
        p = before;
        p.t_lost = origin + s;
        return false;
    }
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

double TimeTracking::momentum_scale(const double y[10], const VolumeOdeParams &q, double t) const {
    if (const double P = hypot4(0.0, y[3], y[4], y[5]); P != 0.0)
        return P;
    // At rest (turned round at a chunk's end, or born so): what the field
    // there gives it over a step of the grid; the loosest where none does,
    // as it does not move.
    FieldPair f;
    const double kick = field_at(q, y[0], y[1], y[2], t, f)
                            ? std::fabs(q.Q) * 1e-9 * hypot4(0.0, f.first[0], f.first[1], f.first[2]) * std::fabs(dt)
                            : 0.0;
    return kick > 0.0 ? kick : Parallel_ODE_Solver::tolerance_momentum;
}

void TimeTracking::integrate_gsl(ParticleT &p, double t0, size_t j, History *h) {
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
        // where the fields bound it. With a step the user set and among a
        // mesh's node planes, over the chunk as leapfrog's go, in steps no
        // longer than the user's: a cut at each step of the grid would
        // leave pieces between node planes, and pieces whose errors follow
        // the grid rather than the field (electrons through a standing wave
        // at dt_mm 1.02: 1.09e-6 of its effect, the default 4.8e-7).
        const size_t n = runs_through() ? 1 : chunk;
        // There a particle that the last chunk's end left untouched goes on
        // from the start of the step that end cut short, as one run would:
        // a step from the end, mid-cell, and the steps after it fell
        // between node planes otherwise (a 3-D RF map's error 8 times the
        // default's in chunks, within it in one). At the default too: where
        // the chunks' ends fell there set the default's error, and a finer
        // step the user set could be three times worse (antiprotons of 104
        // MeV/c through a 3-D RF map: 4.2e-7, 1.24e-6 in one run at any step
        // down to 2 mm).
        const bool keep = h && n == 1;
        if (keep && h->holds(time, y, p.mass, p.Q))
            time = h->from, std::copy(h->x, h->x + 10, y);
        double from = time, x[10];
        for (size_t i = 0; i < n && status == GSL_SUCCESS && !stop(j, 1); ++i) {
            const double end = n == 1 ? F : clamp(t0 + double(i + 1) * dt);
            if (backward ? end < time : end > time)
                status = yoshida_to(y, time, end, params[j], j, keep ? &from : nullptr, x);
        }
        if (keep && (h->kept = status == GSL_SUCCESS && time == F && from != F))
            h->cut(F, y, p.mass, p.Q, from, x);
        if (status == Parallel_ODE_Solver::stopped)
            return;
    } else {
        Parallel_ODE_Solver::say_if_held(tolerance_held, v.odeint_epsabs, v.odeint_epsrel, y, 6);
        gsl_odeiv2_driver *d = solver.gsl_drivers[j];
        const VolumeOdeParams &q = params[j];
        const auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
        const bool resumes =
            !carries && h && h->holds(time, y, q.mass, q.Q) && same(h->moment, q.anomalous_magnetic_moment);
        // The life the driver counted so far stands in the state, and only
        // what this chunk adds is the particle's.
        const double life = resumes ? h->y[6] : 0.0;
        y[6] = life;
        uint64_t zones = resumes ? h->zones : ~uint64_t(0);
        // A slow particle's net change may be a small share of what the
        // tolerance allows (0.04 MeV/c positrons through an RF map at
        // msadams's: 2.2e-3 of its effect off), and so may that of a weak
        // field that reverses or oscillates (FieldScales::msadams_share).
        if (const double P = momentum_scale(y, q, time); solver.odeint_algorithm == Parallel_ODE_Solver::MSADAMS)
            gsl_odeiv2_control_init(
                d->c,
                Parallel_ODE_Solver::driver_epsabs(solver.odeint_algorithm, solver.odeint_epsabs) *
                    bounds.msadams_share(y + 3, q.mass, q.Q, std::min(P, Parallel_ODE_Solver::tolerance_momentum),
                                         Parallel_ODE_Solver::slow_share(P)),
                v.odeint_epsrel, 1.0, 0.0);
        else if (std::isfinite(held_transverse)) {
            // Each particle's own tolerance. Where a field that oscillates
            // in time swings its path by less than a step of the default
            // turns it, the steps its turn allows are long and the tolerance
            // holds them: it takes the swing's share (alphas of 43 GeV/c, 5
            // mm off the axis of a standing wave of a fiftieth of the
            // electrons' strength: rkf45's kick 2.1e-5 of it off, 4.8e-7 so).
            // The longitudinal one is looser than the transverse by gamma^2
            // at most: an RF field's transverse force on a fast particle
            // falls as 1/gamma^2 beside its gain, on a slow one it does not
            // (C6+ at beta 0.5 through a 3-D RF map: 1.2e-5 of the gain
            // off, 3e-6 so).
            gsl_odeiv2_control_init(d->c, held_transverse * bounds.rk_share(y + 3, q.mass, q.Q, StepBounds::turn),
                                    v.odeint_epsrel, 1.0, 0.0);
            const double E = hypot4(q.mass, y[3], y[4], y[5]), gamma2 = E * E / (q.mass * q.mass);
            const double longitudinal =
                std::max(held_transverse, std::min(held_longitudinal, held_transverse * gamma2));
            Parallel_ODE_Solver::share_tolerance(d, swings ? longitudinal / held_longitudinal : 1.0, {2, 5});
        }
        if (resumes)
            Parallel_ODE_Solver::take(d, *h);
        else
            restart(d, dt);
        // rk4 through a field that reverses goes on from the start of the
        // step a chunk's end cut short, as one run would: its steps' errors
        // cancel over each period only where they are equal, and the short
        // one left 560 MeV/c alphas 1.5e-5 of an undulator's effect off,
        // more or less as the chunks fell on its periods (1.6e-6 in one run).
        const bool carry = carries && h;
        if (carry && h->holds(time, y, q.mass, q.Q))
            time = h->from, std::copy(h->x, h->x + 10, y);
        double from = time, x[10];
        status = driver_to(d, y, time, F, params[j], j, zones, carry ? &from : nullptr, x);
        if (h)
            h->kept = false;
        if (carry && (h->kept = status == GSL_SUCCESS && time == F && from != F && bounds.reverses_at(x)))
            h->cut(F, y, q.mass, q.Q, from, x);
        if (status != GSL_SUCCESS) {
            gsl_odeiv2_driver_reset(d);
        } else if (h && Parallel_ODE_Solver::multistep(d) && Parallel_ODE_Solver::keep(d, *h)) {
            h->kept = true;
            h->time = time;
            h->mass = q.mass, h->Q = q.Q, h->moment = q.anomalous_magnetic_moment;
            std::copy(y, y + 10, h->y);
            h->zones = zones;
        }
        y[6] -= life;
    }
    if (status == Parallel_ODE_Solver::stopped)
        return;
    // A particle the driver gave up on is lost where it stopped, as along
    // S, and the others go on.
    if (status != GSL_SUCCESS && status != GSL_EBADFUNC && failures.fetch_add(1, std::memory_order_relaxed) == 0)
        failure_status = status;
    store_state(y, p);
    if (status != GSL_SUCCESS || p.lifetime <= 0.0)
        p.t_lost = origin + time;
}

void TimeTracking::integrate() {
    bounds.longest = cap;
    if (solver.odeint_algorithm == Parallel_ODE_Solver::LEAPFROG)
        bounds.grid(std::fabs(dt), reach);
    const double t0 = clock;
    // A history for each of the beam's first particles, by their place in it.
    const bool multistep = solver.odeint_algorithm == Parallel_ODE_Solver::MSADAMS;
    size_t total = 0;
    for (size_t b = 0; b < beam.size(); ++b)
        total += beam[b].get_particles().size();
    // yoshida4's where its steps run through the chunks and rk4's through
    // a field that reverses (integrate_gsl).
    const bool kept = multistep || (fixed_steps() && runs_through()) || carries;
    if (kept && histories.size() < std::min(total, Parallel_ODE_Solver::max_histories))
        histories.resize(std::min(total, Parallel_ODE_Solver::max_histories));
    // Leapfrog's steps run through the chunks (integrate_leapfrog).
    const bool keep = solver.odeint_algorithm == Parallel_ODE_Solver::LEAPFROG && runs_through();
    if (keep)
        resumes.resize(beam.size());
    for (size_t b = 0, offset = 0; b < beam.size(); offset += beam[b].get_particles().size(), ++b) {
        auto &particles = beam[b].get_particles();
        if (keep)
            resumes[b].resize(particles.size());
        HVX::parallel_for(
            particles.size(),
            [&](size_t j, size_t first, size_t last) {
                if (solver.odeint_algorithm == Parallel_ODE_Solver::LEAPFROG) {
                    Block block;
                    Resume *r[lanes];
                    for (size_t i = first; i < last; ++i) {
                        if (particles[i].is_valid())
                            r[block.n] = keep ? &resumes[b][i] : nullptr, block.p[block.n++] = &particles[i];
                        if (block.n == lanes || (i + 1 == last && block.n)) {
                            integrate_leapfrog(block, r, t0, params[j], j);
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
                        integrate_gsl(p, t0, j,
                                      kept && offset + i < histories.size() ? &histories[offset + i] : nullptr);
                }
            },
            threads);
        if (stop.requested())
            interrupt();
    }
}

} // namespace volume_time
