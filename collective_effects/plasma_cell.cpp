#include "collective_effects/plasma_cell.hpp"

namespace Plasma {
Cell null_cell{};
}
