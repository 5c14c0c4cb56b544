/*
 * Checks three wakefield models by computing the same forces in two ways and comparing the
 * resulting matrices, one row per particle and one column per plane. The references are the
 * single-bunch form of the call, a direct sum over bunch centroids written out in the test, or a
 * simpler wakefield with one cell. Small synthetic bunches and trains feed them, built so that the
 * expected numbers can be worked out by hand. Several checks rely on state that the last
 * compute_force call leaves in the wakefield object, so the order of calls matters there.
 */
#include <gtest/gtest.h>
#include <gsl/gsl_rng.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "beam/beamT.hpp"
#include "collective_effects/long_range_wakefield.hpp"
#include "collective_effects/short_range_wakefield.hpp"
#include "collective_effects/wakefield_1d.hpp"
#include "core/hvx.hpp"
#include "element_test_support.hpp"

namespace {

constexpr double PC = HVX::pC;

// A bunch of unit-charge particles of N real particles at arrival times t (mm)
// and offsets x, y (mm).
Bunch6d make_bunch(std::initializer_list<double> t, double x = 0.0, double y = 0.0, double N = 1e6) {
    Bunch6d b(t.size());
    size_t i = 0;
    for (double ti : t) {
        Particle &p = b.get_particle(i++);
        p = Particle(x, 0.0, y, 0.0, ti, 1e4);
        p.mass = 0.511, p.Q = 1.0, p.N = N;
        // Staggering the offsets keeps the centroid away from the first particle: three particles
        // from x = 0.3, y = -0.2 average to x = 0.4, y = -0.4.
        x += 0.1, y -= 0.2;
    }
    return b;
}

Mesh1d table(std::initializer_list<double> v) {
    Mesh1d m(v.size());
    size_t i = 0;
    for (double x : v)
        m.elem(i++) = x;
    return m;
}

// With the default tolerance of 0 the entries must agree exactly. Three columns are read from both
// matrices without checking that they exist.
void expect_same(const MatrixNd &a, const MatrixNd &b, double tol = 0.0) {
    // A failed ASSERT leaves this helper alone, before any row past the end is read; the calling
    // test carries on.
    ASSERT_EQ(a.size1(), b.size1());
    for (size_t i = 0; i < a.size1(); ++i)
        for (size_t j = 0; j < 3; ++j)
            EXPECT_NEAR(a(i, j), b(i, j), tol) << i << "," << j;
}

} // namespace

// The expected counts are the smallest 2^k - 1 that holds the request: 63 stays 63, while 64 needs
// 127.
TEST(Wakefields, BinCountsRoundAndTooLargeIsRefused) {
    Wakefield_1d<Mesh1d_LINT> w;
    const size_t cases[][2] = {{0, 0}, {1, 1}, {2, 3}, {63, 63}, {64, 127}, {100, 127}, {128, 255}, {1000, 1023}};
    for (auto &c : cases) {
        w.set_nbins(c[0]);
        EXPECT_EQ(w.get_nbins(), c[1]) << c[0];
    }
    HVX::error(0);
    // A refused count leaves the previous one in place, here the 1023 from the last case of the
    // loop.
    w.set_nbins(size_t(1) << 62);
    EXPECT_EQ(w.get_nbins(), 1023u);
    ShortRangeWakefield s;
    s.set_nbins(~size_t(0));
    // No count was accepted before this, so 63 is what the default constructor set.
    EXPECT_EQ(s.get_nbins(), 63u);
    LongRangeWakefield l(MatrixNd(1, 1, 1.0), MatrixNd(1, 1, 2.0), MatrixNd(1, 1, 1e3));
    l.set_nbins(100);
    EXPECT_EQ(l.get_nbins(), 100u); // long range keeps the count as given
    l.set_nbins(size_t(1) << 62);
    EXPECT_EQ(l.get_nbins(), 100u);
}

