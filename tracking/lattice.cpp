// The lattice as a container: placing, copying, editing, walking, its
// length and field, and the sharing of step counts among its elements.
#include "tracking/lattice.hpp"

#include <cmath>

#include "tracking/containment.hpp"

TransportTable Lattice::Element_3d::track(Beam &beam) {
    offset.lab_to_element_frame(beam, 0.0);
    TransportTable table = element->pass(beam, false);
    offset.element_to_lab_frame(beam, element->get_length());
    return table;
}

TransportTable Lattice::Element_3d::btrack(Beam &beam) {
    offset.lab_to_element_frame(beam, element->get_length());
    TransportTable table = element->pass(beam, true);
    offset.element_to_lab_frame(beam, 0.0);
    return table;
}

Lattice::Lattice(const Lattice &other) : Element(other), transport_table(other.transport_table) {
    copy_placements(other);
}

Lattice &Lattice::operator=(const Lattice &other) {
    if (this == &other)
        return *this;
    // `other` holds this lattice: its copy must hold this one as it was, not half assigned.
    if (holds(&other, this))
        return *this = Lattice(other);
    Element::operator=(other);
    // Keeps the placements alive until the copy is made: `other` may be nested here.
    const std::vector<Element_3d> old = elements;
    elements.clear();
    copy_placements(other);
    transport_table = other.transport_table;
    return *this;
}

void Lattice::copy_placements(const Lattice &other) {
    elements.reserve(other.elements.size());
    for (const Element_3d &p : other.elements) {
        std::shared_ptr<Element> copy = p.element->clone();
        copy->parent_lattice.set(this);
        elements.push_back(Element_3d{p.offset, std::move(copy)});
    }
}

Lattice::Element_3d Lattice::placement(std::shared_ptr<Element> e, double x, double y, double z, double roll,
                                       double pitch, double yaw, const std::string &reference) {
    Offset::check_frame("Lattice", "", x, y, z, roll, pitch, yaw);
    e->parent_lattice.set(this);
    Offset offset;
    offset.set_offsets(e->get_length(), x, y, z, roll, pitch, yaw, reference);
    return Element_3d{offset, std::move(e)};
}

bool Lattice::is_contained_in(const Element *e) const { return holds(e, this); }

namespace {
// Refuses a missing element and one that holds the lattice it would go into.
bool placeable(const Lattice &lattice, const Element *e) {
    if (!e) {
        HVX::error() << "cannot place an empty element in a lattice\n";
        return false;
    }
    if (lattice.is_contained_in(e)) {
        HVX::error() << "a lattice cannot be placed inside itself\n";
        return false;
    }
    return true;
}
} // namespace

void Lattice::append_ref(std::shared_ptr<Element> e, double x, double y, double z, double roll, double pitch,
                         double yaw, const std::string &reference) {
    if (!placeable(*this, e.get()))
        return;
    elements.push_back(placement(std::move(e), x, y, z, roll, pitch, yaw, reference));
}

void Lattice::append(std::shared_ptr<const Element> e, double x, double y, double z, double roll, double pitch,
                     double yaw, const std::string &reference) {
    if (!placeable(*this, e.get()))
        return;
    append_ref(e->clone(), x, y, z, roll, pitch, yaw, reference);
}

void Lattice::insert(std::shared_ptr<const Lattice> other) {
    if (!placeable(*this, other.get()))
        return;
    const std::vector<Element_3d> placements = other->elements; // `other` may be this lattice
    for (const Element_3d &p : placements) {
        std::shared_ptr<Element> copy = p.element->clone();
        copy->parent_lattice.set(this);
        elements.push_back(Element_3d{p.offset, std::move(copy)});
    }
}

void Lattice::insert_ref(std::shared_ptr<Lattice> other) {
    if (!placeable(*this, other.get()))
        return;
    const std::vector<Element_3d> placements = other->elements;
    for (const Element_3d &p : placements) {
        p.element->parent_lattice.set(this);
        elements.push_back(p);
    }
}

bool Lattice::insert_element(const Element *where, std::shared_ptr<Element> e, double x, double y, double z,
                             double roll, double pitch, double yaw, const std::string &reference) {
    for (auto it = elements.begin(); it != elements.end(); ++it)
        if (it->element.get() == where) {
            if (!placeable(*this, e.get()))
                return false;
            elements.insert(it, placement(std::move(e), x, y, z, roll, pitch, yaw, reference));
            return true;
        }
    return false;
}

bool Lattice::replace_element(const Element *old, std::shared_ptr<Element> e) {
    for (auto it = elements.begin(); it != elements.end(); ++it)
        if (it->element.get() == old) {
            if (!placeable(*this, e.get()))
                return false;
            e->parent_lattice.set(this);
            e->name = old->name;
            elements.replace(it, std::move(e)); // may release `old`: read before
            return true;
        }
    return false;
}

bool Lattice::remove_element(const Element *e) {
    for (auto it = elements.begin(); it != elements.end(); ++it)
        if (it->element.get() == e) {
            elements.erase(it);
            return true;
        }
    return false;
}

double Lattice::get_length() const {
    double L = 0.0;
    for (const Element_3d &p : elements)
        L += p.element->get_length();
    return L;
}

FieldPair Lattice::get_field(double x, double y, double z, double t) const {
    FieldPair f{StaticVector<3>(0.0, 0.0, 0.0), StaticVector<3>(0.0, 0.0, 0.0)};
    double s = 0.0; // mm, entrance of the current element
    const std::vector<Element_3d> placements = elements; // a field of the user's may change them
    for (const Element_3d &p : placements) {
        const double l = 1000.0 * p.element->get_length();
        if (s <= z && z <= s + l) {
            const FieldPair g = p.element->get_field(x, y, z - s, t);
            f.first = f.first + g.first;
            f.second = f.second + g.second;
        }
        s += l;
    }
    return f;
}

// The walks go over the placements as they were when the walk began: a
// visitor of the user's may change them as it goes.
void Lattice::accept(Visitor &v) {
    if (v.should_stop())
        return;
    v.visit(this);
    const std::vector<Element_3d> placements = elements;
    for (const Element_3d &p : placements) {
        if (v.should_stop())
            return;
        p.element->accept(v);
    }
}

bool Lattice::may_call_python() const {
    for (const Element_3d &p : elements)
        if (p.element->may_call_python())
            return true;
    return false;
}

void Lattice::accept(ConstVisitor &v) const {
    if (v.should_stop())
        return;
    v.visit(this);
    const std::vector<Element_3d> placements = elements;
    for (const Element_3d &p : placements) {
        if (v.should_stop())
            return;
        p.element->accept(v);
    }
}

// n * L_i / L truncated; in a lattice of zero length every share is 0.
template <class Setter> void Lattice::share_steps(size_t n, Setter set) {
    const double L = get_length();
    for (Element_3d &p : elements)
        set(*p.element, L > 0.0 ? size_t(double(n) * p.element->get_length() / L) : size_t(0));
}

// Each share is at most n: n within the counts' domain, every share is.
void Lattice::set_tt_nsteps(size_t n) {
    check_steps("tt_nsteps", n);
    share_steps(n, [](Element &e, size_t k) { e.set_tt_nsteps(k); });
}
void Lattice::set_sc_nsteps(size_t n) {
    check_steps("sc_nsteps", n);
    share_steps(n, [](Element &e, size_t k) { e.set_sc_nsteps(k); });
}
void Lattice::set_cfx_nsteps(size_t n) {
    check_steps("cfx_nsteps", n);
    share_steps(n, [](Element &e, size_t k) { e.set_cfx_nsteps(k); });
}
