/*
 * Evaluates fields interpolated on a regular mesh, with their derivatives, and rebuilds fields
 * from potentials. Each query first has locate turn the position into node coordinates, and
 * returns zero if that fails; mesh derivatives are per node step and are divided by the spacings.
 * radial_integral turns a sampled field into a scalar or vector potential. The curl-free and
 * divergence-free classes keep only that potential and differentiate it on each query, so their
 * constraint holds by construction instead of depending on the input samples.
 */
#include "numerics/vector_field.hpp"

#include <cmath>

#include "core/parallel.hpp"
#include "numerics/mesh_lint.hpp"

double ScalarField::operator()(double x, double y, double z) const {
    double u, v, w;
    if (!locate(x, y, z, mesh.size1(), mesh.size2(), mesh.size3(), u, v, w))
        return 0.0;
    return mesh(u, v, w);
}

StaticVector<3> ScalarField::grad(double x, double y, double z) const {
    double u, v, w;
    if (!locate(x, y, z, mesh.size1(), mesh.size2(), mesh.size3(), u, v, w))
        return StaticVector<3>();
    // The mesh differentiates with respect to node coordinates, so the chain rule brings in one
    // division by the spacing per axis.
    return StaticVector<3>(mesh.deriv_x(u, v, w) / hx, mesh.deriv_y(u, v, w) / hy, mesh.deriv_z(u, v, w) / hz);
}

namespace {

// First derivatives of three meshes at node coordinates, per unit length:
// d[c][a] = d V_c / d x_a.
void first_derivatives(const TMesh3d_CINT<double> *V[3], const FieldPlacement &p, double u, double v, double w,
                       double d[3][3]) {
    for (int c = 0; c < 3; c++) {
        d[c][0] = V[c]->deriv_x(u, v, w) / p.hx;
        d[c][1] = V[c]->deriv_y(u, v, w) / p.hy;
        d[c][2] = V[c]->deriv_z(u, v, w) / p.hz;
    }
}

// Second derivatives of one mesh per unit length: s[a][b] = d2 / dx_a dx_b.
void second_derivatives(const TMesh3d_CINT<double> &m, const FieldPlacement &p, double u, double v, double w,
                        double s[3][3]) {
    // Each differentiation contributes one spacing, hence the products of two. Mixed derivatives
    // are evaluated once and stored in both places, so s is exactly symmetric; the jacobians of
    // the two constrained fields rely on that.
    s[0][0] = m.deriv2_x2(u, v, w) / (p.hx * p.hx);
    s[1][1] = m.deriv2_y2(u, v, w) / (p.hy * p.hy);
    s[2][2] = m.deriv2_z2(u, v, w) / (p.hz * p.hz);
    s[0][1] = s[1][0] = m.deriv2_xy(u, v, w) / (p.hx * p.hy);
    s[0][2] = s[2][0] = m.deriv2_xz(u, v, w) / (p.hx * p.hz);
    s[1][2] = s[2][1] = m.deriv2_yz(u, v, w) / (p.hy * p.hz);
}

// The first index is the component and the second the axis, so d[2][1] - d[1][2] is dVz/dy -
// dVy/dz.
StaticVector<3> curl_of(const double d[3][3]) {
    return StaticVector<3>(d[2][1] - d[1][2], d[0][2] - d[2][0], d[1][0] - d[0][1]);
}

// Selects the integrand and also the number of outputs: vector fills out[0] to out[2], while
// scalar touches only out[0], so its callers may pass null for the others.
enum class Integrand { vector, scalar };

// Potentials by one trapezoid quadrature per node along the ray from the
// first node, with max(ceil(rho), 3) samples (rho in node steps). The
// vector integrand V(t r) x (t r) vanishes at t = 0; the scalar one V(t r) . r
// does not, and its t = 0 sample enters with the trapezoid's end weight, so
// uniform and linear fields come back at full strength. The interior samples
// are summed with compensation in a fixed order, so the result does not
// depend on the thread count.
void radial_integral(const TMesh3d<double> &Vx_in, const TMesh3d<double> &Vy_in, const TMesh3d<double> &Vz_in,
                     double hx, double hy, double hz, Integrand kind, double sign, TMesh3d<double> *out[3]) {
    const TMesh3d_LINT<double> Vx(Vx_in), Vy(Vy_in), Vz(Vz_in); // private copies, read by every worker
    // The sizes come from Vx alone and are used for all three components, so the input meshes must
    // have equal dimensions.
    const size_t nx = Vx.size1(), ny = Vx.size2(), nz = Vx.size3();
    const int ncomp = kind == Integrand::vector ? 3 : 1;
    for (int c = 0; c < ncomp; c++)
        out[c]->resize(nx, ny, nz), out[c]->set_all(0.0);
    // The outputs have already been resized here, so an empty input gives empty potentials.
    if (nx == 0 || ny == 0 || nz == 0)
        return;
    // The work is split along i. Every node has its own sums and its own output element, so the
    // workers share no accumulator and need no lock.
    HVX::parallel_for(nx, [&](size_t, size_t i0, size_t i1) {
        for (size_t i = i0; i < i1; i++)
            for (size_t j = 0; j < ny; j++)
                for (size_t k = 0; k < nz; k++) {
                    const double di = double(i), dj = double(j), dk = double(k);
                    const double rho = std::sqrt(di * di + dj * dj + dk * dk);
                    // m counts both end points, giving m - 1 intervals. Node (3, 4, 0) has rho = 5
                    // and samples t = 0, 1/4, 1/2, 3/4, 1; the minimum of 3 keeps at least one
                    // interior sample and avoids dividing by zero at the first node.
                    const size_t m = std::max<size_t>(size_t(std::ceil(rho)), 3);
                    // Offset from the first node in length units. The mesh origin does not enter,
                    // because the potential is taken relative to that node.
                    const double r[3] = {di * hx, dj * hy, dk * hz};
                    // Integrand at fraction t of the ray. The meshes are sampled in node
                    // coordinates while the products use lengths; t from 0 to 1 stays between the
                    // first node and node (i, j, k), thus inside the mesh.
                    auto F = [&](double t, double f[3]) {
                        const double V[3] = {Vx(t * di, t * dj, t * dk), Vy(t * di, t * dj, t * dk),
                                             Vz(t * di, t * dj, t * dk)};
                        if (kind == Integrand::vector) {
                            const double x = t * r[0], y = t * r[1], z = t * r[2];
                            f[0] = V[1] * z - V[2] * y, f[1] = V[2] * x - V[0] * z, f[2] = V[0] * y - V[1] * x;
                        } else {
                            // Uses the full r, not t r, because the line element along the ray is
                            // r dt.
                            f[0] = V[0] * r[0] + V[1] * r[1] + V[2] * r[2];
                        }
                    };
                    double s[3] = {0, 0, 0}, comp[3] = {0, 0, 0}, f[3];
                    for (size_t l = 1; l + 1 < m; l++) {
                        F(double(l) / double(m - 1), f);
                        for (int c = 0; c < ncomp; c++) {
                            // Interior samples count twice because the final division is by 2 (m -
                            // 1). For m = 3 the result is (f(0) + 2 f(1/2) + f(1)) / 4.
                            const double y = 2.0 * f[c] - comp[c];
                            const double t = s[c] + y;
                            // comp holds the rounding error of the last addition, which the next
                            // term takes off. The expression must be evaluated as written:
                            // algebraically it is zero, so reassociating it would remove the
                            // compensation.
                            comp[c] = (t - s[c]) - y;
                            s[c] = t;
                        }
                    }
                    double f1[3], f0[3] = {0, 0, 0};
                    F(1.0, f1);
                    if (kind == Integrand::scalar)
                        F(0.0, f0);
                    // The remaining compensation is applied together with the end samples. A
                    // uniform field gives V . r for the scalar kind and half of V x r for the
                    // vector kind, whose gradient and curl are V again.
                    for (int c = 0; c < ncomp; c++)
                        out[c]->elem(i, j, k) = sign * ((f0[c] + f1[c]) - comp[c] + s[c]) / (2.0 * double(m - 1));
                }
    });
}

} // namespace

