#include "elements/element.hpp"

#include "beam/tile_columns.hpp"
#include "core/parallel.hpp"

Element::Element(const Element &other)
    : std::enable_shared_from_this<Element>(), Aperture(other), name(other.name), nsteps(other.nsteps),
      cfx_nsteps(other.cfx_nsteps), sc_nsteps(other.sc_nsteps), tt_nsteps(other.tt_nsteps),
      parent_lattice(other.parent_lattice), parent_volume(other.parent_volume) {
    for (const auto &effect : other.collective_effects)
        add_collective_effect(effect);
}

Element &Element::operator=(const Element &other) {
    if (this == &other)
        return *this;
    Aperture::operator=(other);
    name = other.name;
    nsteps = other.nsteps;
    cfx_nsteps = other.cfx_nsteps;
    sc_nsteps = other.sc_nsteps;
    tt_nsteps = other.tt_nsteps;
    parent_lattice = other.parent_lattice;
    parent_volume = other.parent_volume;
    // Cloned before the old ones go: `other` may hold effects owned by this.
    std::vector<std::shared_ptr<CollectiveEffect>> effects = std::move(collective_effects);
    collective_effects.clear();
    for (const auto &effect : other.collective_effects)
        add_collective_effect(effect);
    return *this;
}

void Element::add_collective_effect(const std::shared_ptr<CollectiveEffect> &effect) {
    if (!effect)
        return;
    std::shared_ptr<CollectiveEffect> copy = effect->clone();
    if (!copy)
        return;
    copy->owner = this;
    collective_effects.push_back(std::move(copy));
}

void Element::track0_initialize(Beam &beam, bool backward) {
    for (Bunch6d &bunch : beam)
        track0_initialize(bunch, backward);
}

void Element::track0_finalize(Beam &beam, bool backward) {
    for (Bunch6d &bunch : beam)
        track0_finalize(bunch, backward);
}

void Element::track0_chunk(Particle *first, Particle *last, int step_from, int step_to, int nsteps_total,
                           size_t thread) const {
    for (Particle *p = first; p != last; ++p)
        if (p->is_valid())
            track0(*p, step_from, step_to, nsteps_total, thread);
}

void Element::accept(Visitor &v) {
    if (!v.should_stop())
        v.visit(this);
}

void Element::accept(ConstVisitor &v) const {
    if (!v.should_stop())
        v.visit(this);
}

FieldPair Element::get_field(double, double, double, double) const {
    return {StaticVector<3>(0.0, 0.0, 0.0), StaticVector<3>(0.0, 0.0, 0.0)};
}

