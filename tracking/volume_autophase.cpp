// Probe runs through a volume: RF phasing, path length, and frames found by
// tracking the average particle of a bunch.
#include <cmath>
#include <limits>

#include <gsl/gsl_vector.h>

#include "core/hvx.hpp"
#include "core/parameter_checks.hpp"
#include "core/table_bounds.hpp"
#include "elements/integrators/time_dependent_field.hpp"
#include "elements/rf/rf_field.hpp"
#include "tracking/autophase.hpp"
#include "tracking/volume.hpp"
#include "tracking/volume_scopes.hpp"
#include "tracking/volume_tracking.hpp"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Pc (MeV/c) of the first particle recorded at s1; NaN when none arrived.
double momentum_at_s1(const Volume &v) {
    if (v.bunches_at_s1.empty() || v.bunches_at_s1[0].size() == 0)
        return std::numeric_limits<double>::quiet_NaN();
    return v.bunches_at_s1[0].get_particle(0).Pc;
}

// mm: the polyline through the rows (mean X, Y, Z) of the volume's table.
// With a far plane (z > 0 in its frame is beyond it) the polyline ends where
// it first crosses the plane: the loop stops only at the end of the step in
// which the probe left, which may be a whole step later.
double table_path(const Volume &v, const Frame *far = nullptr) {
    const std::vector<MatrixNd> T = v.transport_table.get_transport_table("%mean_X %mean_Y %mean_Z");
    if (T.empty())
        return 0.0;
    const MatrixNd &M = T[0];
    double sum = 0.0;
    for (size_t i = 1; i < M.size1(); ++i) {
        const StaticVector<3> a(M(i - 1, 0), M(i - 1, 1), M(i - 1, 2)), b(M(i, 0), M(i, 1), M(i, 2));
        const double d = norm(b - a);
        if (far) {
            const double za = (a / *far)[2], zb = (b / *far)[2];
            if (zb > 0.0) {
                if (za <= 0.0 && zb > za)
                    sum += d * (-za / (zb - za));
                break;
            }
        }
        sum += d;
    }
    return sum;
}

// The plane behind which a probe has left the volume, as a frame whose z
// grows outwards.
Frame far_plane(const Volume &v, bool backward) {
    if (!backward)
        return v.s1;
    return Frame(v.s0.origin, v.s0.rotation * Rotation(M_PI, Axis(M_PI / 2.0, 0.0)));
}

// Origin at the particle, z along its momentum (identity for P = 0).
Frame frame_of(const ParticleT &p) {
    const double P = norm(p.Px, p.Py, p.Pz);
    const double theta = P == 0.0 ? 0.0 : std::acos(p.Pz / P);
    return Frame(StaticVector<3>(p.X, p.Y, p.Z), Rotation(Axis(0.0, 0.0), Axis(theta, std::atan2(p.Py, p.Px))));
}

bool has_good_particle(const BeamT &b) {
    if (b.size() == 0)
        return false;
    const ParticleSelector all;
    for (const ParticleT &p : b[0].get_particles())
        if (all(p))
            return true;
    return false;
}

// Finds the trial time (mm/c) at which the probe's straight distance from
// its start reaches the target: F(x) is that distance less the target,
// +inf when the probe is lost. beta: the probe's speed.
template <class F> void path_length_search(double D, double beta, F &&f) {
    double t1 = D, t2 = 1.2 * D / beta;
    double f1 = f(t1), f2 = f(t2);
    for (int i = 0; i < 50 && !(f1 * f2 < 0.0); ++i) {
        if (std::fabs(f2) > std::fabs(f1)) {
            t1 += 1.6 * (t1 - t2);
            f1 = f(t1);
        } else {
            t2 += 1.6 * (t2 - t1);
            f2 = f(t2);
        }
    }
    double r = f1 < 0.0 ? t1 : t2, d = f1 < 0.0 ? t2 - t1 : t1 - t2;
    for (int i = 0; i < 50; ++i) {
        d /= 2.0;
        const double m = r + d;
        if (f(m) <= 0.0)
            r = m;
        if (std::fabs(d) < 1e-5)
            break;
    }
}