StaticVector<3> VectorField::operator()(double x, double y, double z) const {
    double u, v, w;
    // Only Vx is consulted for the bounds, so Vy and Vz must have the same dimensions.
    if (!locate(x, y, z, Vx.size1(), Vx.size2(), Vx.size3(), u, v, w))
        return StaticVector<3>();
    return StaticVector<3>(Vx(u, v, w), Vy(u, v, w), Vz(u, v, w));
}

StaticVector<3> VectorField::curl(double x, double y, double z) const {
    double u, v, w;
    if (!locate(x, y, z, Vx.size1(), Vx.size2(), Vx.size3(), u, v, w))
        return StaticVector<3>();
    const TMesh3d_CINT<double> *V[3] = {&Vx, &Vy, &Vz};
    double d[3][3];
    first_derivatives(V, *this, u, v, w, d);
    return curl_of(d);
}

// Row a holds the derivatives of component a, column b the axis. J starts as zeros, which is what
// a failed locate returns.
StaticMatrix<3, 3> VectorField::jacobian(double x, double y, double z) const {
    double u, v, w;
    StaticMatrix<3, 3> J;
    if (!locate(x, y, z, Vx.size1(), Vx.size2(), Vx.size3(), u, v, w))
        return J;
    const TMesh3d_CINT<double> *V[3] = {&Vx, &Vy, &Vz};
    double d[3][3];
    first_derivatives(V, *this, u, v, w, d);
    for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++)
            J(a, b) = d[a][b];
    return J;
}

// Returns a vector potential on the same placement. Its curl reproduces this field, up to
// discretisation, only where the field is divergence-free.
VectorField VectorField::anti_curl() const {
    TMesh3d<double> A[3];
    TMesh3d<double> *out[3] = {&A[0], &A[1], &A[2]};
    radial_integral(Vx, Vy, Vz, hx, hy, hz, Integrand::vector, 1.0, out);
    return VectorField(A[0], A[1], A[2], x0, y0, hx, hy, hz);
}

