#ifndef HALVEX_CORE_WIDE_CODE_HPP
#define HALVEX_CORE_WIDE_CODE_HPP

namespace HVX {

// The instruction sets the vector kernels are built for, the widest the
// processor has chosen once.
enum class WideCode { plain, avx2, avx512 };
WideCode wide_code();

// The build of a kernel that this processor runs best; builds for sets other
// than the plain one exist on x86-64 only.
template <class F> F widest(F plain, [[maybe_unused]] F avx2, [[maybe_unused]] F avx512) {
#if defined(__x86_64__)
    switch (wide_code()) {
    case WideCode::avx512:
        return avx512;
    case WideCode::avx2:
        return avx2;
    default:
        break;
    }
#endif
    return plain;
}

} // namespace HVX

#endif
