#include <algorithm>
#include <cmath>

#include "beam/bunch6d.hpp"
#include "beam/bunch_common.hpp"
#include "beam/particle_loops.hpp"
#include "beam/steady_kinematics.hpp"
#include "beam/tile_columns.hpp"
#include "core/hvx.hpp"

using HVX::block_determinant;
using HVX::block_emittance;
using HVX::symmetric_determinant;

Bunch6d_info Bunch6d::get_info(const ParticleSelector &sel) const { return get_info_counting_lost(sel, nullptr); }

namespace {

// One read of the particles: the covariance columns (x, xp, y, yp, t, E),
// the spreads of (Pc, Px, Py), the other means, and the radii. The charge,
// which no statistic reads, is not summed.
enum { X, XP, Y, YP, T, ENERGY, PC, PX, PY, MASS, COUNT, PZ, SX, SY, SZ, NSUMS };
static_assert(NSUMS == HVX::row_quantities);

// The columns a row's read takes of each particle; derive computes the others.
constexpr int read_columns[] = {X, XP, Y, YP, T, PC, MASS, COUNT, SX, SY, SZ};

// Where a row's read finds the particles: in memory (a few particles ahead
// are asked for, the loop being bound by the wait for them), or moved by the
// caller's step a few at a time just before they are read, so that they are
// read from the nearest cache.
enum class Source { memory, step };
template <Source From> struct RowFill {
    const Particle *particles;
    size_t n;
    HVX::Selection selected;
    const HVX::BlockStep *step = nullptr;
    size_t thread = 0, last = 0;
    mutable size_t moved = 0; // the particles before it have taken the step
    // Few enough that they are read back from the nearest cache (8 kB).
    static constexpr size_t stride = 64;
    template <class V>
    [[gnu::always_inline]] inline bool operator()(size_t i, V &v, size_t k, size_t &not_valid) const {
        if constexpr (From == Source::step)
            if (i == moved) {
                moved = std::min(last, i + stride);
                (*step)(thread, i, moved);
            }
        const Particle &p = particles[i];
        if constexpr (From == Source::memory) {
            const char *ahead = reinterpret_cast<const char *>(particles + std::min(i + 12, n - 1));
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64);
        }
        not_valid += p.is_valid() ? 0 : 1;
        if (!selected(p))
            return false;
        const double q[] = {p.x, p.xp, p.y, p.yp, p.t, p.Pc, p.mass, p.N, p.Sx, p.Sy, p.Sz};
        for (size_t j = 0; j < std::size(q); ++j)
            v[read_columns[j]][k] = q[j];
        return true;
    }
};

// Energy: false where the fill has put the energies in already.
template <bool Energy = true> struct RowDerive {
    template <class V> [[gnu::always_inline]] inline void operator()(V &v, size_t m) const {
        // Plain roots: hypot and the scaled norm guard against overflow far
        // beyond any momentum here, at several times the cost.
        for (size_t k = 0; k < m; ++k) {
            const double xp = v[XP][k], yp = v[YP][k], Pc = v[PC][k], mass = v[MASS][k];
            const double scale = Pc / std::sqrt(xp * xp + yp * yp + 1e6);
            if constexpr (Energy)
                v[ENERGY][k] = std::sqrt(mass * mass + Pc * Pc);
            v[PX][k] = xp * scale;
            v[PY][k] = yp * scale;
            v[PZ][k] = 1000.0 * scale;
        }
    }
};

template <Source From> using RowPass = HVX::BlockPass<NSUMS, 3, RowFill<From>, RowDerive<>>;

