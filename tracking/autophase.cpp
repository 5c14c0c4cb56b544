// Autophasing of a lattice: one probe carried through the line, setting the
// working point of each element that takes it from the beam.
#include "tracking/autophase.hpp"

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
};

// -Pc (MeV/c) at the element's exit for a trial t0 (mm/c); 0 once the probe
// is lost. Minimising it finds the crest.
double exit_momentum_loss(double t0, const Objective &o) {
    o.field->store_t0(t0);
    Beam copy = *o.probe;
    o.element->pass(copy, false);
    const Bunch6d &b = copy[0];
    if (b.get_ngood() == 0)
        return 0.0;
    o.arrived = true;
    return -b.get_particle(0).Pc;
}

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

bool nelder_mead_1d(double (*fn)(const gsl_vector *, void *), void *params, double start, double first_step,
                    double tol, double &x_min, double &f_min) {
    gsl_multimin_function f{fn, 1, params};
    gsl_vector *x = gsl_vector_alloc(1), *step = gsl_vector_alloc(1);
    gsl_vector_set(x, 0, start);
    gsl_vector_set(step, 0, first_step);
    gsl_multimin_fminimizer *s = gsl_multimin_fminimizer_alloc(gsl_multimin_fminimizer_nmsimplex2, 1);
    bool ok = false;
    if (gsl_multimin_fminimizer_set(s, &f, x, step) == GSL_SUCCESS)
        for (int k = 0; k < 10000; ++k) {
            if (HVX::interrupted() || gsl_multimin_fminimizer_iterate(s) != GSL_SUCCESS)
                break;
            const int test = gsl_multimin_test_size(gsl_multimin_fminimizer_size(s), tol);
            if (test == GSL_SUCCESS) {
                ok = true;
                break;
            }
            if (test != GSL_CONTINUE)
                break;
        }
    if (ok) {
        x_min = gsl_vector_get(gsl_multimin_fminimizer_x(s), 0);
        f_min = gsl_multimin_fminimizer_minimum(s);
    }
    gsl_multimin_fminimizer_free(s);
    gsl_vector_free(step);
    gsl_vector_free(x);
    return ok;
}

namespace {

// One descent from `start` (mm/c) over a period T; a failed attempt is skipped.
bool refine(const Objective &o, double start, double T, double &t_min, double &f_min) {
    o.failed = false;
    const bool ok = nelder_mead_1d(&autophase_objective, const_cast<Objective *>(&o), start, T / 12.0,
                                   T / 100000.0, t_min, f_min);
    return ok && !o.failed;
}

} // namespace

// t0 at the crest: a scan of one period in six points, then three descents
// starting a sixth before, at and after the best point; the user's phase is
// measured from there.
bool Autophase::phase_rf(TimeDependent_Field &f, Element &e) {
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
    for (int k = 0; k < 6; ++k) {
        try {
            const double value = exit_momentum_loss(k * T / 6.0, o);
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
        return false;
    double result = best_t0;
    for (int i = -1; i <= 1; ++i) {
        double t_min, f_min;
        if (refine(o, best_t0 + i * T / 6.0, T, t_min, f_min) && f_min < best) {
            best = f_min;
            result = t_min;
        }
    }
    HVX::stop_if_requested();
    phasing.finish(result);
    return true;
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
        else if (!phase_rf(*f, *e) && must_reach)
            refuse_autophase("Lattice::autophase()",
                             "the probe leaves " + e->describe() + " alive at no trial t0, so it has no crest");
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
