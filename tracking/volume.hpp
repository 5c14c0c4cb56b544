#ifndef HALVEX_TRACKING_VOLUME_HPP
#define HALVEX_TRACKING_VOLUME_HPP

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <valarray>
#include <vector>

#include "beam/beam.hpp"
#include "beam/beamT.hpp"
#include "beam/bunch6dT.hpp"
#include "beam/particleT.hpp"
#include "core/parameter_checks.hpp"
#include "elements/element.hpp"
#include "elements/offset.hpp"
#include "numerics/matrixnd.hpp"
#include "numerics/rotation.hpp"
#include "tracking/placement_edits.hpp"
#include "tracking/tracking_options.hpp"
#include "tracking/transport_table.hpp"
#include "tracking/z_stretches.hpp"

enum class Phasing : int; // tracking/autophase.hpp

class Bpm;
class Screen;
class Lattice;
class Solenoid;
class Corrector;
class Sextupole;
class Multipole;
class Quadrupole;
class Coil;
class RF_Field;

// Elements placed freely in three dimensions, each at its own position and
// orientation, tracked together in time through the sum of their fields.
// Positions inside are in mm of the volume's own frame; the placing
// operations take m and rad. Beam position monitors are kept apart.
class Volume : public Element, public TrackingOptions {
public:
    // One placement.
    struct Element_3d {
        Frame placement; // nominal entrance frame, origin mm, z along the element
        Offset offset;   // misalignment relative to `placement`
        Frame frame;     // placement composed with offset: where the field is evaluated
        std::shared_ptr<Element> element;
        bool boundless = false; // the field counts at every z
        double length = 0.0;    // mm, when placed
        // mm: the element's length when the record last looked, which a
        // track compares to follow a change; NaN: not looked at yet.
        double seen_length = std::numeric_limits<double>::quiet_NaN();

        // Recomputes `frame` (and its rotation matrix) after `placement` or
        // `offset` changed.
        void update_frame();
        // Rows of the rotation of `frame`: R[i][j] turns element axes into the
        // volume's. Made once per change, read per particle and step.
        double R[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    };

    // A plane where crossing particles are recorded: its x-y plane.
    struct SCREEN {
        Frame frame;
        Screen *screen = nullptr; // not owned; null for a plain plane
    };

    HVX::Placements<Element_3d> elements; // every placement but the monitors, in placing order

    // The placements a point's field may come from, by its z: a sum of a
    // long line's fields then looks at the few elements where the point is,
    // in placing order (so, to the same bits). Made while a track holds the
    // placements fixed, for the list it was made from; otherwise unused.
    class FieldIndex {
    public:
        FieldIndex() = default;
        FieldIndex(const FieldIndex &) {}                        // a copy tracks afresh
        FieldIndex &operator=(const FieldIndex &) { return *this; }
        void build(const std::vector<Element_3d> &list);
        void clear() { of = nullptr, n = 0; }
        // The placements (indices into the list) that may act at z (mm);
        // false where the index does not serve this list.
        bool near(const std::vector<Element_3d> &list, double z, const uint32_t *&begin,
                  const uint32_t *&end) const {
            if (of != list.data() || n != list.size() || of == nullptr)
                return false;
            const size_t k = stretches.at(z);
            begin = stretches.begin(k), end = stretches.end(k);
            return true;
        }

