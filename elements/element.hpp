#ifndef HALVEX_ELEMENTS_ELEMENT_HPP
#define HALVEX_ELEMENTS_ELEMENT_HPP

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <valarray>
#include <vector>

#include "beam/beam.hpp"
#include "beam/particle_selector.hpp"
#include "core/hvx.hpp"
#include "elements/aperture.hpp"
#include "elements/collective_effect.hpp"
#include "elements/visitor.hpp"
#include "numerics/matrixnd.hpp"
#include "numerics/static_vector.hpp"
#include "numerics/vectornd.hpp"
#include "tracking/transport_table.hpp"

class Lattice;
class Volume;
struct SteadyKinematics;
struct TileColumns;
namespace HVX {
struct BlockState;
}

// A container hands out weak tokens of its own lifetime, so that an element
// can tell whether the beam line it was placed in still exists. A copy of a
// container is another container: it gets a token of its own.
struct Liveness {
    std::shared_ptr<char> token = std::make_shared<char>();
    Liveness() = default;
    Liveness(const Liveness &) : token(std::make_shared<char>()) {}
    Liveness &operator=(const Liveness &) { return *this; }
};

// The element's link to the container that placed it last: a plain pointer
// that reads as null once the container is gone.
template <class C> class ParentLink {
    C *container = nullptr;
    std::weak_ptr<char> alive;

public:
    template <class T> void set(T *c) {
        container = c;
        alive = c ? std::weak_ptr<char>(c->liveness.token) : std::weak_ptr<char>();
    }
    C *get() const { return alive.expired() ? nullptr : container; }
    explicit operator bool() const { return get() != nullptr; }
};

using FieldPair = std::pair<StaticVector<3>, StaticVector<3>>; // E V/m, B T

// Marks elements whose field reaches beyond their length; the volume applies
// their field everywhere.
class Boundless {};

