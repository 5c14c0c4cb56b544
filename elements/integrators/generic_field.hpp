#ifndef HALVEX_ELEMENTS_INTEGRATORS_GENERIC_FIELD_HPP
#define HALVEX_ELEMENTS_INTEGRATORS_GENERIC_FIELD_HPP

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <memory>
#include <vector>

#include <gsl/gsl_odeiv2.h>

#include "core/parameter_checks.hpp"
#include "elements/element.hpp"
#include "elements/integrators/parallel_ode_solver.hpp"

class GenericField;

// What the right-hand side needs of the particle being integrated; one record
// per worker thread, on lines of its own: each step writes its ends here.
struct alignas(64) ODE_Params {
    double mass;                      // MeV/c^2
    double Q;                         // e
    double anomalous_magnetic_moment; // NaN: spin not tracked
    const GenericField *element;
    bool magnetic_only; // cleared by the right-hand side on the first non-zero E
    // Set by the right-hand side as it refuses a point: for Pz no longer
    // positive in a field (true), or for the aperture or the field (false).
    bool turned = false;
    // The step of the GSL driver under way (m from the entrance); NaN outside one.
    double step_from = NAN, step_to = NAN;
};

// Integration state of one particle, independent variable z (m from the
// element's entrance).
enum ODE_State : int {
    ODE_X = 0,        // mm
    ODE_Y = 1,        // mm
    ODE_T = 2,        // c*t, mm
    ODE_PX = 3,       // MeV/c
    ODE_PY = 4,       // MeV/c
    ODE_PZ = 5,       // MeV/c
    ODE_LIFETIME = 6, // change of the remaining c*tau since the call began, mm
    ODE_SX = 7,
    ODE_SY = 8,
    ODE_SZ = 9,
    ODE_DIM = 10
};

// Total energy (MeV) of the mass m (MeV/c^2) and momentum P (MeV/c): the
// plain root where the squares neither overflow nor underflow, the scaled
// norm otherwise (and for NaN).
inline double total_energy(double m, double px, double py, double pz) {
    const double s = m * m + px * px + py * py + pz * pz;
    if (s > 0x1p-960 && s < 0x1p960)
        return std::sqrt(s);
    return norm(StaticVector<4>(m, px, py, pz));
}

// dS/dz of the spin (Thomas-BMT) for the state y in E (V/m) and cB (V/m).
void spin_rates(const double y[], const StaticVector<3> &E, const StaticVector<3> &cB, double Etot,
                const ODE_Params &P, double dydt[]);

// dy/dz of the particle state y (z in m) in the fields E (V/m) and B (T):
// the right-hand side once the aperture and the field have been checked.
// Clears P.magnetic_only on a non-zero E. Inline in every right-hand side:
// it runs several times per particle and step.
[[gnu::always_inline]] inline void motion_rates(const double y[], const StaticVector<3> &E,
                                                const StaticVector<3> &B, ODE_Params &P, double dydt[]) {
    const double px = y[ODE_PX], py = y[ODE_PY], pz = y[ODE_PZ];
    const double Etot = total_energy(P.mass, px, py, pz);
    const double inv_pz = 1.0 / pz;
    const StaticVector<3> cB = B * 299792458.0; // V/m
    if (P.magnetic_only && (E[0] != 0.0 || E[1] != 0.0 || E[2] != 0.0))
        P.magnetic_only = false;
    // Q (E + beta x cB) / beta_z, in MeV/c per m of z: one division for all.
    const double k = P.Q * 1e-6 * inv_pz;
    dydt[ODE_X] = 1000.0 * px * inv_pz;
    dydt[ODE_Y] = 1000.0 * py * inv_pz;
    dydt[ODE_T] = 1000.0 * Etot * inv_pz; // 1000 / beta_z
    dydt[ODE_PX] = k * (Etot * E[0] + (py * cB[2] - pz * cB[1]));
    dydt[ODE_PY] = k * (Etot * E[1] + (pz * cB[0] - px * cB[2]));
    dydt[ODE_PZ] = k * (Etot * E[2] + (px * cB[1] - py * cB[0]));
    dydt[ODE_LIFETIME] = -1000.0 * P.mass * inv_pz; // proper time: m / (Etot beta_z)
    if (std::isnan(P.anomalous_magnetic_moment))
        dydt[ODE_SX] = dydt[ODE_SY] = dydt[ODE_SZ] = 0.0;
    else
        spin_rates(y, E, cB, Etot, P, dydt);
}