// RowFill's read of a tile in columns, moved by the caller's step block by
// block just before it is read; a whole batch of valid particles is copied
// column by column. The energies are the steady ones where they hold (the
// same root), else taken here.
struct RowColumnsFill {
    const TileColumns *c;
    const SteadyKinematics *steady;
    size_t base; // the tile's first particle in the bunch
    const HVX::BlockStep *step;
    size_t thread, last;
    mutable size_t moved; // the particles before it have taken the step
    static constexpr size_t stride = TileColumns::block;
    void reach(size_t to) const {
        while (moved < to) {
            const size_t next = std::min(last, moved + stride);
            (*step)(thread, moved, next);
            moved = next;
        }
    }
    template <class V>
    [[gnu::always_inline]] inline bool operator()(size_t i, V &v, size_t k, size_t &not_valid) const {
        if (i == moved)
            reach(i + 1);
        const size_t j = i - base;
        if (!c->valid(j)) {
            ++not_valid;
            return false;
        }
        const double q[] = {c->x[j],    c->xp[j], c->y[j], c->yp[j], c->t[j], c->Pc[j],
                            c->mass[j], c->N[j],  c->Sx[j], c->Sy[j], c->Sz[j]};
        for (size_t r = 0; r < std::size(q); ++r)
            v[read_columns[r]][k] = q[r];
        const double Pc = c->Pc[j], mass = c->mass[j];
        v[ENERGY][k] = (Pc == steady->Pc[j]) & (c->Q[j] == steady->Q[j]) & (mass == steady->mass[j])
                           ? steady->E[j]
                           : std::sqrt(mass * mass + Pc * Pc);
        return true;
    }
    // The n particles from i into the batch, when they are all valid.
    template <class V> [[gnu::always_inline]] inline bool whole(size_t i, V &v, size_t n) const {
        if (i + n > last)
            return false;
        reach(i + n);
        const size_t j = i - base;
        if (!c->all_valid(j, n))
            return false;
        const double *const from[] = {c->x, c->xp, c->y, c->yp, c->t, c->Pc, c->mass, c->N, c->Sx, c->Sy, c->Sz};
        for (size_t r = 0; r < std::size(from); ++r)
            std::copy_n(from[r] + j, n, v[read_columns[r]]);
        const double *Pc = c->Pc + j, *mass = c->mass + j;
        const SteadyKinematics e = steady->from(j);
        if (e.hold(Pc, c->Q + j, mass, n))
            std::copy_n(e.E, n, v[ENERGY]);
        else
            for (size_t k = 0; k < n; ++k)
                v[ENERGY][k] = std::sqrt(mass[k] * mass[k] + Pc[k] * Pc[k]);
        return true;
    }
};

} // namespace

void HVX::row_block(const Particle *particles, size_t n, RowMoments &s, size_t thread, size_t first, size_t last,
                    double *radii, RadiusHistogram *histogram, const BlockStep &step) {
    static const ParticleSelector alive;
    s = RowMoments();
    static const auto kernel = RowPass<Source::step>::kernel();
    kernel(s, thread, first, last, radii, histogram,
           RowFill<Source::step>{particles, n, HVX::Selection(alive), &step, thread, last, first}, RowDerive<>{});
}

void HVX::row_block(const TileColumns &c, const SteadyKinematics &steady, RowMoments &s, size_t thread, size_t first,
                    size_t last, double *radii, RadiusHistogram *histogram, const BlockStep &step) {
    s = RowMoments();
    static const auto kernel = HVX::BlockPass<NSUMS, 3, RowColumnsFill, RowDerive<false>>::kernel();
    kernel(s, thread, first, last, radii, histogram, RowColumnsFill{&c, &steady, first, &step, thread, last, first},
           RowDerive<false>{});
}

Bunch6d_info Bunch6d::get_info_counting_lost(const ParticleSelector &sel, size_t *not_valid) const {
    if (not_valid)
        *not_valid = 0;
    const size_t n = size();
    if (n == 0) { // no statistics, but a place: a table's row stands at its S
        Bunch6d_info info;
        info.S = S;
        return info;
    }
    scratch_r2.resize(n);
    HVX::ThreadScratch<HVX::InfoScratch<NSUMS, 3>> scratch;
    auto &[histogram, blocks] = *scratch;
    HVX::block_moments<NSUMS, 3>(blocks, n, scratch_r2, histogram,
                                 RowFill<Source::memory>{particles.data(), n, HVX::Selection(sel)}, RowDerive<>{});
    return info_from_blocks(blocks, scratch_r2, histogram, nullptr, not_valid);
}

namespace {
// A block's alive particles, a batch at a time, into the sums of x, y and t
// of its moments as BlockMoments sums its columns: deviations from the
// block's first, in its fixed lanes, the lanes added pairwise. `finite`
// stays true while every value is a number.
class CentroidBatches {
    using Block = HVX::RowMoments;
    static constexpr size_t batch = Block::batch, lanes = Block::lanes;
    static_assert(lanes == 8);
    static constexpr int column[3] = {X, Y, T};
    Block &s;
    alignas(64) double v[3][batch];
    size_t m = 0;

public:
    bool finite = true;

