// Autophasing of a lattice: one probe carried through the line, setting the
// working point of each element that takes it from the beam.
#include "tracking/autophase.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include <gsl/gsl_multimin.h>

#include "core/hvx.hpp"
#include "core/table_bounds.hpp"

#include "elements/integrators/time_dependent_field.hpp"
#include "elements/magnets/multipole.hpp"
#include "elements/magnets/quadrupole.hpp"
#include "elements/magnets/sbend.hpp"
#include "elements/magnets/sextupole.hpp"
#include "tracking/lattice.hpp"
#include "tracking/volume.hpp"

namespace {

struct Objective {
    const Beam *probe; // the one-particle probe
    TimeDependent_Field *field;
    Element *element;
    mutable bool failed = false;  // a tracking threw inside the minimiser
    mutable bool arrived = false; // a trial brought the probe out of the element
    mutable bool came_out = false; // the last trial did
};

// -Pc (MeV/c) at the element's exit for a trial t0 (mm/c); 0 once the probe
// is lost. Minimising it finds the crest.
double exit_momentum_loss(double t0, const Objective &o) {
    o.field->store_t0(t0);
    Beam copy = *o.probe;
    o.element->pass(copy, false);
    const Bunch6d &b = copy[0];
    o.came_out = b.get_ngood() > 0;
    if (!o.came_out)
        return 0.0;
    o.arrived = true;
    return -b.get_particle(0).Pc;
}

double loss_at(double t0, void *o) { return exit_momentum_loss(t0, *static_cast<const Objective *>(o)); }

} // namespace

// No exception may cross the minimiser's C frames: a failure marks the
// attempt instead.
double autophase_objective(const gsl_vector *x, void *params) {
    const Objective &o = *static_cast<const Objective *>(params);
    try {
        return exit_momentum_loss(gsl_vector_get(x, 0), o);
    } catch (...) {
        o.failed = true;
        return GSL_POSINF;
    }
}

Descent nelder_mead_1d(double (*fn)(const gsl_vector *, void *), void *params, double start, double first_step,
                       double tol, double &x_min, double &f_min) {
    gsl_multimin_function f{fn, 1, params};
    gsl_vector *x = gsl_vector_alloc(1), *step = gsl_vector_alloc(1);
    gsl_vector_set(x, 0, start);
    gsl_vector_set(step, 0, first_step);
    gsl_multimin_fminimizer *s = gsl_multimin_fminimizer_alloc(gsl_multimin_fminimizer_nmsimplex2, 1);
    Descent result = Descent::failed;
    if (gsl_multimin_fminimizer_set(s, &f, x, step) == GSL_SUCCESS) {
        // In one dimension every iteration on distinct values lowers the
        // minimum or shrinks the simplex; one on tied values reflects it
        // whole, and the tie comes back at every reflection.
        double window_f = gsl_multimin_fminimizer_minimum(s), window_size = gsl_multimin_fminimizer_size(s);
        int idle = 0;
        for (int k = 0; k < 10000; ++k) {
            if (HVX::interrupted() || gsl_multimin_fminimizer_iterate(s) != GSL_SUCCESS)
                break;
            const double size = gsl_multimin_fminimizer_size(s);
            const int test = gsl_multimin_test_size(size, tol);
            if (test == GSL_SUCCESS) {
                result = Descent::converged;
                break;
            }
            if (test != GSL_CONTINUE)
                break;
            const double fk = gsl_multimin_fminimizer_minimum(s);
            if (fk < window_f || size <= 0.5 * window_size) {
                window_f = fk;
                window_size = size;
                idle = 0;
            } else if (++idle == 20) {
                result = Descent::stalled;
                break;
            }
        }
    }
    if (result != Descent::failed) {
        x_min = gsl_vector_get(gsl_multimin_fminimizer_x(s), 0);
        f_min = gsl_multimin_fminimizer_minimum(s);
    }
    gsl_multimin_fminimizer_free(s);
    gsl_vector_free(step);
    gsl_vector_free(x);
    return result;
}

