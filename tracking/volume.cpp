// A volume as a container: placing, planes, the summed field, copying and
// bookkeeping.
#include "tracking/volume.hpp"

#include <cmath>
#include <string>
#include <typeinfo>
#include <utility>

#include "core/parameter_checks.hpp"
#include "elements/integrators/time_dependent_field.hpp"
#include "elements/magnets/corrector.hpp"
#include "elements/magnets/drift.hpp"
#include "elements/magnets/solenoid.hpp"
#include "tracking/bpm.hpp"
#include "tracking/containment.hpp"
#include "tracking/lattice.hpp"
#include "tracking/screen.hpp"

namespace {

// F moved by d mm along its own z axis.
Frame along(const Frame &F, double d) { return F * Frame(StaticVector<3>(0.0, 0.0, d), Rotation()); }

// The entrance frame of an object of length L m whose point `reference` is
// placed at x, y, z m with the three angles (rad).
Frame placement_frame(const std::string &reference, double L, double x, double y, double z, double roll,
                      double pitch, double yaw) {
    const Frame F(StaticVector<3>(1000.0 * x, 1000.0 * y, 1000.0 * z), Rotation(roll, yaw, pitch));
    if (reference == "center")
        return along(F, -500.0 * L);
    if (reference == "exit")
        return along(F, -1000.0 * L);
    if (reference != "entrance")
        HVX::error() << "argument 'reference' must be either 'entrance', 'center', or 'exit'\n";
    return F;
}

Frame offset_frame(const Offset &o) { return Frame(StaticVector<3>(o.x0, o.y0, o.z0), o.rotation); }

} // namespace

void Volume::Element_3d::update_frame() {
    frame = placement * offset_frame(offset);
    for (int j = 0; j < 3; ++j) {
        StaticVector<3> axis;
        axis[j] = 1.0;
        const StaticVector<3> column = frame.rotation * axis;
        for (int i = 0; i < 3; ++i)
            R[i][j] = column[i];
    }
}

Volume::Volume(const Volume &other)
    : Element(other), TrackingOptions(other), s0(other.s0), s1(other.s1), s1_from_placements(other.s1_from_placements),
      screen_planes(other.screen_planes),
      length(other.length), transport_table(other.transport_table), bunches_at_s0(other.bunches_at_s0),
      bunches_at_s1(other.bunches_at_s1), beams_at_screens(other.beams_at_screens),
      beams_at_screen_planes(other.beams_at_screen_planes), scratch(other.scratch),
      static_Efield(other.static_Efield), static_Bfield(other.static_Bfield), lost_particles(other.lost_particles) {
    copy_records(other);
}

bool Volume::placements_fixed() const {
    if (busy == 0 && sums == 0)
        return false;
    HVX::refusal() << (busy ? "the elements of a volume cannot change while it tracks\n"
                          : "the elements of a volume cannot change while it sums their field\n");
    return true;
}

std::string Volume::busy_reason() const {
    return describe() + (tracks ? " is being tracked" : " cannot track while it sums its field");
}

bool Volume::track_refused() const {
    if (tracks == 0 && sums == 0)
        return false;
    HVX::refusal() << busy_reason() << '\n';
    return true;
}

Volume &Volume::operator=(const Volume &other) {
    if (this == &other || placements_fixed())
        return *this;
    // `other` holds this volume: its copy must hold this one as it was, not half assigned.
    if (holds(&other, this))
        return *this = Volume(other);
    Element::operator=(other);
    TrackingOptions::operator=(other);
    elements.clear();
    bpms.clear();
    screen_planes = other.screen_planes; // before the records: they are mapped to the clones
    copy_records(other);
    s0 = other.s0;
    s1 = other.s1;
    s1_from_placements = other.s1_from_placements;
    length = other.length;
    transport_table = other.transport_table;
    bunches_at_s0 = other.bunches_at_s0;
    bunches_at_s1 = other.bunches_at_s1;
    beams_at_screens = other.beams_at_screens;
    beams_at_screen_planes = other.beams_at_screen_planes;
    scratch = other.scratch;
    static_Efield = other.static_Efield;
    static_Bfield = other.static_Bfield;
    lost_particles = other.lost_particles;
    return *this;
}