    explicit CentroidBatches(Block &sums) : s(sums) { s = Block(); }
    void add(double x, double y, double t) {
        v[0][m] = x, v[1][m] = y, v[2][m] = t;
        if (++m == batch)
            flush();
    }
    // A whole batch at once, where none is begun: the particles' columns.
    bool add_batch(const double *x, const double *y, const double *t, size_t count) {
        if (m != 0 || count != batch)
            return false;
        std::copy(x, x + batch, v[0]);
        std::copy(y, y + batch, v[1]);
        std::copy(t, t + batch, v[2]);
        m = batch;
        flush();
        return true;
    }
    void flush() {
        if (m == 0)
            return;
        if (s.selected == 0)
            for (size_t j = 0; j < 3; ++j)
                s.shift[column[j]] = v[j][0];
        const size_t padded = (m + lanes - 1) / lanes * lanes;
        for (size_t j = 0; j < 3; ++j) {
            double *u = v[j];
            for (size_t i = 0; i < m; ++i)
                u[i] -= s.shift[column[j]];
            for (size_t i = m; i < padded; ++i)
                u[i] = 0.0;
            typename Block::Lanes lane{};
            for (size_t i = 0; i < padded; i += lanes)
                lane += Block::at(u + i);
            const double sum = Block::added(lane);
            finite &= std::isfinite(sum); // a value that is not a number leaves none
            s.d[column[j]] += sum;
        }
        s.selected += m;
        m = 0;
    }
};
} // namespace

void HVX::centroid_block(const Particle *particles, size_t n, RowMoments &s, size_t thread, size_t first, size_t last,
                         double *radii, const BlockStep &step) {
    CentroidBatches sums(s);
    for (size_t i = first; i < last;) {
        const size_t next = std::min(last, i + RowFill<Source::step>::stride);
        step(thread, i, next);
        for (; i < next; ++i)
            if (particles[i].is_valid())
                sums.add(particles[i].x, particles[i].y, particles[i].t);
    }
    sums.flush();
    const auto moved = [](size_t, size_t, size_t) {};
    if (!sums.finite)
        row_block(particles, n, s, thread, first, last, radii, nullptr, BlockStep(moved));
}

void HVX::centroid_block(const TileColumns &c, const SteadyKinematics &steady, RowMoments &s, size_t thread,
                         size_t first, size_t last, double *radii, const BlockStep &step) {
    CentroidBatches sums(s);
    for (size_t i = first; i < last;) {
        const size_t next = std::min(last, i + RowColumnsFill::stride);
        step(thread, i, next);
        size_t j = i - first;
        const size_t end = next - first;
        // Mostly all valid: the block goes whole.
        if (c.all_valid(j, end - j) && sums.add_batch(c.x + j, c.y + j, c.t + j, end - j)) {
            i = next;
            continue;
        }
        for (; j < end; ++j)
            if (c.valid(j))
                sums.add(c.x[j], c.y[j], c.t[j]);
        i = next;
    }
    sums.flush();
    const auto moved = [](size_t, size_t, size_t) {};
    if (!sums.finite)
        row_block(c, steady, s, thread, first, last, radii, nullptr, BlockStep(moved));
}

StaticVector<3> Bunch6d::centroid_from_blocks(const std::vector<HVX::RowMoments> &blocks) {
    const auto total = HVX::merge_moments(blocks);
    if (total.count == 0) // no particle has no centroid: 0 would read as a centred beam
        return StaticVector<3>(NAN, NAN, NAN);
    return StaticVector<3>(total.mean[X], total.mean[Y], total.mean[T]);
}