TEST(Wakefields, OneBunchBeamEqualsTheBunchForm) {
    // The arrival times are deliberately out of order (1.1 before 0.7), so rows must follow
    // particle order, not time order.
    const Bunch6d b = make_bunch({0.0, 0.3, 1.1, 0.7, 2.0});
    LongRangeWakefield l(MatrixNd(1, 2, 1.0), MatrixNd(1, 2, 2.5), MatrixNd(1, 2, 500.0));
    Wakefield_1d<Mesh1d_LINT> w(table({1.0, -2.0, 3.0}), table({4.0, 5.0, 1.0}), 1e-3, 31);
    ShortRangeWakefield s(0.004, 0.003, 0.01);
    for (CollectiveEffect *e : {static_cast<CollectiveEffect *>(&l), static_cast<CollectiveEffect *>(&w),
                                static_cast<CollectiveEffect *>(&s)}) {
        MatrixNd F;
        e->compute_force(F, b, 0.0, 0.0);
        // Starts with the wrong size, so the check for 1 below proves that the call resizes the
        // array to the number of bunches.
        std::valarray<MatrixNd> forces(3);
        Beam beam(b);
        const Beam out = e->compute_force(forces, beam, 0.0, 0.0);
        ASSERT_EQ(forces.size(), 1u);
        expect_same(forces[0], F);
        EXPECT_LE(out.size(), 1u);
    }
    // The tabulated wake returns one empty bunch for a one-bunch beam, none for a train.
    std::valarray<MatrixNd> forces;
    EXPECT_EQ(w.compute_force(forces, Beam(b), 0.0, 0.0).size(), 1u);
    Beam train(b);
    train.get_bunches().push_back(b);
    EXPECT_EQ(w.compute_force(forces, train, 0.0, 0.0).size(), 0u);
}

TEST(Wakefields, TimeDomainBeamActsPerBunch) {
    Wakefield_1d<Mesh1d_LINT> w(table({1.0, -2.0, 3.0}), table({4.0, 5.0, 1.0}), 1e-3, 15);
    const Bunch6dT a(make_bunch({0.0, 0.4, 1.0})), b(make_bunch({5.0, 5.5, 7.0, 6.1}));
    BeamT beam(a);
    beam.get_bunches().push_back(b);
    std::valarray<MatrixNd> forces;
    w.compute_force(forces, beam, 1.0, ParticleSelector());
    MatrixNd Fa, Fb;
    w.compute_force(Fa, a, 1.0);
    w.compute_force(Fb, b, 1.0);
    // Exact agreement means neither bunch feels the other, although both went through in one call.
    expect_same(forces[0], Fa);
    expect_same(forces[1], Fb);
}

TEST(Wakefields, TrainOfCentroidsAndEmptyBunchesStayOut) {
    // Wake 1 everywhere within the table: the potential behind a centroid is
    // the charge ahead of it, the own centroid included.
    Wakefield_1d<Mesh1d_LINT> w(table({1.0, 1.0}), table({1.0, 1.0}), 1.0, 7);
    // The centroids lie at 10.1 and 20.2, carrying the charge of 2 and 3 particles.
    Beam train(make_bunch({10.0, 10.2}));
    train.get_bunches().push_back(make_bunch({20.0, 20.4, 20.2}));
    Bunch6d dead = make_bunch({3.0, 4.0}); // no accepted particle
    for (auto &p : dead.get_particles())
        p.S_lost = 0.0;
    std::valarray<MatrixNd> forces, with_dead;
    w.compute_force(forces, train, 0.0, 0.0);
    Beam train_dead = train;
    // The dead bunch arrives ahead of the train. If its times counted, the grid would start at 3.0
    // instead of 10.0 and its nodes would move under the live bunches.
    train_dead.get_bunches().push_back(dead);
    w.compute_force(with_dead, train_dead, 0.0, 0.0);
    expect_same(with_dead[0], forces[0]);
    expect_same(with_dead[1], forces[1]);
    // A bunch without accepted particles still gets its own matrix, filled with zeros, so indices
    // into forces keep matching the bunches.
    for (size_t i = 0; i < 2; ++i)
        for (size_t j = 0; j < 3; ++j)
            EXPECT_EQ(with_dead[2](i, j), 0.0);
    const double q = 1e6 / PC; // pC per particle
    // the head bunch's first particle sits on the head centroid's node... ahead of it:
    // a particle at 10.0 is before the centroid at 10.1 and feels nothing
    EXPECT_EQ(forces[0](0, 2), 0.0);
    // the tail bunch's last particle (20.4) is behind every centroid: all 5 charges
    EXPECT_NEAR(forces[1](1, 2), -5 * q / 1e6, 1e-12 * q);
}

