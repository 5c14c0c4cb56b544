/*
 * Converts samples along one line of nodes into cubic B-spline control points in place, and holds
 * the default meshes and the template instances. The conversion solves a tridiagonal system in
 * scratch vectors and writes back only a finite result, so a line is either converted whole or
 * left as it was.
 */
#include "numerics/mesh.hpp"
#include "numerics/mesh_cint.hpp"
#include "numerics/mesh_lint.hpp"

#include <cmath>
#include <vector>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_linalg.h>

// The stride lets a line run along any axis of a mesh. False means only that the solver failed;
// lines skipped as too short or not finite return true.
bool cubic_control_points(double *values, size_t n, size_t stride) {
    if (n < 4)
        return true;
    for (size_t i = 0; i < n; ++i) // a value that is not finite would spread along the line
        if (!std::isfinite(values[i * stride]))
            return true;
    // (c[i-1] + 4 c[i] + c[i+1]) / 6 = q[i] inside, c = q at both ends.
    const size_t m = n - 2;
    std::vector<double> diag(m, 4.0), off(m - 1, 1.0), rhs(m), c(m);
    for (size_t i = 0; i < m; ++i)
        rhs[i] = 6.0 * values[(i + 1) * stride];
    // The end values are known, so their terms move to the right side. Samples 0, 6, 6, 0 give rhs
    // = 36, 36 and c = 7.2, 7.2; check: (0 + 4 * 7.2 + 7.2) / 6 = 6.
    rhs[0] -= values[0];
    rhs[m - 1] -= values[(n - 1) * stride];
    gsl_vector_view d = gsl_vector_view_array(diag.data(), m), e = gsl_vector_view_array(off.data(), m - 1),
                    b = gsl_vector_view_array(rhs.data(), m), x = gsl_vector_view_array(c.data(), m);
    if (gsl_linalg_solve_symm_tridiag(&d.vector, &e.vector, &b.vector, &x.vector) != GSL_SUCCESS)
        return false;
    for (double v : c) // values near the largest double: 6 q overflows
        if (!std::isfinite(v))
            return true;
    // The two end nodes already equal their control points and are not written.
    for (size_t i = 0; i < m; ++i)
        values[(i + 1) * stride] = c[i];
    return true;
}

// The extern declarations in the header give these const objects external linkage, so all users
// share one instance.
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
