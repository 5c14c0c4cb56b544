#include "beam/tile_columns.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

struct Field {
    double Particle::*record;
    double *TileColumns::*column;
};
constexpr Field fields[] = {
    {&Particle::x, &TileColumns::x},           {&Particle::xp, &TileColumns::xp},
    {&Particle::y, &TileColumns::y},           {&Particle::yp, &TileColumns::yp},
    {&Particle::t, &TileColumns::t},           {&Particle::Pc, &TileColumns::Pc},
    {&Particle::mass, &TileColumns::mass},     {&Particle::Q, &TileColumns::Q},
    {&Particle::N, &TileColumns::N},           {&Particle::S_lost, &TileColumns::S_lost},
    {&Particle::lifetime, &TileColumns::lifetime}, {&Particle::Sx, &TileColumns::Sx},
    {&Particle::Sy, &TileColumns::Sy},         {&Particle::Sz, &TileColumns::Sz},
    {&Particle::anomalous_magnetic_moment, &TileColumns::anomaly},
};
constexpr size_t count = std::size(fields);

} // namespace

Particle TileColumns::particle(size_t i) const {
    Particle p = records[i];
    for (const Field &f : fields)
        p.*f.record = (this->*f.column)[i];
    return p;
}

void TileColumns::set(size_t i, const Particle &p) const {
    for (const Field &f : fields)
        (this->*f.column)[i] = p.*f.record;
}

TileColumns TileColumnsTable::prepare(const Particle *p, size_t n, const Particle &pad) {
    const size_t stride = (n + TileColumns::block - 1) / TileColumns::block * TileColumns::block;
    if (storage.size() < count * stride)
        storage.resize(count * stride);
    TileColumns c;
    c.records = p;
    c.n = n;
    for (size_t k = 0; k < count; ++k)
        c.*fields[k].column = storage.data() + k * stride;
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
        const Particle &q = c.records[i];
        c.x[i] = q.x, c.xp[i] = q.xp, c.y[i] = q.y, c.yp[i] = q.yp, c.t[i] = q.t, c.Pc[i] = q.Pc;
        c.mass[i] = q.mass, c.Q[i] = q.Q, c.N[i] = q.N, c.S_lost[i] = q.S_lost, c.lifetime[i] = q.lifetime;
        c.Sx[i] = q.Sx, c.Sy[i] = q.Sy, c.Sz[i] = q.Sz, c.anomaly[i] = q.anomalous_magnetic_moment;
    }
}

void TileColumnsTable::give(const TileColumns &c, Particle *out) {
    for (size_t i = 0; i < c.n; ++i) {
        Particle q = c.records[i];
        q.x = c.x[i], q.xp = c.xp[i], q.y = c.y[i], q.yp = c.yp[i], q.t = c.t[i], q.Pc = c.Pc[i];
        q.mass = c.mass[i], q.Q = c.Q[i], q.N = c.N[i], q.S_lost = c.S_lost[i], q.lifetime = c.lifetime[i];
        q.Sx = c.Sx[i], q.Sy = c.Sy[i], q.Sz = c.Sz[i], q.anomalous_magnetic_moment = c.anomaly[i];
        out[i] = q;
    }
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