// State of a particle from its slopes and total momentum; scaled norm, so
// that large slopes cannot overflow. The lifetime is integrated as the proper
// time spent from here (0 at the start): a stable particle's infinite
// lifetime would make the steppers' error norms NaN.
void load_state(const Particle &p, double *y);
// Back into the particle; in a purely magnetic field Pc stays bit for bit
// what it was.
void store_state(const double *y, bool magnetic_only, Particle &p);

// Position of step boundary k of N over the length L (m): simple fractions of
// the element land on the same double from every caller.
double step_position(double L, int k, int N);

// An element defined by its field alone: derived classes give get_field and
// the length; the particles are moved by integrating their equations of
// motion with the integrator of the Parallel_ODE_Solver settings.
class GenericField : public Element, public Parallel_ODE_Solver {
public:
    std::vector<gsl_odeiv2_system> ode_systems; // one per worker thread during tracking
    mutable std::atomic<bool> integration_error{false}; // set by any worker, reported once
    mutable std::atomic<size_t> integration_failures{0}; // the particles lost for it
    mutable std::atomic<bool> tolerance_held{false};    // the user's tolerance finer than held, said once a pass
    mutable std::atomic<uint64_t> too_many_steps{0};    // particles lost to substeps(p, N) of 0, reported once
    bool end_fields = false; // thin kicks of the longitudinal E at entrance and exit
    double length;           // m; < 0 where a derived class gives it a meaning
    // The steps the element cuts itself into (an RF structure's ten a cell):
    // a coarser count the user sets shares the tolerance along S as these
    // do, so that it is no worse than the default; a finer one takes no
    // fewer of a fixed-step scheme's steps than they do.
    size_t own_nsteps = 1;
    static constexpr HVX::Domain length_domain{"length", "m", HVX::Range::finite};
    // The integrator of the pass under way, taken as it began: Python code
    // inside the pass may choose another, for which it has no drivers.
    int pass_algorithm = RK4;
    // Whether the pass restarts the GSL driver at every step, taken as it began.
    bool pass_restarts = false;
    // Planes across the axis where a derivative of the field jumps (a map's
    // node planes, where its interpolation changes cell): at first + k
    // spacing from the entrance (mm), k = 0 .. count - 1; none where count is 0.
    struct NodePlanes {
        double spacing = 0.0, first = 0.0; // mm
        size_t count = 0;
    };
    bool pass_backward = false;
    // The node planes of the pass, taken as it began.
    NodePlanes pass_planes;
    // steps_in_each_step of the pass's scheme, taken as it began.
    int pass_substeps = 1;
    // mm: the longest step of its own a fixed-step scheme takes, from the
    // field's scales as the pass began (infinite: none).
    double pass_longest_substep = std::numeric_limits<double>::infinity();
    // m: the longest step an adaptive Runge-Kutta scheme takes in the pass
    // (infinite: as its tolerance allows).
    double pass_longest_adaptive = std::numeric_limits<double>::infinity();
    // The field's scales, taken as the pass began.
    FieldScales pass_scales;
    // T: the largest field on the axis as the pass began (0: not sampled).
    double pass_axis_B = 0.0;
    // T: its mean over the length (0: not sampled).
    double pass_axis_mean_B = 0.0;
    // A uniform field's Runge-Kutta steps are bounded by the particle's turn
    // alone: nothing else there sets their error. No field, no turn: the
    // tolerance still refuses what a drift cannot follow.
    bool turn_bounds_steps() const {
        return pass_scales.uniform() && pass_scales.has_field() &&
               (pass_algorithm == RK2 || tightened_along_s(pass_algorithm));
    }
    // The steps a scheme takes in each of the element's, whose count is the
    // Runge-Kutta schemes' measure: its share, as in a volume. An element's
    // default steps are coarser than a volume's bounds (a tenth of an RF cell
    // against a sixteenth): the first-order pusher, whose error only halves
    // with its step, takes twice as many. msadams, held to a tolerance that
    // lets it raise its order, sizes its own steps as the Runge-Kutta
    // schemes do: more would cost it up to 8 times as much for nothing.
    static int steps_in_each_step(int algorithm) {
        if (algorithm == MSADAMS)
            return 1;
        return substeps_of(algorithm) * (algorithm == ANALYTIC ? 2 : 1);
    }

    explicit GenericField(double length = 0.0) : length(length) {}
    GenericField(const GenericField &other);
    GenericField &operator=(const GenericField &other);
    ~GenericField() override;

