/*
 * Smooths a profile by FFT convolution with a normalised Gaussian, working at twice the profile's
 * length.
 */
#include "elements/fieldmaps/static_magnetic_fieldmap_1d.hpp"

#include <vector>

#include <fftw3.h>

#include "core/hvx.hpp"

bool smooth_profile(const Mesh1d &in, double w, Mesh1d &out) {
    const size_t N = in.size();
    const int n2 = fieldmap::fftw_size(2 * N);
    // The N zeros after the profile keep the circular convolution from wrapping one end onto the
    // other.
    std::vector<double, fftwAllocator<double>> d(2 * N, 0.0), g(2 * N, 0.0);
    using Spectrum = std::vector<fftwComplex<double>, fftwAllocator<fftwComplex<double>>>;
    Spectrum D(N + 1), G(N + 1);
    fftw_plan_with_nthreads(int(HVX::number_of_threads));
    auto *Dc = reinterpret_cast<fftw_complex *>(D.data()), *Gc = reinterpret_cast<fftw_complex *>(G.data());
    // Each plan is tried only if the one before it succeeded, so testing pb covers all three.
    fftw_plan pd = fftw_plan_dft_r2c_1d(n2, d.data(), Dc, FFTW_ESTIMATE);
    fftw_plan pg = pd ? fftw_plan_dft_r2c_1d(n2, g.data(), Gc, FFTW_ESTIMATE) : nullptr;
    fftw_plan pb = pg ? fftw_plan_dft_c2r_1d(n2, Gc, d.data(), FFTW_ESTIMATE) : nullptr;
    if (!pb) {
        for (fftw_plan p : {pd, pg})
            if (p)
                fftw_destroy_plan(p);
        return false;
    }
    for (size_t i = 0; i < N; i++)
        d[i] = in.elem(i);
    g[0] = 1.0;
    // Negative offsets sit at the end of the circle: with N = 4, e = 1 fills slots 1 and 7. w must
    // not be zero.
    for (size_t e = 1; e <= N; e++)
        g[e] = g[2 * N - e] = std::exp(-(double(e) / w) * (double(e) / w));
    double S = 0.0;
    for (double v : g)
        S += v;
    for (double &v : g)
        v /= S;
    fftw_execute(pd);
    fftw_execute(pg);
    for (size_t i = 0; i <= N; i++)
        G[i] = D[i] * G[i];
    fftw_execute(pb);
    out = Mesh1d(N);
    // The unnormalised transform pair scales by 2N.
    for (size_t i = 0; i < N; i++)
        out.elem(i) = d[i] / double(2 * N);
    for (fftw_plan p : {pd, pg, pb})
        fftw_destroy_plan(p);
    return true;
}
