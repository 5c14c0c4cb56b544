#ifndef HALVEX_TRACKING_LATTICE_HPP
#define HALVEX_TRACKING_LATTICE_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "beam/particle.hpp"
#include "elements/element.hpp"
#include "elements/offset.hpp"
#include "numerics/matrixnd.hpp"
#include "tracking/placement_edits.hpp"
#include "tracking/transport_table.hpp"

class Bpm;
class Corrector;
class Multipole;
class Sextupole;
class RF_Field;
class Screen;
class Drift;
class Quadrupole;
class SBend;
class Solenoid;
class Coil;
class Volume;
class TimeDependent_Field;

// A beam line: elements placed one after the other along S. The lattice
// shares its elements; the same element may stand in several placements.
class Lattice : public Element {
public:
    struct Element_3d {
        Offset offset;
        std::shared_ptr<Element> element;
        TransportTable track(Beam &beam);  // entrance plane 0, exit plane L
        TransportTable btrack(Beam &beam); // the reverse
    };

    HVX::Placements<Element_3d> elements;
    TransportTable transport_table;
    std::vector<Particle> lost_particles;
    int verbosity = 0;
    Liveness liveness; // read by the elements' parent links

    Lattice() = default;
    Lattice(const Lattice &other);
    // Reads a Quorvel table file; a name starting with '~' is taken below HOME.
    explicit Lattice(const std::string &filename);
    Lattice &operator=(const Lattice &other);
    ~Lattice() override = default;

    // x y z m, angles rad, turning about `reference` of the element
    void append_ref(std::shared_ptr<Element> e, double x = 0.0, double y = 0.0, double z = 0.0, double roll = 0.0,
                    double pitch = 0.0, double yaw = 0.0, const std::string &reference = "entrance");
    void append(std::shared_ptr<const Element> e, double x = 0.0, double y = 0.0, double z = 0.0,
                double roll = 0.0, double pitch = 0.0, double yaw = 0.0, const std::string &reference = "entrance");
    void insert(std::shared_ptr<const Lattice> other);
    void insert_ref(std::shared_ptr<Lattice> other);
    size_t size() const { return elements.size(); }

    // By identity, the first placement counting from the front.
    bool insert_element(const Element *where, std::shared_ptr<Element> e, double x, double y, double z, double roll,
                        double pitch, double yaw, const std::string &reference);
    bool replace_element(const Element *old, std::shared_ptr<Element> e);
    bool remove_element(const Element *e);

    std::shared_ptr<Element> clone() const override { return std::make_shared<Lattice>(*this); }
    double get_length() const override;
    FieldPair get_field(double x, double y, double z, double t) const override;
    using Element::get_field;
    void accept(Visitor &v) override;
    void accept(ConstVisitor &v) const override;
    bool may_call_python() const override; // any placed element may
    bool passes_nest() const override { return true; } // each track keeps its own plan
    void set_tt_nsteps(size_t n) override;
    void set_sc_nsteps(size_t n) override;
    void set_cfx_nsteps(size_t n) override;
    // A copy of the table that the lattice keeps, for a container that takes it.
    TransportTable track_beam(Beam &beam, bool backward) override { return track_loop(beam, backward); }

    // The caller's beam is never changed: these track a copy.
    Beam track(Beam beam);
    Beam btrack(Beam beam);
    Bunch6d track(const Bunch6d &bunch);
    Bunch6d btrack(const Bunch6d &bunch);
    // Rows: x mm, xp mrad, y mm, yp mrad, t mm/c, Pc MeV/c, S_lost mm, mass
    // MeV/c^2, Q e, N, id; no storage when nothing was lost.
    MatrixNd get_lost_particles() const;
    // Sets the working point of the elements that take it from the beam
    // (magnets of unset strength, unset reference times) from a probe carried
    // element by element; returns the probe's final momentum (MeV/c), NaN
    // for an empty bunch.
    double autophase(const Bunch6d &bunch);

