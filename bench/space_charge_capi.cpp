// C entries for bench_space_charge_pic.py only (loaded through ctypes and
// linked with the library's static core; not part of the module): the four
// convolutions of the free-space engine on a charge pattern, and the bare FFTW
// r2c/c2r pairs on the same doubled mesh that they are measured against.
#include <algorithm>
#include <cstddef>
#include <fftw3.h>
#include <vector>

#include "collective_effects/space_charge_pic.hpp"
#include "core/hvx.hpp"

namespace {

// The engine, its kernel spectrum prepared, and the charge pattern that every
// component starts from.
struct Convolutions {
    SpaceCharge_PIC_FreeSpace engine;
    std::vector<double> pattern;
    double h; // mm, cell size
    Convolutions(size_t n) : engine(n, n, n) {}
};

// The bare pair: one r2c and one c2r plan on the doubled mesh, same planner
// flags and threads as the engine's plans.
struct BarePair {
    size_t n; // real values of the doubled mesh
    double *real;
    fftw_complex *spectrum;
    fftw_plan forward, inverse;
    std::vector<double> pattern;
};

} // namespace

extern "C" {

void set_threads(size_t n) { HVX::number_of_threads = n; }

// An engine of n^3 nodes whose mesh cells are h mm; every component starts
// from the (2n)^3 values of pattern, zero outside the engine's own n^3 nodes.
void *convolutions_new(size_t n, double h, const double *pattern) {
    auto *c = new Convolutions(n);
    SpaceCharge_PIC_FreeSpace &e = c->engine;
    e.hx = e.hy = e.hz = c->h = h;
    e.prepare_kernel(h, h, h, 0.0);
    c->pattern.assign(pattern, pattern + 8 * n * n * n);
    return c;
}

void convolutions_delete(void *c) { delete static_cast<Convolutions *>(c); }

// The four potentials (phi, Ax, Ay, Az) from the pattern, as the engine
// solves them for one velocity slice: each deposit block is cleared and
// filled on the engine's nodes, then all four are convolved.
void convolutions_run(void *p) {
    auto *c = static_cast<Convolutions *>(p);
    SpaceCharge_PIC_FreeSpace &e = c->engine;
    const size_t n = e.Nx, m = 2 * n;
    for (size_t k = 0; k < 4; ++k) {
        double *block = e.sources.data() + k * n * n * m;
        std::fill_n(block, n * n * m, 0.0);
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j)
                std::copy_n(c->pattern.data() + (i * m + j) * m, n, block + (i * n + j) * m);
    }
    e.solve(4);
}

// The (n, n, n, 4) potential mesh of the last run.
void convolutions_result(const void *p, double *out) {
    const auto &e = static_cast<const Convolutions *>(p)->engine;
    const size_t n = e.Nx * e.Ny * e.Nz;
    for (size_t i = 0; i < n; ++i)
        for (size_t k = 0; k < 4; ++k)
            out[4 * i + k] = e.potential_mesh.data()[i][k];
}

// The doubled Green's mesh the engine convolves with.
void convolutions_green(const void *p, double *out) {
    const auto *c = static_cast<const Convolutions *>(p);
    const size_t m = 2 * c->engine.Nx;
    GreensFunction::KernelMesh G(m, m, m);
    GreensFunction::compute_mesh(c->engine.green_function, G, c->h, c->h, c->h, 0.0);
    std::copy_n(G.data(), m * m * m, out);
}

void *bare_new(size_t n, const double *pattern) {
    const int m = int(2 * n);
    auto *b = new BarePair;
    b->n = size_t(m) * m * m;
    b->real = fftw_alloc_real(b->n);
    b->spectrum = fftw_alloc_complex(size_t(m) * m * (m / 2 + 1));
    fftw_plan_with_nthreads(int(SpaceCharge_PIC_FreeSpace(n, n, n).fft_threads)); // as the engine plans
    b->forward = fftw_plan_dft_r2c_3d(m, m, m, b->real, b->spectrum, FFTW_ESTIMATE);
    b->inverse = fftw_plan_dft_c2r_3d(m, m, m, b->spectrum, b->real, FFTW_ESTIMATE);
    b->pattern.assign(pattern, pattern + b->n);
    return b;
}

void bare_delete(void *p) {
    auto *b = static_cast<BarePair *>(p);
    fftw_destroy_plan(b->forward);
    fftw_destroy_plan(b->inverse);
    fftw_free(b->real);
    fftw_free(b->spectrum);
    delete b;
}

// Four pairs, each from the pattern: the transforms alone.
void bare_run(void *p) {
    auto *b = static_cast<BarePair *>(p);
    for (size_t k = 0; k < 4; ++k) {
        std::copy(b->pattern.begin(), b->pattern.end(), b->real);
        fftw_execute(b->forward);
        fftw_execute(b->inverse);
    }
}

// The doubled mesh after the last pair, over its size: the pattern again.
void bare_result(const void *p, double *out) {
    const auto *b = static_cast<const BarePair *>(p);
    for (size_t i = 0; i < b->n; ++i)
        out[i] = b->real[i] / double(b->n);
}
}
