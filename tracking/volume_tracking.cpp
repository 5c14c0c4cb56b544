#include "tracking/volume_tracking.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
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
#include "tracking/volume_time_tracking.hpp"

Bunch6dT make_average_particle_bunch(const Bunch6dT &b) {
    Bunch6dT out(1);
    ParticleT &p = out.get_particle(0);
    p = b.get_average_particle();
    p.N = p.Q != 0.0 ? b.get_total_charge() / p.Q : 0.0; // a NaN charge counts as non-zero
    out.t = b.t;
    return out;
}

namespace volume_time {

void TimeTracking::prepare() {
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
    // The drivers hold a loose tolerance to the loosest they keep.
    double epsabs = v.odeint_epsabs;
    // A dt_mm the user sets is shared out of the default's, the volume's length.
    if (solver.odeint_algorithm == Parallel_ODE_Solver::MSADAMS && std::isfinite(v.dt_mm))
        epsabs = std::min(epsabs, Parallel_ODE_Solver::msadams_shared_epsabs(std::fabs(v.dt_mm) /
                                                                              (1000.0 * v.get_length())));
    // Its errors add up over the periods of a field that reverses (an
    // undulator of 20 periods: 2e-3 of its kick), and over the cells of a
    // mesh whose field jumps at its node planes, in each of which it starts
    // afresh (a 1-D RF map's 100, 10 mm off its axis: 1.7e-3 of its
    // effect), beyond the five its tolerance was set at: a smaller share.
    if (solver.odeint_algorithm == Parallel_ODE_Solver::MSADAMS) {
        double periods = 1.0;
        for (const Volume::Element_3d &r : v.elements) {
            const FieldScales s = r.element->field_scales();
            periods = std::max({periods, s.periods_over_five(), s.restarts_over_five()});
        }
        if (periods > 1.0)
            epsabs = Parallel_ODE_Solver::driver_epsabs(Parallel_ODE_Solver::MSADAMS, epsabs) / periods;
    }
    solver.odeint_epsabs = epsabs, solver.odeint_epsrel = v.odeint_epsrel;
    held_transverse = held_longitudinal = std::numeric_limits<double>::quiet_NaN();
    if (const double set = Parallel_ODE_Solver::driver_epsabs(solver.odeint_algorithm, epsabs);
        std::isfinite(set) && Parallel_ODE_Solver::tightened_along_s(solver.odeint_algorithm)) {
        // Held as along S: the transverse position and momentum, whose
        // errors add up step after step to the kick's, to the transverse
        // tolerance, the rest to the longitudinal one, the volume's loosest
        // (at that in each, standing waves' kicks of 40 MeV/c to protons
        // 10 mm off their axis were 3.4e-5 of the kick off).
        const auto split = [&](const gsl_odeiv2_system &system) {
            return solver.new_gsl_driver(system, std::min(set, Parallel_ODE_Solver::loosest_epsabs_along_s),
                                         std::min(set, Parallel_ODE_Solver::loosest_longitudinal_along_s),
                                         {0, 1, 3, 4});
        };
        solver.init_gsl_drivers(systems, split);
        held_transverse = std::min(set, Parallel_ODE_Solver::loosest_epsabs_along_s);
        held_longitudinal = std::min(set, Parallel_ODE_Solver::loosest_longitudinal_along_s);
    } else {
        solver.init_gsl_drivers(systems);
    }
    histories.clear();
    crossing.odeint_algorithm = solver.uses_gsl_driver() ? solver.odeint_algorithm : int(Parallel_ODE_Solver::RK2);
    crossing.init_gsl_drivers(systems, epsabs, v.odeint_epsrel);
    bounds.clear();
    bounds.share = share_of(solver.odeint_algorithm);
    bounds.reversing_share = reversing_share_of(solver.odeint_algorithm);
    // Leapfrog's half-step momentum starts off by h^2 of the force where a
    // field starts at a face: the particle's speed keeps that offset, and
    // over a slow particle's many periods its arrival drifts (U28+ at beta
    // 0.1 through a 3 GHz cell: 1.4e-3 of the net gain at any step down to
    // a period's hundredth).
    bounds.periods_add = solver.odeint_algorithm == Parallel_ODE_Solver::LEAPFROG;
    // An adaptive scheme's errors add up over the periods a slow particle
    // falls behind the field's phase (electrons of beta 0.08 through a 3-D
    // RF map, 12 periods: rkf45 1.8e-4 of the net gain off, rk4 9e-5; 8e-6
    // and 1e-7 at the share's root of them); one near c falls behind none.
    bounds.slips_add = Parallel_ODE_Solver::tightened_along_s(solver.odeint_algorithm);
    bounds.bends = solver.odeint_algorithm == Parallel_ODE_Solver::LEAPFROG;
    bounds.at_nodes = solver.odeint_algorithm != Parallel_ODE_Solver::MSADAMS;
    // rk4 at a tolerance the user tightened: its error control takes
    // shorter steps than an undulator's scales, some split and some not
    // (560 MeV/c alphas at 3.9e-9: 3.7e-6 of the effect, 2.4e-7 on the
    // period's divisions). At the default the scales bound its steps, which
    // are equal.
    bounds.on_periods = solver.odeint_algorithm == Parallel_ODE_Solver::RK4 &&
                        Parallel_ODE_Solver::driver_epsabs(solver.odeint_algorithm, solver.odeint_epsabs) <
                            Parallel_ODE_Solver::loosest_epsabs;
    // Leapfrog's end terms leave a weak coil's field, where a track starts
    // in it, up to 1.2e-3 of its effect at the length's share (7.9e-4 at
    // four fifths of it), the steps of slow particles, few to a chunk, the
    // most: each chunk's end terms take the field's rate over its own steps.
    bounds.loop_share = solver.odeint_algorithm == Parallel_ODE_Solver::LEAPFROG ? 0.8 : 1.0;
    reach = fixed_steps() ? 1.0 + (std::cbrt(2.0) - 1.0) / (2.0 - std::cbrt(2.0)) : 1.0;
    fields_vary = fields_turn = carries = false;
    // rk2's drift is the error where its tolerance, not the field's
    // scales, sets its steps. The higher orders' is far within their bound,
    // and they give the converged runs, which it would move: toroidal
    // harmonics' by 2e-6 of the effect on halving their step.
    keeps_magnitude = solver.odeint_algorithm == Parallel_ODE_Solver::RK2;
    for (const Volume::Element_3d &r : v.elements) {
        const FieldScales s = r.element->field_scales();
        carries |= solver.odeint_algorithm == Parallel_ODE_Solver::RK4 && s.reverses();
        fields_vary |= !s.uniform();
        fields_turn |= std::isfinite(s.period);
        bounds.add(r.frame.origin, r.R, r.length, s, r.boundless, r.element.get());
    }
    // The volume's own wall, tested at X and Y as they are between its planes.
    const double axes[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    bounds.add(StaticVector<3>(0.0, 0.0, v.s0.origin[2]), axes, v.s1.origin[2] - v.s0.origin[2], FieldScales(),
               false, &v);
    bounds.set_static(v.static_Efield, v.static_Bfield);
    bounds.index();
    swings = bounds.swings();
    v.field_index.build(v.elements);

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

void TimeTracking::advance_time() {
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

bool TimeTracking::goes_on() const {
    if (n_total)
        return steps < n_total;
    if (steps < granted_to)
        return true;
    const double T = clock, inf = std::numeric_limits<double>::infinity(), never = backward ? -inf : inf;
    // A field that is not finite there loses the particle on the next step.
    const auto pushed = [&](const ParticleT &p) {
        FieldPair f;
        const auto &E = f.first;
        return !field_at(params[0], p.X, p.Y, p.Z, T, f) || E[0] != 0.0 || E[1] != 0.0 || E[2] != 0.0;
    };
    for (const Bunch6dT &b : beam)
        for (const ParticleT &p : b.get_particles())
            if (inside(p) && p.t0 != never &&
                ((backward ? T >= birth(p) : birth(p) >= T) || p.Px != 0.0 || p.Py != 0.0 || p.Pz != 0.0 ||
                 pushed(p)))
                return true;
    return false;
}

void TimeTracking::lose_stranded() {
    if (n_total)
        return;
    const double inf = std::numeric_limits<double>::infinity(), never = backward ? -inf : inf;
    for (Bunch6dT &b : beam)
        for (ParticleT &p : b.get_particles())
            if (inside(p) && p.t0 != never) {
                p.t_lost = t();
                ++stranded;
            }
}

void TimeTracking::say_losses() const {
    if (const uint64_t n = failures.load())
        Parallel_ODE_Solver::say_lost_where_stopped(n, v.describe(), failure_status.load(), solver.odeint_max_steps);
    if (stranded)
        HVX::error() << stranded << " particle" << (stranded == 1 ? " is" : "s are") << " lost at rest in "
                     << v.describe() << ", where no field moves " << (stranded == 1 ? "it" : "them")
                     << " and no time limit ends the track\n";
}

TimeTracking::~TimeTracking() {
    v.field_index.clear();
    solver.free_gsl_drivers();
    crossing.free_gsl_drivers();
}

} // namespace volume_time

namespace {

using volume_time::TimeTracking;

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
    // while a particle is alive, and without one there is no time to record
    // rows at, forwards or backwards.
    if (beam.size() && !std::isfinite(beam[0].t)) {
        if (alive)
            HVX::error() << "the beam's time is not finite. Tracking isn't performed.\n";
        return beam;
    }

    follow_element_lengths();
    // Such planes would keep every particle inside for good.
    if (alive && planes_refused(backward))
        return beam;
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
    // Said on every way out but an interruption.
    struct SayLosses {
        const TimeTracking &run;
        ~SayLosses() {
            if (!std::uncaught_exceptions())
                run.say_losses();
        }
    } say_losses{run};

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
        // A particle found past the exit at the end of a chunk is brought
        // back onto the exit plane through the field there: where a field
        // that does not fade acts past it, the grid's step splits into equal
        // parts and a chunk spans no more than that field's length.
        const double exit_scale = run.past_exit();
        if (exit_scale < dt)
            dt /= std::ceil(dt / exit_scale);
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
        // Steps as short as a span far below any placement's precision would
        // take billions to carry a beam spread over one mm/c through it.
        if (alive && L > 0.0 && 1000.0 * L < shortest_span) {
            if (!probing) // said by the run the probe measures for
                HVX::error() << "the volume is " << 1000.0 * L << " mm long, too short to track in: its steps "
                             << "would be as short. Set its planes (or its length) at least " << shortest_span
                             << " mm apart." << ending;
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
        if (exit_scale < std::fabs(dt) * double(run.base_chunk))
            run.base_chunk = size_t(std::max(1.0, std::floor(exit_scale / std::fabs(dt))));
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
            run.integrate();
            run.advance_time();
            go_on = run.goes_on();
            if (!go_on)
                run.lose_stranded();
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
