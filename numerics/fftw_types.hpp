/*
 * Complex arithmetic and container storage in the form FFTW works on. The compound assignments
 * hold the arithmetic; the binary operators take one complex operand by value, update that copy
 * and return it. The allocator pairs fftw_malloc with fftw_free and carries no state, so a
 * container may release a buffer that another one obtained.
 */
#ifndef HALVEX_NUMERICS_FFTW_TYPES_HPP
#define HALVEX_NUMERICS_FFTW_TYPES_HPP

#include <cstddef>
#include <fftw3.h>
#include <new>

// Complex value laid out as FFTW's (real part, then imaginary part), so an
// array of them is handed to FFTW and NumPy's complex128 without conversion.
template <class T> struct fftwComplex {
    T re{}, im{};

    constexpr fftwComplex() = default;
    // Not explicit, so a plain real converts to a complex value with zero imaginary part.
    constexpr fftwComplex(T r) : re(r), im(T()) {}
    constexpr fftwComplex(T r, T i) : re(r), im(i) {}

    constexpr T real() const { return re; }
    constexpr T imag() const { return im; }
    constexpr T &real() { return re; }
    constexpr T &imag() { return im; }

    constexpr fftwComplex &operator+=(const fftwComplex &b) {
        re += b.re;
        im += b.im;
        return *this;
    }
    constexpr fftwComplex &operator-=(const fftwComplex &b) {
        re -= b.re;
        im -= b.im;
        return *this;
    }
    constexpr fftwComplex &operator*=(const fftwComplex &b) {
        // The new real part waits in r because the imaginary part still needs the old re; this
        // also keeps a *= a right. (1, 2) * (3, 4) gives r = 3 - 8 = -5 and im = 4 + 6 = 10.
        const T r = re * b.re - im * b.im;
        im = re * b.im + im * b.re;
        re = r;
        return *this;
    }
    // A real factor scales each part alone: (inf, 0) * 2 stays (inf, 0).
    constexpr fftwComplex &operator*=(T s) {
        re *= s;
        im *= s;
        return *this;
    }
    constexpr fftwComplex &operator/=(T s) {
        re /= s;
        im /= s;
        return *this;
    }
    constexpr fftwComplex operator-() const { return fftwComplex(-re, -im); }
    friend constexpr fftwComplex operator+(fftwComplex a, const fftwComplex &b) { return a += b; }
    friend constexpr fftwComplex operator-(fftwComplex a, const fftwComplex &b) { return a -= b; }
    friend constexpr fftwComplex operator*(fftwComplex a, const fftwComplex &b) { return a *= b; }
    friend constexpr fftwComplex operator*(fftwComplex a, T s) { return a *= s; }
    friend constexpr fftwComplex operator*(T s, fftwComplex a) { return a *= s; }
    friend constexpr fftwComplex operator/(fftwComplex a, T s) { return a /= s; }
    friend constexpr bool operator==(const fftwComplex &a, const fftwComplex &b) {
        return a.re == b.re && a.im == b.im;
    }
};

static_assert(sizeof(fftwComplex<double>) == sizeof(fftw_complex), "layout of fftw_complex");

// Standard allocator over FFTW's aligned storage; mesh storage and FFT
// buffers can then be transformed in place.
template <class T> struct fftwAllocator {
    using value_type = T;
    fftwAllocator() = default;
    // Containers rebind the allocator to their internal types through this conversion; there is
    // nothing to copy.
    template <class U> constexpr fftwAllocator(const fftwAllocator<U> &) noexcept {}
    T *allocate(std::size_t n) {
        // Without this test n * sizeof(T) could wrap and return a block far smaller than
        // requested.
        if (n > std::size_t(-1) / sizeof(T))
            throw std::bad_alloc();
        void *p = fftw_malloc(n * sizeof(T));
        // A null pointer is a failure only when something was asked for; n = 0 may yield null.
        if (!p && n)
            throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t) noexcept { fftw_free(p); }
    template <class U> bool operator==(const fftwAllocator<U> &) const { return true; }
    template <class U> bool operator!=(const fftwAllocator<U> &) const { return false; }
};

#endif