// What a step of tracking in time must resolve of an element's field: no
// more than its `period` (mm/c) and its `length` (mm) of path, already cut
// to a step's share, and a fraction of the particle's turning in its field
// `B` (T), of its focusing by its gradient `G` (T/mm) and of its change of
// energy in its field `E` (V/m); the field reaches `reach` (mm) beyond each
// end of the body. The defaults: no field.
struct FieldScales {
    static constexpr double none = std::numeric_limits<double>::infinity();
    double period = none; // mm/c
    double length = none; // mm
    double B = 0.0;       // T
    double G = 0.0;       // T/mm
    double E = 0.0;       // V/m
    double reach = 0.0;   // mm
    // mm: a mesh's node planes along z, `nodes` apart, one at `node0`
    // (element z), node_count of them: the field's slope jumps across them,
    // so steps land on them (0: none). `jumps`: the field itself jumps
    // across them (one taken from the slope of the mesh's values).
    double nodes = 0.0, node0 = 0.0;
    size_t node_count = 0;
    bool jumps = false;
    // mm: the shortest wavelength of the field along a path at the speed of
    // light (a standing wave beats there at its wavenumber plus the phase's
    // rate; a travelling wave in step with the path not at all).
    double beat = none;
    // mm/c: a field sampled in time, `slices` apart from `slice0`,
    // slice_count of them: its slope jumps at each, so steps in time land
    // on them (0: none).
    double slices = 0.0, slice0 = 0.0;
    size_t slice_count = 0;
    // mm: the box across the axis (element x and y) that the field is known
    // in, and the radius of a field known out to one: beyond these sides
    // none acts (or the field's mirror image), so the field jumps across
    // them and steps land on them as on its ends (infinite: none).
    double x_lo = -none, x_hi = none, y_lo = -none, y_hi = none, radius = none;
    bool has_sides() const {
        return std::isfinite(x_lo) || std::isfinite(x_hi) || std::isfinite(y_lo) || std::isfinite(y_hi) ||
               std::isfinite(radius);
    }
    // How far along the straight path from (x, y) (mm) that moves by (bx,
    // by) mm per unit of it the path meets a side first, in those units
    // (time or z); one it stands on is ahead of it. Infinite: none.
    double to_side(double x, double y, double bx, double by) const {
        const auto across = [](double u, double lo, double hi, double b) {
            const double g = b > 0.0 ? (u <= lo ? lo - u : u <= hi ? hi - u : none)
                                     : b < 0.0 ? (u >= hi ? u - hi : u >= lo ? u - lo : none) : none;
            return g / std::fabs(b);
        };
        double t = std::min(across(x, x_lo, x_hi, bx), across(y, y_lo, y_hi, by));
        const double b2 = bx * bx + by * by, xb = x * bx + y * by, d = xb * xb + b2 * (radius * radius - x * x - y * y);
        if (std::isfinite(radius) && b2 > 0.0 && d >= 0.0) { // the circle
            const double r = std::sqrt(d), in = -xb - r >= 0.0 ? (-xb - r) / b2 : (-xb + r) / b2;
            if (in >= 0.0)
                t = std::min(t, in);
        }
        return t;
    }
    bool within_sides(double x, double y) const {
        return x >= x_lo && x <= x_hi && y >= y_lo && y <= y_hi && std::hypot(x, y) <= radius;
    }
    // A field that grows without bound towards the element's z axis varies
    // on this share of the distance to it (0: it does not).
    double axis = 0.0;
    // mm: the radius of the rings where a winding's current ends, at z =
    // ring_z0 and ring_z1 (element z; 0: none): near them the field varies
    // on `ring_share` of the distance to them, far faster than across the
    // bore.
    double ring = 0.0, ring_z0 = 0.0, ring_z1 = 0.0, ring_share = 0.25;
    // The field varies across its axis faster than in proportion to the
    // distance from it (a sextupole's and up): along a path at a slope to
    // the axis it then varies as across it, which the gradient's bound on
    // the focusing does not see.
    bool nonlinear = false;
    // The field reverses along z period after period (an undulator's), this
    // many periods (0: it does not): the errors of a scheme's steps add up
    // over them rather than average out, so a scheme of low order takes a
    // smaller share there, and a tolerance a smaller share the more there
    // are beyond the five those shares were set at.
    double periods = 0.0;
    bool reverses() const { return periods > 0.0; }
    // V/m, T: the peak of a field that oscillates in time (an RF
    // structure's). Only msadams's tolerance reads them (msadams_share):
    // the steps follow the field's period and length.
    double E_peak = 0.0, B_peak = 0.0;
    double periods_over_five() const { return std::max(1.0, periods / 5.0); }
    // msadams starts afresh in each cell of a mesh whose field jumps at its
    // node planes, so its errors add up over the cells beyond five: the
    // share its tolerance is divided by (the cells' square root).
    double restarts_over_five() const {
        return jumps && nodes > 0.0 ? std::max(1.0, std::sqrt(double(node_count) / 5.0)) : 1.0;
    }
    bool has_field() const { return period != none || length != none || B != 0.0 || G != 0.0 || E != 0.0; }
    // Nothing varies over space or time: what the field does to a particle
    // depends on its turning alone.
    bool uniform() const { return length == none && period == none && G == 0.0; }
    // Of a radian: the particle's turning, focusing phase and relative
    // change of energy in one step of the default.
    static constexpr double turn = 0.05;
    // The steps of the default in a period of a field that turns in time.
    static constexpr double period_steps = 24.0;
    // mm/c: the longest step in which a particle of energy En (MeV), speed
    // beta (c) and charge Q (e) turns, focuses or changes its energy by t
    // (of a radian) in fields of these strengths; infinite where none acts.
    double turn_step(double t, double En, double beta, double Q) const {
        const double q = std::fabs(Q) * 0.299792458; // MeV/c per mm per T
        double in = none;
        if (B > 0.0)
            in = std::min(in, t * En / (q * B));
        if (G > 0.0)
            in = std::min(in, t / std::sqrt(q * G * beta / En));
        if (E > 0.0)
            in = std::min(in, t * En / (std::fabs(Q) * 1e-9 * E));
        return in;
    }
    // mm/c: leapfrog's longest step in a uniform magnetic field. Its
    // position errs by k h^2 / 24 of the slope the field gives (k: the turn
    // per mm of path, h: the step's path), a length the turn alone does not
    // bound: a plane the field barely moves (a weak Bz coupling a bend into
    // y, a little By beside a Bz) is weighed against the slope over a metre
    // of line, where a weak field's few steps erred by 2e-3 of its effect.
    // k h^2 within `sagitta` mm; infinite where the field varies or none acts.
    static constexpr double sagitta = 0.15;
    double bend_step(double En, double beta, double Q) const {
        if (!(uniform() && B > 0.0 && beta > 0.0))
            return none;
        const double radius = beta * En / (std::fabs(Q) * 0.299792458 * B); // mm
        return std::sqrt(sagitta * radius) / beta;
    }
    // mm/c: the longest step in which the electric field changes the
    // momentum P (MeV/c) of a particle of charge Q (e) by t of itself; its
    // energy changes far less where the particle is slow, and the momentum
    // is what a slow or stopping particle's motion follows. Infinite where
    // there is no electric field.
    double momentum_step(double t, double P, double Q) const {
        return E > 0.0 ? t * P / (std::fabs(Q) * 1e-9 * E) : none;
    }
    // Steps a field's beat along the path takes: off the axis a standing
    // wave's transverse force comes from its wave that runs against the
    // particle, which beats at that rate, and its error grows with the
    // distance from the axis. At a sixteenth, its cell's share, rk4's exit
    // slope 2 mm off the axis was 1.9e-5 of the gain off, at a nineteenth
    // 7e-6.
    static constexpr double beats = 19.0;
    // mm: the beat along a path at speed beta (c): the phase turns faster
    // along a slower path, by at most what it adds to the rate at c (a
    // travelling wave's rate against its own wave can only fall by less).
    double beat_at(double beta) const {
        if (!(beta > 0.0 && beta < 1.0 && period > 0.0 && std::isfinite(period)))
            return beat;
        const double phase = 2.0 * M_PI / (period_steps * period); // rad/mm at c
        return 2.0 * M_PI / (2.0 * M_PI / beat + phase * (1.0 / beta - 1.0));
    }
    // The periods of its phase that a particle of speed beta (c) falls
    // behind light over `path` mm (0 at c, and where the field does not
    // turn in time).
    double slip(double beta, double path) const {
        if (!(beta > 0.0 && beta < 1.0 && period > 0.0 && std::isfinite(period)))
            return 0.0;
        return path / (period_steps * period) * (1.0 / beta - 1.0);
    }
    // What a fixed-step scheme's share of a field's period or beat is
    // divided by where its errors add up over the n it crosses: their root;
    // and beyond four and a half the root again of n over that, where what
    // the field leaves the particle is what is left of its swings, which
    // falls as n, while the steps err by a share of each swing (slow
    // deuterons and muons through a standing wave of eight beats were 2.8e-3
    // and 1.5e-3 of that off at the root alone, now 9e-4 and 4.9e-4; slow
    // alphas through a pillbox of four beats were held by the root). That
    // share no further than swing_held: n of a particle the field stops
    // counts periods it never spends there (at beta 3e-13, 4e13 of them).
    static double adding_up(double n) {
        n = std::max(1.0, n); // NaN: 1
        return std::sqrt(n * std::min(std::max(1.0, n / 4.5), 1.0 / swing_held));
    }
    // mm/c: the longest step, in a volume and along S alike, of a scheme
    // that takes `share` of a Runge-Kutta scheme's step, for a particle of
    // energy En (MeV), speed beta (c) and charge Q (e): that share of the
    // field's period, of the time to cross its length, of its beat and of
    // its turn, and of half a body of `body` mm it crosses (0: none).
    // `periods_add`: the scheme's errors add up over the periods of a field
    // that turns in time, crossed over more than one of them: its share of
    // the period falls by adding_up. `turning`: the further share of the
    // turn of a scheme that follows a turn better than the field's other
    // scales. Infinite where nothing bounds it (an unknown scale, NaN,
    // bounds nothing).
    double longest_step(double share, double En, double beta, double Q, double body = 0.0,
                        bool periods_add = false, double turning = 1.0) const {
        double p = period;
        if (periods_add && body > 0.0 && p > 0.0 && beta > 0.0)
            p /= adding_up(body / (beta * p * period_steps));
        double in = std::min(share * std::min({p, length / beta, turning * turn_step(turn, En, beta, Q)}),
                             share * beat / beats);
        if (body > 0.0) // a body is never passed over
            in = std::min(in, 0.5 * share * body / beta);
        return in > 0.0 ? in : none;
    }
    // What a field that reverses period after period turns a particle by
    // in a step of its length, against `turn` (1: more, or a field that
    // does not reverse). Its effect is what is left of its swings, while an
    // adaptive scheme errs by about its tolerance wherever it starts,
    // however weak the field: its tolerance takes this share (at msadams's,
    // 0.3 MeV/c electrons through an undulator of 2.7 mT were 1.5e-3 of its
    // effect off, 5 MeV/c ones through one of 54 mT 1.3e-2).
    double turn_share(double En, double beta, double Q) const {
        const double h = reverses() ? length / beta : none, t = turn_step(turn, En, beta, Q);
        return h < t ? h / t : 1.0; // NaN: 1
    }
    // MeV/c: how far a field that oscillates in time swings the momentum of
    // a particle of speed beta (c) and charge Q (e) to and fro within its
    // period (0: none).
    double swing(double beta, double Q) const {
        const double force = std::fabs(Q) * (1e-9 * E_peak + 0.299792458 * beta * B_peak); // MeV/c per mm
        return period > 0.0 && std::isfinite(period) ? force * period * period_steps / (2.0 * M_PI) : 0.0;
    }
    // The swing, against the momentum msadams's tolerance is measured by,
    // of which its default tolerance holds the net gain well: the net gain
    // of a particle that crosses a weak RF field over several periods is a
    // small share of its swing, down to a hundredth (muons of beta 0.11
    // through a pillbox were 1.26e-2 of its effect off, deuterons of beta
    // 0.05 through a standing wave 1.8e-3).
    static constexpr double swing_held = 0.02;
    // The share of its tolerance msadams takes for a particle of energy En
    // (MeV), speed beta (c) and charge Q (e) whose tolerance is measured by
    // the momentum `measure` (MeV/c) and takes `held` of it already: that of
    // the turn in a field that reverses along z (turn_share) on top, and
    // that of its swing in one that oscillates in time (NaN: `held`).
    double msadams_share(double En, double beta, double Q, double measure, double held) const {
        const double s = swing(beta, Q) / (swing_held * measure);
        return std::min(held * turn_share(En, beta, Q), s > 0.0 ? s : held);
    }
};

