#ifndef HALVEX_TRACKING_AUTOPHASE_HPP
#define HALVEX_TRACKING_AUTOPHASE_HPP

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gsl/gsl_vector.h>

#include "beam/beam.hpp"
#include "elements/integrators/time_dependent_field.hpp"
#include "elements/visitor.hpp"

class Lattice;

// How the crest search of one RF field ended.
enum class Phasing : int {
    on_crest,
    never_arrived,  // no trial brought the probe out
    no_phase_helps, // the probe leaves with one momentum, within rounding, at every trial t0
};

// Walks a beam line with a probe bunch, element by element: an element that
// takes its working point from the beam gets it from the probe as it arrives
// (magnets of unset strength are scaled to its P/Q, a field of unset t0 is
// timed to it, an RF field to its crest), then the probe crosses it.
// must_reach: an element that the probe does not reach (or an RF field that
// it leaves at no phase) is refused with AutophaseFailed; otherwise, as in a
// track that phases first, it keeps its unset working point.
class Autophase : public Visitor {
public:
    Beam probe; // one bunch, as it arrives at the next element
    const bool must_reach;
    std::string lost_in; // the element in which the probe's last particle was lost; empty while one is alive

    explicit Autophase(const Bunch6d &bunch, bool must = true) : probe(bunch), must_reach(must) {}
    void visit(Element *e) override;

private:
    Phasing phase_rf(TimeDependent_Field &f, Element &e);
    // Whether the element may take its working point from the probe: it
    // may not once no particle of the probe is alive.
    bool reached(const Element &e) const;
};

// An autophase that could not set a working point from the beam; whatever
// it set before is put back.
struct AutophaseFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Throws it: "<call>: <why>; ...", why naming the element.
[[noreturn]] void refuse_autophase(const char *call, const std::string &why);

// The lattice's autophase (must_reach as Autophase takes it); what it set
// stays only when it ends without an exception.
double autophase_line(Lattice &line, const Bunch6d &bunch, bool must_reach);

// Set by a lattice's autophase just before its probe crosses a volume and
// taken by the volume's pass before anything else runs: that volume's own
// phasing must then reach its cavities as the line's must.
inline thread_local bool volume_phasing_must_reach = false;

// The working points an autophase may set (reference times, magnet
// strengths of elements that take theirs from the beam), as they were when
// it began: put back when it ends with an exception, kept once kept() is
// called. Holds its elements, which Python code may remove meanwhile.
class KeptWorkingPoints {
    std::vector<std::function<void()>> put_back;
    bool done = false;

public:
    KeptWorkingPoints() = default;
    // e and, for a lattice or a volume, every element it holds.
    void take_all(Element &e);
    void take(Element &e);
    void kept() { done = true; }
    ~KeptWorkingPoints();
    KeptWorkingPoints(const KeptWorkingPoints &) = delete;
    KeptWorkingPoints &operator=(const KeptWorkingPoints &) = delete;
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

enum class Descent : int {
    converged, // the simplex shrank below its tolerance
    stalled,   // the objective no longer told its points apart: rounding, not the crest, held it
    failed,
};
// One Nelder-Mead descent of f in one dimension from `start` with the first
// step `step`, converged with the minimum when the simplex shrank below `tol`
// within 10000 iterations and the user did not interrupt it; stalled, with
// the lowest point reached, when 20 iterations neither lowered the minimum
// nor halved the simplex (a tie of its points, kept for ever).
Descent nelder_mead_1d(double (*f)(const gsl_vector *, void *), void *params, double start, double step, double tol,
                       double &x_min, double &f_min);

// The values -Pc (MeV/c) of a crest search's scan of one period, at
// t0 = k T / n; NaN where the probe did not come out or the tracking failed.
struct PhaseScan {
    std::vector<double> values;
    double T; // mm/c

    // Every trial came out with one momentum, within its rounding.
    bool changes_nothing() const;
    // Within `tol` (mm/c) of its crest the gain moves by less than a
    // rounding of the momentum: a descent to that tolerance would follow
    // the rounding, not the field.
    bool below_descent(double tol) const;
    // t0 (mm/c, in [0, T)) of the crest of the sinusoid through the values:
    // the gain of a field too weak to change the probe's speed follows the
    // phase as one. NaN when a value is.
    double sinusoid_crest() const;

private:
    // The lowest and highest value; false when one is missing.
    bool range(double &lo, double &hi) const;
};
// a and b (MeV/c) differ by no more than the rounding of tracking a momentum
// of their size.
bool within_rounding(double a, double b);
// Where descents from the scan stalled, none converging: the sinusoid's
// crest when the objective there is as low as the lowest found (within
// rounding), else the lowest point found, else the scan's best.
double crest_of_stalled_descents(const PhaseScan &scan, double (*objective)(double, void *), void *params,
                                 double scan_best, double scan_t0, double stalled_best, double stalled_t0);
// The line that says a field has no crest, through `quiet`; `t0` says what
// its t0 is left as.
void say_no_phase_helps(const char *call, const Element &e, const char *t0);

#endif
