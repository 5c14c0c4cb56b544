#ifndef HALVEX_TRACKING_AUTOPHASE_HPP
#define HALVEX_TRACKING_AUTOPHASE_HPP

#include <gsl/gsl_vector.h>

#include "beam/beam.hpp"
#include "elements/integrators/time_dependent_field.hpp"
#include "elements/visitor.hpp"

// Walks a beam line with a probe bunch, element by element: an element that
// takes its working point from the beam gets it from the probe as it arrives
// (magnets of unset strength are scaled to its P/Q, a field of unset t0 is
// timed to it, an RF field to its crest), then the probe crosses it.
class Autophase : public Visitor {
public:
    Beam probe; // one bunch, as it arrives at the next element

    explicit Autophase(const Bunch6d &bunch) : probe(bunch) {}
    void visit(Element *e) override;

private:
    void phase_rf(TimeDependent_Field &f, Element &e);
};

// An RF field while its crest is sought: phase 0, the user's phase back at
// the end; t0 unset again unless the search finished (it stops when the user
// interrupts it).
class PhasingScope {
    TimeDependent_Field &f;
    const double phid; // degrees
    bool finished = false;

public:
    explicit PhasingScope(TimeDependent_Field &field) : f(field), phid(field.get_phid()) { f.set_phid(0.0); }
    void finish(double t0) { // mm/c
        f.store_t0(t0);
        finished = true;
    }
    ~PhasingScope() {
        if (!finished)
            f.unset_t0();
        f.set_phid(phid);
    }
    PhasingScope(const PhasingScope &) = delete;
    PhasingScope &operator=(const PhasingScope &) = delete;
};

// The function the minimiser sees: -Pc (MeV/c) at the exit of the RF element
// of `params` for the trial t0 (mm/c) in x.
double autophase_objective(const gsl_vector *x, void *params);

// One Nelder-Mead descent of f in one dimension from `start` with the first
// step `step`; true with the minimum when the simplex shrank below `tol`
// within 10000 iterations and the user did not interrupt it.
bool nelder_mead_1d(double (*f)(const gsl_vector *, void *), void *params, double start, double step, double tol,
                    double &x_min, double &f_min);

#endif