    // Correctors and monitors as one system, in lookup order. Strength
    // matrices: one row (h, v) per corrector, T mm; readings and targets: one
    // row (x, y) per monitor, mm; response matrix: 2 nb rows (x then y
    // readings) by 2 nc columns (h then v strengths), mm per T mm.
    std::vector<std::shared_ptr<Corrector>> get_correctors() const;
    MatrixNd get_correctors_strengths() const;
    void set_correctors_strengths(const MatrixNd &M);
    void vary_correctors_strengths(const MatrixNd &dM);
    void reset_correctors();
    void set_bpm_resolution(double r); // mm
    void set_bpm_resolution(const VectorNd &r); // mm, one per monitor
    VectorNd get_bpm_resolution() const;
    MatrixNd get_bpm_readings() const; // draws the monitors' noise
    // An excitation of 0 divides by 0, one that is not finite loses the beam;
    // a negative one measures as its size does.
    static constexpr HVX::Domain excitation_domain{"excitation", "T mm", HVX::Range::finite_nonzero};
    MatrixNd get_response_matrix(const Bunch6d &bunch, double excitation = 0.001); // T mm
    // Relative to the largest singular value: 0 or below keeps every one, an
    // infinite one only the largest; NaN would keep every one without a word.
    static constexpr HVX::Domain cut_domain{"cut", "", HVX::Range::number};
    // One step of a least-squares correction with the singular values at or
    // below cut times the largest dropped; returns the bunch tracked through
    // the corrected line.
    Bunch6d orbit_correction(const MatrixNd &R, const MatrixNd &target, const Bunch6d &bunch, double cut = 0.001);
    Bunch6d orbit_correction(const MatrixNd &R, const Bunch6d &bunch, double cut = 0.001);
    Bunch6d orbit_correction(const Bunch6d &bunch, double cut = 0.001);
    // Reference time of every time-dependent element, nested ones included.
    void set_t0(double t0); // c*t, mm
    void unset_t0();

    // The records of the screens, in walk order (screen planes of a volume
    // before the screens placed in it); the bunch form skips empty records.
    std::vector<Beam> get_beam_at_screens() const;
    std::vector<Bunch6d> get_bunch_at_screens() const;
    std::vector<MatrixNd> get_transport_table(const char *format = "%S %mean_x %mean_y %emitt_x %emitt_y") const {
        return transport_table.get_transport_table(format);
    }

    // True when `e` is this lattice or holds it at any depth, through
    // lattices and volumes: placing `e` here would make the beam line
    // contain itself.
    bool is_contained_in(const Element *e) const;

    // Lookups, depth first in beam order; nested lattices at any depth, a
    // placed volume one level (see lattice_lookup.cpp).
    template <class T> std::vector<std::shared_ptr<T>> recursive_get_elements() const;
    template <class T> size_t recursive_element_count() const;
    std::vector<Element_3d *> recursive_get_elements_3d();
    std::vector<const Element_3d *> recursive_get_elements_3d() const;
    template <class T> std::vector<Element_3d *> recursive_get_elements_3d();
    std::vector<std::shared_ptr<Element>> get_elements_by_name(const char *pattern);
    std::vector<std::shared_ptr<const Element>> get_elements_by_name(const char *pattern) const;
    std::vector<std::shared_ptr<Bpm>> get_bpms() const;
    std::vector<std::shared_ptr<Screen>> get_screens() const;
    std::vector<std::shared_ptr<Drift>> get_drifts() const;
    std::vector<std::shared_ptr<Quadrupole>> get_quadrupoles() const;
    std::vector<std::shared_ptr<SBend>> get_sbends() const;
    std::vector<std::shared_ptr<Lattice>> get_lattices() const;
    std::vector<std::shared_ptr<Volume>> get_volumes() const;
    std::vector<std::shared_ptr<Solenoid>> get_solenoids() const;
    std::vector<std::shared_ptr<Coil>> get_coils() const;
    std::vector<std::shared_ptr<Multipole>> get_multipoles() const; // correctors included
    std::vector<std::shared_ptr<Sextupole>> get_sextupoles() const;
    std::vector<std::shared_ptr<RF_Field>> get_rf_elements() const;
    size_t get_nbpms() const;
    size_t get_ncorrectors() const;