    private:
        const Element_3d *of = nullptr;
        size_t n = 0;
        ZStretches stretches; // of the placements (indices into the list)
    };
    FieldIndex field_index;
    // While an autophase lends `elements` a list of its own, the list of the
    // user's placements that it set aside; null otherwise.
    const std::vector<Element_3d> *set_aside_elements = nullptr;
    const std::vector<Element_3d> &placed_elements() const {
        return set_aside_elements ? *set_aside_elements : static_cast<const std::vector<Element_3d> &>(elements);
    }
    HVX::Placements<Element_3d> bpms;     // every placed Bpm
    Frame s0;                         // entrance frame; its x-y plane is the entrance plane
    Frame s1;                         // exit frame
    // True while s1 is where placing put it, at the farthest exit: it then
    // follows an element made longer. Setting s1 makes it the user's.
    bool s1_from_placements = true;
    std::vector<SCREEN> screen_planes;
    double length = std::numeric_limits<double>::quiet_NaN(); // m, NaN: from s0 and s1
    TransportTable transport_table;
    std::vector<Bunch6d> bunches_at_s0; // left through the entrance plane in the last tracking
    std::vector<Bunch6d> bunches_at_s1; // left through the exit plane
    std::vector<Beam> beams_at_screens;       // one per Screen element, in list order
    std::vector<Beam> beams_at_screen_planes; // one per screen plane
    // Work storage of the collective-effect step, kept from call to call so
    // that its buffers are reused: one entry per bunch.
    mutable struct {
        BeamT element_frame;                    // particles in the current element's frame
        std::valarray<MatrixNd> element_forces; // summed forces of one element's effects
        std::valarray<MatrixNd> effect_forces;  // forces of one further effect
        BeamT secondaries;                      // created particles, volume coordinates
    } scratch;
    StaticVector<3> static_Efield; // V/m, everywhere in the volume
    StaticVector<3> static_Bfield; // T, everywhere in the volume
    std::vector<ParticleT> lost_particles; // of the last tracking, in the order lost
    Liveness liveness;                     // read by the elements' parent links
    // Tracks and autophasings under way. While there are any, Python code that
    // they call (fields, effects of the user's) may not add or remove
    // placements, which the tracking reads as it goes.
    size_t busy = 0;
    // True, with an error line, while the placements may not change.
    bool placements_fixed() const;
    // Tracks under way, and sums of the field asked from outside a track
    // (from Python, or by a lattice's sum, on several threads at once). A
    // track inside either would change what it reads: the placements, the
    // options, the results.
    size_t tracks = 0;
    mutable std::atomic<size_t> sums{0};
    // Probe runs under way (a path length, a frame, screen planes): they
    // measure, and say nothing of what the user's run will say.
    size_t probing = 0;
    // True, with an error line, while a track may not start.
    bool track_refused() const;
    std::string busy_reason() const; // why a track is refused now

    Volume() = default;
    Volume(const Volume &other);
    Volume &operator=(const Volume &other);
    ~Volume() override = default;

    // Placing. x, y, z m of the point `reference` names ("entrance",
    // "center" or "exit"); angles rad, turning first by pitch about x, then
    // yaw about y, then roll about z. Lattices and volumes are flattened into
    // their elements. A null object is refused with an error line.
    void add_ref(std::shared_ptr<Element> e, double x, double y, double z, double roll, double pitch, double yaw,
                 const std::string &reference = "entrance");
    void add(std::shared_ptr<const Element> e, double x, double y, double z, double roll, double pitch,
             double yaw, const std::string &reference = "entrance") {
        add_ref(e ? e->clone() : nullptr, x, y, z, roll, pitch, yaw, reference);
    }
    void add_ref(std::shared_ptr<Lattice> l, double x, double y, double z, double roll, double pitch, double yaw,
                 const std::string &reference = "entrance");
    void add(std::shared_ptr<const Lattice> l, double x, double y, double z, double roll, double pitch, double yaw,
             const std::string &reference = "entrance");
    void add_ref(std::shared_ptr<Volume> v, double x, double y, double z, double roll, double pitch, double yaw,
                 const std::string &reference = "entrance");
    void add(std::shared_ptr<const Volume> v, double x, double y, double z, double roll, double pitch, double yaw,
             const std::string &reference = "entrance");
    template <class P> void add_ref(P p, double x, double y, double z, const std::string &reference = "entrance") {
        add_ref(std::move(p), x, y, z, 0.0, 0.0, 0.0, reference);
    }
    template <class P> void add(P p, double x, double y, double z, const std::string &reference = "entrance") {
        add(std::move(p), x, y, z, 0.0, 0.0, 0.0, reference);
    }

