#ifndef HALVEX_NUMERICS_FFTW_TYPES_HPP
#define HALVEX_NUMERICS_FFTW_TYPES_HPP

#include <cstddef>
#include <fftw3.h>
#include <new>

// Complex value laid out as FFTW's (real part, then imaginary part).
template <class T> struct fftwComplex {
    T re{}, im{};
    constexpr fftwComplex() = default;
    constexpr fftwComplex(T r, T i = T()) : re(r), im(i) {}
    constexpr T real() const { return re; }
    constexpr T imag() const { return im; }
};

// Standard allocator over FFTW's aligned storage.
template <class T> struct fftwAllocator {
    using value_type = T;
    fftwAllocator() = default;
    template <class U> fftwAllocator(const fftwAllocator<U> &) {}
    T *allocate(std::size_t n) {
        void *p = fftw_malloc(n * sizeof(T));
        if (!p && n)
            throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t) { fftw_free(p); }
    template <class U> bool operator==(const fftwAllocator<U> &) const { return true; }
    template <class U> bool operator!=(const fftwAllocator<U> &) const { return false; }
};

#endif