// The base of every beam-line element. Coordinates inside an element are its
// own: z from the entrance, 0 <= z <= 1000 * length mm; S_lost of a particle
// lost inside is in metres from the entrance (the placement turns it into
// absolute S).
class Element : public std::enable_shared_from_this<Element>, public Aperture {
public:
    std::string name;
    size_t nsteps;          // integration steps
    size_t cfx_nsteps = 0;  // collective-effect kick intervals, 0 none
    size_t sc_nsteps = 0;   // space-charge kick intervals, 0 none
    size_t tt_nsteps = 0;   // transport-table rows inside, 0 none
    // The domain of the four counts: the step driver numbers steps with
    // 32-bit indices, so a larger count could never be worked; and the rows
    // of one bunch must fit in memory. `owner` names the class the caller
    // used, `count` the setting ("nsteps", "tt_nsteps", ...).
    static constexpr size_t max_steps = 2147483647;
    static void check_steps(const char *owner, const char *count, size_t n);
    void check_steps(const char *count, size_t n) const; // in the name of its own class
    ParticleSelector selector;
    // Workspaces of the step driver: reused from call to call.
    MatrixNd sc_force;
    std::valarray<MatrixNd> cfx_forces;
    std::valarray<MatrixNd> cfx_total_forces;
    ParentLink<Lattice> parent_lattice;
    ParentLink<Volume> parent_volume;
    std::vector<std::shared_ptr<CollectiveEffect>> collective_effects; // own clones
    // Set by a lattice around one track_beam of an element in its nominal
    // place: the driver may then compute each bunch's exit statistics while
    // it moves the particles through the last step, block by block from
    // cache, and mark them done. Never copied.
    struct ExitRow {
        std::vector<Bunch6d_info> row;
        size_t not_valid = 0; // particles lost or decayed
        bool done = false;
    };
    ExitRow *exit_row = nullptr;
    // Passes under way through this element. Python code inside one (a field,
    // an effect, a signal handler) may start another, which would free or
    // resize what the first is using. Never copied.
    size_t passes = 0;