    // Planes as 1 x 7: x, y, z mm and the quaternion w, x, y, z.
    MatrixNd get_s0() const { return frame_row(s0); }
    MatrixNd get_s1() const { return frame_row(s1); }
    // One value: the unrotated plane that many metres along z; a first row
    // of seven or more values: the frame as get_s0 gives it, not normalised.
    // Anything else: an error line and the plane stays.
    // Planes given by position may be set in any order; a track without an
    // end time refuses to start while the exit plane faces back and lies
    // behind the entrance, where no particle would ever leave.
    void set_s0(const MatrixNd &m) { set_plane(s0, m, "set_s0"); }
    void set_s1(const MatrixNd &m) {
        if (set_plane(s1, m, "set_s1"))
            s1_from_placements = false;
    }
    void set_s0(const Frame &F) { s0 = F; }
    void set_s1(const Frame &F) {
        s1 = F;
        s1_from_placements = false;
    }
    void set_s0(double S) { set_s0(plane_at(S, "s0")); } // m
    void set_s1(double S) { set_s1(plane_at(S, "s1")); } // m
    // x, y, z m; roll, pitch, yaw rad as in placing.
    void set_s0(double x, double y, double z, double roll = 0.0, double pitch = 0.0, double yaw = 0.0) {
        set_s0(plane_at(x, y, z, roll, pitch, yaw, "s0"));
    }
    void set_s1(double x, double y, double z, double roll = 0.0, double pitch = 0.0, double yaw = 0.0) {
        set_s1(plane_at(x, y, z, roll, pitch, yaw, "s1"));
    }
    // The frame of the bunch's average particle after dt (mm/c) of tracking.
    void set_s0(const Bunch6dT &bunch, double dt = 0.0) { set_s0(get_frame_from_tracking(bunch, dt)); }
    void set_s1(const Bunch6dT &bunch, double dt = 0.0) { set_s1(get_frame_from_tracking(bunch, dt)); }
    // The plane reached after a path length L (m) from the other one (s0
    // backwards from s1); an error line and the plane stays when the probe
    // was lost, or stopped, before it covered L. A bunch moving backward
    // through the plane it starts from would put the new plane on the wrong
    // side of the other, facing back: refused, naming both.
    void set_s1_from_s0(const Bunch6d &bunch, double L);
    void set_s0_from_s1(const Bunch6d &bunch, double L);
    // Whether the exit plane faces back against the entrance and lies behind
    // it: the span between them is then open ahead, and a particle that
    // moves on never leaves it. (A bend that turns the beam round has its
    // exit facing back beside the entrance, not behind it.)
    static bool exit_behind_entrance(const Frame &s0, const Frame &s1);
    // "the exit plane s1 (origin ..., facing ...) lies behind the entrance plane s0 (...)"
    static std::string planes_out_of_order(const Frame &s0, const Frame &s1, const char *verb = "lies");
    // True, with that error line (but in a probe's runs), when a run in
    // this direction without an end time would never end for those planes.
    bool planes_refused(bool backward) const;
    void set_length(double L); // m, NaN: from s0 and s1; refused when infinite or below 0
    // mm: a track refuses a volume shorter than this (but of length 0, which
    // takes steps of 1 mm/c): its steps, as long as the volume, would never
    // carry a beam through.
    static constexpr double shortest_span = 1e-6;
    double get_length() const override;       // m

    // Each component finite: a NaN or infinite one loses every particle.
    // Beyond field_limit (V/m, or T), far beyond any magnet or gap, a track
    // ran on for good; below it the sums with the elements' fields stay finite.
    static constexpr double field_limit = 1e300;
    void set_static_Efield(double Ex, double Ey, double Ez) { // V/m
        check_static_field(Ex, Ey, Ez, "static electric field", "V/m");
        static_Efield = StaticVector<3>(Ex, Ey, Ez);
    }
    void set_static_Bfield(double Bx, double By, double Bz) { // T
        check_static_field(Bx, By, Bz, "static magnetic field", "T");
        static_Bfield = StaticVector<3>(Bx, By, Bz);
    }
    StaticVector<3> get_static_Efield() const { return static_Efield; }
    StaticVector<3> get_static_Bfield() const { return static_Bfield; }

    // x, y, z mm in the volume, t mm/c: the static fields plus every element
    // whose region holds the point, turned into the volume's axes. NaN in all
    // six components outside an element's aperture within its body (a
    // boundless element's field reaches past its body, its wall does not).
    // Allocates nothing.
    using Element::get_field;
    FieldPair get_field(double x, double y, double z, double t) const override;
    // The same sum with no wall: the field along the path by which a lost
    // particle came to the wall that stopped it.
    FieldPair get_field_through_walls(double x, double y, double z, double t) const;

    // Reference time t0 (mm/c) of the time-dependent elements of the element list.
    void set_t0(double t0);
    void unset_t0();

    void clear();
    size_t size() const { return elements.size(); }
    // Rows X, Px, Y, Py, Z, Pz, t_lost, mass, Q, N, id; no storage when empty.
    MatrixNd get_lost_particles() const;
    std::vector<MatrixNd> get_transport_table_from_screens(const char *format = "%S %mean_x %mean_y %emitt_x %emitt_y") const;

    // Entry points. A Beam enters at s0 and comes back as the bunches
    // recorded at s1, its S advanced by the path length; a BeamT comes back
    // as the loop leaves it. Options given for one call are the volume's
    // for that call only, however it ends. A beam without bunches: an error
    // line and the beam unchanged. A BeamT is taken by value: the loop runs
    // on the caller's copy, and a temporary (a converted bunch) is tracked
    // without a second one.
    Beam track(const Beam &beam);
    Beam track(const Beam &beam, const TrackingOptions &options);
    BeamT track(BeamT beam);
    BeamT track(BeamT beam, const TrackingOptions &options);
    BeamT btrack(BeamT beam);
    BeamT btrack(BeamT beam, const TrackingOptions &options);
    // As an element of a lattice: the beam is replaced by the bunches at the
    // far plane; rows at tt_nsteps - 1 planes along the path, then (forward)
    // one per Screen element.
    TransportTable track_beam(Beam &beam, bool backward) override;

