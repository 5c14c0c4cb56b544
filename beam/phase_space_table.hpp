#ifndef HALVEX_BEAM_PHASE_SPACE_TABLE_HPP
#define HALVEX_BEAM_PHASE_SPACE_TABLE_HPP

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "beam/format_string.hpp"
#include "core/parallel.hpp"
#include "numerics/matrixnd.hpp"

namespace HVX {

// The phase-space read-out by format string: one row per particle (selection
// "all") or per alive particle, one column per item of the format. Constants
// are copied; of a particle that is not alive, the column of the identifier
// `lost` holds where or when it was lost (its member field(lost)) and the
// other identifier columns NaN; those of an alive particle p come from
// evaluator(p, derived)(item), made once
// per particle; `derived` says whether any column needs the quantities
// uses_derived(code) marks. A code whose value is a plain member of the
// particle has field(code) pointing to it (nullptr otherwise): when every
// column is a constant or such a member, rows are copied without an evaluator.
//
// Bunches are nearly always wholly alive, so the table is written in one pass
// that assumes so: allocate(particles, columns) first, each chunk writing its
// alive particles from its own first row on. Only when a particle was left
// out are the chunks' rows moved together and allocate called once more with
// the smaller row count, which must keep the first rows written. The format is
// parsed, and its diagnostics written, only when there is a row.
template <class P, size_t N, class UsesDerived, class MakeEvaluator, class Field, class Allocate>
void phase_space(const std::vector<P> &particles, const char *format, const char *selection,
                 const FormatIdentifier (&table)[N], const char *frequency_message, UsesDerived uses_derived,
                 MakeEvaluator evaluator, Field field, int lost, Allocate &&allocate) {
    const bool all = selection && std::strcmp(selection, "all") == 0;
    const size_t n = particles.size();
    if (n == 0)
        return;
    if (!all) { // any row at all? (the first particle, nearly always)
        size_t i = 0;
        while (i < n && !particles[i].is_valid())
            ++i;
        if (i == n)
            return;
    }
    const std::vector<FormatItem> items = parse_format(format, table, frequency_message);
    if (items.empty())
        return;
    const size_t columns = items.size();
    double *out_table = allocate(n, columns);
    std::vector<double P::*> fields(columns, nullptr);
    bool plain = true;
    for (size_t c = 0; c < columns && plain; ++c)
        plain = items[c].is_constant() || (fields[c] = field(items[c].code)) != nullptr;
    const bool derived = !plain && std::any_of(items.begin(), items.end(), [&](const FormatItem &item) {
        return !item.is_constant() && uses_derived(item.code);
    });
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto loss_marker = field(lost);
    const size_t threads = HVX::number_of_threads;
    std::vector<size_t> chunk_first(threads, 0), chunk_rows(threads, 0);
    parallel_for(
        n,
        [&](size_t k, size_t first, size_t last) {
            double *out = out_table + columns * first;
            for (size_t i = first; i < last; ++i) {
                const P &p = particles[i];
                if (!p.is_valid()) {
                    if (!all)
                        continue;
                    for (size_t c = 0; c < columns; ++c)
                        out[c] = items[c].is_constant()  ? items[c].value
                                 : items[c].code == lost ? p.*loss_marker
                                                         : nan;
                } else if (plain) {
                    for (size_t c = 0; c < columns; ++c)
                        out[c] = fields[c] ? p.*fields[c] : items[c].value;
                } else {
                    const auto value = evaluator(p, derived);
                    for (size_t c = 0; c < columns; ++c)
                        out[c] = items[c].is_constant() ? items[c].value : value(items[c]);
                }
                out += columns;
            }
            chunk_first[k] = first;
            chunk_rows[k] = size_t(out - (out_table + columns * first)) / columns;
        },
        threads);
    size_t rows = 0;
    for (size_t k = 0; k < threads; ++k) {
        if (chunk_rows[k] && chunk_first[k] != rows)
            std::memmove(out_table + columns * rows, out_table + columns * chunk_first[k],
                         chunk_rows[k] * columns * sizeof(double));
        rows += chunk_rows[k];
    }
    if (rows != n)
        allocate(rows, columns);
}

// The same into a new matrix (empty when there is no row or no column).
template <class Fill> MatrixNd phase_space_matrix(Fill &&fill) {
    MatrixNd result;
    fill([&](size_t rows, size_t columns) {
        if (!result.empty()) { // fewer rows than first allocated: keep the first ones
            MatrixNd kept(rows, columns);
            std::memcpy(kept.row(0), result.row(0), rows * columns * sizeof(double));
            result = std::move(kept);
        } else
            result = MatrixNd(rows, columns);
        return result.row(0);
    });
    return result;
}

} // namespace HVX

#endif