TEST(Wakefields, LongRangeTrainIsTheDirectSumOverCentroids) {
    LongRangeWakefield l(MatrixNd(1, 1, 2.0), MatrixNd(1, 1, 1.3), MatrixNd(1, 1, 800.0));
    l.set_nbins(41);
    Beam train;
    const double starts[] = {0.0, 230.0, 461.0};
    for (double t0 : starts)
        train.get_bunches().push_back(make_bunch({t0, t0 + 0.5, t0 + 1.0}, 0.3, -0.2));
    std::valarray<MatrixNd> forces;
    l.compute_force(forces, train, 0.0, 0.0);
    // grid of 41 points from the first to the last particle of the train
    const double t_min = 0.0, t_max = 462.0, M = 41;
    auto grid_potential = [&](double g, int plane) {
        // potential at grid point k of the direct sum over centroids
        auto at = [&](long k) {
            double V = 0.0;
            for (size_t b = 0; b < train.size(); ++b) {
                const Particle c = train[b].get_average_particle();
                // The cast truncates, so a centroid goes to the node at or before it, not the
                // nearest: 230.5 gives 19.96 and lands on node 19.
                const long k0 = long(((c.t - t_min) * (M - 1)) / (t_max - t_min));
                if (k < k0)
                    continue;
                // Distance behind the source is negative and in metres: one node is 462 / 40 =
                // 11.55 mm, so s = -0.01155.
                const double s = -(((k - k0) * (t_max - t_min)) / (M - 1)) / 1000.0;
                const double q = 3e6 / PC;
                // The transverse kicks scale with the centroid's offset in that plane; the
                // longitudinal one depends on charge alone.
                V += plane == 0 ? c.x * q * l.w_x(s) : plane == 1 ? c.y * q * l.w_y(s) : q * l.w_long(s);
            }
            return V;
        };
        const long i = long(std::floor(g));
        const double f = g - i;
        // The last particle, at 462, has g = 40 and no node 41 to interpolate towards, so it takes
        // node 40 itself.
        return i + 1 < long(M) ? at(i) * (1 - f) + at(i + 1) * f : at(i);
    };
    for (size_t b = 0; b < train.size(); ++b)
        for (size_t i = 0; i < train[b].size(); ++i) {
            const double g = ((train[b].get_particle(i).t - t_min) * (M - 1)) / (t_max - t_min);
            for (int plane = 0; plane < 3; ++plane) {
                const double expected = -grid_potential(g, plane) / 1e6;
                // The tolerance is relative for large forces and absolute for those near zero.
                EXPECT_NEAR(forces[b](i, plane), expected, 1e-12 * (1.0 + std::fabs(expected))) << b << i << plane;
            }
        }
}

TEST(Wakefields, LongRangeRowsFollowTheOwnerAndNoOwnerMeansTheEntrance) {
    MatrixNd A(2, 1), f1(2, 1, 2.0), Q(2, 1, 1e3);
    A(0, 0) = 1.0, A(1, 0) = 3.0;
    LongRangeWakefield l(A, f1, Q);
    EXPECT_DOUBLE_EQ(l.A[0], 3.0); // constructed at node rows / 2
    const Bunch6d b = make_bunch({0.0, 1.0});
    MatrixNd F;
    l.compute_force(F, b, 500.0, 0.0); // no owner: the first row
    EXPECT_DOUBLE_EQ(l.A[0], 1.0);
    RecordingElement e(2.0);
    l.owner = &e;
    // Position in mm against the expected amplitude, interpolated between the two rows: 1000 is
    // halfway, (1 + 3) / 2 = 2. The -1.0 case must stay last, since the check after the loop reads
    // the state it leaves.
    const double cases[][2] = {{0.0, 1.0}, {1000.0, 2.0}, {2000.0, 3.0}, {-1.0, 0.0}};
    for (auto &c : cases) {
        l.compute_force(F, b, c[0], 0.0);
        EXPECT_DOUBLE_EQ(l.A[0], c[1]) << c[0];
    }
    EXPECT_EQ(l.w_long(-0.1), 0.0); // before the entrance the modes drop out
}

