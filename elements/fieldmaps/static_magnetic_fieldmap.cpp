/*
 * Evaluates a static magnetic field from node potentials, and computes those potentials when only
 * samples of B are given. Samples pass through set_Bx_By_Bz, which masks unknown nodes, picks the
 * spectral or the boundary solve by the sign of cutoff, and then marks the masked nodes NaN. Both
 * solves write the potentials grid that get_field, get_divB and component read. The spacings must
 * be set before a solve, because wavenumbers and surface distances depend on them, and the window
 * length after it, because it needs the number of node planes.
 */
#include "elements/fieldmaps/static_magnetic_fieldmap.hpp"

#include <cmath>
#include <vector>

#include <fftw3.h>

#include "core/hvx.hpp"
#include "core/parallel.hpp"
#include "numerics/kahan_sum.hpp"

using fieldmap::require_same_shape;

Static_Magnetic_FieldMap::Static_Magnetic_FieldMap(const Mesh3d &Ax, const Mesh3d &Ay, const Mesh3d &Az,
                                                   const Mesh3d &PhiM, double x0_, double y0_, double hx_,
                                                   double hy_, double hz_, double length) {
    // Ax sets the shape; the other three are compared with it, so that one set of bounds serves
    // all four in the copy loop.
    require_same_shape(Ax, Ay, "Ay");
    require_same_shape(Ax, Az, "Az");
    require_same_shape(Ax, PhiM, "PhiM");
    const size_t nx = Ax.size1(), ny = Ax.size2(), nz = Ax.size3();
    const Mesh3d *A[4] = {&Ax, &Ay, &Az, &PhiM};
    const char *names[4] = {"Ax", "Ay", "Az", "PhiM"};
    for (int c = 0; c < 4; c++)
        fieldmap::require_no_infinite_node(A[c]->data(), nx * ny * nz, class_name, names[c], "mT mm");
    check_grid(x0_, y0_, hx_, hy_, hz_);
    fieldmap::check_length(class_name, length);
    potentials.resize(nx, ny, nz);
    set_grid(x0_, y0_, hx_, hy_, hz_);
    // PhiM goes first to match the enum order. Dividing by 1000 turns mT mm into T mm: 2500
    // becomes 2.5.
    for (size_t i = 0; i < nx; i++)
        for (size_t j = 0; j < ny; j++)
            for (size_t k = 0; k < nz; k++)
                potentials.elem(i, j, k) = StaticVector<4>(PhiM.elem(i, j, k) / 1000.0, Ax.elem(i, j, k) / 1000.0,
                                                           Ay.elem(i, j, k) / 1000.0, Az.elem(i, j, k) / 1000.0);
    // One step per gap between node planes: 11 planes give 10 steps. The test keeps nz - 1 from
    // wrapping to a huge unsigned value on an empty mesh.
    nsteps = nz > 0 ? nz - 1 : 0;
    set_length(length);
    // The given potentials carry the whole field, so there is no uniform part to add.
    static_Bfield = StaticVector<3>();
}

Static_Magnetic_FieldMap::Static_Magnetic_FieldMap(const Mesh3d &Bx, const Mesh3d &By, const Mesh3d &Bz,
                                                   double x0_, double y0_, double hx_, double hy_, double hz_,
                                                   double length, double cutoff) {
    check_grid(x0_, y0_, hx_, hy_, hz_);
    fieldmap::check_length(class_name, length);
    set_grid(x0_, y0_, hx_, hy_, hz_);
    // The solve uses hx, hy and hz, so set_grid has to come first. The meshes are passed by value,
    // which leaves Bx intact for the size read below.
    set_Bx_By_Bz(Bx, By, Bz, cutoff);
    nsteps = Bx.size3() > 0 ? Bx.size3() - 1 : 0;
    set_length(length);
}

void Static_Magnetic_FieldMap::set_length(double L) {
    set_window(L, nz());
}

