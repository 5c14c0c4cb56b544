#ifndef HALVEX_BEAM_ROW_READ_HPP
#define HALVEX_BEAM_ROW_READ_HPP

#include <vector>

#include "beam/bunch_common.hpp"
#include "beam/bunch6d.hpp"
#include "beam/particle.hpp"

namespace HVX {

// A row read block by block by a caller that moves the particles between the
// reads (a lattice's run of elements, an element's own rows): the moments of
// each block, the squared radii and their histogram, and the reference
// particle as the read found it.
struct RowRead {
    std::vector<RowMoments> blocks;
    std::vector<double> r2; // mm^2
    RadiusHistogram histogram;
    bool counted = false;
    Particle reference;

    // Ready for n particles in `count` blocks, read in `chunks` chunks; a
    // row whose radii are not ranked (a centroid's) counts none.
    void start(size_t count, size_t n, size_t chunks, bool ranked = true) {
        blocks.resize(count);
        r2.resize(n);
        counted = ranked && histogram.start(chunks, n);
    }
    // Ready for a centroid's read of `count` blocks, which keeps no radii.
    void start_centroid(size_t count) {
        blocks.resize(count);
        counted = false;
    }
    // The histogram left clear, for a row that is not read.
    void drop() {
        if (counted)
            histogram.clear();
    }
    size_t bytes() const { return r2.capacity() * sizeof(double) + blocks.capacity() * sizeof(RowMoments); }
};

// The histograms of rows first .. last - 1 left clear.
template <class Row> void drop_rows(std::vector<Row> &rows, size_t first, size_t last) {
    for (size_t i = first; i < last; ++i)
        rows[i].drop();
}

} // namespace HVX

#endif