    explicit Element(size_t nsteps = 1) : nsteps(nsteps) {}
    Element(const Element &other);
    Element &operator=(const Element &other);
    virtual ~Element() = default;

    const std::string &get_name() const { return name; }
    void set_name(const std::string &s) { name = s; }
    size_t get_nsteps() const { return nsteps; }
    size_t get_cfx_nsteps() const { return cfx_nsteps; }
    size_t get_sc_nsteps() const { return sc_nsteps; }
    size_t get_tt_nsteps() const { return tt_nsteps; }
    // The steps the driver cuts the element into: the finest of its counts.
    uint64_t step_count() const { return std::max<uint64_t>({nsteps, sc_nsteps, tt_nsteps, cfx_nsteps, 1}); }
    // Stores a clone owned by this element; the caller's effect stays its own.
    void add_collective_effect(const std::shared_ptr<CollectiveEffect> &effect);
    void clear_collective_effects() { collective_effects.clear(); }

    virtual void track0_initialize(Bunch6d &, bool backward) {}
    virtual void track0_finalize(Bunch6d &, bool backward) {}
    virtual void track0_initialize(Beam &beam, bool backward);
    virtual void track0_finalize(Beam &beam, bool backward);
    // Whether track0_finalize leaves every particle as the last step left it,
    // so that statistics taken during that step hold at the exit.
    virtual bool exit_is_plain() const { return false; }
    // Particles that track0_chunk takes together at best (a kernel's block):
    // a pass asks whether to stop between whole multiples of them.
    virtual size_t pass_granule() const { return 1; }
    // Moves one alive particle from step step_from to step step_to of
    // nsteps_total equal steps (step_from > step_to: backward). Called
    // concurrently; `thread` indexes per-thread state.
    virtual void track0(Particle &, int step_from, int step_to, int nsteps_total, size_t thread) const {}
    virtual TransportTable track_beam(Beam &beam, bool backward);
    // track_beam as one pass, as containers track their elements, with
    // exit_row set to `exit` for it: refused, with an error line and
    // HVX::EXCEPTION 1, while another pass through this element is under way,
    // unless it keeps its state per call.
    TransportTable pass(Beam &beam, bool backward, ExitRow *exit = nullptr);
    // Whether a pass may start while another is under way: the containers,
    // whose tracking keeps its state per call or refuses on its own.
    virtual bool passes_nest() const { return false; }
    // The element in messages: its class, and its name where it has one.
    std::string describe() const;
    // Its class as Python knows it, which refusals of its parameters name.
    std::string class_name_of() const;
    // Whether a lattice may carry a bunch through this element one tile of
    // particles at a time, each tile through a run of such elements before
    // the next: every particle moves by itself from entrance to exit in the
    // driver's one pass (no rows, kicks or effects inside, none set here),
    // tiles_begin and tiles_end move no particle and no Python is called.
    virtual bool moves_by_tiles() const { return false; }
    // A warning when the element carries collective effects that its pass
    // will not apply (cfx_nsteps 0), saying how to apply them.
    void warn_if_effects_idle() const;
    // Around the tiles' passes: what track0_initialize and track0_finalize
    // do besides moving particles.
    virtual void tiles_begin(Beam &beam, bool backward) { track0_initialize(beam, backward); }
    virtual void tiles_end(Beam &beam, bool backward) { track0_finalize(beam, backward); }
    // One tile from entrance to exit, as track_beam moves each particle;
    // `steady`, when given, has the entries of its particles.
    void track_tile(Particle *first, Particle *last, bool backward, size_t thread,
                    const SteadyKinematics *steady = nullptr) const;
    // Its own row i (from 0, tt_nsteps of them, the last at the exit): the
    // step it is read at out of step_count(), and the length moved there (m).
    uint64_t row_step(size_t i) const { return RowSteps{step_count(), tt_nsteps}.at(i); }
    double moved_at(uint64_t k) const;
    // Step boundary k of N, counted from the entrance, as the step index a
    // pass in its direction takes (the track0 family's from and to).
    static int step_index(uint64_t k, uint64_t N, bool backward) { return int(backward ? N - k : k); }
    // A part of its pass over a tile: its steps k0 to k1 (counted from the
    // entrance whichever the direction) of N, the entrance's face first at
    // k0 = 0, and with `exit` the exit's face and wall after. The pass ends
    // with the exit; an own exit row is read just before it.
    void track_tile_steps(Particle *first, Particle *last, bool backward, uint64_t k0, uint64_t k1, uint64_t N,
                          size_t thread, const SteadyKinematics *steady, bool exit) const;
    // Whether track_columns can move this element's tiles, now.
    virtual bool moves_columns() const { return false; }
    // As track_tile_steps of step_count() steps, on the particles first ..
    // last - 1 of a tile in columns, first a whole number of blocks into it;
    // `steady` has the entries of the tile.
    void track_tile_columns(const TileColumns &c, size_t first, size_t last, bool backward, size_t thread,
                            const SteadyKinematics &steady, uint64_t k0, uint64_t k1, bool exit) const;
    // Its steps alone, k0 < k1, in columns (each testing the wall at its
    // start where the element's steps do). True where, with `exit` (the
    // steps end its pass), they have tested the exit's wall too: an element
    // without an exit face may, where it knows which particles need it.
    virtual bool track_columns(const TileColumns &, size_t first, size_t last, bool backward, size_t thread,
                               const SteadyKinematics &steady, uint64_t k0, uint64_t k1, bool exit) const {
        return false;
    }
    virtual const ParticleSelector &particle_selector_for_collective_effects() const { return selector; }
    virtual void accept(Visitor &v);
    virtual void accept(ConstVisitor &v) const;
    virtual bool needs_autophase() const { return false; }
    virtual std::shared_ptr<Element> clone() const = 0;
    virtual double get_length() const { return 0.0; } // m
    virtual void set_tt_nsteps(size_t n) { check_steps("tt_nsteps", n), tt_nsteps = n; }
    virtual void set_sc_nsteps(size_t n) { check_steps("sc_nsteps", n), sc_nsteps = n; }
    virtual void set_cfx_nsteps(size_t n) { check_steps("cfx_nsteps", n), cfx_nsteps = n; }
    virtual void set_nsteps(size_t n) { check_steps("nsteps", n), nsteps = n; }
    // x, y, z mm in the element's frame, t c*t mm; E V/m, B T. NaN in Ex
    // marks a point outside the element.
    virtual FieldPair get_field(double x, double y, double z, double t) const;
    // The scales of that field, read once per track in time: an element
    // that gives a field gives them, so that the steps there resolve it and
    // the steps elsewhere do not pay for it.
    virtual FieldScales field_scales() const { return {}; }
    // The field at n points; a vector of one value is used for every point.
    virtual std::pair<MatrixNd, MatrixNd> get_field(const VectorNd &x, const VectorNd &y, const VectorNd &z,
                                                    const VectorNd &t) const;