    std::shared_ptr<Element> clone() const override { return std::make_shared<GenericField>(*this); }
    double get_length() const override { return length; } // m
    virtual void set_length(double L) { length = L; }      // m
    // A field known only point by point: a sixteenth of the body a step.
    FieldScales field_scales() const override {
        FieldScales s;
        if (const double L = 1000.0 * get_length(); L > 0.0)
            s.length = L / 16.0;
        return s;
    }
    void enable_end_fields() { end_fields = true; }
    void set_own_nsteps(size_t n) { set_nsteps(n), own_nsteps = n; }
    void disable_end_fields() { end_fields = false; }

    void track0_initialize(Beam &beam, bool backward) override;
    void track0_finalize(Beam &beam, bool backward) override;
    bool exit_is_plain() const override { return !end_fields; }
    using Element::track0_initialize;
    using Element::track0_finalize;
    void track0(Particle &p, int step_from, int step_to, int nsteps_total, size_t thread) const override;
    // Releases the per-thread records and drivers on every path, an exception
    // included, and reports a driver that could not be made as std::bad_alloc.
    TransportTable track_beam(Beam &beam, bool backward) override;

    // The right-hand side handed to GSL and used by the leapfrog scheme:
    // 0, or 9 (GSL_EBADFUNC) outside the aperture or where the field is NaN.
    static int equations_of_motion(double z, const double y[], double dydt[], void *params);
    // The field the right-hand side takes for the state y at z (m): 0, or 9
    // where equations_of_motion refuses.
    static int field_of(double z, const double y[], const ODE_Params &P, FieldPair &f);
    // Leapfrog's kick of the momentum over wh (m) at z, dydt the rates where
    // it starts; false where the right-hand side refuses or the particle
    // stops within the kick.
    static bool kick(double z, double wh, double *y, double *dydt, ODE_Params &params);

protected:
    using RightHandSide = int (*)(double z, const double y[], double dydt[], void *params);
    // The right-hand side the per-thread systems get: a derived class whose
    // field is known inline may give one without the virtual get_field.
    virtual RightHandSide right_hand_side() const { return equations_of_motion; }

