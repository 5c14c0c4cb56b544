// Correctors and monitors of a lattice as one system: strengths, resolutions,
// readings, the orbit response matrix and its least-squares correction; and
// the reference time of the line's time-dependent elements.
#include <cmath>
#include <cstdint>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gsl/gsl_linalg.h>

#include "core/table_bounds.hpp"
#include "elements/integrators/time_dependent_field.hpp"
#include "elements/magnets/corrector.hpp"
#include "tracking/bpm.hpp"
#include "tracking/lattice_lookup.hpp"
#include "tracking/placement_edits.hpp"

namespace {

bool strengths_fit(const MatrixNd &M, size_t nc) {
    if (M.empty() || M.size1() != nc || M.size2() != 2) {
        HVX::error() << "expected a 2-column matrix with as many rows as correctors in the lattice.\n";
        return false;
    }
    return true;
}

// Tracks a copy of the bunch; the readings are left in the monitors.
void track_copy(Lattice &lattice, const Bunch6d &bunch) { lattice.track(Beam(bunch)); }

// Python code inside a track (an element of the user's) may place, remove or
// replace monitors and correctors; the readings would then no longer be the
// rows and columns the call took before it tracked.
struct LineChanged : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A track after which a monitor has no reading to work from.
struct BeamNotThrough : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The correctors and monitors a call took, and the count of container edits
// then: while it reads the same, they are the line's still.
struct LineTaken {
    const Lattice &lattice;
    const char *call;
    uint64_t edits = HVX::placement_edits_now();
    std::vector<std::shared_ptr<Corrector>> correctors = lattice.get_correctors();
    std::vector<std::shared_ptr<Bpm>> bpms = lattice.get_bpms();

    LineTaken(const Lattice &l, const char *name) : lattice(l), call(name) {}

    // After each track: the call ends once the host's code raised or its
    // user stopped (a loop inside may have ended quietly), and refuses a
    // line whose monitors or correctors are not the ones it took.
    void after_track() {
        HVX::stop_if_pending();
        if (HVX::placement_edits_now() == edits)
            return;
        std::ostringstream changed;
        describe(changed, lattice.get_bpms(), bpms, "monitors");
        describe(changed, lattice.get_correctors(), correctors, "correctors");
        if (!changed.str().empty())
            HVX::refuse_argument<LineChanged>(call, changed.str(), " while it tracked");
        edits = HVX::placement_edits_now();
    }

    // After each track: a monitor that no particle reached has no position
    // to measure or correct from. `excited`: the corrector the track was
    // made with, if any.
    void require_readings(const Corrector *excited = nullptr) const {
        for (size_t i = 0; i < bpms.size(); ++i)
            if (!bpms[i]->has_reading()) {
                std::ostringstream with;
                for (size_t j = 0; j < correctors.size(); ++j)
                    if (correctors[j].get() == excited)
                        with << " with corrector " << j << " (" << excited->describe() << ") excited";
                HVX::refuse_argument<BeamNotThrough>(call, "the beam did not reach monitor ", i, " (",
                                                     bpms[i]->describe(), ")", with.str(),
                                                     ": no particle of the bunch got there");
            }
    }

private:
    template <class T>
    static void describe(std::ostringstream &changed, const std::vector<std::shared_ptr<T>> &now,
                         const std::vector<std::shared_ptr<T>> &taken, const char *what) {
        if (now == taken)
            return;
        changed << (changed.str().empty() ? "" : " and ");
        if (now.size() != taken.size())
            changed << "the number of " << what << " in the lattice changed from " << taken.size() << " to "
                    << now.size();
        else
            changed << "the " << what << " in the lattice changed to other elements";
    }
};

// The strengths of the correctors (their own coefficients, so that they come
// back bit for bit) and the resolutions of the monitors as they are now, set
// back on the same elements if the call ends with an exception, whatever it
// placed or removed meanwhile.
class SettingsKept {
    const int exceptions = std::uncaught_exceptions();
    std::vector<std::shared_ptr<Corrector>> correctors;
    std::vector<Multipole::Coefficients> strengths;
    std::vector<double> resolutions; // mm

public:
    const std::vector<std::shared_ptr<Bpm>> bpms;