// Converts the position to node units, takes the potentials and their gradients in one pass and
// combines them into B. A point that grid_coordinates rejects gets zero fields, which keeps it
// distinct from an unknown field, reported as NaN.
FieldPair Static_Magnetic_FieldMap::get_field(double x, double y, double z, double) const {
    double gx, gy, gz;
    if (!grid_coordinates(x, y, z, nx(), ny(), gx, gy, gz))
        return {StaticVector<3>(), StaticVector<3>()};
    StaticVector<4> value, Dx, Dy, Dz; // zero beyond the last node plane
    potentials.value_and_gradient(gx, gy, gz, value, Dx, Dy, Dz);
    // The derivatives are per node step; dividing by the spacing in mm turns T mm into T. A slope
    // of 0.02 T mm per step at hx = 10 mm contributes 0.002 T.
    Dx /= hx, Dy /= hy, Dz /= hz;
    const StaticVector<3> &U = static_Bfield;
    // Written out for x: Bx = Ux - dPhiM/dx + dAz/dy - dAy/dz.
    const StaticVector<3> B((U[0] - Dx[PHIM]) + (Dy[AZ] - Dz[AY]), (U[1] - Dy[PHIM]) + (Dz[AX] - Dx[AZ]),
                            (Dx[AY] - Dy[AX]) + (U[2] - Dz[PHIM]));
    if (std::isnan(B[0])) // the integrator's sign of an unknown field: the particle is lost
        return {StaticVector<3>(NAN, NAN, NAN), B};
    return {StaticVector<3>(), B};
}

// The divergence of a curl vanishes and static_Bfield is constant, so just PhiM contributes: div B
// is minus its Laplacian. Second derivatives per node step need the spacing squared.
double Static_Magnetic_FieldMap::get_divB(double x, double y, double z) const {
    double gx, gy, gz;
    if (!grid_coordinates(x, y, z, nx(), ny(), gx, gy, gz))
        return 0.0;
    const double Sxx = potentials.deriv2_x2(gx, gy, gz)[PHIM], Syy = potentials.deriv2_y2(gx, gy, gz)[PHIM],
                 Szz = potentials.deriv2_z2(gx, gy, gz)[PHIM];
    return -(Sxx / (hx * hx) + Syy / (hy * hy) + Szz / (hz * hz));
}

// Copies one potential in storage order, which relies on both meshes having the same layout. The
// factor 1000 undoes the division in the constructor. The uniform part static_Bfield is not
// contained in the result.
Mesh3d Static_Magnetic_FieldMap::component(int c) const {
    Mesh3d m(nx(), ny(), nz());
    const size_t n = nx() * ny() * nz();
    const StaticVector<4> *q = potentials.data();
    double *out = m.data();
    for (size_t i = 0; i < n; i++)
        out[i] = q[i][c] * 1000.0;
    return m;
}

namespace {

// Compensated summation keeps rounding errors from building up over a large grid.
double kahan_mean(const Mesh3d &m) {
    CumulativeKahanSum<double> s;
    const size_t n = m.size1() * m.size2() * m.size3();
    for (size_t i = 0; i < n; i++)
        s += m.data()[i];
    return s.sum() / double(n);
}

using RealGrid = std::vector<double, fftwAllocator<double>>;
using Spectrum = std::vector<fftwComplex<double>, fftwAllocator<fftwComplex<double>>>;

} // namespace

// The meshes come by value because unknown samples are overwritten with zero before the solve.
void Static_Magnetic_FieldMap::set_Bx_By_Bz(Mesh3d Bx, Mesh3d By, Mesh3d Bz, double cutoff) {
    require_same_shape(Bx, By, "By");
    require_same_shape(Bx, Bz, "Bz");
    const size_t nx = Bx.size1(), ny = Bx.size2(), nz = Bx.size3();
    fieldmap::require_no_infinite_node(Bx.data(), nx * ny * nz, class_name, "Bx", "T");
    fieldmap::require_no_infinite_node(By.data(), nx * ny * nz, class_name, "By", "T");
    fieldmap::require_no_infinite_node(Bz.data(), nx * ny * nz, class_name, "Bz", "T");
    cutoff_domain.check(class_name, cutoff);
    if (cutoff > 0.0) // the mirrored grid must fit FFTW's int sizes
        fieldmap::fftw_size(2 * nx), fieldmap::fftw_size(2 * ny), fieldmap::fftw_size(2 * nz);
    // Unknown samples take no part: zero in the solve, NaN in the result.
    std::vector<unsigned char> invalid(nx * ny * nz, 0); // one byte per flag: workers set neighbours at once
    HVX::parallel_for(nx, [&](size_t, size_t i0, size_t i1) {
        for (size_t i = i0; i < i1; i++)
            for (size_t j = 0; j < ny; j++)
                for (size_t k = 0; k < nz; k++) {
                    double &bx = Bx.elem(i, j, k), &by = By.elem(i, j, k), &bz = Bz.elem(i, j, k);
                    // The solve mixes the three components, so a single NaN component drops the
                    // whole node.
                    if (std::isnan(bx) || std::isnan(by) || std::isnan(bz)) {
                        invalid[(i * ny + j) * nz + k] = 1;
                        bx = by = bz = 0.0;
                    }
                }
    });
    potentials.resize(nx, ny, nz);
    // The boundary sums do not write static_Bfield; a mean left by an earlier spectral solve would
    // otherwise be added to their field.
    static_Bfield = StaticVector<3>();
    if (cutoff > 0.0)
        solve_spectral(Bx, By, Bz, cutoff);
    else
        solve_boundary_sums(Bx, By, Bz);
    const StaticVector<4> unknown(NAN, NAN, NAN, NAN);
    // Comes after the solve, which would overwrite the marks. The flag index (i * ny + j) * nz + k
    // has to match the storage order of potentials.
    for (size_t n = 0; n < invalid.size(); n++)
        if (invalid[n])
            potentials.data()[n] = unknown;
}

