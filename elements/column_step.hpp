#ifndef HALVEX_ELEMENTS_COLUMN_STEP_HPP
#define HALVEX_ELEMENTS_COLUMN_STEP_HPP

#include "beam/tile_columns.hpp"
#include "elements/element.hpp"

template <class One>
void Element::column_step_by_record(const TileColumns &c, const HVX::BlockState &before, size_t first, size_t i,
                                    bool moved, bool backward, One &&one) const {
    if (column_step_stands(c, before, first, i, moved))
        return;
    if (moved)
        before.restore(c, first, i);
    Particle p = c.particle(first + i);
    one(p);
    lose_outside_aperture(&p, &p + 1, backward);
    c.set(first + i, p);
}

#endif
