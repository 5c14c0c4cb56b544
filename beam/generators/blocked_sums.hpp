#ifndef HALVEX_BEAM_GENERATORS_BLOCKED_SUMS_HPP
#define HALVEX_BEAM_GENERATORS_BLOCKED_SUMS_HPP

#include <algorithm>
#include <array>
#include <cstddef>

#include "core/parallel.hpp"
#include "numerics/kahan_sum.hpp"

// Compensated sums of the K values term(i) returns for i = 0 ... n-1. The items
// are cut into a fixed number of blocks, summed block by block in parallel and
// merged in block order, so the result does not depend on the thread count.
template <size_t K, class Term> std::array<double, K> blocked_sums(size_t n, Term term) {
    constexpr size_t max_blocks = 64;
    const size_t blocks = std::min(n, max_blocks);
    std::array<std::array<CumulativeKahanSum<double>, K>, max_blocks> partial{};
    HVX::parallel_for(blocks, [&](size_t, size_t first, size_t last) {
        for (size_t b = first; b < last; ++b) {
            const size_t begin = b * n / blocks, end = (b + 1) * n / blocks;
            for (size_t i = begin; i < end; ++i) {
                const std::array<double, K> v = term(i);
                for (size_t k = 0; k < K; ++k)
                    partial[b][k] += v[k];
            }
        }
    });
    std::array<double, K> sums;
    for (size_t k = 0; k < K; ++k) {
        CumulativeKahanSum<double> total;
        for (size_t b = 0; b < blocks; ++b) {
            total += partial[b][k].sum();
            total += -partial[b][k].compensation(); // the block's lost low part
        }
        sums[k] = total.sum();
    }
    return sums;
}

#endif