void Volume::copy_records(const Volume &other) {
    // Copied from a list of its own first: `other` may hold this volume's
    // records when it is placed in itself.
    std::vector<std::pair<const Element *, Element *>> clones; // (other's element, its clone)
    using List = std::vector<Element_3d>;
    for (auto [from, to] : {std::pair{&static_cast<const List &>(other.bpms), &bpms},
                            std::pair{&other.placed_elements(), &elements}}) {
        const std::vector<Element_3d> records = *from;
        to->reserve(records.size());
        for (const Element_3d &p : records) {
            Element_3d copy = p;
            copy.element = p.element->clone();
            copy.element->parent_volume.set(this);
            clones.emplace_back(p.element.get(), copy.element.get());
            to->push_back(std::move(copy));
        }
    }
    // A screen plane names the copy's own screen: the other's may go before this volume does.
    for (SCREEN &plane : screen_planes) {
        Screen *mine = nullptr;
        for (const auto &[theirs, clone] : clones)
            if (plane.screen && theirs == static_cast<const Element *>(plane.screen))
                mine = dynamic_cast<Screen *>(clone);
        plane.screen = mine;
    }
}

void Volume::grow_planes(const Frame &E, const Frame &X) {
    if ((E.origin / s0)[2] < 0.0)
        s0 = E;
    if ((X.origin / s1)[2] > 0.0)
        s1 = X;
}

namespace {
// A volume sums an element's field, and tests its aperture, over its length
// only: one of length 0 acts on no particle there (a thin corrector or
// multipole acts in a lattice). Monitors and screens act at their plane, a
// boundless element everywhere, a bare marker not at all.
void warn_if_regionless(const Element &e) {
    if (e.get_length() != 0.0 || dynamic_cast<const Bpm *>(&e) || dynamic_cast<const Screen *>(&e) ||
        dynamic_cast<const Boundless *>(&e) || (typeid(e) == typeid(Drift) && !e.is_limited()))
        return;
    HVX::warning() << e.describe() << " has length 0: placed in a volume, it has no region where its field or "
                   << "aperture acts, so it acts on no particle there\n";
}

// A solenoid of radius 0 is the hard-edged field of its map along S, but the
// winding whose field a volume sums has no extent: off its axis it gives
// nothing, and a particle would cross it as a drift without a word.
void warn_if_axis_only(const Element &e) {
    const auto *s = dynamic_cast<const Solenoid *>(&e);
    if (!s || s->get_outer_R() != 0.0 || s->get_length() == 0.0)
        return;
    HVX::warning() << e.describe() << " has radius 0: placed in a volume, it has no field off its axis there; "
                   << "give it the radius of its winding (set_R) for the field it has\n";
}
} // namespace

void Volume::store(const Frame &E, const Offset &o, std::shared_ptr<Element> e) {
    warn_if_regionless(*e);
    warn_if_axis_only(*e);
    Element_3d r;
    r.placement = E;
    r.offset = o;
    r.boundless = dynamic_cast<const Boundless *>(e.get()) != nullptr;
    r.length = r.seen_length = 1000.0 * e->get_length();
    r.element = std::move(e);
    r.update_frame();
    (dynamic_cast<const Bpm *>(r.element.get()) ? bpms : elements).push_back(std::move(r));
}

namespace {
// A coordinate or angle that is not finite would put the object nowhere: a
// NaN frame holds no point, so its field would never count.
bool placeable(const Volume &v, const Element *e, double x, double y, double z, double roll, double pitch,
               double yaw) {
    if (!e) {
        HVX::error() << "cannot place an empty element in a volume\n";
        return false;
    }
    Offset::check_frame("Volume", "", x, y, z, roll, pitch, yaw);
    return !v.placements_fixed();
}

// What the volume would hold once `placed` is in it, a flattened lattice's
// or volume's elements included, must not hold the volume: every walk of it
// would go round for ever.
bool closes_loop(const Volume &v, const Element *placed) {
    if (!holds(placed, &v))
        return false;
    HVX::error() << "a volume cannot be placed inside itself\n";
    return true;
}
} // namespace

void Volume::add_ref(std::shared_ptr<Element> e, double x, double y, double z, double roll, double pitch,
                     double yaw, const std::string &reference) {
    if (!placeable(*this, e.get(), x, y, z, roll, pitch, yaw) || closes_loop(*this, e.get()))
        return;
    e->parent_volume.set(this);
    const double L = e->get_length();
    const Frame E = placement_frame(reference, L, x, y, z, roll, pitch, yaw);
    grow_planes(E, along(E, 1000.0 * L));
    store(E, Offset(), std::move(e));
}

