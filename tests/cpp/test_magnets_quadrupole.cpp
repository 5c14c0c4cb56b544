#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "elements/magnets/quadrupole.hpp"
#include "magnet_test_support.hpp"

namespace {

constexpr double PQ = 100.0; // MeV/c

// The thick lens written out: focusing plane cos/sin, defocusing cosh/sinh.
struct Plane {
    double C, S, F; // R11 = R22 = C, R12 = S (m), R21 = -F (1/m)
};
Plane plane(double K, double L) {
    if (K > 0)
        return {std::cos(std::sqrt(K) * L), std::sin(std::sqrt(K) * L) / std::sqrt(K),
                std::sqrt(K) * std::sin(std::sqrt(K) * L)};
    const double k = std::sqrt(-K);
    return {std::cosh(k * L), std::sinh(k * L) / k, -k * std::sinh(k * L)};
}

TEST(Quadrupole, OneStepMatrixIsTheThickLens) {
    Quadrupole q(0.5, PQ, 1.2);
    const Matrix4 M = transfer_matrix(q, PQ);
    // The closed form, and its numbers to six digits.
    const Plane x = plane(1.2, 0.5), y = plane(-1.2, 0.5);
    const double expected[4][4] = {{x.C, x.S, 0, 0}, {-x.F, x.C, 0, 0}, {0, 0, y.C, y.S}, {0, 0, -y.F, y.C}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(M[i][j], expected[i][j], 1e-9) << i << j;
    EXPECT_NEAR(M[0][0], 0.853713, 1e-6);
    EXPECT_NEAR(M[0][1], 0.475372, 1e-6);
    EXPECT_NEAR(M[1][0], -0.570447, 1e-6);
    EXPECT_NEAR(M[2][2], 1.153788, 1e-6);
    EXPECT_NEAR(M[2][3], 0.525378, 1e-6);
    EXPECT_NEAR(M[3][2], 0.630453, 1e-6);
}

TEST(Quadrupole, QuarterOscillationSendsXToTheAxis) {
    const double K1 = 4.0, L = M_PI / 2 / std::sqrt(K1);
    Quadrupole q(L, PQ, K1);
    const Particle p = tracked(q, particle(PQ, 1.0));
    EXPECT_NEAR(p.x, 0.0, 1e-14);
    EXPECT_NEAR(p.xp, -std::sqrt(K1), 1e-14);
    const Particle v = tracked(q, particle(PQ, 0, 0, 1.0));
    EXPECT_NEAR(v.y, std::cosh(M_PI / 2), 1e-14);
}

TEST(Quadrupole, ThinLensLimit) {
    // A short thick lens approaches the thin kick of focal length 1 / (K1 L).
    const double K1 = 2.0;
    for (double L : {1e-2, 1e-3, 1e-4}) {
        Quadrupole q(L, PQ, K1);
        const Matrix4 M = transfer_matrix(q, PQ);
        EXPECT_NEAR(M[1][0], -K1 * L, 2 * K1 * K1 * L * L * L) << L;
        EXPECT_NEAR(M[3][2], K1 * L, 2 * K1 * K1 * L * L * L) << L;
    }
    // The thin quadrupole itself, kappa = S / (Pc/Q); its own rigidity counts.
    Quadrupole thin(0.0, 0.3 * PQ); // kappa 0.3 / m at PQ
    for (int steps : {1, 2}) {
        thin.set_nsteps(steps);
        const Particle p = tracked(thin, particle(2 * PQ, 1.0, 0.0, 2.0, 0.0));
        EXPECT_NEAR(p.xp, -0.15, 1e-15);
        EXPECT_NEAR(p.yp, 0.3, 1e-15);
        EXPECT_EQ(p.x, 1.0);
        EXPECT_EQ(p.t, 0.0);
    }
}

TEST(Quadrupole, StepsComposeAndAxisTimeIsLengthOverBeta) {
    struct Case {
        double K1, L;
        int n;
    };
    for (const Case &c : {Case{1.2, 0.5, 7}, Case{-1.2, 0.5, 3}, Case{0.0, 0.4, 5}}) {
        Quadrupole one(c.L, PQ, c.K1), many(c.L, PQ, c.K1);
        many.set_nsteps(c.n);
        const Particle in = particle(PQ * 1.01, 1.5, -0.7, -0.8, 1.1);
        expect_same_particle(tracked(one, in), tracked(many, in), 1e-12);
        const Particle axis = tracked(many, particle(PQ));
        const double beta = PQ / std::hypot(PQ, PROTON_MASS);
        EXPECT_NEAR(axis.t, 1000 * c.L / beta, 1e-12);
        EXPECT_EQ(axis.x, 0.0);
    }
}

TEST(Quadrupole, DriftTimeHasThePathLength) {
    const double L = 0.7, xp = 3.0, yp = -4.0;
    Quadrupole q(L);
    const Particle p = tracked(q, particle(PQ, 0.0, xp, 0.0, yp));
    const double beta = PQ / std::hypot(PQ, PROTON_MASS);
    EXPECT_NEAR(p.x, L * xp, 1e-14);
    EXPECT_NEAR(p.t, (1000 * L + L * (xp * xp + yp * yp) / 2000) / beta, 1e-12);
}

TEST(Quadrupole, IsSymplecticAndReversible) {
    for (double K1 : {1.2, -3.0}) {
        Quadrupole q(0.5, PQ, K1);
        q.set_nsteps(4);
        expect_symplectic(transfer_matrix(q, PQ), 1e-9);
        Particle in = particle(PQ * 0.98, 2.0, -1.0, -1.5, 0.5, MUON_MASS);
        in.lifetime = 1e6; // the spin step is first order: not reversed exactly, so left out
        const Particle out = tracked(q, in);
        EXPECT_NE(out.x, in.x);
        EXPECT_LT(out.lifetime, in.lifetime);
        expect_same_particle(tracked(q, out, true), in, 1e-9);
    }
}

TEST(Quadrupole, OneStepTurnsTheSpin) {
    Quadrupole q(0.5, PQ, 1.2);
    Particle in = particle(PQ, 3.0, 0.0, 0.0, 0.0, MUON_MASS);
    in.anomalous_magnetic_moment = MUON_G;
    in.Sz = 1.0;
    const Particle out = tracked(q, in);
    EXPECT_GT(std::fabs(out.Sx), 1e-4);
    EXPECT_NEAR(out.Sx * out.Sx + out.Sy * out.Sy + out.Sz * out.Sz, 1.0, 1e-14);
}

TEST(Quadrupole, ApertureLosesAtTheStartOfTheStep) {
    Quadrupole q(1.0, PQ, -4.0); // defocusing in x
    q.set_nsteps(10);
    q.set_aperture(0.002, 0.002, "rectangular"); // 2 mm
    const Particle p = tracked(q, particle(PQ, 1.0));
    ASSERT_FALSE(std::isnan(p.S_lost));
    // x = cosh(2 s) mm passes 2 mm at s = acosh(2) / 2 = 0.66 m: the step starting at 0.7 m loses it
    const double s_cross = std::acosh(2.0) / 2.0;
    EXPECT_NEAR(p.S_lost, std::ceil(s_cross * 10) / 10, 1e-12);
}

TEST(Quadrupole, FieldAndNormalisedStrengths) {
    Quadrupole q(0.5);
    q.set_gradient(2.0); // T/m
    EXPECT_NEAR(q.get_gradient(), 2.0, 1e-14);
    EXPECT_NEAR(q.get_strength(), 2.0 * 0.5 * 299.792458, 1e-12);
    EXPECT_NEAR(q.get_K1L(PQ), 2.0 * 0.5 * 299.792458 / PQ, 1e-14);
    const FieldPair inside = q.get_field(3.0, -2.0, 500.0, 0.0), entrance = q.get_field(3.0, -2.0, 0.0, 0.0);
    EXPECT_NEAR(inside.second[0], -2.0 * 0.002, 1e-15); // g y, T
    EXPECT_NEAR(inside.second[1], 2.0 * 0.003, 1e-15);
    EXPECT_EQ(entrance.second[1], 0.0);
    // Autophase marks: NaN strength, stored K1 read back.
    q.set_K1(NAN, 1.5);
    EXPECT_TRUE(q.needs_autophase());
    EXPECT_EQ(q.get_K1(PQ), 1.5);
    EXPECT_EQ(q.get_K1L(PQ), 0.75);
    EXPECT_THROW(Quadrupole(0.5, NAN), std::invalid_argument); // only P/Q defers the strength
    // A clone is independent.
    auto copy = std::static_pointer_cast<Quadrupole>(q.clone());
    copy->set_strength(1.0);
    EXPECT_TRUE(q.needs_autophase());
    EXPECT_FALSE(copy->needs_autophase());
}

} // namespace

// A bunch with a momentum spread moves each particle with the thick lens of
// its own K1, whatever the sign, size or place in the bunch: K1 = 0 (a
// drift), phases so small that only a relative expm1 keeps the defocusing
// terms, large phases, and ones beyond the vector functions' range.
TEST(Quadrupole, EachParticleFollowsTheThickLensOfItsOwnK1) {
    struct Case {
        double K1, L; // 1/m^2 at PQ, m
    };
    const Case cases[] = {{1.2, 0.5},  {-1.2, 0.5},     {0.0, 0.7},      {1e-14, 0.3},    {-1e-14, 0.3},
                          {3e-7, 1.0}, {-3e-7, 1.0},    {400.0, 1.0},    {-400.0, 1.0},   {-36.0, 4.0},
                          {2.5e3, 2.0}, {-6700.0 * 6700.0, 0.1}, {-1e4, 6.0}};
    constexpr int n = 21; // not a whole number of vector lanes
    for (const Case &c : cases) {
        for (bool backward : {false, true}) {
            Quadrupole q(c.L, PQ, c.K1);
            std::vector<Particle> in;
            for (int i = 0; i < n; ++i) {
                in.push_back(particle(PQ * (0.9 + 0.01 * i), i % 2, (i + 1) % 2, (i + 1) % 2, i % 2));
                if (i == 5)
                    in.back().S_lost = 0.0; // a lost particle stays where it is
            }
            std::vector<Particle> out = in;
            const int from = backward ? 1 : 0, to = backward ? 0 : 1;
            q.track0_chunk(out.data(), out.data() + n, from, to, 1, 0);
            const double ds = backward ? -c.L : c.L;
            for (int i = 0; i < n; ++i) {
                SCOPED_TRACE(testing::Message() << "K1 " << c.K1 << " L " << c.L << " backward " << backward
                                                << " particle " << i);
                if (i == 5) {
                    EXPECT_EQ(out[i].x, in[i].x);
                    continue;
                }
                const double K = c.K1 * PQ / in[i].Pc;
                const Plane x = K == 0 ? Plane{1.0, ds, 0.0} : plane(K, ds), y = K == 0 ? x : plane(-K, ds);
                const double want[4] = {x.C * in[i].x + x.S * in[i].xp, x.C * in[i].xp - x.F * in[i].x,
                                        y.C * in[i].y + y.S * in[i].yp, y.C * in[i].yp - y.F * in[i].y};
                const Coordinates got = coordinates(out[i]);
                for (int j = 0; j < 4; ++j)
                    if (std::isfinite(want[j])) // the largest phases overflow the closed form too
                        EXPECT_NEAR(got[j], want[j], 1e-13 * std::fabs(want[j])) << j;
                // alone it gets the same bits as in the bunch (NaN included)
                Particle alone = in[i];
                q.track0_chunk(&alone, &alone + 1, from, to, 1, 0);
                for (double Particle::*v : {&Particle::x, &Particle::xp, &Particle::y, &Particle::yp, &Particle::t})
                    EXPECT_EQ(std::bit_cast<uint64_t>(alone.*v), std::bit_cast<uint64_t>(out[i].*v));
            }
        }
    }
}
