#ifndef HALVEX_BEAM_TILE_COLUMNS_HPP
#define HALVEX_BEAM_TILE_COLUMNS_HPP

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "beam/particle.hpp"

// What an element computed for each particle of a tile's blocks, kept for
// the next element of the tile's run that would compute the same: the
// magnets of a lattice repeat, and with a momentum spread each particle's
// map costs roots, divisions and series. A slot is named by a key of the
// element's kind and parameters (compared bit for bit); its entries for a
// block are for the particles' steady kinematics, and hold only while those
// hold. Cleared with each tile.
class TileMemo {
public:
    static constexpr size_t slots = 4, key_size = 3;
    struct Slot {
        double key[key_size];
        std::vector<double> data;    // per block, `width` entries
        std::vector<uint8_t> filled; // per block
        uint64_t used = 0;
    };
    // Empties every slot, for a tile of `blocks` blocks.
    void clear(size_t blocks);
    // The slot named `key`, else the one least recently used, emptied and
    // renamed; `width` entries per block.
    Slot &slot(const double (&key)[key_size], size_t width);

private:
    Slot kept[slots];
    size_t blocks = 0;
    uint64_t clock = 0;
};

// The particles of a tile in columns, one per quantity that an element may
// change or the statistics read, so that kernels move and read many
// particles side by side without gathering them from their records first.
// The records keep the ids. Each column runs on to a whole number of blocks
// of `block` entries; the entries past the particles are lost copies of the
// first, which kernels may compute on and never keep.
struct TileColumns {
    static constexpr size_t block = 64;
    double *x, *xp, *y, *yp, *t, *Pc, *mass, *Q, *N, *S_lost, *lifetime, *Sx, *Sy, *Sz, *anomaly;
    const Particle *records; // the tile's records as they were taken: the ids come from them
    size_t n = 0;
    TileMemo *memo = nullptr; // for the elements' own use, if any

    bool valid(size_t i) const { return std::isnan(S_lost[i]) && lifetime[i] > 0.0; }
    // Whether entries i .. i + n - 1 are all valid; counted, so that the loop
    // vectorises.
    bool all_valid(size_t i, size_t n) const {
        const double *lost = S_lost + i, *left = lifetime + i;
        uint64_t invalid = 0;
        for (size_t k = 0; k < n; ++k)
            invalid += (lost[k] == lost[k]) | !(left[k] > 0.0);
        return invalid == 0;
    }
    // Particle i as the columns hold it, and back.
    Particle particle(size_t i) const {
        Particle q = records[i];
        q.x = x[i], q.xp = xp[i], q.y = y[i], q.yp = yp[i], q.t = t[i], q.Pc = Pc[i];
        q.mass = mass[i], q.Q = Q[i], q.N = N[i], q.S_lost = S_lost[i], q.lifetime = lifetime[i];
        q.Sx = Sx[i], q.Sy = Sy[i], q.Sz = Sz[i], q.anomalous_magnetic_moment = anomaly[i];
        return q;
    }
    void set(size_t i, const Particle &q) const {
        x[i] = q.x, xp[i] = q.xp, y[i] = q.y, yp[i] = q.yp, t[i] = q.t, Pc[i] = q.Pc;
        mass[i] = q.mass, Q[i] = q.Q, N[i] = q.N, S_lost[i] = q.S_lost, lifetime[i] = q.lifetime;
        Sx[i] = q.Sx, Sy[i] = q.Sy, Sz[i] = q.Sz, anomaly[i] = q.anomalous_magnetic_moment;
    }
};

namespace HVX {
// What a kernel changes of a block of a tile's columns, as it was before, so
// that a particle the kernel should have left to the one-particle path (an
// aperture's) can be put back.
struct BlockState {
    double x[TileColumns::block], xp[TileColumns::block], y[TileColumns::block], yp[TileColumns::block];
    double t[TileColumns::block], lifetime[TileColumns::block];
    void save(const TileColumns &c, size_t first, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            x[i] = c.x[first + i], xp[i] = c.xp[first + i], y[i] = c.y[first + i], yp[i] = c.yp[first + i];
            t[i] = c.t[first + i], lifetime[i] = c.lifetime[first + i];
        }
    }
    // Entry i of the block saved at `first`.
    void restore(const TileColumns &c, size_t first, size_t i) const {
        const size_t k = first + i;
        c.x[k] = x[i], c.xp[k] = xp[i], c.y[k] = y[i], c.yp[k] = yp[i], c.t[k] = t[i], c.lifetime[k] = lifetime[i];
    }
};
} // namespace HVX

// The storage of a tile's columns, kept from call to call.
class TileColumnsTable {
    std::vector<double> storage;

public:
    // Columns for the n records at p (n > 0), to be filled: those past them
    // are taken of `pad`, lost.
    TileColumns prepare(const Particle *p, size_t n, const Particle &pad);
    // Entries first .. last - 1 from their records.
    static void fill(const TileColumns &c, size_t first, size_t last);
    // The particles as the columns hold them into n records at `out` (which
    // may be the records they were taken from).
    static void give(const TileColumns &c, Particle *out);
};

#endif