// The sign is +1, so the gradient of the result approximates this field if it is curl-free. The
// potential is zero at the first node.
ScalarField VectorField::anti_grad() const {
    TMesh3d<double> phi;
    TMesh3d<double> *out[3] = {&phi, nullptr, nullptr};
    radial_integral(Vx, Vy, Vz, hx, hy, hz, Integrand::scalar, 1.0, out);
    return ScalarField(phi, x0, y0, hx, hy, hz);
}

VectorField_curlFree::VectorField_curlFree(const TMesh3d<double> &Vx, const TMesh3d<double> &Vy,
                                           const TMesh3d<double> &Vz, double x0, double y0, double hx, double hy,
                                           double hz)
    : ScalarField(TMesh3d<double>(), x0, y0, hx, hy, hz) {
    // The base must already hold the spacings, since the integration reads them; its mesh starts
    // empty and is filled here.
    set_Vx_Vy_Vz(Vx, Vy, Vz);
}

void VectorField_curlFree::set_Vx_Vy_Vz(const TMesh3d<double> &Vx, const TMesh3d<double> &Vy,
                                        const TMesh3d<double> &Vz) {
    TMesh3d<double> phi;
    TMesh3d<double> *out[3] = {&phi, nullptr, nullptr};
    // The sign -1 pairs with the negated gradient in operator(). For a uniform V = (1, 0, 0) and
    // hx = 2, the nodes i = 2 and 3 hold -4 and -6, the gradient is -1 and the field returned is
    // 1.
    radial_integral(Vx, Vy, Vz, hx, hy, hz, Integrand::scalar, -1.0, out);
    mesh = phi;
}

StaticVector<3> VectorField_curlFree::operator()(double x, double y, double z) const {
    const StaticVector<3> g = grad(x, y, z);
    return StaticVector<3>(-g[0], -g[1], -g[2]);
}

StaticMatrix<3, 3> VectorField_curlFree::jacobian(double x, double y, double z) const {
    double u, v, w;
    StaticMatrix<3, 3> J;
    if (!locate(x, y, z, mesh.size1(), mesh.size2(), mesh.size3(), u, v, w))
        return J;
    double s[3][3];
    second_derivatives(mesh, *this, u, v, w, s);
    // The jacobian is minus the matrix of second derivatives of the potential, hence symmetric,
    // which is the curl-free condition.
    for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++)
            J(a, b) = -s[a][b];
    return J;
}

VectorField_divFree::VectorField_divFree(const TMesh3d<double> &Vx, const TMesh3d<double> &Vy,
                                         const TMesh3d<double> &Vz, double x0, double y0, double hx, double hy,
                                         double hz)
    : FieldPlacement{x0, y0, hx, hy, hz} {
    // The placement is initialised before this call, which needs its spacings.
    set_Vx_Vy_Vz(Vx, Vy, Vz);
}

void VectorField_divFree::set_Vx_Vy_Vz(const TMesh3d<double> &Vx, const TMesh3d<double> &Vy,
                                       const TMesh3d<double> &Vz) {
    TMesh3d<double> *out[3] = {&Ax, &Ay, &Az};
    // The potentials are written straight into the member meshes, which take the size of the
    // input.
    radial_integral(Vx, Vy, Vz, hx, hy, hz, Integrand::vector, 1.0, out);
}

// The field is not stored: it is the curl of the interpolated potential, so it matches the input
// samples only approximately.
StaticVector<3> VectorField_divFree::operator()(double x, double y, double z) const {
    double u, v, w;
    if (!locate(x, y, z, Ax.size1(), Ax.size2(), Ax.size3(), u, v, w))
        return StaticVector<3>();
    const TMesh3d_CINT<double> *A[3] = {&Ax, &Ay, &Az};
    double d[3][3];
    first_derivatives(A, *this, u, v, w, d);
    return curl_of(d);
}

StaticMatrix<3, 3> VectorField_divFree::jacobian(double x, double y, double z) const {
    double u, v, w;
    StaticMatrix<3, 3> J;
    if (!locate(x, y, z, Ax.size1(), Ax.size2(), Ax.size3(), u, v, w))
        return J;
    // X, Y and Z hold the second derivatives of Ax, Ay and Az, both indices being axes.
    double X[3][3], Y[3][3], Z[3][3];
    second_derivatives(Ax, *this, u, v, w, X);
    second_derivatives(Ay, *this, u, v, w, Y);
    second_derivatives(Az, *this, u, v, w, Z);
    // B = (dAz/dy - dAy/dz, dAx/dz - dAz/dx, dAy/dx - dAx/dy), differentiated along each column
    for (int b = 0; b < 3; b++) {
        // The trace vanishes because the symmetric terms cancel in pairs: Z[1][0] in J(0, 0)
        // against Z[0][1] in J(1, 1), and likewise for X and Y.
        J(0, b) = Z[1][b] - Y[2][b];
        J(1, b) = X[2][b] - Z[0][b];
        J(2, b) = Y[0][b] - X[1][b];
    }
    return J;
}
