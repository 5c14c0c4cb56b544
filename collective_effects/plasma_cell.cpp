#include "collective_effects/plasma_cell.hpp"

#include "numerics/mesh_cint.hpp"

namespace Plasma {
Cell null_cell{};
}

// The plasma state is a cubic mesh of cells.
template class TMesh3d_CINT<Plasma::Cell>;
