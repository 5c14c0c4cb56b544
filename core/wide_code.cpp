/*
 * Tests the processor on the first call, widest set first, and keeps the answer for later calls;
 * avx2 also requires fma.
 */
#include "core/wide_code.hpp"

HVX::WideCode HVX::wide_code() {
#if defined(__x86_64__)
    static const WideCode code = __builtin_cpu_supports("avx512f")                                    ? WideCode::avx512
                                 : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? WideCode::avx2
                                                                                                    : WideCode::plain;
    return code;
#else
    return WideCode::plain;
#endif
}