// Each component mirrored evenly across the far side of its last node, so
// the periodic transform sees no jump at the faces. Every mode of the band
// splits exactly into curl A (the part of B transverse to k) and -grad PhiM
// (the part along k); the means stay in static_Bfield.
void Static_Magnetic_FieldMap::solve_spectral(Mesh3d &Bx, Mesh3d &By, Mesh3d &Bz, double cutoff) {
    const size_t nx = Bx.size1(), ny = Bx.size2(), nz = Bx.size3();
    // Mirroring repeats each sample eight times, so the mean of the samples is also that of the
    // mirrored grid. It stands in for the k = 0 mode, which is dropped below. Unknown samples
    // count as zero here.
    static_Bfield = StaticVector<3>(kahan_mean(Bx), kahan_mean(By), kahan_mean(Bz));
    // A real transform stores half of the last axis: Nz / 2 + 1 = nz + 1 values.
    const size_t Nx = 2 * nx, Ny = 2 * ny, Nz = 2 * nz, Nzc = nz + 1;
    RealGrid grid[4];
    for (auto &g : grid)
        g.assign(Nx * Ny * Nz, 0.0);
    const Mesh3d *B[3] = {&Bx, &By, &Bz};
    for (int c = 0; c < 3; c++)
        for (size_t i = 0; i < nx; i++)
            for (size_t j = 0; j < ny; j++)
                for (size_t k = 0; k < nz; k++) {
                    const double v = B[c]->elem(i, j, k);
                    // With nx = 4, i = 0 is written to 0 and 7, and i = 3 to 3 and 4, so equal
                    // values meet both in the middle and across the periodic seam.
                    for (size_t a : {i, Nx - 1 - i})
                        for (size_t b : {j, Ny - 1 - j})
                            for (size_t cc : {k, Nz - 1 - k})
                                grid[c][(a * Ny + b) * Nz + cc] = v;
                }
    Spectrum spec[4];
    for (auto &s : spec)
        s.assign(Nx * Ny * Nzc, fftwComplex<double>());
    fftw_plan_with_nthreads(int(HVX::number_of_threads));
    const int n0 = int(Nx), n1 = int(Ny), n2 = int(Nz);
    // Plans 0 to 2 are the forward transforms of Bx, By, Bz; plans 3 to 6 are the inverse ones for
    // Ax, Ay, Az, PhiM. FFTW_ESTIMATE leaves the arrays alone while planning, so the grids may
    // already be filled.
    std::vector<fftw_plan> plans;
    auto cplx = [&](int c) { return reinterpret_cast<fftw_complex *>(spec[c].data()); };
    bool ok = true;
    for (int c = 0; c < 3 && ok; c++) {
        plans.push_back(fftw_plan_dft_r2c_3d(n0, n1, n2, grid[c].data(), cplx(c), FFTW_ESTIMATE));
        ok = plans.back() != nullptr;
    }
    for (int c = 0; c < 4 && ok; c++) {
        plans.push_back(fftw_plan_dft_c2r_3d(n0, n1, n2, cplx(c), grid[c == 3 ? 3 : c].data(), FFTW_ESTIMATE));
        ok = plans.back() != nullptr;
    }
    if (!ok) {
        for (fftw_plan p : plans)
            if (p)
                fftw_destroy_plan(p);
        HVX::error() << "something when wrong while initializing fftw...\n";
        return;
    }
    for (int c = 0; c < 3; c++)
        fftw_execute(plans[c]);
    const double two_pi = 6.283185307179586;
    // cutoff = 1 reaches pi / h. With hx = 10 mm and cutoff = 0.5 the limit is 0.157 rad/mm, a
    // wavelength of 40 mm or four node steps.
    const double kmax_x = (cutoff * two_pi * 0.5) / hx, kmax_y = (cutoff * two_pi * 0.5) / hy,
                 kmax_z = (cutoff * two_pi * 0.5) / hz; // rad/mm
    HVX::parallel_for(Nx, [&](size_t, size_t a0, size_t a1) {
        for (size_t a = a0; a < a1; a++)
            for (size_t b = 0; b < Ny; b++)
                for (size_t c = 0; c < Nzc; c++) {
                    // Indices in the upper half stand for negative frequencies: with nx = 4 and Nx
                    // = 8, a = 5 gives -3.
                    const double as = a < nx ? double(a) : double(a) - double(Nx);
                    const double bs = b < ny ? double(b) : double(b) - double(Ny);
                    const double cs = c < nz ? double(c) : double(c) - double(Nz);
                    const double kx = as * two_pi / (double(Nx) * hx), ky = bs * two_pi / (double(Ny) * hy),
                                 kz = cs * two_pi / (double(Nz) * hz);
                    const size_t n = (a * Ny + b) * Nzc + c;
                    fftwComplex<double> &X = spec[0][n], &Y = spec[1][n], &Z = spec[2][n], &P = spec[3][n];
                    const double k2 = kz * kz + (kx * kx + ky * ky);
                    // k2 = 0 is excluded because the solve divides by it. The limits act per axis,
                    // so the kept band is a box, not a sphere.
                    if (std::fabs(kx) <= kmax_x && std::fabs(ky) <= kmax_y && std::fabs(kz) <= kmax_z && k2 != 0.0) {
                        const double u = 1.0 / k2;
                        // Copies, because X, Y and Z refer into the spectra and are overwritten
                        // while later lines still need the old values.
                        const fftwComplex<double> bx = X, by = Y, bz = Z;
                        // Multiplies by i / k2, using i (a + ib) = -b + ia. With grad as i k, A =
                        // i k x B / k2 and PhiM = i k.B / k2 give back the two parts of B.
                        auto i_times = [u](const fftwComplex<double> &S) { return fftwComplex<double>(-S.im * u, S.re * u); };
                        X = i_times(ky * bz - kz * by);
                        Y = i_times(kz * bx - kx * bz);
                        Z = i_times(kx * by - ky * bx);
                        P = i_times(kx * bx + ky * by + kz * bz);
                    } else {
                        X = Y = Z = P = fftwComplex<double>();
                    }
                }
    });
    for (int c = 3; c < 7; c++)
        fftw_execute(plans[c]);
    // FFTW does not normalise, so a forward and inverse pair multiplies by the number of points,
    // 2nx * 2ny * 2nz: 8000 for a 10 x 10 x 10 map.
    const double points = double(((nx * 8) * ny) * nz);
    // grid 3 holds PhiM; grids 0..2 Ax, Ay, Az
    HVX::parallel_for(nx, [&](size_t, size_t i0, size_t i1) {
        for (size_t i = i0; i < i1; i++)
            for (size_t j = 0; j < ny; j++)
                for (size_t k = 0; k < nz; k++) {
                    // Reads the octant that holds the original nodes. The strides are those of the
                    // mirrored real grid, Ny and Nz, not Nzc.
                    const size_t g = (i * Ny + j) * Nz + k;
                    potentials.elem(i, j, k) = StaticVector<4>(grid[3][g] / points, grid[0][g] / points,
                                                               grid[1][g] / points, grid[2][g] / points);
                }
    });
    for (fftw_plan p : plans)
        fftw_destroy_plan(p);
}