    // A driver of the settings for the pass's steps, N over the length, with
    // the tolerance along S (Parallel_ODE_Solver::loosest_epsabs_along_s).
    // epsabs: the tolerance it keeps (infinite: every step whole).
    gsl_odeiv2_driver *new_driver_along_s(const gsl_odeiv2_system &system, int N, double &epsabs) const;
    // The tolerance along S is each particle's share of the element's
    // effect on it: the default's, set for 5 MeV/c, times the least of its
    // momentum against that (`slow_share`: one of less changes its slopes by
    // more for the same error of its momentum) and, where a static magnetic
    // field varies along the path, the turn it gives the particle over its
    // length and the focusing, of the turn's square on the axis, its ends'
    // kicks cancelling to it (at the turn alone a 0.3 T coil's effect on 50
    // and 200 MeV/c electrons was 3e-5 to 7e-5 off), relaxed where the
    // particle's momentum in MeV/c exceeds the length in mm (the tolerance
    // in momentum then tilts its slope by less than that in position), down
    // to 1e-4. A weak coil or map is then held as its field holds the
    // particle: msadams's 10.7 MeV/c muons through a coil at a hundredth of
    // the strength were 4.7e-3 of its effect off at their momentum's share,
    // 295 MeV/c deuterons through a weak solenoid map 1.3e-3; a strong one
    // on a TeV particle is not held tighter than at 5 MeV/c (a matching
    // device's deuterons of 646 GeV/c took 5.7 times the time for 1e-4 of
    // its error). Through a field even along its body (a multipole) a step's
    // error falls with a higher power of the turn than the effect does, so
    // the default's holds at any strength (at the turn's square TeV
    // particles took 4 to 10 times the steps).
    double tolerance_share(const Particle &p) const;
    // msadams's tolerance along S for the particle at the pass's steps N
    // (mm, MeV/c): the default's in its measure (tolerance_share); through a
    // field that reverses, whose weakness leaves far less (the focusing, of
    // the square of the particle's swing) than the swing its errors are of,
    // that square's share of its momentum's (a weak undulator's 0.12 MeV/c
    // electrons, swinging by 3 mrad, were 1.5e-2 of its effect off).
    double msadams_tolerance(const Particle &p, int N) const;
    // Its tolerance at the default in mm and MeV/c, shared among the steps.
    double msadams_shared_along_s(int N) const;
    // The share of a volume's step for the particle (FieldScales::longest_step)
    // that bounds an adaptive Runge-Kutta scheme's steps along S, where its
    // error estimate alone does not hold it (0: nowhere): through a field
    // that reverses period after period, whose errors add up over the
    // periods rather than average out. A tenth of the tolerance there, and
    // less by the periods beyond five, cost more than these steps (20
    // periods: rk4 1.2 times, rkck 1.4, rk8pd 2.1); they take 0.7 of the
    // share (at the whole one rkf45 at nsteps 131 and 140 was twice its
    // default's error, at half it cost 1.35 times as much); rk8pd's own
    // control holds it (3.5e-8 of the kick over 20 periods). rk2's too: its
    // tolerance left a weak field's steps as long as the element's (1 MeV/c
    // electrons swinging by 1 mrad were 3.2e-2 of the effect off).
    double adaptive_share() const;
    // The energy (MeV) a uniform field gives the particle over the element
    // on the pass's way through it, its energy linear in z; NaN where the
    // field is not along z.
    double gain_along_z(const Particle &p) const;
    // Where (m) the particle, at `from` (m) in the state it has, is lost
    // near z within a step that reaches `reach` (m, signed along its way)
    // on from z: where a uniform field along z that slows it stops it, and
    // at z where the field is not such or the stop lies far from z.
    double stop_along_z(const Particle &p, double from, double z, double reach) const;
    // mm of path: a scheme's longest step in a uniform field along z that
    // gives the particle `gain` (MeV), at `share` of its momentum in a step
    // (see substeps); `exact`: the pusher's, which errs nowhere.
    double graded_step(const Particle &p, double share, double gain, bool exact) const;
    // The share of the way to a stop in one step of yoshida4, and of the
    // adaptive schemes near it.
    static constexpr double stop_share = 1.0 / 128.0;
    // Whether what the field does to a particle follows its turn: a static
    // magnetic field's (a map's, whose scales give no strength, from its
    // field on the axis). An electric field's gain does not fall with the
    // momentum; nor do the errors of a field that reverses, whose steps its
    // periods bound already (an undulator's were 1e-7 of its effect on
    // 1 GeV/c protons).
    // mm of path: the longest step the pass's scheme takes for the particle
    // by the field's beat along its path (FieldScales::none: no bound); the
    // fixed steps take it in their substeps, the adaptive schemes' steps
    // stay within it. A cubic mesh's third derivative jumps at every node,
    // which the error estimates of the embedded schemes do not see: across
    // many nodes of a field that beats fast along the path (a standing wave
    // against a particle in step with it) their steps miss the tolerance by
    // a few times what they show. They are held to some of the volume's
    // shares of the beat (FieldScales::beats) along the particle's path,
    // wherever the field turns in time: rk2 and the schemes of fourth and
    // fifth order one (at the beat along a path at c a muon of beta 0.14
    // through a standing wave, whose phase turns seven times as fast along
    // its path, was 4e-2 of its effect off with rk2, 4.5e-3 with rk4),
    // rk8pd four. A travelling wave in step with a path at c beats along a
    // slower one all the same: a deuteron of beta 0.055 through one, with
    // nothing to hold it, was 2.3e-3 of its effect off with rkf45, 1.5e-4
    // with rk8pd (now 4.8e-7, 5.2e-6). msadams is not held.
    double beat_step(const Particle &p) const;
    // rk2's and rk4's tolerance along S (mm, MeV/c) through a field that
    // reverses, for `set` (new_driver_along_s).
    double over_the_periods(double set) const { return set / std::pow(pass_scales.periods_over_five(), 2.0); }
    // The default's tolerance along S is shared among the element's steps,
    // never fewer than its own.
    double shared_along_s(double loosest, int N) const {
        return loosest / double(std::max<size_t>(size_t(std::max(N, 1)), own_nsteps));
    }
    bool turn_sets_effect() const {
        const FieldScales &s = pass_scales;
        return (s.B > 0.0 || s.G > 0.0 || pass_axis_B > 0.0) && s.E == 0.0 && s.period == FieldScales::none &&
               !s.reverses() && s.slice_count == 0;
    }

    // The integration of one particle; for derived kernels that fall back to it.
    void track_particle(Particle &p, int step_from, int step_to, int nsteps_total, size_t thread) const;
    // The closed-form motion of a field-free stretch, for field-free elements
    // whose particles move as in a drift: the losses each integrator would
    // find, and the integration where a particle's momentum is not positive.
    void drift_chunk(Particle *first, Particle *last, int step_from, int step_to, int nsteps_total,
                     size_t thread, const SteadyKinematics *steady = nullptr) const;