namespace {
// The lattice's elements one after the other along the axis of F0, each with
// its lattice offset; `make` gives the element the volume keeps.
template <class Make> void place_lattice(const Lattice &l, const Frame &F0, Make make) {
    double s = 0.0; // mm
    const std::vector<Lattice::Element_3d> placements = l.elements; // l may be changed by make
    for (const Lattice::Element_3d &p : placements) {
        if (!p.element)
            continue;
        const double length = 1000.0 * p.element->get_length();
        make(along(F0, s), along(F0, s + length), p);
        s += length;
    }
}
} // namespace

void Volume::add_ref(std::shared_ptr<Lattice> l, double x, double y, double z, double roll, double pitch,
                     double yaw, const std::string &reference) {
    if (!placeable(*this, l.get(), x, y, z, roll, pitch, yaw) || closes_loop(*this, l.get()))
        return;
    const Frame F0 = placement_frame(reference, l->get_length(), x, y, z, roll, pitch, yaw);
    place_lattice(*l, F0, [&](const Frame &E, const Frame &X, const Lattice::Element_3d &p) {
        p.element->parent_volume.set(this);
        grow_planes(E, X);
        store(E, p.offset, p.element);
    });
}

void Volume::add(std::shared_ptr<const Lattice> l, double x, double y, double z, double roll, double pitch,
                 double yaw, const std::string &reference) {
    if (!placeable(*this, l.get(), x, y, z, roll, pitch, yaw))
        return;
    // `l` holds this volume: its copies must hold this one as it was, not with the copies made before them.
    if (holds(l.get(), this))
        return add(std::make_shared<const Lattice>(*l), x, y, z, roll, pitch, yaw, reference);
    const Frame F0 = placement_frame(reference, l->get_length(), x, y, z, roll, pitch, yaw);
    place_lattice(*l, F0, [&](const Frame &E, const Frame &X, const Lattice::Element_3d &p) {
        grow_planes(E, X);
        std::shared_ptr<Element> c = p.element->clone();
        c->parent_volume.set(this);
        c->parent_lattice.set(static_cast<Lattice *>(nullptr));
        store(E, p.offset, std::move(c));
    });
}

namespace {
// The records of v (element list, then monitors) placed at F0; the offsets stay behind.
template <class Place> void place_volume(const Volume &v, const Frame &F0, Place place) {
    const std::vector<Volume::Element_3d> elements = v.placed_elements(), bpms = v.bpms; // v may be this volume
    for (const auto *list : {&elements, &bpms})
        for (const Volume::Element_3d &r : *list) {
            const Frame E = F0 * r.placement;
            place(E, along(E, r.length), r.element);
        }
}
} // namespace

void Volume::add_ref(std::shared_ptr<Volume> v, double x, double y, double z, double roll, double pitch,
                     double yaw, const std::string &reference) {
    // This volume's own records, placed again, hold nothing new.
    if (!placeable(*this, v.get(), x, y, z, roll, pitch, yaw) || (v.get() != this && closes_loop(*this, v.get())))
        return;
    const Frame F0 = placement_frame(reference, v->get_length(), x, y, z, roll, pitch, yaw);
    place_volume(*v, F0, [&](const Frame &E, const Frame &X, const std::shared_ptr<Element> &e) {
        e->parent_volume.set(this);
        grow_planes(E, X);
        store(E, Offset(), e);
    });
}

void Volume::add(std::shared_ptr<const Volume> v, double x, double y, double z, double roll, double pitch,
                 double yaw, const std::string &reference) {
    if (!placeable(*this, v.get(), x, y, z, roll, pitch, yaw))
        return;
    if (v.get() != this && holds(v.get(), this)) // as the lattice's copies above
        return add(std::make_shared<const Volume>(*v), x, y, z, roll, pitch, yaw, reference);
    const Frame F0 = placement_frame(reference, v->get_length(), x, y, z, roll, pitch, yaw);
    place_volume(*v, F0, [&](const Frame &E, const Frame &X, const std::shared_ptr<Element> &e) {
        grow_planes(E, X);
        std::shared_ptr<Element> c = e->clone();
        c->parent_volume.set(this);
        store(E, Offset(), std::move(c));
    });
}

MatrixNd Volume::frame_row(const Frame &f) {
    MatrixNd M(1, 7);
    const double v[7] = {f.origin[0], f.origin[1], f.origin[2], f.rotation.w, f.rotation.x, f.rotation.y,
                         f.rotation.z};
    for (size_t j = 0; j < 7; ++j)
        M(0, j) = v[j];
    return M;
}

