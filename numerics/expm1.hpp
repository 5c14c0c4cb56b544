#ifndef HALVEX_NUMERICS_EXPM1_HPP
#define HALVEX_NUMERICS_EXPM1_HPP

#include <bit>
#include <cstdint>

// exp(x) - 1 without a branch or a call, so that a loop over particles that
// needs a hyperbolic function each stays vectorised. Good to a couple of ulp
// for |x| <= expm1_limit, relative to the result also where it is tiny: x is
// reduced by multiples of ln 2 to |r| <= ln 2 / 2 (r = x exactly when the
// multiple is 0), exp(r) - 1 is its Taylor series to r^14 (the rest is under
// a tenth of an ulp there), and 2^n (exp(r) - 1) + (2^n - 1) is summed
// with one rounding that matters. Beyond the limit x is clamped; callers check it themselves.
inline constexpr double expm1_limit = 700.0;

inline double expm1_near(double x) {
    constexpr double inv_ln2 = 0x1.71547652b82fep0;
    constexpr double ln2_a = 0x1.62e42fee00000p-1; // 32 bits: n times it is exact for |n| < 2^21
    constexpr double ln2_b = 0x1.a39ef35793c76p-33; // the rest
    constexpr double shift = 0x1.8p52;              // adding it rounds to an integer held in the low bits
    x = x > expm1_limit ? expm1_limit : x;
    x = x < -expm1_limit ? -expm1_limit : x;
    const double shifted = x * inv_ln2 + shift;
    const double n = shifted - shift;
    const int64_t ni = std::bit_cast<int64_t>(shifted) - std::bit_cast<int64_t>(shift);
    const double r = (x - n * ln2_a) - n * ln2_b;
    const double r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
    // (exp(r) - 1 - r - r^2 / 2) / r^3 in powers of r, in pairs for a short chain
    const double q = (0x1.5555555555555p-3 + r * 0x1.5555555555555p-5) +
                     r2 * (0x1.1111111111111p-7 + r * 0x1.6c16c16c16c17p-10) +
                     r4 * ((0x1.a01a01a01a01ap-13 + r * 0x1.a01a01a01a01ap-16) +
                           r2 * (0x1.71de3a556c734p-19 + r * 0x1.27e4fb7789f5cp-22)) +
                     r8 * ((0x1.ae64567f544e4p-26 + r * 0x1.1eed8eff8d898p-29) +
                           r2 * (0x1.6124613a86d09p-33 + r * 0x1.93974a8c07c9dp-37));
    const double scale = std::bit_cast<double>((ni + 1023) << 52); // 2^n
    // (2^n - 1) + 2^n r with its rounding error kept (|2^n - 1| >= |2^n r|
    // unless n = 0, where the sum is exact): where the two nearly cancel
    // (n = +-1) one rounding of theirs would cost an ulp of the result
    const double a = scale - 1.0, b = scale * r, hi = a + b, lo = b - (hi - a);
    return hi + (scale * (0.5 * r2 + r2 * r * q) + lo);
}

#endif