    // Sets t0 (mm/c) of every unset RF element between the planes to the
    // crest for the probe, keeping the user's phase relative to it; returns
    // the probe's final Pc (MeV/c) at s1, NaN when it does not arrive.
    double autophase(const Bunch6dT &bunch);
    double autophase(const Bunch6dT &bunch, const TrackingOptions &options);
    // m, of the bunch's average particle from s0 (from s1 backward when dt_mm < 0).
    double get_path_length(const Bunch6d &bunch);
    // The frame of the average particle after dt (mm/c); origin mm, z along P.
    Frame get_frame_from_tracking(const Bunch6dT &bunch, double dt);
    // The frame after a path length L (m, negative: backward) from `start`;
    // none when no trial kept the probe.
    std::optional<Frame> get_frame_from_tracking(const Frame &start, const Bunch6d &bunch, double L);
    // n - 1 planes at equal steps along the path of length L (m, negative: from s1 backward).
    std::vector<Frame> put_screen_frames(const Bunch6d &bunch, double L, size_t n);

    // Results of the last tracking, as copies; empty when none was recorded.
    Bunch6d get_bunch_at_s0() const { return bunches_at_s0.empty() ? Bunch6d() : bunches_at_s0[0]; }
    Bunch6d get_bunch_at_s1() const { return bunches_at_s1.empty() ? Bunch6d() : bunches_at_s1[0]; }
    Beam get_beam_at_s0() const { return beam_of(bunches_at_s0); }
    Beam get_beam_at_s1() const { return beam_of(bunches_at_s1); }
    std::vector<Beam> get_beam_at_screens() const { return beams_at_screens; }
    std::vector<Bunch6d> get_bunch_at_screens() const;
    std::vector<MatrixNd> get_transport_table(const char *format = "%mean_Z %mean_X %mean_Y %emitt_x %emitt_y") const {
        return transport_table.get_transport_table(format);
    }

    // Tracks the beam in time through the summed fields; the records of the
    // run are left in the volume. flag: a Screen with an unset reference
    // time takes the time of its first crossing.
    BeamT track_beamt(BeamT beam, bool flag = false);
    // The collective effects of the placed elements and of the volume on the
    // particles inside them over dt (mm/c): forces (one N x 3 matrix per
    // bunch, volume axes), whether each bunch received any, and the created
    // particles in volume coordinates.
    std::pair<std::vector<bool>, BeamT> accumulate_forces_from_collective_effects(std::valarray<MatrixNd> &forces,
                                                                                 const BeamT &beam, double dt,
                                                                                 const ParticleSelector &selector) const;

    std::shared_ptr<Element> clone() const override { return std::make_shared<Volume>(*this); }
    void accept(Visitor &v) override;
    void accept(ConstVisitor &v) const override;
    bool may_call_python() const override; // any placed element or monitor may
    bool passes_nest() const override { return true; } // refuses a track inside its own by itself

    // Lookups of this volume's own records: the monitors for Bpm, the
    // element list for every other class (classes derived from T included).
    template <class T> std::vector<std::shared_ptr<T>> get_elements() const {
        std::vector<std::shared_ptr<T>> out;
        for (const Element_3d &p : std::is_same_v<T, Bpm> ? bpms : elements)
            if (auto t = std::dynamic_pointer_cast<T>(p.element))
                out.push_back(std::move(t));
        return out;
    }
    template <class T> size_t element_count() const {
        size_t n = 0;
        for (const Element_3d &p : std::is_same_v<T, Bpm> ? bpms : elements)
            n += dynamic_cast<const T *>(p.element.get()) != nullptr;
        return n;
    }
    std::vector<std::shared_ptr<Bpm>> get_bpms() const;
    std::vector<std::shared_ptr<Screen>> get_screens() const;
    std::vector<std::shared_ptr<Solenoid>> get_solenoids() const;
    std::vector<std::shared_ptr<Corrector>> get_correctors() const;
    std::vector<std::shared_ptr<Sextupole>> get_sextupoles() const;
    std::vector<std::shared_ptr<Multipole>> get_multipoles() const; // correctors included
    std::vector<std::shared_ptr<Quadrupole>> get_quadrupoles() const;
    std::vector<std::shared_ptr<Coil>> get_coils() const;
    std::vector<std::shared_ptr<RF_Field>> get_rf_elements() const;
    size_t get_nbpms() const;
    size_t get_ncorrectors() const;
    std::vector<std::shared_ptr<Element>> get_elements_by_name(const char *pattern);
    std::vector<std::shared_ptr<const Element>> get_elements_by_name(const char *pattern) const;