double speed_of(const ParticleT &p) {
    const double P2 = p.get_Pc_sqr();
    return std::sqrt(P2 / (p.mass * p.mass + P2));
}

// One trial of a path-length search: the probe tracked for x (mm/c). Rows
// every x/1000 make the measured length the orbit's, not the chord between
// the ends (which falls short of the path in any bending field).
// A probe lost at a trial time is lost at every longer one: those answer
// without a run, so that a search whose probe a field stopped (a NaN field,
// a wall) ends, however far its bracket grew.
struct Trial {
    Volume &v;
    const BeamT &probe;
    double D;         // mm, target
    bool backward;
    BeamT last;       // the returned beam
    double lost_at = inf; // mm/c, the shortest trial that lost the probe
    BeamT lost;           // what that trial returned
    bool reached = false; // a trial carried the probe D or further
    Trial(Volume &volume, const BeamT &p, double target, bool back) : v(volume), probe(p), D(target), backward(back) {}
    double operator()(double x) {
        if (x >= lost_at) {
            last = lost;
            return inf;
        }
        v.tt_dt_mm = x / 1000.0;
        const double t = probe[0].t;
        if (backward) {
            v.t_min_mm = t - x;
            last = v.btrack(probe);
        } else {
            v.t_max_mm = t + x;
            last = v.track(probe);
        }
        if (!has_good_particle(last)) {
            lost_at = x, lost = last;
            return inf;
        }
        const double F = table_path(v) - D;
        reached = reached || F >= 0.0;
        return F;
    }
};

// The options of a probe run: no messages, files or rows, no time limit
// behind the probe.
void quiet_probe_options(Volume &v, bool backward) {
    v.verbosity = 0;
    v.tt_dt_mm = 0.0;
    v.wp_dt_mm = 0.0;
    if (backward)
        v.t_max_mm = inf;
    else
        v.t_min_mm = -inf;
}

// The value of a trial t0 for the minimiser; a failed tracking cannot cross
// GSL's C frames, so it marks the attempt instead.
struct RFObjective {
    Volume *v;
    TimeDependent_Field *field;
    const BeamT *probe;
    bool failed = false;
    bool arrived = false; // a trial brought the probe to s1
    bool came_out = false; // the last trial did
};
double exit_momentum_loss(double t0, RFObjective &o) {
    o.field->store_t0(t0);
    o.v->track_beamt(*o.probe, false);
    const double P = momentum_at_s1(*o.v);
    o.came_out = !std::isnan(P);
    if (!o.came_out)
        return 0.0;
    o.arrived = true;
    return -P;
}
double loss_at(double t0, void *o) { return exit_momentum_loss(t0, *static_cast<RFObjective *>(o)); }
double volume_autophase_objective(const gsl_vector *x, void *params) {
    RFObjective &o = *static_cast<RFObjective *>(params);
    try {
        return exit_momentum_loss(gsl_vector_get(x, 0), o);
    } catch (...) {
        o.failed = true;
        return inf;
    }
}

// One descent from `start` (mm/c) over a period T; a failed attempt is skipped.
Descent refine(RFObjective &o, double start, double T, double &t_min, double &f_min) {
    o.failed = false;
    const Descent d = nelder_mead_1d(&volume_autophase_objective, &o, start, T / 48.0, T / 100000.0, t_min, f_min);
    return o.failed ? Descent::failed : d;
}

// The probe of a phasing. One outside the span between the planes would
// never enter it (a run ends once no particle inside moves), whatever the
// step: it is phased from the entrance, where a track of the volume starts,
// moved there along its direction as backtrack_at_entrance moves a beam.
BeamT phasing_probe(const Bunch6dT &bunch, const Volume &v) {
    Bunch6dT probe = make_average_particle_bunch(bunch);
    if (probe.size() == 0 || v.dt_mm < 0.0)
        return BeamT(probe);
    ParticleT &p = probe.get_particle(0);
    const StaticVector<3> X(p.X, p.Y, p.Z);
    if (!p.is_valid() || is_between_planes(X, v.s0, v.s1))
        return BeamT(probe);
    const double E = hypot4(p.mass, p.Px, p.Py, p.Pz);
    const double bz = (StaticVector<3>(p.Px, p.Py, p.Pz) / E / v.s0.rotation)[2];
    const double h = (X / v.s0)[2] / bz; // mm/c from the entrance plane
    if (bz > 0.0 && std::isfinite(h)) { // its clock and its creation time with it
        p.drift(-h);
        p.t0 -= h;
        probe.t -= h;
    }
    return BeamT(probe);
}

} // namespace

