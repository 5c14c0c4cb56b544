/*
 * Finishes a block after a column kernel's step: entries the kernel left unsettled are moved
 * singly as records, then written back to the columns.
 */
#ifndef HALVEX_ELEMENTS_COLUMN_STEP_HPP
#define HALVEX_ELEMENTS_COLUMN_STEP_HPP

#include "beam/tile_columns.hpp"
#include "elements/element.hpp"

template <class One>
void Element::column_steps_by_record(const TileColumns &c, const HVX::BlockState &before, size_t first, size_t n,
                                     const uint64_t *moved, bool backward, bool exit, One &&one) const {
    const uint64_t stands = column_steps_standing(c, before, first, n, moved);
    // Shifting a 64-bit value by 64 is undefined, hence the separate full mask; n = 3 gives 7.
    if (stands == (n == 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1))
        return;
    for (size_t i = 0; i < n; ++i) {
        if (stands >> i & 1)
            continue;
        // Undo the kernel's move first, or the step would be applied twice.
        if (moved[i])
            before.restore(c, first, i);
        Particle p = c.particle(first + i);
        one(p, i);
        if (exit)
            lose_outside_aperture(&p, &p + 1, backward);
        c.set(first + i, p);
    }
}

#endif
