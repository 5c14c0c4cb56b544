#ifndef HALVEX_NUMERICS_SINCOS_HPP
#define HALVEX_NUMERICS_SINCOS_HPP

#include <bit>
#include <cstdint>

// Sine and cosine of one angle without a branch or a call, so that a loop
// over particles that needs a phase factor each stays vectorised. Good to an
// ulp or two for |x| <= sincos_limit (rad): x is reduced by multiples of pi/2
// held in three parts, the first two short enough that n times them is exact,
// then polynomials of the 13th and 14th power on |r| <= pi/4. Callers check the
// limit themselves (beyond it, and for NaN, the result means nothing).
inline constexpr double sincos_limit = 0x1p20; // rad; |n| < 2^20, n times the parts below stays exact

struct SinCos {
    double sin, cos;
};

inline SinCos sincos_near(double x) {
    constexpr double two_over_pi = 0x1.45f306dc9c883p-1;
    constexpr double pio2_a = 0x1.921fb544p+0;            // 33 bits of pi/2
    constexpr double pio2_b = 0x1.0b4611a6p-34;           // the next 33 bits
    constexpr double pio2_c = 0x1.3198a2e037073p-69;      // the rest
    constexpr double shift = 0x1.8p52;                    // adding it rounds to an integer held in the low bits
    const double shifted = x * two_over_pi + shift;
    const double n = shifted - shift;
    const uint64_t quadrant = std::bit_cast<uint64_t>(shifted); // n mod 4 in the two lowest bits
    const double r = ((x - n * pio2_a) - n * pio2_b) - n * pio2_c;
    const double r2 = r * r;
    // r^-3 (sin r - r) and r^-4 (cos r - 1 + r^2 / 2) as polynomials in r^2
    // fitted on |r| <= pi/4 (near minimax; each term off by under a tenth of
    // an ulp of the result), summed in pairs to keep the chain of dependent
    // steps short
    const double r4 = r2 * r2, r8 = r4 * r4;
    const double ps = (-0x1.5555555555555p-3 + r2 * 0x1.1111111110bb3p-7) +
                      r4 * (-0x1.a01a019e83e30p-13 + r2 * 0x1.71de3796c9b68p-19) +
                      r8 * (-0x1.ae600b3dac715p-26 + r2 * 0x1.5e0b2d16997a7p-33);
    const double pc = (0x1.5555555555555p-5 + r2 * -0x1.6c16c16c16967p-10) +
                      r4 * (0x1.a01a019f4ec90p-16 + r2 * -0x1.27e4fa17f6591p-22) +
                      r8 * (0x1.1eeb690374cd9p-29 + r2 * -0x1.907db468eb523p-37);
    const double s = r + r * r2 * ps;
    const double c = (1.0 - 0.5 * r2) + r4 * pc;
    // x = n pi/2 + r: an odd n swaps sine and cosine; the sine changes sign
    // for n = 2, 3 (mod 4), the cosine for n = 1, 2.
    const bool odd = quadrant & 1;
    const uint64_t sin_sign = (quadrant & 2) << 62, cos_sign = ((quadrant + 1) & 2) << 62;
    return {std::bit_cast<double>(std::bit_cast<uint64_t>(odd ? c : s) ^ sin_sign),
            std::bit_cast<double>(std::bit_cast<uint64_t>(odd ? s : c) ^ cos_sign)};
}

#endif