// A field free of currents and charges inside the grid is the curl of the
// potential of its own surface sources: a magnetic charge n.B dS and a sheet
// current n x B dS at every face node. The compensated sums keep the many
// small terms of far nodes.
void Static_Magnetic_FieldMap::solve_boundary_sums(const Mesh3d &Bx, const Mesh3d &By, const Mesh3d &Bz) {
    const size_t nx = Bx.size1(), ny = Bx.size2(), nz = Bx.size3();
    if (nx == 0 || ny == 0 || nz == 0)
        return;
    const double four_pi = 12.566370614359172;
    // The cost is nodes times face nodes: a 50 x 50 x 50 map takes 125000 x 15000, about 1.9e9
    // terms. Workers write separate i planes and only read the samples.
    HVX::parallel_for(nx, [&](size_t, size_t i0, size_t i1) {
        for (size_t i = i0; i < i1; i++)
            for (size_t j = 0; j < ny; j++)
                for (size_t k = 0; k < nz; k++) {
                    const double r[3] = {double(i) * hx, double(j) * hy, double(k) * hz};
                    CumulativeKahanSum<double> charge[3], sheet[3];
                    auto add = [&](size_t si, size_t sj, size_t sk, const double n[3], double dS) {
                        const double B[3] = {Bx.elem(si, sj, sk), By.elem(si, sj, sk), Bz.elem(si, sj, sk)};
                        const double d[3] = {r[0] - double(si) * hx, r[1] - double(sj) * hy, r[2] - double(sk) * hz};
                        // Dividing by the largest component before squaring keeps R from
                        // overflowing or underflowing. m = 0 means the source is the target node
                        // itself, where the terms are singular, so it is skipped.
                        const double m = std::max({std::fabs(d[0]), std::fabs(d[1]), std::fabs(d[2])});
                        if (m == 0.0)
                            return;
                        const double R = m * std::sqrt((d[0] / m) * (d[0] / m) + (d[1] / m) * (d[1] / m) +
                                                       (d[2] / m) * (d[2] / m));
                        const double nB = n[0] * B[0] + n[1] * B[1] + n[2] * B[2];
                        const double nd = n[0] * d[0] + n[1] * d[1] + n[2] * d[2];
                        const double nxd[3] = {n[1] * d[2] - n[2] * d[1], n[2] * d[0] - n[0] * d[2],
                                               n[0] * d[1] - n[1] * d[0]};
                        const double nxB[3] = {n[1] * B[2] - n[2] * B[1], n[2] * B[0] - n[0] * B[2],
                                               n[0] * B[1] - n[1] * B[0]};
                        // The vector potential of a magnetic charge has a singular line; R - n.d
                        // lays it along the outward normal, away from the grid. For targets in the
                        // grid n.d <= 0, so Rn >= R: 10 mm straight inward from the source gives
                        // Rn = 20 mm.
                        const double Rn = R - nd;
                        for (int c = 0; c < 3; c++) {
                            if (Rn != 0.0)
                                charge[c] += nB * dS * nxd[c] / (four_pi * R * Rn);
                            // The minus sign belongs to the outward normal: the sheet that
                            // reproduces the inner field carries B x n.
                            sheet[c] += -nxB[c] * dS / (four_pi * R);
                        }
                    };
                    const double mx[3] = {-1, 0, 0}, px[3] = {1, 0, 0}, my[3] = {0, -1, 0}, py[3] = {0, 1, 0},
                                 mz[3] = {0, 0, -1}, pz[3] = {0, 0, 1};
                    // A node on an edge is added once for each face it lies on, with the normal
                    // and area of that face.
                    for (size_t l = 0; l < ny; l++)
                        for (size_t m = 0; m < nz; m++)
                            add(0, l, m, mx, hy * hz), add(nx - 1, l, m, px, hy * hz);
                    for (size_t l = 0; l < nx; l++)
                        for (size_t m = 0; m < nz; m++)
                            add(l, 0, m, my, hx * hz), add(l, ny - 1, m, py, hx * hz);
                    for (size_t l = 0; l < nx; l++)
                        for (size_t m = 0; m < ny; m++)
                            add(l, m, 0, mz, hx * hy), add(l, m, nz - 1, pz, hx * hy);
                    // PhiM stays zero because the charges, too, enter through a vector potential;
                    // the whole field is then curl A.
                    potentials.elem(i, j, k) = StaticVector<4>(0.0, charge[0].sum() + sheet[0].sum(),
                                                               charge[1].sum() + sheet[1].sum(),
                                                               charge[2].sum() + sheet[2].sum());
                }
    });
}
