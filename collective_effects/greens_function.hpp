#ifndef HALVEX_COLLECTIVE_EFFECTS_GREENS_FUNCTION_HPP
#define HALVEX_COLLECTIVE_EFFECTS_GREENS_FUNCTION_HPP

#include "numerics/fftw_types.hpp"
#include "numerics/tmesh3d.hpp"

// Convolution kernels of the FFT space-charge solvers. A solver with an
// Nx x Ny x Nz charge mesh sizes a 2Nx x 2Ny x 2Nz kernel mesh: positive
// separations in the lower half of each axis, negative ones mirrored into the
// upper half, so the circular convolution on the doubled mesh is the
// open-boundary one. Values are potentials per unit charge, 1/(4 pi r) with r
// in mm, without 1/eps0.
namespace GreensFunction {

// Free-space Coulomb kernel averaged over one mesh cell.
struct IntegratedCoulomb {};

// Screened Coulomb kernel exp(-r/lambda)/(4 pi r), sampled at a cell corner.
struct Yukawa {
    double screening_length = 0.0; // mm
};

// Inside a grounded circular cylinder of radius R around the z axis.
struct IntegratedCoulomb_LongCylinder {
    double R = 1.0; // mm
};

// Between grounded plates at y = +g and y = -g.
struct IntegratedCoulomb_HorizontalPlates {
    double g = 1.0; // mm, half gap
};

using KernelMesh = TMesh3d<double, fftwAllocator<double>>;

// hx, hy, hz: cell steps (mm); L: period along the third axis (mm), 0 none.
// The integrated Coulomb form keeps one process-wide scratch mesh: never run
// two calls at the same time.
template <class K> void compute_mesh(K kernel, KernelMesh &mesh, double hx, double hy, double hz, double L);

// Antiderivative of 1/r: d^3F/dx dy dz = 1/r, finite on the axes.
double coulomb_antiderivative(double x, double y, double z);

template <>
void compute_mesh<IntegratedCoulomb>(IntegratedCoulomb, KernelMesh &mesh, double hx, double hy, double hz, double L);
template <>
void compute_mesh<IntegratedCoulomb_LongCylinder>(IntegratedCoulomb_LongCylinder kernel, KernelMesh &mesh, double hx,
                                                  double hy, double hz, double L);
template <>
void compute_mesh<IntegratedCoulomb_HorizontalPlates>(IntegratedCoulomb_HorizontalPlates kernel, KernelMesh &mesh,
                                                      double hx, double hy, double hz, double L);
// Regular part of the grounded cylinder's point kernel (kernel less
// 1/(4 pi r)) for a source on the axis, at radius rho and axial distance
// zeta (mm, rho clamped to [0, R]).
double cylinder_regular_part(double rho, double zeta, double R);
template <> void compute_mesh<Yukawa>(Yukawa kernel, KernelMesh &mesh, double hx, double hy, double hz, double L);

} // namespace GreensFunction

#endif
