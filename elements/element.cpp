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

uint64_t Element::column_steps_standing(const TileColumns &c, const HVX::BlockState &before, size_t first, size_t n,
                                        const uint64_t *moved) const {
    // Each particle's answer first, side by side, then packed; a copy of the
    // aperture, which stores to a byte array could otherwise change.
    bool stands[TileColumns::block];
    const Aperture a = *this;
    const double *x = c.x + first, *y = c.y + first, *lost = c.S_lost + first, *lifetime = c.lifetime + first;
    if (!is_limited()) {
        for (size_t i = 0; i < n; ++i)
            stands[i] = !((lost[i] != lost[i]) & (lifetime[i] > 0.0)) | (moved[i] != 0);
    } else {
        // The shape decided once per block, not per particle.
        const auto test = [&](auto inside) {
            for (size_t i = 0; i < n; ++i) {
                const bool kept = (moved[i] != 0) & inside(before.x[i], before.y[i]) & inside(x[i], y[i]);
                const bool was_valid = (lost[i] != lost[i]) & (before.lifetime[i] > 0.0);
                stands[i] = !was_valid | kept;
            }
        };
        if (a.shape == RECTANGULAR)
            test([&a](double u, double v) { return a.is_inside_rectangle(u, v); });
        else
            test([&a](double u, double v) { return a.is_inside_ellipse(u, v); });
    }
    uint64_t packed = 0;
    for (size_t i = 0; i < n; ++i)
        packed |= uint64_t(stands[i]) << i;
    return packed;
}