    // One chunk of particles between two event points: alive particles
    // through track0. Elements with an inline kernel override it so that the
    // loop makes no virtual call per particle.
    virtual void track0_chunk(Particle *first, Particle *last, int step_from, int step_to, int nsteps_total,
                              size_t thread) const;
    // The same, given the particles' steady kinematics, for elements that
    // read them (where they hold).
    virtual void track0_steady_chunk(Particle *first, Particle *last, int step_from, int step_to, int nsteps_total,
                                     size_t thread, const SteadyKinematics &) const {
        track0_chunk(first, last, step_from, step_to, nsteps_total, thread);
    }
    // True for elements whose tracking or field calls Python: they run as one
    // chunk on the calling thread, which holds the interpreter lock.
    virtual bool may_call_python() const { return false; }

protected:
    // The moves of track0_initialize and track0_finalize of an element that
    // moves by tiles, on one tile (its faces), of records and of columns.
    virtual void tile_entrance(Particle *, Particle *, bool backward) const {}
    virtual void tile_exit(Particle *, Particle *, bool backward) const {}
    virtual void columns_entrance(const TileColumns &, size_t first, size_t last, bool backward) const {}
    virtual void columns_exit(const TileColumns &, size_t first, size_t last, bool backward) const {}
    // Marks the alive particles outside the aperture lost at the exit plane.
    void lose_outside_aperture(Particle *first, Particle *last, bool backward) const;
    // The same of entries first .. last - 1 of a tile's columns.
    void lose_outside_aperture(const TileColumns &c, size_t first, size_t last, bool backward) const;
    // Which of the n entries of the block at `first` (bit i for entry i) a
    // column kernel's one step leaves nothing to do for, `before` it if there
    // is an aperture: the particle was not valid, or the kernel moved it
    // (moved[i]) and both ends are inside.
    uint64_t column_steps_standing(const TileColumns &c, const HVX::BlockState &before, size_t first, size_t n,
                                   const uint64_t *moved) const;
    // The others of those entries put back if the kernel moved them, then
    // moved as records by one(p, i), with `exit` the exit's wall after
    // (elements/column_step.hpp).
    template <class One>
    void column_steps_by_record(const TileColumns &c, const HVX::BlockState &before, size_t first, size_t n,
                                const uint64_t *moved, bool backward, bool exit, One &&one) const;