    // Misalignment: sx, sy, sz mm and sroll, spitch, syaw mrad (standard
    // deviations); a draw replaces the record's offset. Element list first,
    // then the monitors.
    void scatter_elements(double sx, double sy, double sz, double sroll, double spitch, double syaw,
                          const std::string &reference = "entrance");
    void scatter_elements(const std::string &type, double sx, double sy, double sz, double sroll, double spitch,
                          double syaw, const std::string &reference = "entrance");
    template <class T>
    size_t scatter_elements(double sx, double sy, double sz, double sroll, double spitch, double syaw,
                            const std::string &reference = "entrance") {
        return scatter(records_of<T>(), sx, sy, sz, sroll, spitch, syaw, reference);
    }
    void align_elements();
    void align_elements(const std::string &type);
    template <class T> size_t align_elements() { return align(records_of<T>()); }

    // The record of the first placement of e: element list, then monitors.
    Element_3d *find_placement(const Element *e);
    const Element_3d *find_placement(const Element *e) const;

private:
    template <bool walls> FieldPair sum_fields(double x, double y, double z, double t) const;
    static Beam beam_of(const std::vector<Bunch6d> &bunches);
    // Phases every element that needs it on the bunch, with the two messages
    // under verbosity; at most once.
    // must_reach: a cavity to phase that the probe does not reach is refused
    // (AutophaseFailed); otherwise it keeps its unset t0.
    void autophase_if_needed(const Bunch6dT &bunch, bool must_reach = false);
    // Phases if needed, then runs the loop in the direction of dt_mm.
    BeamT track_in_time(BeamT beam);
    double phase_from(const Bunch6dT &bunch, bool must_reach);
    Phasing phase_rf(class RF_Field &rf, const BeamT &probe);
    static MatrixNd frame_row(const Frame &f);
    // False, with an error line, for a matrix of neither form: the plane stays.
    static bool set_plane(Frame &plane, const MatrixNd &m, const char *name);
    // Each record of the element list follows its element's length: an
    // element placed by reference and made longer or shorter since is
    // tracked as it is. Its entrance stays where it was placed; an exit
    // plane that its old exit reached, or that placing set, moves on to a
    // new exit beyond it. Every path through the volume calls it first.
    void follow_element_lengths();
    // Warnings of a run that will act on no particle the way its settings
    // suggest (kicks with no interval), once per track, with what to set.
    void warn_of_idle_kicks() const;
    // A backward run in which no particle existed at any of its times.
    void warn_if_nobody_existed(const BeamT &beam, double t_start) const;
    // The frame of a plane given S (m), or a position (m) and angles (rad);
    // a value that is not finite is refused, naming `plane` ("s0", "s1").
    static Frame plane_at(double S, const char *plane);
    static void check_static_field(double x, double y, double z, const char *field, const char *unit) {
        HVX::require_finite_field(x, y, z, "Volume", field, unit);
        if (std::fabs(x) > field_limit || std::fabs(y) > field_limit || std::fabs(z) > field_limit)
            HVX::refuse_argument("Volume", "the ", field, " (", x, ", ", y, ", ", z, " ", unit,
                                 ") must be at most 1e+300 in each component: far beyond any field, with room for the sums to stay finite");
    }
    static Frame plane_at(double x, double y, double z, double roll, double pitch, double yaw, const char *plane);
    // Stores the record of e entering at E (with the lattice offset o).
    void store(const Frame &E, const Offset &o, std::shared_ptr<Element> e);
    void grow_planes(const Frame &entrance, const Frame &exit);
    void copy_records(const Volume &other);
    template <class T> std::vector<Element_3d *> records_of() {
        std::vector<Element_3d *> out;
        for (auto *list : {&elements, &bpms})
            for (Element_3d &p : *list)
                if (dynamic_cast<T *>(p.element.get()))
                    out.push_back(&p);
        return out;
    }
    static size_t scatter(const std::vector<Element_3d *> &records, double sx, double sy, double sz, double sroll,
                          double spitch, double syaw, const std::string &reference);
    static size_t align(const std::vector<Element_3d *> &records);
};

#endif