TEST(Wakefields, ShortRangeTaperCellsAndShiftInvariance) {
    VectorNd a(2), g(2), L(2);
    a[0] = 0.005, a[1] = 0.003, g[0] = g[1] = 0.003, L[0] = L[1] = 0.01;
    ShortRangeWakefield s(a, g, L, 4);
    for (size_t c = 0; c < 4; ++c)
        s.cell_dx[c] = 10.0 * c, s.cell_dy[c] = -1.0 * c;
    RecordingElement e(1.0);
    s.owner = &e;
    const Bunch6d b = make_bunch({0.0, 0.5, 1.0});
    // Fraction of the length, expected a, expected cell. Halfway a is (0.005 + 0.003) / 2 = 0.004
    // and the cell is 0.5 * 4 = 2; at the far end 1.0 * 4 = 4 is held to the last cell, 3.
    const double fs[][3] = {{0.0, 0.005, 0}, {0.5, 0.004, 2}, {1.0, 0.003, 3}};
    for (auto &f : fs) {
        MatrixNd F, G;
        s.compute_force(F, b, 1000.0 * f[0], 0.0);
        ShortRangeWakefield ref(f[1], 0.003, 0.01);
        // w_long answers for the position of the latest compute_force, so this has to follow that
        // call.
        EXPECT_NEAR(s.w_long(-1e-4), ref.w_long(-1e-4), 1e-12 * ref.w_long(-1e-4)) << f[0];
        // The reference has a single cell, which takes the offsets of the cell expected at this
        // position, such as 20 and -2 for cell 2.
        ref.cell_dx[0] = 10.0 * f[2], ref.cell_dy[0] = -1.0 * f[2];
        ref.compute_force(G, b, 0.0, 0.0);
        expect_same(F, G, 1e-12 * std::fabs(G(2, 2)) + 1e-300);
    }
    // shifting the bunch and the cell together changes nothing
    ShortRangeWakefield one(0.004, 0.003, 0.01);
    MatrixNd F, G;
    Bunch6d moved = b;
    one.compute_force(F, b, 0.0, 0.0);
    for (auto &p : moved.get_particles())
        p.x += 1.5, p.y -= 0.25;
    one.cell_dx[0] = 1.5, one.cell_dy[0] = -0.25;
    one.compute_force(G, moved, 0.0, 0.0);
    expect_same(F, G, 1e-12 * std::fabs(F(2, 0)));
    // NaN position: the first cell
    s.owner = nullptr;
    s.compute_force(F, b, std::numeric_limits<double>::quiet_NaN(), 0.0);
}

TEST(Wakefields, ScatterCellsDrawsAllXThenAllY) {
    VectorNd v(2, 0.004);
    ShortRangeWakefield s(v, v, v, 3);
    // The generator is global, so the previous one is put back at the end. The checks in between
    // are EXPECT, which do not return early and so cannot skip that.
    gsl_rng *saved = HVX::rng;
    HVX::rng = gsl_rng_alloc(gsl_rng_mt19937);
    gsl_rng_set(HVX::rng, 12345);
    s.scatter_cells(2.0, 4.0);
    // The same seed replays the same stream, so the draws below must match those of scatter_cells
    // in number and order.
    gsl_rng_set(HVX::rng, 12345);
    // A uniform draw in [0, 1) less 0.5, times the full width 2.0, gives offsets from -1 up to 1.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_DOUBLE_EQ(s.cell_dx[i], (gsl_rng_uniform(HVX::rng) - 0.5) * 2.0);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_DOUBLE_EQ(s.cell_dy[i], (gsl_rng_uniform(HVX::rng) - 0.5) * 4.0);
    gsl_rng_free(HVX::rng);
    HVX::rng = saved;
    // Vectors of unequal length and a cell count of zero are both rejected by the constructor.
    EXPECT_THROW(ShortRangeWakefield(VectorNd(1, 1.0), v, v, 3), std::invalid_argument);
    EXPECT_THROW(ShortRangeWakefield(v, v, v, 0), std::invalid_argument);
}