bool Volume::set_plane(Frame &plane, const MatrixNd &m, const char *name) {
    const char *const plane_name = name + 4; // "set_s0" -> "s0"
    if (m.size1() * m.size2() == 1) {
        plane = plane_at(m(0, 0), plane_name);
    } else if (m.size1() >= 1 && m.size2() >= 7) {
        static const char *const columns[7] = {"x", "y", "z", "qw", "qx", "qy", "qz"};
        for (size_t j = 0; j < 7; ++j)
            if (!std::isfinite(m(0, j)))
                HVX::refuse_parameter("Volume", (std::string(plane_name) + " " + columns[j]).c_str(), m(0, j),
                                      j < 3 ? "mm" : "", "finite");
        plane = Frame(StaticVector<3>(m(0, 0), m(0, 1), m(0, 2)), Rotation(m(0, 3), m(0, 4), m(0, 5), m(0, 6)));
    } else {
        HVX::error() << "Volume::" << name
                     << "() requires one value (S, m) or a row of 7 values (x, y, z in mm, and a quaternion)\n";
        return false;
    }
    return true;
}

Frame Volume::plane_at(double S, const char *plane) {
    HVX::require_finite(S, "Volume", plane, "m");
    return Frame(StaticVector<3>(0.0, 0.0, 1000.0 * S), Rotation());
}

// Beyond this size (rad) a double holds an angle to no better than a tenth
// of a radian: the plane would face a direction nobody chose.
constexpr double max_plane_angle = 1e15;

Frame Volume::plane_at(double x, double y, double z, double roll, double pitch, double yaw, const char *plane) {
    Offset::check_frame("Volume", std::string(plane) + " ", x, y, z, roll, pitch, yaw);
    const std::pair<const char *, double> angles[3] = {{"roll", roll}, {"pitch", pitch}, {"yaw", yaw}};
    for (const auto &[name, a] : angles)
        if (std::fabs(a) > max_plane_angle)
            HVX::refuse_parameter("Volume", (std::string(plane) + " " + name).c_str(), a, "rad",
                                  "at most 1e+15 in size, where a double still holds its direction");
    return Frame(StaticVector<3>(1000.0 * x, 1000.0 * y, 1000.0 * z), Rotation(roll, yaw, pitch));
}

void Volume::set_length(double L) {
    if (!(std::isnan(L) || (std::isfinite(L) && L >= 0.0)))
        HVX::refuse_parameter("Volume", "length", L, "m", "finite and not below 0, or NaN (from s0 and s1)");
    length = L;
}

double Volume::get_length() const {
    if (!std::isnan(length))
        return length;
    return norm(s1.origin - s0.origin) / 1000.0;
}

// Inlined into both entries: it is asked for every particle at every step.
template <bool walls>
[[gnu::always_inline]] inline FieldPair Volume::sum_fields(double x, double y, double z, double t) const {
    // Inside a track the placements are fixed already, and this is the hot
    // path; asked from outside, they are fixed while they are summed.
    std::optional<HVX::Counted<std::atomic<size_t>>> summing;
    if (busy == 0)
        summing.emplace(sums);
    StaticVector<3> E = static_Efield, B = static_Bfield;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const FieldPair lost{StaticVector<3>(nan, nan, nan), StaticVector<3>(nan, nan, nan)};
    const uint32_t *near = nullptr, *near_end = nullptr;
    const bool indexed = busy && field_index.near(elements, z, near, near_end);
    const size_t count = indexed ? size_t(near_end - near) : elements.size();
    for (size_t i = 0; i < count; ++i) {
        const Element_3d &r = elements[indexed ? near[i] : i];
        const double dx = x - r.frame.origin[0], dy = y - r.frame.origin[1], dz = z - r.frame.origin[2];
        // The point in the element's axes: the transposed rotation, z first.
        const double w = r.R[0][2] * dx + r.R[1][2] * dy + r.R[2][2] * dz;
        const bool body = w >= 0.0 && w < r.length;
        if (!body && !r.boundless)
            continue;
        const double u = r.R[0][0] * dx + r.R[1][0] * dy + r.R[2][0] * dz;
        const double v = r.R[0][1] * dx + r.R[1][1] * dy + r.R[2][1] * dz;
        const Element &e = *r.element;
        if (walls && body && !e.is_point_inside_aperture(u, v))
            return lost;
        const auto [El, Bl] = e.get_field(u, v, w, t);
        if (std::isnan(El[0]))
            return lost;
        for (int i = 0; i < 3; ++i) {
            E[i] += r.R[i][0] * El[0] + r.R[i][1] * El[1] + r.R[i][2] * El[2];
            B[i] += r.R[i][0] * Bl[0] + r.R[i][1] * Bl[1] + r.R[i][2] * Bl[2];
        }
    }
    return {E, B};
}