    // The sub-steps in each of N steps: the pass's, and for a scheme of fixed
    // steps more where one would be longer than its share of the field's
    // scales, as its steps in a volume are; as far as the count of all of
    // them stays an int.
    int substeps(int N) const;
    // The same for a particle: more where the field would turn, focus or
    // accelerate it by more than the scheme's share of a volume's step does
    // (a uniform field's or a coil's single step); the adaptive schemes size
    // their own within their tolerance. 0 where the field would ask more of
    // them through the element than odeint_max_steps: the particle is lost.
    int substeps(const Particle &p, int N) const;
    // The substeps every particle of [first, last) takes, where they all
    // take the same (0 where not): a kernel that moves them all in those
    // steps may take them.
    int same_substeps(const Particle *first, const Particle *last, int N) const;
    // substeps(p, N) by the field's bounds alone, each step's rounded up to them.
    int bounded_substeps(const Particle &p, int N) const;
    // Of a radian: the turn, focusing phase or relative change of momentum
    // the pass's scheme takes in one of its steps; by_turn where the turn
    // alone bounds them (a uniform field).
    double turn_share(bool by_turn) const;

private:
    // The first node plane strictly between z and z_to (m) going dir, or z_to.
    double next_plane(double z, double z_to, int dir) const;
    // The planes next below and above the stretch from z to z_to (m), or
    // -inf and +inf where there is none.
    void plane_cell(double z, double z_to, double &lo, double &hi) const;
    // Whether z (m) lies on a node plane.
    bool on_plane(double z) const;
    // m: how far along z (going dir) the particle of state y, at its present
    // speed, meets the next time slice of a field sampled in time; infinite
    // where none lies ahead.
    double to_slice(const double *y, int dir, double mass) const;
    // m: the longest step of the triple jump from the state y (going dir)
    // whose stages stay on the near side of the sides of a field that ends
    // across its axis, along the particle's straight path; within `hair`
    // (m) of one, a short step across it.
    double to_side(const double *y, int dir, double hair) const;

    mutable std::vector<ODE_Params> ode_params; // storage of the records, one per system
    mutable std::vector<double> pass_tolerances; // the epsabs each thread's driver was made with
    mutable std::atomic<bool> driver_allocation_failed{false}; // set by any worker
    // msadams's history of each of the pass's particles from one piece of
    // the element to the next (a table's rows inside it end pieces): the
    // same particle, untouched, goes on with it, from the very state the
    // driver left, and where it left it.
    struct History : Parallel_ODE_Solver::History {
        Particle after{};       // the particle as that piece left it
        double z = 0.0;         // m
        int dir = 0;            // the way it went
        double y[ODE_DIM] = {}; // the state, life as the driver counts it
    };
    struct Span {
        const Particle *first, *last;
        size_t offset; // of its first particle's history
    };
    std::vector<Span> pass_spans;                // the bunches of the pass
    mutable std::vector<History> pass_histories; // one a particle, as far as they go
    History *history_of(const Particle &p) const;

    void release_integrators();
    // Whether the particle of state y at z (m) stops or turns round within
    // `within` (m) ahead on the pass's way (negative: back along z), at the
    // rate its Pz falls there.
    static bool stops_ahead(double z, const double *y, double within, ODE_Params &params);
    void end_field_kicks(Beam &beam, double z_fraction, double sign) const;
    // Steps from..to of N over L (m), from z0 (m); false where the particle
    // was lost or the pass stops.
    bool track_analytic(Particle &p, int from, int to, int N, double L, double z0 = 0.0) const;
    bool track_leapfrog(Particle &p, double *y, int from, int to, int N, double L, ODE_Params &params,
                        double z0 = 0.0) const;
    // A fixed-step scheme's `steps` (as track_leapfrog's, less the state)
    // over the element's steps from..to, m of its own in each, each cut at
    // the node planes inside it where the field jumps across them.
    template <class Steps>
    void track_planes(int from, int to, int N, int m, ODE_Params &params, Steps &&steps) const;
    // m: the scheme's own steps in each of the element's (substeps).
    void track_gsl(Particle &p, double *y, int from, int to, int N, int m, double L, size_t thread,
                   ODE_Params &params) const;
};

#endif
