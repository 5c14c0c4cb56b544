/*
 * Tests a column in parallel, one flag per chunk; a chunk stops at its first misfit, and an empty
 * column passes.
 */
#include "beam/particle_loops.hpp"

#include <algorithm>
#include <cmath>

namespace HVX {

bool column_holds_int32(const double *values, size_t n, size_t stride) {
    const auto fits = parallel_accumulate<char>(n, [&](char &ok, size_t first, size_t last) {
        ok = 1;
        for (size_t i = first; i < last && ok; ++i) {
            // 2147483647.9 becomes 2147483647 and still fits.
            const double id = std::trunc(values[i * stride]);
            ok = id >= -2147483648.0 && id <= 2147483647.0; // false for NaN
        }
    });
    return std::all_of(fits.begin(), fits.end(), [](char ok) { return ok != 0; });
}

} // namespace HVX
