// Element operations on the placement that holds the element in its beam line.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gsl/gsl_randist.h>

#include "elements/element.hpp"
#include "tracking/lattice.hpp"
#include "tracking/surveyor.hpp"
#include "tracking/volume.hpp"

namespace {

// The placements of e in the container that placed it, in order; visits
// nothing when the container is gone.
template <class F> bool for_each_placement(const Element *e, F f) {
    bool found = false;
    if (Lattice *l = e->parent_lattice.get()) {
        for (auto &p : l->elements)
            if (p.element.get() == e) {
                f(p.offset);
                found = true;
            }
    } else if (Volume *v = e->parent_volume.get()) {
        for (auto *list : {&v->elements, &v->bpms}) {
            for (auto &p : *list)
                if (p.element.get() == e) {
                    f(p.offset);
                    p.update_frame(); // the volume evaluates the field in the actual frame
                    found = true;
                }
            if (found) // monitors only when the element list has none
                break;
        }
    }
    return found;
}

} // namespace

void Element::set_offsets(double x, double y, double z, double roll, double pitch, double yaw,
                          const std::string &reference) {
    Offset::check_frame(class_name_of().c_str(), "", x, y, z, roll, pitch, yaw);
    const double L = get_length();
    if (!for_each_placement(this, [&](Offset &o) { o.set_offsets(L, x, y, z, roll, pitch, yaw, reference); }))
        HVX::error() << "Element::set_offsets() can be used only for elements placed in a Lattice or in a Volume.\n";
}

void Element::set_offsets(const MatrixNd &M) {
    const size_t n = M.size1() * M.size2();
    if (n < 7) {
        HVX::error() << "Element::set_offsets() requires a matrix of at least 7 values (x0, y0, z0, and a "
                        "quaternion), " << n << " given\n";
        return;
    }
    double v[7];
    for (size_t i = 0; i < 7; ++i)
        v[i] = M(i / M.size2(), i % M.size2());
    Offset::check_vector(class_name_of().c_str(), v);
    auto assign = [&](Offset &o) {
        o.x0 = v[0];
        o.y0 = v[1];
        o.z0 = v[2];
        o.rotation = Rotation(v[3], v[4], v[5], v[6]);
    };
    if (!for_each_placement(this, assign))
        HVX::error() << "Element::set_offsets() can be used only for elements placed in a Lattice or in a Volume.\n";
}

MatrixNd Element::get_offsets() const {
    const Offset *last = nullptr;
    if (!for_each_placement(this, [&](Offset &o) { last = &o; })) {
        HVX::error() << "Element::get_offsets() can be used only for elements placed in a Lattice or in a Volume.\n";
        return MatrixNd();
    }
    MatrixNd M(1, 7);
    const double v[7] = {last->x0, last->y0, last->z0, last->rotation.w, last->rotation.x, last->rotation.y,
                         last->rotation.z};
    for (size_t i = 0; i < 7; ++i)
        M(0, i) = v[i];
    return M;
}

void Element::scatter_element(double sx, double sy, double sz, double sroll, double spitch, double syaw,
                              const std::string &reference) {
    Offset::check_spreads(class_name_of().c_str(), sx, sy, sz, sroll, spitch, syaw);
    const double yaw = gsl_ran_gaussian(HVX::rng, syaw / 1000.0);
    const double pitch = gsl_ran_gaussian(HVX::rng, spitch / 1000.0);
    const double roll = gsl_ran_gaussian(HVX::rng, sroll / 1000.0);
    const double z = gsl_ran_gaussian(HVX::rng, sz / 1000.0);
    const double y = gsl_ran_gaussian(HVX::rng, sy / 1000.0);
    const double x = gsl_ran_gaussian(HVX::rng, sx / 1000.0);
    set_offsets(x, y, z, roll, pitch, yaw, reference);
}

