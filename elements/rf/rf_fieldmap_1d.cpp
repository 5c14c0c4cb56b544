/*
 * Smooths an on-axis profile by circular convolution with a Gaussian: the profile is doubled into
 * a mirrored, periodic sequence, multiplied by the kernel in Fourier space, and its first half is
 * returned.
 */
#include "elements/rf/rf_fieldmap_1d.hpp"

#include <vector>

#include <fftw3.h>

#include "core/hvx.hpp"

bool smooth_mirrored(const ComplexMesh1d &in, double w, ComplexMesh1d &out) {
    const size_t n = in.size(), N = 2 * n;
    const int size = fieldmap::fftw_size(N);
    using Buffer = std::vector<Complex, fftwAllocator<Complex>>;
    Buffer kernel(N), kernel_spectrum(N), signal(N), signal_spectrum(N);
    auto c = [](Buffer &b) { return reinterpret_cast<fftw_complex *>(b.data()); };
    fftw_plan_with_nthreads(int(HVX::number_of_threads));
    fftw_plan pk = fftw_plan_dft_1d(size, c(kernel), c(kernel_spectrum), FFTW_FORWARD, FFTW_ESTIMATE);
    fftw_plan ps = pk ? fftw_plan_dft_1d(size, c(signal), c(signal_spectrum), FFTW_FORWARD, FFTW_ESTIMATE) : nullptr;
    fftw_plan pb = ps ? fftw_plan_dft_1d(size, c(signal_spectrum), c(signal), FFTW_BACKWARD, FFTW_ESTIMATE) : nullptr;
    // Each plan is tried only if the one before it succeeded, so a null pb covers a failure of any
    // of the three.
    if (!pb) {
        for (fftw_plan p : {pk, ps})
            if (p)
                fftw_destroy_plan(p);
        return false;
    }
    kernel[0] = Complex(1.0);
    // Distances wrap around the period: with n = 4 and N = 8, d = 1 fills slots 1 and 7, while d =
    // 4 fills slot 4 once.
    for (size_t d = 1; d <= n; d++) {
        const double g = std::exp(-(double(d) / w) * (double(d) / w));
        kernel[d] = kernel[N - d] = Complex(g);
    }
    // Unit sum keeps a constant profile unchanged; kernel[0] = 1 keeps S above zero.
    double S = 0.0;
    for (const Complex &k : kernel)
        S += k.re;
    for (Complex &k : kernel)
        k = k / S;
    fftw_execute(pk);
    // The nodes followed by the same nodes in reverse: a reflection half a
    // node step beyond each end.
    for (size_t j = 0; j < n; j++)
        signal[j] = signal[N - 1 - j] = in.elem(j);
    fftw_execute(ps);
    for (size_t j = 0; j < N; j++)
        signal_spectrum[j] = signal_spectrum[j] * kernel_spectrum[j];
    fftw_execute(pb);
    out = ComplexMesh1d(n);
    // FFTW's forward and backward pair scales by N, divided out here.
    for (size_t j = 0; j < n; j++)
        out.elem(j) = signal[j] / double(N);
    for (fftw_plan p : {pb, ps, pk})
        fftw_destroy_plan(p);
    return true;
}