// The crest: a scan of one period in 24 points, refined once; the user's
// phase is then measured from it.
Phasing Volume::phase_rf(RF_Field &rf, const BeamT &probe) {
    PhasingScope phasing(rf);
    const double T = 2.0 * M_PI / rf.get_omega(); // mm/c
    RFObjective o{this, &rf, &probe};
    PhaseScan scan{std::vector<double>(24, std::numeric_limits<double>::quiet_NaN()), T};
    double best = exit_momentum_loss(0.0, o), best_t0 = 0.0;
    if (o.came_out)
        scan.values[0] = best;
    for (int k = 1; k < 24; ++k) {
        try {
            const double value = exit_momentum_loss(k * T / 24.0, o);
            if (o.came_out)
                scan.values[size_t(k)] = value;
            if (value < best) {
                best = value;
                best_t0 = k * T / 24.0;
            }
        } catch (...) { // a point whose tracking fails is skipped, unless the user stopped it
            if (HVX::interrupted())
                throw;
        }
    }
    // Every trial lost the probe: no crest to measure from, and a descent on
    // a flat 0 would run its 10000 iterations.
    if (!o.arrived)
        return Phasing::never_arrived;
    if (scan.changes_nothing())
        return Phasing::no_phase_helps;
    if (const double crest = scan.sinusoid_crest(); scan.below_descent(T / 100000.0) && !std::isnan(crest)) {
        phasing.finish(crest);
        return Phasing::on_crest;
    }
    double t_min = 0.0, f_min = 0.0, result = best_t0;
    switch (refine(o, best_t0, T, t_min, f_min)) {
    case Descent::converged:
        if (f_min < best)
            result = t_min;
        break;
    case Descent::stalled:
        result = crest_of_stalled_descents(scan, &loss_at, &o, best, best_t0, f_min, t_min);
        break;
    case Descent::failed:
        break;
    }
    HVX::stop_if_requested();
    phasing.finish(result);
    return Phasing::on_crest;
}

double Volume::autophase(const Bunch6dT &bunch) {
    const double P = phase_from(bunch, true);
    if (std::isnan(P) && bunch.get_ngood() > 0)
        HVX::warning() << "Volume::autophase(): the probe was lost before it reached s1, so it has no final "
                          "momentum (NaN); every working point is left as it was\n";
    return P;
}

