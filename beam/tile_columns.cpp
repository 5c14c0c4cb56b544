#include "beam/tile_columns.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// The columns, in the order they are laid out.
constexpr double *TileColumns::*fields[] = {
    &TileColumns::x,      &TileColumns::xp,     &TileColumns::y,        &TileColumns::yp, &TileColumns::t,
    &TileColumns::Pc,     &TileColumns::mass,   &TileColumns::Q,        &TileColumns::N,  &TileColumns::S_lost,
    &TileColumns::lifetime, &TileColumns::Sx,   &TileColumns::Sy,       &TileColumns::Sz, &TileColumns::anomaly,
};
constexpr size_t count = std::size(fields);

} // namespace

TileColumns TileColumnsTable::prepare(const Particle *p, size_t n, const Particle &pad) {
    const size_t stride = (n + TileColumns::block - 1) / TileColumns::block * TileColumns::block;
    // Columns a whole number of pages apart would share the same few cache
    // sets: a tile's 15 streams would evict one another. Each starts a
    // cache line further.
    const size_t apart = stride + 8;
    if (storage.size() < count * apart)
        storage.resize(count * apart);
    TileColumns c;
    c.records = p;
    c.n = n;
    for (size_t k = 0; k < count; ++k)
        c.*fields[k] = storage.data() + k * apart;
    Particle lost = pad;
    lost.S_lost = 0.0;
    for (size_t i = n; i < stride; ++i)
        c.set(i, lost);
    return c;
}

void TileColumnsTable::fill(const TileColumns &c, size_t first, size_t last) {
    // A tile is filled a block at a time between an element's steps, too
    // briefly for the hardware to see the stream: ask for what comes next.
    constexpr size_t ahead = 2 * TileColumns::block;
    for (size_t i = first; i < last; ++i) {
        const char *next = reinterpret_cast<const char *>(c.records + std::min(i + ahead, c.n - 1));
        __builtin_prefetch(next);
        __builtin_prefetch(next + 64);
        c.set(i, c.records[i]);
    }
}

void TileColumnsTable::give(const TileColumns &c, Particle *out) {
    for (size_t i = 0; i < c.n; ++i)
        out[i] = c.particle(i);
}

void TileMemo::clear(size_t count) {
    blocks = count;
    // An unused slot is never found, and is emptied when it is named.
    for (Slot &s : kept)
        s.used = 0;
}

TileMemo::Slot &TileMemo::slot(const double (&key)[key_size], size_t width) {
    Slot *found = nullptr;
    for (Slot &s : kept)
        if (s.used != 0 && std::memcmp(s.key, key, sizeof key) == 0)
            found = &s;
    if (!found) {
        found = &*std::min_element(std::begin(kept), std::end(kept),
                                   [](const Slot &a, const Slot &b) { return a.used < b.used; });
        std::copy(std::begin(key), std::end(key), found->key);
        found->filled.assign(blocks, 0);
    }
    if (found->data.size() < blocks * width)
        found->data.resize(blocks * width);
    found->used = ++clock;
    return *found;
}