    SettingsKept(std::vector<std::shared_ptr<Corrector>> c, std::vector<std::shared_ptr<Bpm>> b)
        : correctors(std::move(c)), bpms(std::move(b)) {
        for (const auto &k : correctors)
            strengths.push_back(k->get_strengths());
        for (const auto &m : bpms)
            resolutions.push_back(m->get_resolution());
    }
    void restore_resolutions() const {
        for (size_t i = 0; i < bpms.size(); ++i)
            bpms[i]->set_resolution(resolutions[i]);
    }
    ~SettingsKept() {
        if (std::uncaught_exceptions() <= exceptions)
            return;
        restore_resolutions();
        try {
            for (size_t j = 0; j < correctors.size(); ++j)
                correctors[j]->set_strengths(strengths[j]);
        } catch (...) { // only memory can fail here: the exception in flight says why the call ended
        }
    }
    SettingsKept(const SettingsKept &) = delete;
    SettingsKept &operator=(const SettingsKept &) = delete;
};

// Every entry of a matrix the caller gave, finite, named as `name`[i][j]
// (`unit` per entry) in the lattice's name.
void require_finite_entries(const MatrixNd &M, const char *name, const char *unit) {
    for (size_t i = 0; i < M.size1(); ++i)
        for (size_t j = 0; j < M.size2(); ++j)
            if (!std::isfinite(M(i, j)))
                HVX::refuse_parameter("Lattice", (std::string(name) + "[" + std::to_string(i) + "][" +
                                                  std::to_string(j) + "]").c_str(),
                                      M(i, j), unit, "finite");
}

} // namespace

MatrixNd Lattice::get_correctors_strengths() const {
    const auto correctors = get_correctors();
    MatrixNd M(correctors.size(), 2);
    for (size_t j = 0; j < correctors.size(); ++j)
        std::tie(M(j, 0), M(j, 1)) = correctors[j]->get_strength();
    return M;
}

void Lattice::set_correctors_strengths(const MatrixNd &M) {
    const auto correctors = get_correctors();
    if (!strengths_fit(M, correctors.size()))
        return;
    require_finite_entries(M, "strengths", "T mm");
    for (size_t j = 0; j < correctors.size(); ++j)
        correctors[j]->set_strength(M(j, 0), M(j, 1));
}

void Lattice::vary_correctors_strengths(const MatrixNd &dM) {
    const auto correctors = get_correctors();
    if (!strengths_fit(dM, correctors.size()))
        return;
    require_finite_entries(dM, "dstrengths", "T mm");
    for (size_t j = 0; j < correctors.size(); ++j)
        correctors[j]->vary_strength(dM(j, 0), dM(j, 1));
}

void Lattice::reset_correctors() {
    for (const auto &c : get_correctors())
        c->set_strengths({0.0});
}

void Lattice::set_bpm_resolution(double r) {
    Bpm::resolution_domain.check("Lattice", r);
    for (const auto &b : get_bpms())
        b->set_resolution(r);
}

void Lattice::set_bpm_resolution(const VectorNd &r) {
    const auto bpms = get_bpms();
    if (r.size() < bpms.size()) {
        HVX::error() << "expected a resolution for each of the " << bpms.size() << " monitors in the lattice, got "
                     << r.size() << ".\n";
        return;
    }
    for (size_t i = 0; i < bpms.size(); ++i) // every one before any monitor changes
        if (!Bpm::resolution_domain.admits(r[i]))
            HVX::refuse_parameter("Lattice", ("resolution[" + std::to_string(i) + "]").c_str(), r[i], "mm",
                                  "finite");
    for (size_t i = 0; i < bpms.size(); ++i)
        bpms[i]->set_resolution(r[i]);
}

VectorNd Lattice::get_bpm_resolution() const {
    const auto bpms = get_bpms();
    VectorNd r(bpms.size());
    for (size_t i = 0; i < bpms.size(); ++i)
        r[i] = bpms[i]->get_resolution();
    return r;
}

MatrixNd Lattice::get_bpm_readings() const {
    const auto bpms = get_bpms();
    MatrixNd M(bpms.size(), 2);
    for (size_t i = 0; i < bpms.size(); ++i) {
        const StaticVector<3> r = bpms[i]->get_reading();
        M(i, 0) = r[0];
        M(i, 1) = r[1];
    }
    return M;
}

MatrixNd Lattice::get_response_matrix(const Bunch6d &bunch, double d) {
    excitation_domain.check("Lattice", d);
    LineTaken line(*this, "get_response_matrix()");
    const SettingsKept kept(line.correctors, line.bpms);
    const size_t nc = line.correctors.size(), nb = line.bpms.size();
    // Columns left unmeasured by an early stop read as correctors without effect.
    MatrixNd R = nc && nb ? MatrixNd(2 * nb, 2 * nc, 0.0) : MatrixNd();
    // Difference quotient of the readings between two settings of corrector j.
    auto column = [&](Corrector &c, std::pair<double, double> plus, std::pair<double, double> minus, size_t col) {
        c.set_strength(plus.first, plus.second);
        track_copy(*this, bunch);
        line.after_track();
        line.require_readings(&c);
        MatrixNd A = get_bpm_readings();
        c.set_strength(minus.first, minus.second);
        track_copy(*this, bunch);
        line.after_track();
        line.require_readings(&c);
        A -= get_bpm_readings();
        for (size_t i = 0; i < nb && !R.empty(); ++i) {
            R(i, col) = A(i, 0) / (2.0 * d);
            R(nb + i, col) = A(i, 1) / (2.0 * d);
        }
    };
    for (size_t j = 0; j < nc; ++j) {
        Corrector &c = *line.correctors[j];
        const Multipole::Coefficients strengths = c.get_strengths();
        const auto [H, V] = c.get_strength();
        try {
            column(c, {H + d, V}, {H - d, V}, j);
            column(c, {H, V + d}, {H, V - d}, nc + j);
        } catch (const LineChanged &) {
            throw;
        } catch (const BeamNotThrough &) {
            throw;
        } catch (...) {
            if (HVX::stop_is_pending())
                throw;
            c.set_strengths(strengths);
            HVX::error() << "the beam was lost during the computation of the response matrix. Try reducing the "
                            "excitation strength\n";
            break;
        }
        c.set_strengths(strengths);
    }
    return R;
}