void Volume::FieldIndex::build(const std::vector<Element_3d> &list) {
    clear();
    // Where each placement's body lies along z, widened by far more than
    // the rounding of the body test; one that may act anywhere is in every
    // stretch. Where spans pile up the full sum serves as well.
    std::vector<std::pair<double, double>> span(list.size(), {0.0, -1.0});
    std::vector<uint32_t> anywhere;
    for (size_t i = 0; i < list.size(); ++i) {
        const Element_3d &r = list[i];
        const bool aligned = r.R[0][2] == 0.0 && r.R[1][2] == 0.0 && std::fabs(r.R[2][2]) == 1.0;
        const double o = r.frame.origin[2], L = r.length;
        if (r.boundless || !aligned || !std::isfinite(o) || !std::isfinite(L)) {
            anywhere.push_back(uint32_t(i));
            continue;
        }
        const double a = std::min(o, o + r.R[2][2] * L), b = std::max(o, o + r.R[2][2] * L);
        const double margin = 1e-9 * (std::fabs(a) + std::fabs(b) + 1.0);
        span[i] = {a - margin, b + margin};
    }
    if (stretches.build(span, anywhere))
        of = list.data(), n = list.size();
}

FieldPair Volume::get_field(double x, double y, double z, double t) const { return sum_fields<true>(x, y, z, t); }
FieldPair Volume::get_field_through_walls(double x, double y, double z, double t) const {
    return sum_fields<false>(x, y, z, t);
}

void Volume::set_t0(double t0) {
    TimeDependent_Field::t0_domain.check("Volume", t0);
    for (Element_3d &r : elements)
        if (auto *f = dynamic_cast<TimeDependent_Field *>(r.element.get()))
            f->set_t0(t0);
}

void Volume::unset_t0() {
    for (Element_3d &r : elements)
        if (auto *f = dynamic_cast<TimeDependent_Field *>(r.element.get()))
            f->unset_t0();
}

void Volume::clear() {
    if (placements_fixed())
        return;
    bpms.clear();
    elements.clear();
    transport_table.clear();
    bunches_at_s0.clear();
    bunches_at_s1.clear();
    s0 = s1 = Frame();
    s1_from_placements = true;
    screen_planes.clear();
    beams_at_screens.clear();
    beams_at_screen_planes.clear();
    lost_particles.clear();
}

MatrixNd Volume::get_lost_particles() const {
    if (lost_particles.empty())
        return MatrixNd();
    MatrixNd M(lost_particles.size(), 11);
    for (size_t i = 0; i < lost_particles.size(); ++i) {
        const ParticleT &p = lost_particles[i];
        const double row[11] = {p.X, p.Px, p.Y, p.Py, p.Z, p.Pz, p.t_lost, p.mass, p.Q, p.N, double(p.id)};
        for (size_t j = 0; j < 11; ++j)
            M(i, j) = row[j];
    }
    return M;
}

std::vector<MatrixNd> Volume::get_transport_table_from_screens(const char *format) const {
    TransportTable table;
    for (const Beam &beam : beams_at_screens)
        table.append(beam);
    return table.get_transport_table(format);
}

void Volume::accept(Visitor &v) {
    if (v.should_stop())
        return;
    v.visit(static_cast<Element *>(this));
    const std::vector<Element_3d> placements = elements; // a visitor may change them
    for (const Element_3d &p : placements) {
        if (v.should_stop())
            return;
        p.element->accept(v);
    }
}

bool Volume::may_call_python() const {
    for (const auto *list : {&elements, &bpms})
        for (const Element_3d &p : *list)
            if (p.element->may_call_python())
                return true;
    return false;
}

void Volume::accept(ConstVisitor &v) const {
    if (v.should_stop())
        return;
    v.visit(static_cast<const Element *>(this));
    const std::vector<Element_3d> placements = elements; // a visitor may change them
    for (const Element_3d &p : placements) {
        if (v.should_stop())
            return;
        p.element->accept(v);
    }
}

Volume::Element_3d *Volume::find_placement(const Element *e) {
    for (auto *list : {&elements, &bpms})
        for (Element_3d &p : *list)
            if (p.element.get() == e)
                return &p;
    return nullptr;
}

const Volume::Element_3d *Volume::find_placement(const Element *e) const {
    return const_cast<Volume *>(this)->find_placement(e);
}

size_t Volume::get_nbpms() const { return element_count<Bpm>(); }
size_t Volume::get_ncorrectors() const { return element_count<Corrector>(); }