double Volume::phase_from(const Bunch6dT &bunch, bool must_reach) {
    if (track_refused()) {
        // A phasing the user asked for does not answer NaN without a word.
        if (must_reach)
            refuse_autophase("Volume::autophase()", busy_reason());
        return std::numeric_limits<double>::quiet_NaN();
    }
    check_tracking_options(*this, "Volume"); // the trials below would take a refusal for a failed point
    follow_element_lengths(); // which elements reach between the planes
    const HVX::Counted busy_phasing(busy);
    const HVX::QuietScope quiet;
    KeptWorkingPoints points;
    for (const Element_3d &r : elements)
        points.take(*r.element);
    std::vector<Element_3d> to_phase, others;
    for (const Element_3d &r : elements) {
        const auto *f = dynamic_cast<const TimeDependent_Field *>(r.element.get());
        const StaticVector<3> end = r.frame * StaticVector<3>(0.0, 0.0, r.length);
        const bool reaches = (end / s0)[2] > 0.0 && (r.frame.origin / s1)[2] < 0.0;
        (f && f->t0_is_unset() && reaches ? to_phase : others).push_back(r);
    }
    const int v = verbosity;
    LentOptions lent(*this);
    tt_dt_mm = 0.0;
    wp_dt_mm = 0.0;
    verbosity = 0;
    const BeamT probe = phasing_probe(bunch, *this);
    // Without a particle no trial arrives: every crest search would end at
    // its first point, 0, and the final run record nothing.
    const bool nothing = bunch.get_ngood() == 0;
    if (!to_phase.empty()) {
        SetAsideElements aside(*this, others);
        if (v > 0)
            HVX::progressbar(0, 0, 80);
        const int n = int(to_phase.size());
        for (int i = 0; i < n; ++i) {
            elements.lent().push_back(to_phase[size_t(i)]);
            if (auto *rf = dynamic_cast<RF_Field *>(to_phase[size_t(i)].element.get()); rf && rf->get_frequency() != 0.0) {
                if (nothing && must_reach)
                    refuse_autophase("Volume::autophase()", "no particle of the probe reaches " + rf->describe() +
                                                                ", whose t0 is unset");
                if (!nothing)
                    switch (phase_rf(*rf, probe)) {
                    case Phasing::never_arrived:
                        if (must_reach)
                            refuse_autophase("Volume::autophase()", "the probe reaches s1 at no trial t0 of " +
                                                                        rf->describe() + ", so it has no crest");
                        break;
                    case Phasing::no_phase_helps:
                        say_no_phase_helps("Volume::autophase()", *rf, "left unset");
                        break;
                    case Phasing::on_crest:
                        break;
                    }
            }
            if (v > 0)
                HVX::progressbar(i + 1, n, 80);
        }
    }
    if (nothing) {
        points.kept();
        return std::numeric_limits<double>::quiet_NaN();
    }
    track_beamt(probe, true);
    const double P = momentum_at_s1(*this);
    // A phasing the user asked for whose probe is lost leaves what it set
    // as it was; a track that phases first keeps it, as it loses its beam.
    if (!must_reach || !std::isnan(P))
        points.kept();
    return P;
}

double Volume::autophase(const Bunch6dT &bunch, const TrackingOptions &options) {
    if (track_refused())
        return std::numeric_limits<double>::quiet_NaN();
    check_tracking_options(options, "TrackingOptions");
    LentOptions lent(*this, options);
    return autophase(bunch);
}

double Volume::get_path_length(const Bunch6d &bunch) {
    if (track_refused())
        return std::numeric_limits<double>::quiet_NaN();
    if (bunch.get_ngood() == 0) // no particle, no path: the probe would stand at the bunch's time, infinity
        return 0.0;
    follow_element_lengths(); // the planes it starts from
    {
        const HVX::Counted probe_runs(probing);
        LentOptions lent(*this);
        const bool backward = dt_mm < 0.0;
        const BeamT probe(make_average_particle_bunch(Bunch6dT(bunch, backward ? s1 : s0, false)));
        quiet_probe_options(*this, backward);
        auto run = [&] { return backward ? btrack(probe) : track(probe); };
        const BeamT out = run();
        tt_dt_mm = std::fabs(out[0].t - probe[0].t) / 1000.0;
        run();
    }
    const Frame far = far_plane(*this, dt_mm < 0.0);
    return table_path(*this, &far) / 1000.0;
}

Frame Volume::get_frame_from_tracking(const Bunch6dT &bunch, double dt) {
    HVX::require_number(dt, "Volume", "dt", "mm/c"); // infinite: as far as the probe goes
    // Without a particle the average one stands still (and its bunch may sit
    // at time infinity, where no run ends).
    if (dt == 0.0 || bunch.get_ngood() == 0)
        return frame_of(bunch.get_average_particle());
    ParticleT p;
    {
        const HVX::Counted probe_runs(probing);
        LentOptions lent(*this);
        const BeamT probe(make_average_particle_bunch(bunch));
        tt_dt_mm = 0.0;
        wp_dt_mm = 0.0;
        const double t = bunch.t;
        BeamT out;
        if (dt > 0.0) {
            t_max_mm = t + dt;
            t_min_mm = t;
            out = track(probe);
        } else {
            t_max_mm = t;
            t_min_mm = t + dt;
            out = btrack(probe);
        }
        if (out.size() > 0 && out[0].size() > 0)
            p = out[0].get_particle(0);
    }
    return frame_of(p);
}