    // Frees what the rows' reads of the calling thread keep from call to
    // call (a track's end); the bytes that were held.
    static size_t release_row_scratch();

private:
    // Where rows are read: at the ends of `rows` equal parts of `total` steps.
    struct RowSteps {
        uint64_t total;
        size_t rows;
        uint64_t at(size_t i) const { return total * (i + 1) / rows; }
    };
    // Of a pass of N steps (N fixed when it began: Python code called at its
    // events may change the element), moves the bunch from step k0 through
    // the steps of `steps`, reading a row at each into infos[0 .. rows - 1]
    // (S from the entrance's S0) as the step leaves each block of particles
    // in cache; with `exit`, the last is the exit, whose aperture the last
    // step applies. Returns the particles not valid at the last row.
    size_t read_rows(Bunch6d &bunch, uint64_t N, uint64_t k0, RowSteps steps, bool backward, bool exit,
                     size_t threads, double S0, Bunch6d_info *infos);
    // Of a pass of N steps, moves the bunch from step k0 to step k1, asking
    // about a stop as it goes.
    void pass_steps(Bunch6d &bunch, uint64_t N, uint64_t k0, uint64_t k1, bool backward, size_t threads);

public:
    // Placement in the containing beam line (lengths m, angles rad).
    void set_offsets(double x, double y, double z, double roll = 0.0, double pitch = 0.0, double yaw = 0.0,
                     const std::string &reference = "entrance");
    void set_offsets(const MatrixNd &M); // x0 y0 z0 (mm), quaternion w x y z
    MatrixNd get_offsets() const;
    // sx, sy, sz mm; sroll, spitch, syaw mrad (standard deviations)
    void scatter_element(double sx, double sy, double sz, double sroll, double spitch, double syaw,
                         const std::string &reference = "entrance");
    double get_S(const std::string &reference = "exit") const; // m
    void replace_with(std::shared_ptr<Element> e);
    void insert_ref(std::shared_ptr<Element> e, double x = 0.0, double y = 0.0, double z = 0.0, double roll = 0.0,
                    double pitch = 0.0, double yaw = 0.0, const std::string &reference = "entrance");
    void insert(std::shared_ptr<const Element> e, double x = 0.0, double y = 0.0, double z = 0.0,
                double roll = 0.0, double pitch = 0.0, double yaw = 0.0, const std::string &reference = "entrance");
    void remove();

private:
    // The parent links of `other`, each unless it would put this element
    // above itself (that one is left as it was).
    void copy_parents(const Element &other);
};

#endif
