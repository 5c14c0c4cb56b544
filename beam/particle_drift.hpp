#ifndef HALVEX_BEAM_PARTICLE_DRIFT_HPP
#define HALVEX_BEAM_PARTICLE_DRIFT_HPP

#include <cstddef>
#include <cstdint>

#include "beam/steady_kinematics.hpp"
#include "beam/tile_columns.hpp"

namespace HVX {

// Particle::drift(L) (m, signed), with its bits, of those of the n
// particles from entry `first` of a tile's columns that are valid, move
// forward (Pc > 0) and whose norms each take one plain root, side by side;
// moved[k] (at least n rounded up to 8 entries) tells whether entry
// first + k was. `steady` has the tile's entries, read where they hold.
void drift_columns(const TileColumns &c, size_t first, size_t n, double L, const SteadyKinematics &steady,
                   uint64_t *moved);

} // namespace HVX

#endif