Bunch6d_info Bunch6d::info_from_blocks(const std::vector<HVX::RowMoments> &blocks, std::vector<double> &r2,
                                       HVX::RadiusHistogram &histogram, const Particle *reference_read,
                                       size_t *not_valid, size_t threads, bool only_clean) const {
    Bunch6d_info info;
    const auto total = HVX::merge_moments(blocks);
    if (not_valid)
        *not_valid = total.not_valid;
    if (only_clean && total.not_valid != 0) {
        histogram.clear();
        return info;
    }
    // After the read: prepare may have moved the reference.
    Particle reference;
    if (reference_read)
        reference = *reference_read;
    else if (!get_reference_particle(reference))
        HVX::warn_centroid_reference("Bunch6d::get_info");
    const double P_ref = reference.Pc;
    const double betagamma = P_ref / reference.mass;
    const size_t k = total.count;
    HVX::set_radii(info, r2, blocks, total, histogram, threads);

    const double *mean = total.mean;
    info.mean_x = mean[X];
    info.mean_y = mean[Y];
    info.mean_t = mean[T];
    info.mean_xp = mean[XP];
    info.mean_yp = mean[YP];
    info.mean_P = mean[PC];
    info.mean_E = mean[ENERGY];
    info.mean_K = mean[ENERGY] - mean[MASS];
    info.mean_Px = mean[PX];
    info.mean_Py = mean[PY];
    info.mean_Pz = mean[PZ];
    info.mean_Sx = mean[SX];
    info.mean_Sy = mean[SY];
    info.mean_Sz = mean[SZ];
    info.S = S;
    info.transmission = total.sum[COUNT];
    info.particles = k;
    if (k < 2)
        return info;
    const auto &sums = total.centred;

    // Unbiased normalisation of 0/1 weights; the energy column becomes d = 1000 E / P_ref.
    const double norm_k = 1.0 / double(k - 1);
    const double to_d = 1000.0 / P_ref;
    double C[6][6];
    HVX::covariance(sums, norm_k, {1.0, 1.0, 1.0, 1.0, 1.0, to_d}, C);
    enum { x_, xp_, y_, yp_, t_, d_ };

    info.emitt_6d = std::pow(std::fabs(symmetric_determinant(C, 6)), 1.0 / 6.0) * betagamma;
    info.emitt_4d = std::pow(std::fabs(symmetric_determinant(C, 4)), 1.0 / 4.0) * betagamma;

    info.sigma_x = std::sqrt(C[x_][x_]);
    info.sigma_y = std::sqrt(C[y_][y_]);
    info.sigma_t = std::sqrt(C[t_][t_]);
    info.sigma_E = std::sqrt(sums.c[5][5] * norm_k);
    info.sigma_P = std::sqrt(sums.square[0] * norm_k);
    info.sigma_px = 1000.0 * std::sqrt(sums.square[1] * norm_k) / P_ref;
    info.sigma_py = 1000.0 * std::sqrt(sums.square[2] * norm_k) / P_ref;
    info.sigma_pt = 1000.0 * info.sigma_E / P_ref;

    const double ex = block_emittance(C, x_, xp_);
    const double ey = block_emittance(C, y_, yp_);
    const double ez = block_emittance(C, t_, d_);
    info.emitt_x = ex * betagamma;
    info.emitt_y = ey * betagamma;
    info.emitt_z = ez * betagamma;

    const double Cdd = C[d_][d_];
    double ex1 = ex, ey1 = ey;
    if (Cdd != 0.0) {
        info.disp_x = C[x_][d_] / Cdd;
        info.disp_px = C[xp_][d_] / Cdd;
        info.disp_y = C[y_][d_] / Cdd;
        info.disp_py = C[yp_][d_] / Cdd;
        info.disp_z = C[t_][d_] / Cdd;
        ex1 = std::sqrt(block_determinant(C, x_, xp_, d_) / Cdd);
        ey1 = std::sqrt(block_determinant(C, y_, yp_, d_) / Cdd);
        info.beta_x = (C[x_][x_] - C[x_][d_] * C[x_][d_] / Cdd) / ex1;
        info.beta_y = (C[y_][y_] - C[y_][d_] * C[y_][d_] / Cdd) / ey1;
    } else {
        info.beta_x = C[x_][x_] / ex1;
        info.beta_y = C[y_][y_] / ey1;
    }
    // No dispersion correction: d is this plane's own momentum, and taking
    // its share out would leave ez / C[d,d] = 1 / gamma_z, not the beta that
    // pairs with alpha_z.
    info.beta_z = C[t_][t_] / ez;
    info.alpha_x = -C[x_][xp_] / ex1;
    info.alpha_y = -C[y_][yp_] / ey1;
    info.alpha_z = -C[t_][d_] / ez;
    return info;
}

StaticVector<3> Bunch6d::get_bunch_temperature() const { return HVX::bunch_temperature(particles); }
