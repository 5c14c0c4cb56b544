#include "numerics/mesh.hpp"
#include "numerics/mesh_cint.hpp"
#include "numerics/mesh_lint.hpp"

const Mesh1d DefaultMesh1d;
const ComplexMesh1d DefaultComplexMesh1d;
const Mesh2d DefaultMesh2d;
const ComplexMesh2d DefaultComplexMesh2d;
const Mesh3d DefaultMesh3d;
const ComplexMesh3d DefaultComplexMesh3d;

// The instances the library evaluates, compiled once here so that every
// member builds for every element type in use.
using C = fftwComplex<double>;
template class TMesh1d_LINT<double>;
template class TMesh1d_LINT<C>;
template class TMesh2d_LINT<double>;
template class TMesh2d_LINT<StaticVector<2>>;
template class TMesh2d_LINT<StaticVector<2, C>>;
template class TMesh3d_LINT<double>;
template class TMesh3d_LINT<StaticVector<3>>;
template class TMesh3d_LINT<StaticVector<3, C>>;
template class TGrid3d<TMesh3d_LINT<double>>;
template class TGrid3d<TMesh3d_LINT<StaticVector<3>>>;
template class TMesh1d_CINT<double>;
template class TMesh1d_CINT<C>;
template class TMesh2d_CINT<double>;
template class TMesh2d_CINT<StaticVector<2>>;
template class TMesh2d_CINT<StaticVector<2, C>>;
template class TMesh2d_CINT<StaticVector<3, C>>;
template class TMesh3d_CINT<double>;
template class TMesh3d_CINT<double, fftwAllocator<double>>;
template class TMesh3d_CINT<StaticVector<3>>;
template class TMesh3d_CINT<StaticVector<4>>;
template class TMesh3d_CINT<StaticVector<3, C>>;
template class TMesh3d_CINT<StaticVector<5, C>>;
template class TMesh3d<double, fftwAllocator<double>>;
template class TMesh3d<C, fftwAllocator<C>>;