Bunch6d Lattice::orbit_correction(const MatrixNd &R, const MatrixNd &target, const Bunch6d &bunch, double cut) {
    cut_domain.check("Lattice", cut);
    require_finite_entries(R, "R", "mm/(T mm)");
    require_finite_entries(target, "target", "mm");
    LineTaken line(*this, "orbit_correction()");
    const size_t nb = line.bpms.size(), nc = line.correctors.size();
    // The decomposition needs at least as many rows as columns.
    if (nc == 0 || nb < nc || R.size1() != 2 * nb || R.size2() != 2 * nc) {
        HVX::error() << "orbit_correction() expects a response matrix of 2 x " << nb << " rows and 2 x " << nc
                     << " columns, with at least one corrector and at least as many monitors as correctors\n";
        return bunch;
    }
    const SettingsKept kept(line.correctors, line.bpms);
    const size_t n = 2 * nc;
    MatrixNd U = R, V(n, n);
    VectorNd S(n);
    gsl_linalg_SV_decomp_jacobi(U.get_gsl_matrix(), V.get_gsl_matrix(), S.get_gsl_vector());
    // Relative to the largest value; a zero one is skipped by the solver, so a
    // singular matrix divides by nothing.
    for (size_t i = 1; i < n; ++i)
        if (S[i] <= cut * S[0])
            S[i] = 0.0;
    track_copy(*this, bunch);
    line.after_track();
    line.require_readings();
    MatrixNd G = get_bpm_readings();
    G -= target; // a target of another shape aims at zero
    VectorNd b(2 * nb), x(n);
    for (size_t i = 0; i < nb; ++i) {
        b[i] = G(i, 0);
        b[nb + i] = G(i, 1);
    }
    gsl_linalg_SV_solve(U.get_gsl_matrix(), V.get_gsl_matrix(), S.get_gsl_vector(), b.get_gsl_vector(),
                        x.get_gsl_vector());
    MatrixNd dM(nc, 2);
    for (size_t j = 0; j < nc; ++j) {
        dM(j, 0) = -x[j];
        dM(j, 1) = -x[nc + j];
    }
    vary_correctors_strengths(dM);
    Bunch6d corrected = track(bunch);
    HVX::stop_if_pending(); // the correction stays only with the track that shows it
    return corrected;
}

Bunch6d Lattice::orbit_correction(const MatrixNd &R, const Bunch6d &bunch, double cut) {
    return orbit_correction(R, MatrixNd(get_nbpms(), 2, 0.0), bunch, cut);
}

Bunch6d Lattice::orbit_correction(const Bunch6d &bunch, double cut) {
    cut_domain.check("Lattice", cut);
    // R from one particle standing for the bunch, measured without noise.
    const Particle p = bunch.get_average_particle();
    const double population = p.Q != 0.0 ? bunch.get_total_charge() / p.Q : 0.0;
    MatrixNd M(1, 6);
    const double row[6] = {p.x, p.xp, p.y, p.yp, p.t, p.Pc};
    for (size_t k = 0; k < 6; ++k)
        M(0, k) = row[k];
    const Bunch6d reference(p.mass, population, p.Q, M);
    const SettingsKept kept(get_correctors(), get_bpms());
    for (const auto &b : kept.bpms)
        b->set_resolution(0.0);
    const MatrixNd R = get_response_matrix(reference, 0.001); // an exception restores both
    kept.restore_resolutions();
    return orbit_correction(R, bunch, cut);
}

void Lattice::set_t0(double t0) {
    TimeDependent_Field::t0_domain.check("Lattice", t0);
    // The lookup reaches nested lattices at any depth and placed volumes.
    for (const auto &f : recursive_get_elements<TimeDependent_Field>()) {
        f->t0.store(t0);
        f->t0_state.store(TimeDependent_Field::T0_SET);
    }
}

void Lattice::unset_t0() {
    for (const auto &f : recursive_get_elements<TimeDependent_Field>())
        f->unset_t0();
}