std::optional<Frame> Volume::get_frame_from_tracking(const Frame &start, const Bunch6d &bunch, double L) {
    if (L != 0.0 && track_refused())
        return std::nullopt;
    if (L == 0.0)
        return start;
    if (bunch.get_ngood() == 0) // no particle to follow: the search would track one at time infinity
        return std::nullopt;
    follow_element_lengths();
    const bool backward = L < 0.0;
    const BeamT probe(make_average_particle_bunch(Bunch6dT(bunch, start, false)));
    std::optional<ParticleT> store;
    {
        const HVX::Counted probe_runs(probing);
        LentOptions lent(*this);
        quiet_probe_options(*this, backward);
        Trial trial(*this, probe, 1000.0 * std::fabs(L), backward);
        path_length_search(trial.D, speed_of(probe[0].get_particle(0)), [&](double x) {
            const double F = trial(x);
            if (std::isfinite(F))
                store = trial.last[0].get_particle(0);
            return F;
        });
        // Where the probe was lost, or stopped, short of the length: no plane there.
        if (!trial.reached)
            store.reset();
    }
    if (!store)
        return std::nullopt;
    return frame_of(*store);
}

namespace {
// The search runs in mm: a path of no finite length there leaves its times NaN.
void check_path_length(double L) { // m
    HVX::require_finite(L, "Volume", "path_length", "m");
    if (!std::isfinite(1000.0 * L))
        HVX::refuse_parameter("Volume", "path_length", L, "m", "small enough to be finite in mm");
}
// Backward through the plane it is given at: its momentum points behind it.
bool moves_backward(const Bunch6d &bunch) { return bunch.get_average_particle().Pc < 0.0; }
} // namespace

void Volume::set_s1_from_s0(const Bunch6d &bunch, double L) {
    check_path_length(L);
    if (L != 0.0 && track_refused())
        return;
    follow_element_lengths(); // before the plane the walk starts from is read
    if (L != 0.0 && bunch.get_ngood() == 0)
        HVX::error() << "Volume::set_s1_from_s0() was given a bunch without particles; s1 is left as it was\n";
    else if (const auto F = get_frame_from_tracking(s0, bunch, L)) {
        if (L > 0.0 && moves_backward(bunch))
            HVX::refuse_argument("Volume", planes_out_of_order(s0, *F, "would lie"),
                                 " (the bunch moves backward); s1 is left as it was");
        set_s1(*F);
    } else
        HVX::error() << "Volume::set_s1_from_s0(): the probe was lost, or stopped, before it covered " << L
                     << " m; s1 is left as it was\n";
}

void Volume::set_s0_from_s1(const Bunch6d &bunch, double L) {
    check_path_length(L);
    if (L != 0.0 && track_refused())
        return;
    follow_element_lengths(); // before the plane the walk starts from is read
    if (L != 0.0 && bunch.get_ngood() == 0)
        HVX::error() << "Volume::set_s0_from_s1() was given a bunch without particles; s0 is left as it was\n";
    else if (const auto F = get_frame_from_tracking(s1, bunch, -L)) {
        if (L > 0.0 && moves_backward(bunch))
            HVX::refuse_argument("Volume", planes_out_of_order(*F, s1, "would lie"),
                                 " (the bunch moves backward); s0 is left as it was");
        s0 = *F;
    } else
        HVX::error() << "Volume::set_s0_from_s1(): the probe was lost, or stopped, before it covered " << L
                     << " m back; s0 is left as it was\n";
}

std::vector<Frame> Volume::put_screen_frames(const Bunch6d &bunch, double L, size_t n) {
    std::vector<Frame> frames;
    if (L == 0.0 || n <= 1 || bunch.get_ngood() == 0)
        return frames;
    follow_element_lengths();
    const bool backward = L < 0.0;
    const double step = std::fabs(L) * 1000.0 / double(n); // mm of path
    const HVX::Counted probe_runs(probing);
    LentOptions lent(*this);
    quiet_probe_options(*this, backward);
    BeamT reference(make_average_particle_bunch(Bunch6dT(bunch, backward ? s1 : s0, false)));
    for (size_t i = 1; i < n; ++i) {
        Trial trial(*this, reference, step, backward);
        path_length_search(step, speed_of(reference[0].get_particle(0)), trial);
        if (trial.last.size() == 0)
            break;
        reference = trial.last;
        frames.push_back(frame_of(reference[0].get_particle(0)));
    }
    return frames;
}