bool within_rounding(double a, double b) {
    // A momentum carried through an element's steps keeps tens of roundings.
    return std::fabs(a - b) <= 64.0 * DBL_EPSILON * std::max(std::fabs(a), std::fabs(b));
}

bool PhaseScan::range(double &lo, double &hi) const {
    if (values.empty())
        return false;
    lo = hi = values[0];
    for (const double v : values) {
        if (std::isnan(v))
            return false;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    return true;
}

bool PhaseScan::changes_nothing() const {
    double lo, hi;
    return range(lo, hi) && within_rounding(lo, hi);
}

bool PhaseScan::below_descent(double tol) const {
    double lo, hi;
    if (!range(lo, hi))
        return false;
    const double amplitude = (hi - lo) / 2.0, w = 2.0 * M_PI * tol / T; // MeV/c, rad
    return amplitude * w * w / 2.0 < DBL_EPSILON * std::max(std::fabs(lo), std::fabs(hi));
}

double PhaseScan::sinusoid_crest() const {
    const size_t n = values.size();
    double a = 0.0, b = 0.0; // MeV/c, the first harmonic
    for (size_t k = 0; k < n; ++k) {
        if (std::isnan(values[k]))
            return std::numeric_limits<double>::quiet_NaN();
        const double theta = 2.0 * M_PI * double(k) / double(n);
        const double v = values[k] - values[0]; // the gain, not the momentum, against the rounding of the sums
        a += v * std::cos(theta);
        b += v * std::sin(theta);
    }
    if (a == 0.0 && b == 0.0)
        return std::numeric_limits<double>::quiet_NaN();
    const double t = std::atan2(-b, -a) / (2.0 * M_PI) * T; // -Pc is lowest opposite its harmonic
    return t < 0.0 ? t + T : t;
}

double crest_of_stalled_descents(const PhaseScan &scan, double (*objective)(double, void *), void *params,
                                 double scan_best, double scan_t0, double stalled_best, double stalled_t0) {
    double lowest = scan_best, t = scan_t0;
    if (stalled_best < lowest) {
        lowest = stalled_best;
        t = stalled_t0;
    }
    const double crest = scan.sinusoid_crest();
    if (std::isnan(crest))
        return t;
    double value;
    try {
        value = objective(crest, params);
    } catch (...) {
        if (HVX::interrupted())
            throw;
        return t;
    }
    return value <= lowest || within_rounding(value, lowest) ? crest : t;
}

void say_no_phase_helps(const char *call, const Element &e, const char *t0) {
    const bool was = HVX::quiet; // said even inside the phasing that silences the elements
    HVX::quiet = false;
    HVX::warning() << call << ": the probe leaves " << e.describe()
                   << " with one momentum, within rounding, at every t0 (no field acts on it, or it has no "
                      "charge), so there is no crest: its t0 is "
                   << t0 << "\n";
    HVX::quiet = was;
}

namespace {

// One descent from `start` (mm/c) over a period T; a failed attempt is skipped.
Descent refine(const Objective &o, double start, double T, double &t_min, double &f_min) {
    o.failed = false;
    const Descent d = nelder_mead_1d(&autophase_objective, const_cast<Objective *>(&o), start, T / 12.0,
                                     T / 100000.0, t_min, f_min);
    return o.failed ? Descent::failed : d;
}

} // namespace

// t0 at the crest: a scan of one period in six points, then three descents
// starting a sixth before, at and after the best point; the user's phase is
// measured from there.
Phasing Autophase::phase_rf(TimeDependent_Field &f, Element &e) {
    const double T = 2.0 * M_PI / f.get_omega(); // mm/c
    PhasingScope phasing(f);
    const Bunch6d &bunch = probe[0];
    Particle p = bunch.get_average_particle();
    const double N = p.Q != 0.0 ? bunch.get_total_charge() / p.Q : 0.0;
    MatrixNd M(1, 6);
    const double row[6] = {0.0, 0.0, 0.0, 0.0, p.t, p.Pc};
    for (size_t k = 0; k < 6; ++k)
        M(0, k) = row[k];
    Bunch6d one(p.mass, N, p.Q, M);
    one.S = bunch.S;
    const Beam single(one);
    const Objective o{&single, &f, &e};

    double best = std::numeric_limits<double>::infinity(), best_t0 = p.t;
    PhaseScan scan{std::vector<double>(6, std::numeric_limits<double>::quiet_NaN()), T};
    for (int k = 0; k < 6; ++k) {
        try {
            const double value = exit_momentum_loss(k * T / 6.0, o);
            if (o.came_out)
                scan.values[size_t(k)] = value;
            if (value < best) {
                best = value;
                best_t0 = k * T / 6.0;
            }
        } catch (...) { // a point whose tracking fails is skipped, unless the user stopped it
            if (HVX::interrupted())
                throw;
        }
    }
    // Every trial lost the probe: no crest to measure from, and descents on
    // a flat 0 would run their 10000 iterations.
    if (!o.arrived)
        return Phasing::never_arrived;
    // No crest: the phase is measured from the probe's arrival, as where
    // no trial is better than another.
    if (scan.changes_nothing()) {
        phasing.finish(p.t);
        return Phasing::no_phase_helps;
    }
    if (const double crest = scan.sinusoid_crest(); scan.below_descent(T / 100000.0) && !std::isnan(crest)) {
        phasing.finish(crest);
        return Phasing::on_crest;
    }
    double result = best_t0, stalled = std::numeric_limits<double>::infinity(), stalled_t0 = best_t0;
    bool converged = false;
    for (int i = -1; i <= 1; ++i) {
        double t_min, f_min;
        const Descent d = refine(o, best_t0 + i * T / 6.0, T, t_min, f_min);
        if (d == Descent::converged) {
            converged = true;
            if (f_min < best) {
                best = f_min;
                result = t_min;
            }
        } else if (d == Descent::stalled && f_min < stalled) {
            stalled = f_min;
            stalled_t0 = t_min;
        }
    }
    if (!converged && !std::isinf(stalled))
        result = crest_of_stalled_descents(scan, &loss_at, const_cast<Objective *>(&o), best, best_t0, stalled,
                                           stalled_t0);
    HVX::stop_if_requested();
    phasing.finish(result);
    return Phasing::on_crest;
}

void refuse_autophase(const char *call, const std::string &why) {
    HVX::refuse_argument<AutophaseFailed>(call, why, "; every working point is left as it was");
}

bool Autophase::reached(const Element &e) const {
    if (probe[0].get_ngood() > 0)
        return true;
    if (must_reach)
        refuse_autophase("Lattice::autophase()", "no particle of the probe reaches " + e.describe() +
                                                     ", which takes its working point from the beam");
    return false;
}

void Autophase::visit(Element *e) {
    // A volume phases its own elements when the probe crosses it.
    if (e->parent_volume)
        return;
    auto P_over_Q = [this] {
        const Particle p = probe[0].get_average_particle();
        return p.Pc / p.Q;
    };
    if (auto *b = dynamic_cast<SBend *>(e); b && b->needs_autophase()) {
        if (reached(*e))
            b->P_over_Q = P_over_Q();
    } else if (auto *q = dynamic_cast<Quadrupole *>(e); q && q->needs_autophase()) {
        if (reached(*e))
            q->strength = q->get_length() == 0.0 ? P_over_Q() * q->K1 : P_over_Q() * q->K1 * q->get_length();
    } else if (auto *s = dynamic_cast<Sextupole *>(e); s && s->needs_autophase()) {
        if (reached(*e))
            s->strength = s->get_length() == 0.0 ? P_over_Q() * s->K2 : P_over_Q() * s->K2 * s->get_length();
    } else if (auto *m = dynamic_cast<Multipole *>(e); m && m->needs_autophase()) {
        if (reached(*e)) {
            const double PQ = P_over_Q();
            m->set_KnL(PQ, m->get_KnL(std::numeric_limits<double>::quiet_NaN()));
        }
    } else if (auto *f = dynamic_cast<TimeDependent_Field *>(e); f && f->t0_is_unset() && reached(*e)) {
        if (f->get_omega() == 0.0) // not NaN
            f->store_t0(probe[0].get_average_particle().t);
        else
            switch (phase_rf(*f, *e)) {
            case Phasing::never_arrived:
                if (must_reach)
                    refuse_autophase("Lattice::autophase()",
                                     "the probe leaves " + e->describe() + " alive at no trial t0, so it has no crest");
                break;
            case Phasing::no_phase_helps:
                say_no_phase_helps("Lattice::autophase()", *e, "the probe's arrival time");
                break;
            case Phasing::on_crest:
                break;
            }
    }
    struct VolumeMustReach { // for the pass below only
        explicit VolumeMustReach(bool on) { volume_phasing_must_reach = on; }
        ~VolumeMustReach() { volume_phasing_must_reach = false; }
    } scope(must_reach && dynamic_cast<Volume *>(e));
    const bool alive = probe[0].get_ngood() > 0;
    e->pass(probe, false);
    if (alive && probe[0].get_ngood() == 0)
        lost_in = e->describe();
}

double autophase_line(Lattice &line, const Bunch6d &bunch, bool must_reach) {
    KeptWorkingPoints points;
    points.take_all(line);
    Autophase v(bunch, must_reach);
    {
        const HVX::QuietScope quiet;
        line.accept(v);
    }
    // A lost particle keeps the momentum it had where it was lost: the
    // first one still alive answers.
    for (const Particle &p : v.probe[0].get_particles())
        if (p.is_valid()) {
            points.kept();
            return p.Pc;
        }
    // A phasing the user asked for fails with its probe: what it set goes
    // back (a track that phases first loses its beam there too, and keeps it).
    if (must_reach && !v.lost_in.empty()) {
        HVX::warning() << "Lattice::autophase(): every particle of the probe was lost in " << v.lost_in
                       << ", so it has no final momentum (NaN); every working point is left as it was. A beam "
                          "that starts nearly at rest, as from a cathode, is tracked in time: place the elements "
                          "in a Volume.\n";
        return std::numeric_limits<double>::quiet_NaN();
    }
    points.kept();
    return std::numeric_limits<double>::quiet_NaN();
}

double Lattice::autophase(const Bunch6d &bunch) { return autophase_line(*this, bunch, true); }

namespace {
struct TakeAll : Visitor {
    KeptWorkingPoints &points;
    explicit TakeAll(KeptWorkingPoints &p) : points(p) {}
    void visit(Element *e) override { points.take(*e); }
};
} // namespace

void KeptWorkingPoints::take_all(Element &e) {
    TakeAll all(*this);
    e.accept(all);
}

void KeptWorkingPoints::take(Element &e) {
    std::shared_ptr<Element> held = e.weak_from_this().lock(); // null for one no shared pointer owns
    if (auto *f = dynamic_cast<TimeDependent_Field *>(&e)) {
        const double t0 = f->t0.load();
        const int state = f->t0_state.load();
        put_back.push_back([held, f, t0, state] {
            f->t0.store(t0);
            f->t0_state.store(state);
        });
        return;
    }
    if (!e.needs_autophase()) // only such magnets are changed
        return;
    if (auto *b = dynamic_cast<SBend *>(&e))
        put_back.push_back([held, b, v = b->P_over_Q] { b->P_over_Q = v; });
    else if (auto *q = dynamic_cast<Quadrupole *>(&e))
        put_back.push_back([held, q, v = q->strength] { q->strength = v; });
    else if (auto *s = dynamic_cast<Sextupole *>(&e))
        put_back.push_back([held, s, v = s->strength] { s->strength = v; });
    else if (auto *m = dynamic_cast<Multipole *>(&e))
        put_back.push_back([held, m, B = m->BnL, K = m->KnL]() mutable {
            m->BnL.swap(B);
            m->KnL.swap(K);
        });
}

KeptWorkingPoints::~KeptWorkingPoints() {
    if (done)
        return;
    for (auto it = put_back.rbegin(); it != put_back.rend(); ++it)
        (*it)();
}