namespace {

// Whether `target` is e or one of the containers above it, through either
// link. A removed element keeps its links, so they may go round: each
// container is passed once.
bool is_at_or_above(const Element *e, const Element *target) {
    std::vector<const Element *> passed, next;
    if (e)
        next.push_back(e);
    while (!next.empty()) {
        const Element *c = next.back();
        next.pop_back();
        if (c == target)
            return true;
        if (std::find(passed.begin(), passed.end(), c) != passed.end())
            continue;
        passed.push_back(c);
        if (const Lattice *l = c->parent_lattice.get())
            next.push_back(l);
        if (const Volume *v = c->parent_volume.get())
            next.push_back(v);
    }
    return false;
}

// S (m) of e's entrance: each volume adds e's place in it and hands on to
// where the volume stands; a lattice is surveyed from the outermost one
// above it. NaN when a container does not hold what it should, or when the
// links go round (an element taken out of a lattice keeps its link to it).
double entrance_S(const Element *e) {
    std::vector<const Element *> passed;
    const auto pass = [&](const Element *c) {
        if (std::find(passed.begin(), passed.end(), c) != passed.end())
            return false;
        passed.push_back(c);
        return true;
    };
    double S = 0.0;
    while (pass(e)) {
        if (const Volume *v = e->parent_volume.get()) {
            const Volume::Element_3d *p = v->find_placement(e);
            if (!p)
                break;
            S += (p->placement.origin / v->s0)[2] / 1000.0;
            e = v;
        } else if (const Lattice *l = e->parent_lattice.get()) {
            const Lattice *top = l;
            pass(top);
            while (const Lattice *up = top->parent_lattice.get()) {
                if (!pass(up))
                    break;
                top = up;
            }
            Surveyor surveyor(e);
            top->accept(surveyor);
            if (!surveyor.done)
                break;
            return S + surveyor.length_sum;
        } else {
            break;
        }
    }
    HVX::error() << "Element::get_S() can be used only for elements placed in a Lattice.\n";
    return std::numeric_limits<double>::quiet_NaN();
}

} // namespace

void Element::copy_parents(const Element &other) {
    // A container at or below this element cannot become its parent: every
    // walk up the line would go round for ever. That link stays as it was.
    if (!is_at_or_above(other.parent_lattice.get(), this))
        parent_lattice = other.parent_lattice;
    if (!is_at_or_above(other.parent_volume.get(), this))
        parent_volume = other.parent_volume;
}

double Element::get_S(const std::string &reference) const {
    double S = entrance_S(this);
    if (reference == "center")
        S += get_length() / 2.0;
    else if (reference == "exit")
        S += get_length();
    return S;
}

namespace {
// The lattice that holds e, or null when it is gone or no longer holds e.
Lattice *holding_lattice(const Element *e) {
    Lattice *l = e->parent_lattice.get();
    if (!l)
        return nullptr;
    for (const auto &p : l->elements)
        if (p.element.get() == e)
            return l;
    return nullptr;
}
} // namespace

void Element::replace_with(std::shared_ptr<Element> e) {
    Lattice *l = holding_lattice(this);
    if (!l || !e) {
        HVX::error() << "Element::replace() can be called only for elements placed in a Lattice.\n";
        return;
    }
    l->replace_element(this, std::move(e));
}

void Element::insert_ref(std::shared_ptr<Element> e, double x, double y, double z, double roll, double pitch,
                         double yaw, const std::string &reference) {
    Offset::check_frame(class_name_of().c_str(), "", x, y, z, roll, pitch, yaw);
    Lattice *l = holding_lattice(this);
    if (!l || !e) {
        HVX::error() << "Element::insert() can be called only for elements placed in a Lattice.\n";
        return;
    }
    l->insert_element(this, std::move(e), x, y, z, roll, pitch, yaw, reference);
}

void Element::insert(std::shared_ptr<const Element> e, double x, double y, double z, double roll, double pitch,
                     double yaw, const std::string &reference) {
    insert_ref(e ? e->clone() : nullptr, x, y, z, roll, pitch, yaw, reference);
}

void Element::remove() {
    if (Lattice *l = holding_lattice(this)) {
        l->remove_element(this);
        return;
    }
    if (Volume *v = parent_volume.get()) {
        if (v->placements_fixed())
            return;
        for (auto *list : {&v->elements, &v->bpms})
            for (auto it = list->begin(); it != list->end(); ++it)
                if (it->element.get() == this) {
                    list->erase(it);
                    return;
                }
    }
    HVX::error() << "Element::remove() can be called only for elements placed in a Lattice or in a Volume.\n";
}
