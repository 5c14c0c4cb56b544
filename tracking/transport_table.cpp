/*
 * Collects bunch statistics row by row and turns them into one matrix per bunch. The append
 * methods put space-coordinate rows in one list and time-coordinate rows in another, and
 * get_transport_table reads a single one of them through read_rows.
 */
#include "tracking/transport_table.hpp"

#include <algorithm>
#include <limits>

void TransportTable::append(const Bunch6d &bunch, const ParticleSelector &selector) {
    if (bunch.get_ngood(selector) != 0)
        rows.push_back({bunch.get_info(selector)});
}

void TransportTable::append(const Bunch6dT &bunch, const ParticleSelector &selector) {
    if (bunch.get_ngood(selector) != 0)
        rowsT.push_back({bunch.get_info(selector)});
}

void TransportTable::append(const Beam &beam, const ParticleSelector &selector) {
    std::vector<Bunch6d_info> row;
    row.reserve(beam.size());
    // A bunch without selected particles still gets its entry, so that position b in a row stays
    // bunch b of the beam.
    for (const Bunch6d &b : beam)
        row.push_back(b.get_info(selector));
    rows.push_back(std::move(row));
}

size_t TransportTable::append_counting_lost(const Beam &beam) {
    std::vector<Bunch6d_info> row;
    row.reserve(beam.size());
    size_t lost = 0;
    for (const Bunch6d &b : beam) {
        size_t not_valid;
        row.push_back(b.get_info_counting_lost(ParticleSelector(), &not_valid));
        // The loss is summed over the bunches, while the row keeps one entry for each.
        lost += not_valid;
    }
    rows.push_back(std::move(row));
    return lost;
}

void TransportTable::append(const BeamT &beam, const ParticleSelector &selector) {
    std::vector<Bunch6dT_info> row;
    row.reserve(beam.size());
    for (const Bunch6dT &b : beam)
        row.push_back(b.get_info(selector));
    rowsT.push_back(std::move(row));
}

namespace {
template <class Rows> std::vector<MatrixNd> read_rows(const Rows &rows, const char *format) {
    size_t B = 0;
    for (const auto &row : rows)
        B = std::max(B, row.size());
    std::vector<MatrixNd> out(B);
    const size_t R = rows.size();
    size_t i = 0;
    for (const auto &row : rows) {
        for (size_t b = 0; b < row.size(); ++b) {
            const std::vector<double> values = row[b].get_bunch_info(format);
            MatrixNd &M = out[b];
            // The first row that holds bunch b sizes its matrix to full height and fills it with
            // NaN. Rows of 1 and then 2 bunches thus leave NaN in the first row of the second
            // matrix.
            if (M.size1() != R || M.size2() != values.size()) {
                M.resize(R, values.size());
                if (R > 0 && !values.empty())
                    M.set_all(std::numeric_limits<double>::quiet_NaN());
            }
            for (size_t j = 0; j < values.size(); ++j)
                M(i, j) = values[j];
        }
        ++i;
    }
    return out;
}
} // namespace

std::vector<MatrixNd> TransportTable::get_transport_table(const char *format) const {
    // When both lists hold rows, those in time coordinates are left out of the result.
    if (!rows.empty())
        return read_rows(rows, format);
    return read_rows(rowsT, format);
}
