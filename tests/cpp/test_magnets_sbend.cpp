/*
 * Checks the sector bend against closed forms for its body, pole faces, thin limit and spin
 * advance, and against itself when split into steps or run backward. Coordinates are relative to
 * the curved reference orbit, so a particle at the design P/Q on the axis keeps x and xp at zero.
 * Face kicks are applied by the initialize and finalize calls around the body steps, and their
 * roles swap in a backward pass. Angle, length, curvature and field are tied together, so changing
 * one through a setter must carry the others along.
 */
#include <cmath>

#include "elements/magnets/sbend.hpp"
#include "magnet_test_support.hpp"

namespace {

constexpr double PQ = 100.0; // MeV/c

TEST(SBend, BodyMatrixAndDispersion) {
    const double L = 1.0, theta = 0.1, rho = L / theta;
    SBend b(L, theta, PQ);
    const Matrix4 M = transfer_matrix(b, PQ);
    // Sector bend, weak focusing h^2 in x, drift in y.
    EXPECT_NEAR(M[0][0], std::cos(theta), 1e-10);
    EXPECT_NEAR(M[0][1], rho * std::sin(theta), 1e-10);
    EXPECT_NEAR(M[1][0], -std::sin(theta) / rho, 1e-10);
    EXPECT_NEAR(M[1][1], std::cos(theta), 1e-10);
    EXPECT_NEAR(M[2][3], L, 1e-10);
    EXPECT_NEAR(M[0][0], 0.995004, 1e-6);
    EXPECT_NEAR(M[0][1], 0.998334, 1e-6);
    EXPECT_NEAR(M[1][0], -0.00998334, 1e-8);
    // Off-momentum on the axis: x = rho delta (1 - cos(theta / sqrt(1 + delta))).
    const double delta = 0.001;
    const Particle p = tracked(b, particle(PQ * (1 + delta)));
    // The particle oscillates about its own orbit at rho delta = 10 mm, starting from x = 0. With
    // the phase 0.09995 rad it ends at about 0.0499 mm.
    EXPECT_NEAR(p.x, 1000 * delta * rho * (1 - std::cos(theta / std::sqrt(1 + delta))), 1e-13);
    // R16, R26 to first order in delta.
    const double d = 1e-7;
    // A tiny d makes the second-order terms negligible; dividing by 1000 turns mm and mrad into m
    // and rad.
    const Particle q = tracked(b, particle(PQ * (1 + d)));
    EXPECT_NEAR(q.x / 1000 / d, rho * (1 - std::cos(theta)), 1e-7);
    EXPECT_NEAR(q.x / 1000 / d, 0.0499583, 1e-7);
    EXPECT_NEAR(q.xp / 1000 / d, std::sin(theta), 1e-7);
}

TEST(SBend, ReferenceOrbitStaysAndTakesLengthOverBeta) {
    SBend b(2.0, 0.3, PQ);
    b.set_nsteps(5);
    const Particle p = tracked(b, particle(PQ));
    EXPECT_NEAR(p.x, 0.0, 1e-13);
    EXPECT_NEAR(p.xp, 0.0, 1e-13);
    EXPECT_NEAR(p.t, 2000.0 / (PQ / std::hypot(PQ, PROTON_MASS)), 1e-10);
}

TEST(SBend, StepsComposeSymplecticAndReversible) {
    struct Case {
        double L, angle, K1, E1, E2, hgap, fint;
        int n;
    };
    // A bare body, then a focusing gradient with rotated faces and a fringe gap, then a bend to
    // the other side with the gradient reversed.
    for (const Case &c : {Case{1.0, 0.1, 0.0, 0.0, 0.0, 0.0, 0.0, 4}, Case{1.5, 0.4, 0.8, 0.1, -0.05, 0.03, 0.5, 7},
                          Case{0.8, -0.2, -1.5, 0.2, 0.15, 0.02, 0.4, 3}}) {
        SBend one(c.L, c.angle, PQ, c.E1, c.E2), many(c.L, c.angle, PQ, c.E1, c.E2);
        for (SBend *b : {&one, &many}) {
            b->set_K1(c.K1);
            b->set_hgap(c.hgap);
            b->set_fint(c.fint);
        }
        many.set_nsteps(c.n);
        const Particle in = particle(PQ * 1.02, 1.5, -0.7, -0.8, 1.1);
        // Splitting the body must not repeat the face kicks: they count once per pass whatever the
        // number of steps.
        expect_same_particle(tracked(one, in), tracked(many, in), 1e-10);
        expect_symplectic(transfer_matrix(many, PQ * 1.02), 1e-9);
        Particle p = in;
        p.lifetime = 1e5;
        const Particle out = tracked(many, p);
        // Makes sure the magnet did something, since an identity map would pass the round trip
        // below too.
        EXPECT_GT(std::fabs(out.xp - p.xp), 1e-3);
        expect_same_particle(tracked(many, out, true), p, 1e-10);
        // tracking leaves the element as it was
        EXPECT_EQ(many.get_K0(), c.L == 0 ? 0.0 : c.angle / c.L);
        EXPECT_EQ(many.get_h(), many.get_K0());
        EXPECT_EQ(many.get_K1(), c.K1);
    }
}

TEST(SBend, PoleFaceKicks) {
    struct Case {
        double E, hgap, fint;
    };
    const double L = 1.0, angle = 0.2, h = angle / L;
    for (const Case &c : {Case{0.15, 0.0, 0.0}, Case{0.15, 0.03, 0.5}, Case{0.0, 0.03, 0.5}, Case{-0.1, 0.02, 0.7}}) {
        // The exit face gets a different angle, 0.3, so that using the wrong face would show in
        // the entrance kick.
        SBend b(L, angle, PQ, c.E, 0.3);
        b.set_hgap(c.hgap);
        b.set_fint(c.fint);
        Bunch6d bunch(1);
        bunch.get_particle(0) = particle(PQ, 2.0, 0.5, -3.0, 0.25);
        b.track0_initialize(bunch, false);
        // A reference into the bunch, so the checks after the backward call read the updated
        // particle.
        const Particle &p = bunch.get_particle(0);
        // The fringe field weakens the vertical kick as if the face were turned by psi less; a
        // zero gap or fint gives psi = 0.
        const double psi = h * 2 * c.hgap * c.fint * (1 + std::sin(c.E) * std::sin(c.E)) / std::cos(c.E);
        EXPECT_NEAR(p.xp, 0.5 + h * std::tan(c.E) * 2.0, 1e-15);
        // The sign is plus because y is -3 mm. In the first case h tan(E) = 0.03023, so xp becomes
        // 0.5605 and yp 0.3407.
        EXPECT_NEAR(p.yp, 0.25 + h * std::tan(c.E - psi) * 3.0, 1e-15);
        // the backward pass ends on the entrance face with the inverse kick
        b.track0_finalize(bunch, true);
        EXPECT_NEAR(p.xp, 0.5, 1e-15);
        EXPECT_NEAR(p.yp, 0.25, 1e-15);
    }
}

TEST(SBend, RectangularBendConversion) {
    const SBend b = RBend(2.0, 0.2, PQ);
    // The length given is the straight one and the element stores the arc: 2 * 0.1 / sin(0.1) =
    // 2.00334 m. Each face takes half the bend angle.
    EXPECT_NEAR(b.get_length(), 0.1 * 2.0 / std::sin(0.1), 1e-15);
    EXPECT_EQ(b.get_E1(), 0.1);
    EXPECT_EQ(b.get_E2(), 0.1);
    EXPECT_NEAR(b.get_h(), 0.2 / b.get_length(), 1e-15);
    const SBend straight = RBend(2.0, 0.0, PQ, 0.05);
    // At zero angle the ratio would be 0/0; the length must come back exactly.
    EXPECT_EQ(straight.get_length(), 2.0);
    EXPECT_EQ(straight.get_E1(), 0.05);
    // the series branches join the closed form
    for (double a : {0.03, 0.001, 1e-5})
        EXPECT_NEAR(RBend(1.0, a, PQ).get_length(), (a / 2) / std::sin(a / 2), 1e-15) << a;
}

TEST(SBend, ThinBendIsTheZeroLengthLimit) {
    SBend thin(0.0, 0.05, PQ);
    thin.set_nsteps(3);
    EXPECT_EQ(tracked(thin, particle(PQ)).xp, 0.0);
    const Particle p = tracked(thin, particle(PQ * 1.01));
    // Slopes are measured from the reference orbit, so only the difference in bending remains: 50
    // mrad * (1 - 1/1.01) = 0.495 mrad. The three steps set above must not change that total.
    EXPECT_NEAR(p.xp, 1000 * 0.05 * (1 - 1 / 1.01), 1e-12);
    EXPECT_NEAR(p.xp, 0.4950, 1e-4);
    // a vanishing length at the same angle: the same deflection, to first order in the angle
    SBend shortb(1e-7, 0.05, PQ);
    // The allowance is a relative 0.05^2 / 5 = 5e-4, for the higher orders in the angle that the
    // thin kick omits.
    EXPECT_NEAR(tracked(shortb, particle(PQ * 1.01)).xp, p.xp, p.xp * 0.05 * 0.05 / 5);
    // gradient part of the thin kick, backward undoes it
    thin.set_K1L(0.4);
    const Particle k = tracked(thin, particle(PQ, 2.0, 0.0, 1.0, 0.0));
    // -K1L x = -0.4 * 2; in y the sign flips, giving 0.4 * 1.
    EXPECT_NEAR(k.xp, -0.8, 1e-14);
    EXPECT_NEAR(k.yp, 0.4, 1e-14);
    EXPECT_NEAR(tracked(thin, k, true).xp, 0.0, 1e-14);
}

TEST(SBend, SpinAdvanceIsGGammaThetaAgainstTheMomentum) {
    const double Pc = 500.0, L = 2.0, theta = 0.6;
    const double gamma = std::hypot(Pc, MUON_MASS) / MUON_MASS;
    for (double G : {MUON_G, 0.0})
        for (int steps : {1, 10}) {
            SBend b(L, theta, Pc);
            b.set_nsteps(steps);
            Particle in = particle(Pc, 0, 0, 0, 0, MUON_MASS);
            in.anomalous_magnetic_moment = G;
            in.Sz = 1.0;
            const Particle out = tracked(b, in);
            // Both angles are taken from z in the bending plane, so the difference is the spin's
            // turn relative to the momentum. With G = 0 the two turn together and it vanishes.
            const double to_momentum = std::atan2(out.Sx, out.Sz) - std::atan2(out.xp, 1000.0);
            EXPECT_NEAR(to_momentum, -G * gamma * theta, 1e-12) << G << " " << steps;
            if (G != 0.0) {
                EXPECT_NEAR(to_momentum, -0.003384, 1e-6);
            }
        }
}

TEST(SBend, FieldAndSetters) {
    SBend b(2.0, 0.4, PQ);
    // Far off axis and before the entrance on purpose: the field is expected to be uniform, h P/Q
    // / 299.79 = 0.0667 T, without a cut at the faces.
    const FieldPair f = b.get_field(1e6, 0, -5, 0);
    EXPECT_NEAR(f.second[1], 0.2 * PQ / 299.792458, 1e-15);
    b.set_angled(30);
    EXPECT_NEAR(b.get_angle(), M_PI / 6, 1e-15);
    EXPECT_NEAR(b.get_K0(), M_PI / 12, 1e-15);
    b.set_Bfield(0.5);
    EXPECT_NEAR(b.get_Bfield(), 0.5, 1e-15);
    EXPECT_EQ(b.get_h(), b.get_K0());
    // The 2 m length stays fixed, so a new field changes the angle as well as K0 and h.
    EXPECT_NEAR(b.get_angle(), 2 * b.get_K0(), 1e-15);
    b.set_gradient(3.0);
    EXPECT_NEAR(b.get_gradient(), 3.0, 1e-14);
    b.set_P_over_Q(NAN);
    EXPECT_TRUE(b.needs_autophase());
}

} // namespace
