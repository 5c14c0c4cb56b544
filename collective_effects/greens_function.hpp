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
struct IntegratedCoulomb {
    bool operator==(const IntegratedCoulomb &) const = default;
};

// Screened Coulomb kernel exp(-r/lambda)/(4 pi r), sampled at a cell corner.
struct Yukawa {
    double screening_length = 0.0; // mm
    bool operator==(const Yukawa &) const = default;
};

// Inside a grounded circular cylinder of radius R around the z axis.
struct IntegratedCoulomb_LongCylinder {
    double R = 1.0; // mm
    bool operator==(const IntegratedCoulomb_LongCylinder &) const = default;
};

// Between grounded plates at y = +g and y = -g.
struct IntegratedCoulomb_HorizontalPlates {
    double g = 1.0; // mm, half gap
    bool operator==(const IntegratedCoulomb_HorizontalPlates &) const = default;
};

using KernelMesh = TMesh3d<double, fftwAllocator<double>>;

// hx, hy, hz: cell steps (mm); L: period along the third axis (mm), 0 none.
// The integrated Coulomb form keeps one process-wide scratch mesh: never run
// two calls at the same time.
template <class K> void compute_mesh(K kernel, KernelMesh &mesh, double hx, double hy, double hz, double L);

// The independent octant of the same kernel mesh: (N + 1) nodes per axis for
// a solver of N, node (a, b, c) at separation (a hx, b hy, c hz). Every other
// node of the doubled mesh mirrors one of these, so the kernel's spectrum is
// real and follows from this octant by a type-I cosine transform.
template <class K> void compute_octant(K kernel, KernelMesh &octant, double hx, double hy, double hz, double L);

// Antiderivative of 1/r: d^3F/dx dy dz = 1/r, finite on the axes.
double coulomb_antiderivative(double x, double y, double z);

// Regular part of the grounded cylinder's point kernel (kernel less
// 1/(4 pi r)) for a source on the axis, at radius rho and axial distance
// zeta (mm, rho clamped to [0, R]).
double cylinder_regular_part(double rho, double zeta, double R);

} // namespace GreensFunction

#endif
