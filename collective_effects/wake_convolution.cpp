/*
 * Turns binned charge and dipole profiles into wake potentials by FFT convolution. The arrays are
 * a workspace that is overwritten on the way: resize fixes their lengths, profiles and wake
 * samples are then filled, and transform_and_multiply leaves potentials where the profiles were.
 * Both must therefore be filled again before the next convolution.
 */
#include "collective_effects/wake_convolution.hpp"

#include <gsl/gsl_fft_complex.h>
#include <gsl/gsl_fft_halfcomplex.h>
#include <gsl/gsl_fft_real.h>

#include <new>
#include <stdexcept>
#include <utility>

#include "core/table_bounds.hpp"

namespace wake {

namespace {

// From 2^62 intervals on the transform length 2 (n + 1) no longer fits.
constexpr size_t max_bin_count = size_t(1) << 62;

void multiply_spectra(double *a, const double *b, size_t n) {
    for (size_t l = 0; l < n; ++l) {
        // Both parts are computed before either is stored, because a is input and output:
        // (1+2i)(3+4i) gives re = 3 - 8 = -5 and im = 4 + 6 = 10.
        const double re = a[2 * l] * b[2 * l] - a[2 * l + 1] * b[2 * l + 1];
        const double im = a[2 * l] * b[2 * l + 1] + a[2 * l + 1] * b[2 * l];
        a[2 * l] = re, a[2 * l + 1] = im;
    }
}

// Forward real transform in place, then the full complex spectrum.
void forward(double *data, double *spectrum, size_t n) {
    gsl_fft_real_radix2_transform(data, 1, n);
    gsl_fft_halfcomplex_radix2_unpack(data, spectrum, 1, n);
}

// The causal potential on nodes 0..nbins; the nodes above keep transform data.
void inverse(double *spectrum, double *profile, size_t n, size_t nbins) {
    gsl_fft_complex_radix2_inverse(spectrum, 1, n);
    // GSL's inverse already divides by n, so no scaling follows. Both factors came from real data,
    // so the imaginary parts hold only rounding error.
    for (size_t k = 0; k <= nbins; ++k)
        profile[k] = spectrum[2 * k];
}

} // namespace

// 63 stays 63, while 64 becomes 127. P stops at 2^62, so a larger request comes back as 2^62 - 1,
// below what was asked; the caller has to refuse such counts beforehand.
size_t rounded_bin_count(size_t n) {
    if (n == 0)
        return 0;
    size_t P = 1;
    while (P <= n && P < max_bin_count)
        P *= 2;
    return P - 1;
}

void zero_rows(MatrixNd &F) { F.set_all(0.0); }


bool Convolution::resize(size_t n) {
    if (n >= max_bin_count)
        return false;
    size_t L = 2;
    // Profile and wake each fill nodes 0..n, so their convolution reaches node 2n; a shorter
    // transform would wrap the tail onto the head. n = 63 gives L = 128, n = 64 needs 130 and
    // gives 256.
    while (L < 2 * (n + 1))
        L *= 2;
    try {
        // Built aside, so a failed allocation leaves the workspace as it was.
        Mesh1d c = charge_profile, x = dipole_x_profile, y = dipole_y_profile;
        c.resize(L), x.resize(L), y.resize(L);
        std::vector<double> s[3] = {wake_x_samples, wake_y_samples, wake_long_samples};
        std::vector<double> z[6] = {charge_spectrum, dipole_x_spectrum, dipole_y_spectrum,
                                    wake_x_spectrum, wake_y_spectrum, wake_long_spectrum};
        for (auto &v : s)
            v.resize(L);
        for (auto &v : z)
            v.resize(2 * L);
        // The vertical wake arrays are emptied only after being sized, which is why
        // workspace_values counts them for one plane too.
        if (!two_planes) {
            s[1] = {};
            z[4] = {};
        }
        charge_profile = std::move(c), dipole_x_profile = std::move(x), dipole_y_profile = std::move(y);
        wake_x_samples = std::move(s[0]), wake_y_samples = std::move(s[1]), wake_long_samples = std::move(s[2]);
        charge_spectrum = std::move(z[0]), dipole_x_spectrum = std::move(z[1]), dipole_y_spectrum = std::move(z[2]);
        wake_x_spectrum = std::move(z[3]), wake_y_spectrum = std::move(z[4]), wake_long_spectrum = std::move(z[5]);
    } catch (const std::bad_alloc &) {
        return false;
    } catch (const std::length_error &) {
        return false;
    } catch (const HVX::BeyondMemory &) {
        return false;
    }
    // Set last, so after a refusal the counts still match the old arrays.
    nbins = n;
    length = L;
    return true;
}

double Convolution::workspace_values(size_t n) {
    double L = 2.0; // as in resize, in doubles: no count wraps
    while (L < 2.0 * (double(n) + 1.0))
        L *= 2.0;
    return 18.0 * L; // three profiles and three wake sample rows of L, six spectra of 2 L
}

void Convolution::transform_and_multiply() {
    const size_t L = length;
    forward(charge_profile.data(), charge_spectrum.data(), L);
    forward(dipole_x_profile.data(), dipole_x_spectrum.data(), L);
    forward(dipole_y_profile.data(), dipole_y_spectrum.data(), L);
    forward(wake_x_samples.data(), wake_x_spectrum.data(), L);
    if (two_planes)
        forward(wake_y_samples.data(), wake_y_spectrum.data(), L);
    forward(wake_long_samples.data(), wake_long_spectrum.data(), L);
    multiply_spectra(dipole_x_spectrum.data(), wake_x_spectrum.data(), L);
    // The horizontal wake spectrum can serve twice because multiply_spectra writes only to its
    // first argument.
    multiply_spectra(dipole_y_spectrum.data(), (two_planes ? wake_y_spectrum : wake_x_spectrum).data(), L);
    multiply_spectra(charge_spectrum.data(), wake_long_spectrum.data(), L);
    inverse(dipole_x_spectrum.data(), dipole_x_profile.data(), L, nbins);
    inverse(dipole_y_spectrum.data(), dipole_y_profile.data(), L, nbins);
    inverse(charge_spectrum.data(), charge_profile.data(), L, nbins);
}

} // namespace wake
