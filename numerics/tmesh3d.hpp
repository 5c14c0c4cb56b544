#ifndef HALVEX_NUMERICS_TMESH3D_HPP
#define HALVEX_NUMERICS_TMESH3D_HPP

#include "numerics/mesh.hpp"

#endif
