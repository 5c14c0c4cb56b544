/*
 * Keeps a static electric field as a potential on a 3-D grid and evaluates it as a uniform part
 * minus the potential's gradient. The potential is either copied from the caller or built from
 * field samples by Fourier transforms, with the sample means going to the uniform part. Grid steps
 * must be set before the samples are transformed, because the wave numbers use them, and the
 * window comes last, because a negative length needs both hz and the node count.
 */
#include "elements/fieldmaps/static_electric_fieldmap.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fftw3.h>

#include "core/hvx.hpp"
#include "numerics/kahan_sum.hpp"

Static_Electric_FieldMap::Static_Electric_FieldMap(const Mesh3d &phi, double x0_, double y0_, double hx_,
                                                   double hy_, double hz_, double length) {
    // NaN nodes pass this test, as they mark places where no field is known; samples for the
    // transform must all be finite instead.
    fieldmap::require_no_infinite_node(phi.data(), phi.size1() * phi.size2() * phi.size3(), class_name, "Phi", "V");
    check_grid(x0_, y0_, hx_, hy_, hz_);
    fieldmap::check_length(class_name, length);
    Phi.resize(phi.size1(), phi.size2(), phi.size3());
    std::copy(phi.data(), phi.data() + phi.size1() * phi.size2() * phi.size3(), Phi.data());
    set_grid(x0_, y0_, hx_, hy_, hz_);
    // The count is unsigned, so an empty mesh would wrap around without the test; 101 planes give
    // 100 steps.
    nsteps = nz() > 0 ? nz() - 1 : 0;
    set_length(length);
}

Static_Electric_FieldMap::Static_Electric_FieldMap(const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez,
                                                   double x0_, double y0_, double hx_, double hy_, double hz_,
                                                   double length, double cutoff) {
    check_grid(x0_, y0_, hx_, hy_, hz_);
    fieldmap::check_length(class_name, length);
    set_grid(x0_, y0_, hx_, hy_, hz_);
    set_Ex_Ey_Ez(Ex, Ey, Ez, cutoff);
    nsteps = Ex.size3() > 0 ? Ex.size3() - 1 : 0;
    set_length(length);
}

// With hz = 10 mm, 101 planes and z0 = 0, L = 0.5 puts z1 at 500 mm and L = -1 puts it at 1000 mm.
void Static_Electric_FieldMap::set_length(double L) {
    set_window(L, nz());
}

FieldPair Static_Electric_FieldMap::get_field(double x, double y, double z, double) const {
    double gx, gy, gz;
    // Outside the grid or the z window even static_Efield is left out, so the field drops to zero
    // there.
    if (!grid_coordinates(x, y, z, nx(), ny(), gx, gy, gz))
        return {StaticVector<3>(), StaticVector<3>()};
    double value, Dx, Dy, Dz; // zero beyond the last node plane
    // The gradient is per node step: a potential rising 5 V per node with hx = 10 mm gives Dx = 5,
    // hence -500 V/m added to Ex.
    Phi.value_and_gradient(gx, gy, gz, value, Dx, Dy, Dz);
    // steps in mm: 1000 turns V/mm into V/m
    const StaticVector<3> E(static_Efield[0] - 1000.0 * (Dx / hx), static_Efield[1] - 1000.0 * (Dy / hy),
                            static_Efield[2] - 1000.0 * (Dz / hz));
    return {E, StaticVector<3>()};
}

// Returns a copy, so changing it leaves the map alone; the uniform part of the field is not
// contained in it.
Mesh3d Static_Electric_FieldMap::get_Phi() const {
    Mesh3d m(nx(), ny(), nz());
    std::copy(Phi.data(), Phi.data() + nx() * ny() * nz(), m.data());
    return m;
}