    // Misalignment: sx, sy, sz mm and sroll, spitch, syaw mrad (standard
    // deviations); every draw replaces the placement's offset.
    void scatter_elements(double sx, double sy, double sz, double sroll, double spitch, double syaw,
                          const std::string &reference = "entrance");
    void scatter_elements(const std::string &type, double sx, double sy, double sz, double sroll, double spitch,
                          double syaw, const std::string &reference = "entrance");
    template <class T>
    size_t scatter_elements(double sx, double sy, double sz, double sroll, double spitch, double syaw,
                            const std::string &reference = "entrance");
    void align_elements();
    void align_elements(const std::string &type);
    template <class T> size_t align_elements();
    // Rows x0 y0 z0 (mm) and the quaternion w x y z, one per placement of
    // recursive_get_elements_3d().
    MatrixNd get_elements_offsets() const;
    void set_elements_offsets(const MatrixNd &offsets);

private:
    // The track itself, leaving its table in transport_table: a track from a
    // script copies no table of a row per element that it would throw away.
    const TransportTable &track_loop(Beam &beam, bool backward);
    // The line as tracked: this lattice's placements, and in place of each
    // nested lattice that needs no change of frame, its own, between marks
    // of its entrance and exit, so that runs of elements go through it.
    struct Stage {
        enum Kind : unsigned char { element, enter, leave };
        Element_3d placement; // the element's; at the marks, the nested lattice's
        Lattice *owner;       // the lattice whose loop the placement is in
        Kind kind;
        size_t exit; // the index of the owner's exit mark; none in the outermost lattice
    };
    struct Tracking {
        std::vector<Stage> stages;
        TransportTable *last = nullptr; // the table that took the latest row: the beam's as it now is
        std::vector<uint8_t> lossy; // per stage: lost particles in the last track; empty if not known
        std::vector<uint8_t> lost;                   // per stage: lost particles in this one
        size_t reach = size_t(-1);                   // elements the next run may take at most
    };
    // Where the last track in each direction lost particles, by stage: runs
    // of elements end there, so that a loss seldom makes a run's tiles pass
    // again (lines are tracked again and again, turn after turn, and lose
    // where they lost before). A guide only: the results do not depend on it.
    std::vector<uint8_t> lossy_stages[2];
    // What the line holds at any depth that each track sees to first: the
    // volumes, whose options it checks, and the monitors, whose readings it
    // clears. Walked for again only once some container's placements were
    // edited.
    struct Held {
        std::vector<const Volume *> volumes;
        std::vector<std::weak_ptr<Bpm>> monitors;
        uint64_t edits = UINT64_MAX;
    } held;
    const Held &held_now();
    // This lattice's stages; with `splice`, nested lattices' are spliced in.
    void add_stages(std::vector<Stage> &stages, bool backward, bool splice);
    static void enter(const Stage &s, Tracking &tracking);
    static void leave(const Stage &s, Tracking &tracking);
    struct TileRun {
        size_t passed = 0; // stages, the last an element's
        size_t lost = 0;   // particles lost or decayed in that element, taken out
    };
    // Carries the beam through the run of elements that move by tiles from
    // stage k, an element's, their rows appended, the marks between them
    // passed and the particles lost in the last taken out; none passed when
    // there is no such run or the beam is not one bunch with its reference
    // alive. `failed` is set to the stage an exception comes from. A stop
    // request is answered tile by tile, with nothing of the run kept.
    TileRun track_tiles(Beam &beam, Tracking &tracking, size_t k, bool backward, size_t &failed);
    struct Run; // one run's steps (lattice_tiles.cpp)
    // Frees what the runs of the calling thread keep between them.
    static void release_tile_scratch();
    Element_3d placement(std::shared_ptr<Element> e, double x, double y, double z, double roll, double pitch,
                         double yaw, const std::string &reference);
    void copy_placements(const Lattice &other);
    template <class Setter> void share_steps(size_t n, Setter set);
};

#endif