// The curl-free part of a periodic field: each mode k of E gives the
// potential I (k . E) / k^2 under FFTW's exp(-I k x) forward convention.
void Static_Electric_FieldMap::set_Ex_Ey_Ez(const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez, double cutoff) {
    // Every refusal comes before Phi is resized, so rejected samples leave the stored potential as
    // it was. Equal shapes matter because all three meshes are read with the node count of Ex.
    fieldmap::require_same_shape(Ex, Ey, "Ey");
    fieldmap::require_same_shape(Ex, Ez, "Ez");
    const size_t nx = Ex.size1(), ny = Ex.size2(), nz = Ex.size3(), n = nx * ny * nz;
    fieldmap::require_finite_nodes(Ex.data(), n, class_name, "Ex", "V/m");
    fieldmap::require_finite_nodes(Ey.data(), n, class_name, "Ey", "V/m");
    fieldmap::require_finite_nodes(Ez.data(), n, class_name, "Ez", "V/m");
    cutoff_domain.check(class_name, cutoff);
    const int n0 = fieldmap::fftw_size(nx), n1 = fieldmap::fftw_size(ny), n2 = fieldmap::fftw_size(nz);
    Phi.resize(nx, ny, nz);
    const Mesh3d *E[3] = {&Ex, &Ey, &Ez};
    for (int c = 0; c < 3; c++) {
        CumulativeKahanSum<double> s;
        for (size_t i = 0; i < n; i++)
            s += E[c]->data()[i];
        static_Efield[c] = s.sum() / double(n);
    }
    // A real transform stores only the non-negative half of the last axis: nz = 8 gives 5 values,
    // nz = 7 gives 4.
    const size_t nzc = nz / 2 + 1, ns = nx * ny * nzc;
    using Spectrum = std::vector<fftwComplex<double>, fftwAllocator<fftwComplex<double>>>;
    Spectrum buffer(ns), spec_x(ns), spec_y(ns);
    fftw_plan_with_nthreads(int(HVX::number_of_threads));
    auto *buf = reinterpret_cast<fftw_complex *>(buffer.data());
    // Phi doubles as the real work array in both directions: it holds each component's samples in
    // turn and finally the potential.
    fftw_plan forward = fftw_plan_dft_r2c_3d(n0, n1, n2, Phi.data(), buf, FFTW_ESTIMATE);
    fftw_plan backward = forward ? fftw_plan_dft_c2r_3d(n0, n1, n2, buf, Phi.data(), FFTW_ESTIMATE) : nullptr;
    if (!forward || !backward) {
        if (forward)
            fftw_destroy_plan(forward);
        return;
    }
    Spectrum *spectra[2] = {&spec_x, &spec_y};
    for (int c = 0; c < 3; c++) {
        std::copy(E[c]->data(), E[c]->data() + n, Phi.data());
        fftw_execute(forward);
        // The spectrum of Ez stays in buffer, which is then turned into the potential's spectrum
        // in place.
        if (c < 2)
            *spectra[c] = buffer;
    }
    const double two_pi = 2.0 * M_PI;
    const double Hx = hx / 1000.0, Hy = hy / 1000.0, Hz = hz / 1000.0; // m
    for (size_t i = 0; i < nx; i++)
        for (size_t j = 0; j < ny; j++)
            for (size_t k = 0; k < nzc; k++) {
                // Indices past the middle stand for negative modes: with nx = 8, i = 4 stays 4 and
                // i = 5 becomes -3. The halved z axis needs no such folding.
                const double is = 2 * i <= nx ? double(i) : double(i) - double(nx);
                const double js = 2 * j <= ny ? double(j) : double(j) - double(ny);
                const double kx = two_pi * is / (double(nx) * Hx), ky = two_pi * js / (double(ny) * Hy),
                             kz = two_pi * double(k) / (double(nz) * Hz);
                const size_t m = (i * ny + j) * nzc + k;
                fftwComplex<double> &P = buffer[m];
                // The constant mode is already held in static_Efield and would divide by k2 = 0.
                // On each axis cutoff is a fraction of the highest wave number the grid resolves,
                // pi / step: with 8 nodes, 0.5 keeps modes -2 to 2.
                if ((i == 0 && j == 0 && k == 0) || !(std::fabs(kx) <= cutoff * M_PI / Hx &&
                                                      std::fabs(ky) <= cutoff * M_PI / Hy &&
                                                      std::fabs(kz) <= cutoff * M_PI / Hz)) {
                    P = fftwComplex<double>();
                    continue;
                }
                const double k2 = kx * kx + ky * ky + kz * kz;
                const fftwComplex<double> S = kx * spec_x[m] + ky * spec_y[m] + kz * P;
                P = fftwComplex<double>(-S.im / k2, S.re / k2);
            }
    fftw_execute(backward);
    // FFTW does not normalise, so a forward and a backward transform together scale the values by
    // n.
    for (size_t i = 0; i < n; i++)
        Phi.data()[i] /= double(n);
    fftw_destroy_plan(forward);
    fftw_destroy_plan(backward);
}
