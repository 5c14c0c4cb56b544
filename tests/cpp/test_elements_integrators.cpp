// Field integration: closed forms of drifts and uniform fields, the order of
// each integrator against a tight reference, losses, reversibility, and the
// reference time of time-dependent fields.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gsl/gsl_errno.h>

#include "bunch_test_support.hpp"
#include "core/hvx.hpp"
#include "elements/integrators/generic_field.hpp"
#include "elements/integrators/pushers.hpp"
#include "elements/integrators/step_types.hpp"
#include "elements/integrators/time_dependent_field.hpp"
#include "elements/magnets/constant_field.hpp"
#include "elements/magnets/drift.hpp"
#include "thread_test_support.hpp"

namespace {

const char *const all_algorithms[] = {"analytic", "leapfrog", "rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams",
                                      "yoshida4"};
constexpr double cB_per_T = 0.299792458; // MV/mm of c B per tesla

Particle proton(double x, double xp, double y, double yp, double Pc) {
    Particle p(x, xp, y, yp, 0.0, Pc);
    p.mass = HVX::protonmass;
    p.Q = 1.0;
    p.N = 1.0;
    return p;
}

Beam beam_of(std::initializer_list<Particle> particles) {
    Bunch6d b(particles.size());
    size_t i = 0;
    for (const Particle &p : particles)
        b.get_particle(i++) = p;
    return Beam(b);
}

Particle tracked(GenericField &e, const Particle &p, bool backward = false) {
    Beam beam = beam_of({p});
    e.track_beam(beam, backward);
    return beam[0].get_particle(0);
}

// A field-free element that is not a ConstantField: it goes through the
// integrators themselves.
class FieldFree : public GenericField {
public:
    using GenericField::GenericField;
    std::shared_ptr<Element> clone() const override { return std::make_shared<FieldFree>(*this); }
    FieldScales field_scales() const override { return {}; } // nothing to resolve
};

// Quadrupole: By = G x, Bx = G y.
class QuadrupoleField : public GenericField {
public:
    double G; // T/m
    QuadrupoleField(double L, double G) : GenericField(L), G(G) {}
    std::shared_ptr<Element> clone() const override { return std::make_shared<QuadrupoleField>(*this); }
    using Element::get_field;
    FieldPair get_field(double x, double y, double, double) const override {
        return {StaticVector<3>(), StaticVector<3>(G * y / 1000, G * x / 1000, 0.0)};
    }
};

// A current loop at the element's middle, to first order off axis: its field
// reaches beyond the element's length. Bz = B0 / (1 + u^2)^(3/2), u = (z - zc) / a.
class LoopField : public GenericField {
public:
    double B0, a; // T, mm
    LoopField(double L, double B0) : GenericField(L), B0(B0), a(250.0 * L) {}
    std::shared_ptr<Element> clone() const override { return std::make_shared<LoopField>(*this); }
    using Element::get_field;
    FieldPair get_field(double x, double y, double z, double) const override {
        const double u = (z - 500.0 * length) / a, s = 1.0 + u * u;
        const double Bz = B0 / std::pow(s, 1.5);
        const double dBz = -3.0 * B0 * u / (a * std::pow(s, 2.5)); // T/mm
        return {StaticVector<3>(), StaticVector<3>(-0.5 * x * dBz, -0.5 * y * dBz, Bz)};
    }
};

// A uniform field that, like a map, does not exist outside [0, L] or, when
// `nan_from` is set, beyond that z (mm).
class MapField : public GenericField {
public:
    StaticVector<3> E, B;
    double nan_from = INFINITY; // mm
    using GenericField::GenericField;
    std::shared_ptr<Element> clone() const override { return std::make_shared<MapField>(*this); }
    using Element::get_field;
    FieldPair get_field(double, double, double z, double) const override {
        if (z < 0.0 || z > 1000.0 * length || z >= nan_from)
            return {StaticVector<3>(NAN, NAN, NAN), StaticVector<3>(NAN, NAN, NAN)};
        return {E, B};
    }
};

// A transverse electric field switched on at z = 300 mm: an adaptive stepper
// asked for an unreachable tolerance cannot step across the jump.
class JumpField : public GenericField {
public:
    using GenericField::GenericField;
    std::shared_ptr<Element> clone() const override { return std::make_shared<JumpField>(*this); }
    using Element::get_field;
    FieldPair get_field(double, double, double z, double) const override {
        return {StaticVector<3>(0.0, z > 300.0 ? 1e9 : 0.0, 0.0), StaticVector<3>()};
    }
};

class Integrators : public RestoresThreadCount {
protected:
    void SetUp() override { gsl_set_error_handler_off(); }
};

TEST_F(Integrators, DriftIsAStraightLineWithEveryAlgorithm) {
    const double L = 1.5; // m
    const Particle p0 = proton(1.0, 2.0, -1.0, 3.0, 100.0);
    const double n = std::sqrt(2.0 * 2.0 + 3.0 * 3.0 + 1e6) / 1000.0;
    const double beta = p0.get_beta();
    for (const char *algorithm : all_algorithms) {
        Drift drift(L);
        FieldFree free_field(L);
        for (GenericField *e : {static_cast<GenericField *>(&drift), static_cast<GenericField *>(&free_field)}) {
            SCOPED_TRACE(algorithm);
            ASSERT_TRUE(e->set_odeint_algorithm(algorithm));
            e->set_nsteps(3);
            const Particle p = tracked(*e, p0);
            ASSERT_TRUE(p.is_valid());
            EXPECT_NEAR(p.x, 1.0 + 2.0 * L, 1e-12);
            EXPECT_NEAR(p.y, -1.0 + 3.0 * L, 1e-12);
            EXPECT_NEAR(p.xp, 2.0, 1e-12);
            EXPECT_NEAR(p.yp, 3.0, 1e-12);
            EXPECT_NEAR(p.t, 1000.0 * L * n / beta, 1e-9);
            EXPECT_EQ(p.Pc, 100.0);
        }
    }
}

TEST_F(Integrators, NeutralParticleCrossesFieldsStraight) {
    ConstantField f(0.8);
    f.set_static_Efield(1e7, -2e7, 3e7);
    f.set_static_Bfield(0.5, -0.3, 1.0);
    Particle p0 = proton(1.0, 2.0, -1.0, 3.0, 100.0);
    p0.Q = 0.0;
    for (const char *algorithm : all_algorithms) {
        SCOPED_TRACE(algorithm);
        f.set_odeint_algorithm(algorithm);
        const Particle p = tracked(f, p0);
        EXPECT_NEAR(p.x, 1.0 + 2.0 * 0.8, 1e-12);
        EXPECT_NEAR(p.y, -1.0 + 3.0 * 0.8, 1e-12);
        EXPECT_NEAR(p.Pc, 100.0, 1e-12);
    }
}

TEST_F(Integrators, PureMagneticFieldKeepsPcBitForBit) {
    ConstantField f(0.7);
    f.set_static_Bfield(0.1, 0.3, 0.2);
    f.set_nsteps(5);
    const Particle p0 = proton(1.0, 20.0, -1.0, -30.0, 123.456789);
    for (const char *algorithm : all_algorithms) {
        SCOPED_TRACE(algorithm);
        f.set_odeint_algorithm(algorithm);
        const Particle p = tracked(f, p0);
        ASSERT_TRUE(p.is_valid());
        EXPECT_NE(p.xp, p0.xp); // it was bent
        EXPECT_EQ(p.Pc, p0.Pc);
    }
}

TEST(Pushers, MagneticHelixTurnRadiusAndMomentum) {
    const double B = 0.5, Pperp = 100.0, Ppar = 20.0; // T, MeV/c
    ParticleT p;
    p.mass = HVX::protonmass;
    p.Q = 1.0;
    p.Px = Pperp, p.Pz = Ppar;
    const double Etot = std::hypot(p.mass, std::hypot(Pperp, Ppar));
    const double omega = cB_per_T * B / Etot; // rad per mm of c t
    const double radius = Pperp / (cB_per_T * B); // mm
    const StaticVector<3> Bv(0.0, 0.0, B);

    ParticleT half = p;
    move_particle_through_Bfield(half, Bv, M_PI / omega);
    EXPECT_NEAR(std::hypot(half.X, half.Y), 2.0 * radius, 1e-9 * radius);
    EXPECT_NEAR(half.get_Pc(), p.get_Pc(), 1e-12 * p.get_Pc());

    ParticleT turns = p;
    for (int i = 0; i < 100; ++i)
        move_particle_through_Bfield(turns, Bv, 2.0 * M_PI / omega / 100.0);
    EXPECT_NEAR(turns.X, 0.0, 1e-9);
    EXPECT_NEAR(turns.Y, 0.0, 1e-9);
    EXPECT_NEAR(turns.Z, Ppar / Etot * 2.0 * M_PI / omega, 1e-9);
    EXPECT_NEAR(turns.Px, Pperp, 1e-10);
    EXPECT_NEAR(turns.get_Pc(), p.get_Pc(), 1e-12 * p.get_Pc());
}

// A particle along a uniform Ez gains Q Ez dz of energy, in the pure electric
// pusher and in the crossed-field one under a weak and a strong Bz, and with
// the integrators. The field is a map's (no field outside
// [0, L]), whose edge value yoshida4's sub-steps outside the element take.
TEST_F(Integrators, UniformEzGainsEnergyQEzDz) {
    const double L = 0.4, Ez = 20e6; // m, V/m
    const Particle p0 = proton(0.0, 0.0, 0.0, 0.0, 200.0);
    for (double Bz : {0.0, 0.01, 1.0}) { // electric, electric-dominated, magnetic-dominated
        for (const char *algorithm : {"analytic", "rk4", "yoshida4"}) {
            SCOPED_TRACE(std::string(algorithm) + " Bz " + std::to_string(Bz));
            MapField f(L);
            f.E = StaticVector<3>(0.0, 0.0, Ez);
            f.B = StaticVector<3>(0.0, 0.0, Bz);
            f.set_nsteps(20);
            f.set_odeint_algorithm(algorithm);
            const Particle p = tracked(f, p0);
            const double tolerance = algorithm[0] == 'a' ? 1e-4 : 1e-7; // MeV
            EXPECT_NEAR(p.get_total_energy() - p0.get_total_energy(), Ez * L / 1e6, tolerance);
        }
    }
}

// Ez along Bz on the axis: the magnetic field turns nothing, so each time step
// adds exactly Q E dt to Pz, also in the electric-dominated branch.
TEST(Pushers, ElectricDominatedBranchGainsExactlyQEdt) {
    ParticleT p;
    p.mass = HVX::protonmass;
    p.Q = 1.0;
    p.Pz = 200.0;
    const double dt = 10.0, E = -50e6; // mm, V/m
    for (int step = 0; step < 5; ++step) {
        const double Pz = p.Pz;
        move_particle_through_EBfield(p, StaticVector<3>(0.0, 0.0, E), StaticVector<3>(0.0, 0.0, 0.1), dt);
        EXPECT_NEAR(p.Pz - Pz, E / 1e9 * dt, 1e-13);
        EXPECT_EQ(p.Px, 0.0);
        EXPECT_EQ(p.Py, 0.0);
    }
}

// E along B (unit n): the momentum along n grows by Q E t, across n it turns
// by the angle W/F times the growth of asinh(P_n / M), M the mass with the
// momentum across; the path follows by integrating each. One time step of
// any length, many turns and a large change of energy included, and back.
TEST(Pushers, TimeStepInEAlongBIsTheClosedForm) {
    const StaticVector<3> n = StaticVector<3>(0.3, -0.2, 1.0) / norm(StaticVector<3>(0.3, -0.2, 1.0));
    const double E = 5e6, B = 2.0, Q = -1.0, m = HVX::protonmass; // V/m, T
    const double F = Q * E * 1e-9, W = Q * cB_per_T * B;              // MeV/c per mm
    const StaticVector<3> P0(30.0, -50.0, 200.0), X0(1.0, -2.0, 0.0);
    const double a0 = dot(P0, n);
    const StaticVector<3> Pt = P0 - a0 * n, nxP = cross(n, Pt);
    const double M = std::sqrt(m * m + dot(Pt, Pt));
    for (double dt : {1.0, 100.0, 1e4, 2e5}) {
        SCOPED_TRACE(dt);
        const double a = a0 + F * dt, phi = W / F * (std::asinh(a / M) - std::asinh(a0 / M));
        const StaticVector<3> P = a * n + std::cos(phi) * Pt - std::sin(phi) * nxP;
        const double gain = dt * (a + a0) / (std::hypot(M, a) + std::hypot(M, a0)); // energy's / F
        const StaticVector<3> X = X0 + gain * n +
                                  (std::sin(phi) * Pt + (std::cos(phi) - 1.0) * nxP) / W;
        ParticleT p;
        p.mass = m, p.Q = Q;
        p.X = X0[0], p.Y = X0[1], p.Z = X0[2];
        p.Px = P0[0], p.Py = P0[1], p.Pz = P0[2];
        move_particle_through_EBfield(p, E * n, B * n, dt);
        const double scale = norm(P) + norm(P0);
        EXPECT_NEAR(p.Px, P[0], 1e-12 * scale);
        EXPECT_NEAR(p.Py, P[1], 1e-12 * scale);
        EXPECT_NEAR(p.Pz, P[2], 1e-12 * scale);
        EXPECT_NEAR(norm(StaticVector<3>(p.X, p.Y, p.Z) - X), 0.0, 1e-12 * (dt + 1.0));
        move_particle_through_EBfield(p, E * n, B * n, -dt);
        EXPECT_NEAR(norm(StaticVector<3>(p.Px, p.Py, p.Pz) - P0), 0.0, 1e-12 * scale);
        EXPECT_NEAR(norm(StaticVector<3>(p.X, p.Y, p.Z) - X0), 0.0, 1e-12 * (dt + 1.0));
    }
}

// E across B (E along x, B along z), the field of every TM mode: the energy
// less Q E' X, P_y + Q cB' X and P_z stay what they were, over steps from a
// thousandth of a mm to many turns, where B is the stronger (a turn in the
// drift frame) and where E is (a hyperbola); and a step back returns.
TEST(Pushers, TimeStepInEAcrossBKeepsTheInvariants) {
    const double E = 5e6, Q = -1.0, m = HVX::protonmass; // V/m
    for (double B : {0.1, 0.01}) {                        // T: cB' 6 and 0.6 times E'
        for (double dt : {1e-3, 1.0, 100.0, 1e4}) {
            SCOPED_TRACE(std::to_string(B) + " T, dt " + std::to_string(dt));
            ParticleT p;
            p.mass = m, p.Q = Q;
            p.X = 1.0, p.Y = -2.0, p.Z = 0.5;
            p.Px = 30.0, p.Py = -50.0, p.Pz = 200.0;
            const ParticleT p0 = p;
            const auto energy = [&](const ParticleT &q) { return q.get_total_energy() - Q * E * 1e-9 * q.X; };
            const auto canonical = [&](const ParticleT &q) { return q.Py + Q * cB_per_T * B * q.X; };
            const StaticVector<3> Ev(E, 0.0, 0.0), Bv(0.0, 0.0, B);
            move_particle_through_EBfield(p, Ev, Bv, dt);
            const double scale = p0.get_total_energy() + std::fabs(p.get_total_energy() - p0.get_total_energy());
            EXPECT_NEAR(energy(p), energy(p0), 1e-13 * scale);
            EXPECT_NEAR(canonical(p), canonical(p0), 1e-13 * scale);
            EXPECT_NEAR(p.Pz, p0.Pz, 1e-13 * scale);
            move_particle_through_EBfield(p, Ev, Bv, -dt);
            EXPECT_NEAR(norm(StaticVector<3>(p.Px - p0.Px, p.Py - p0.Py, p.Pz - p0.Pz)), 0.0, 1e-12 * scale);
            EXPECT_NEAR(norm(StaticVector<3>(p.X - p0.X, p.Y - p0.Y, p.Z - p0.Z)), 0.0, 1e-12 * (dt + 1.0));
        }
    }
}

TEST(Pushers, SpaceFormStopsAParticleThatTurnsRound) {
    Particle p = proton(0.0, 0.0, 0.0, 0.0, 200.0);
    const Particle p0 = p;
    EXPECT_FALSE(move_particle_through_EBfield(p, StaticVector<3>(0.0, 0.0, -1e9), StaticVector<3>(), 1000.0));
    EXPECT_EQ(p.Pc, p0.Pc);
    EXPECT_EQ(p.t, p0.t);
}

struct OrderCase {
    const char *algorithm;
    double order;
};

// Error at the exit against an rk8pd reference at a tight tolerance, for N and
// 2N fixed steps (an infinite tolerance: every step whole).
double order_of(const GenericField &field, const char *algorithm, const Particle &p0, int N) {
    auto reference = std::dynamic_pointer_cast<GenericField>(field.clone());
    reference->set_odeint_algorithm("rk8pd");
    reference->set_odeint_epsabs(1e-13);
    reference->set_nsteps(64);
    const Particle ref = tracked(*reference, p0);
    auto error_at = [&](int n) {
        auto e = std::dynamic_pointer_cast<GenericField>(field.clone());
        e->set_odeint_algorithm(algorithm);
        e->set_odeint_epsabs(std::numeric_limits<double>::infinity());
        e->set_nsteps(n);
        const Particle p = tracked(*e, p0);
        return std::hypot(p.x - ref.x, p.y - ref.y) + 1e-3 * std::hypot(p.xp - ref.xp, p.yp - ref.yp);
    };
    return std::log2(error_at(N) / error_at(2 * N));
}

TEST_F(Integrators, EachAlgorithmConvergesWithItsOrder) {
    // rk2 reports order 2 to GSL, for its error estimate; the step itself is
    // third order.
    // leapfrog's kick takes the rates halfway through it: the magnetic one
    // too is of second order.
    const OrderCase cases[] = {{"leapfrog", 2}, {"rk2", 3}, {"rk4", 4}, {"yoshida4", 4}};
    LoopField loop(0.5, 1.5);
    QuadrupoleField quad(0.5, 20.0);
    const Particle p0 = proton(8.0, 10.0, -5.0, 20.0, 200.0);
    for (const GenericField *field : {static_cast<const GenericField *>(&loop), static_cast<const GenericField *>(&quad)})
        for (const OrderCase &c : cases) {
            SCOPED_TRACE(c.algorithm);
            EXPECT_NEAR(order_of(*field, c.algorithm, p0, 16), c.order, 0.35);
        }
}

TEST_F(Integrators, Yoshida4KeepsSpinLengthAndSurvivesMapEdges) {
    MapField map(0.5);
    map.B = StaticVector<3>(0.2, 0.1, 1.0);
    map.set_odeint_algorithm("yoshida4");
    map.set_nsteps(50);
    Particle p0 = proton(3.0, 10.0, -2.0, 5.0, 200.0);
    p0.lifetime = 1e6; // mm
    p0.anomalous_magnetic_moment = HVX::proton_anomalous_magnetic_moment;
    p0.Sx = 0.6, p0.Sy = 0.0, p0.Sz = 0.8;
    const Particle p = tracked(map, p0);
    ASSERT_TRUE(p.is_valid()); // the sub-steps outside [0, L] lent the edge field
    EXPECT_NEAR(norm(p.Sx, p.Sy, p.Sz), 1.0, 1e-8);
    EXPECT_NE(p.Sx, p0.Sx);
    EXPECT_EQ(p.Pc, p0.Pc);
    // c tau spent = path m / P, the path a little longer than L
    const double straight = 1000.0 * 0.5 * p0.mass / 200.0; // mm
    EXPECT_GT(p0.lifetime - p.lifetime, straight);
    EXPECT_LT(p0.lifetime - p.lifetime, 1.01 * straight);
}

TEST(StepTypes, Rk2IsTheThirdOrderTaylorSumOnExponentialGrowth) {
    gsl_odeiv2_system system{[](double, const double y[], double f[], void *) -> int {
                                 for (int i = 0; i < 10; ++i)
                                     f[i] = y[i];
                                 return GSL_SUCCESS;
                             },
                             nullptr, 10, nullptr};
    gsl_odeiv2_step *step = gsl_odeiv2_step_alloc(my_odeiv2_step_rk2, 10);
    double y[10], yerr[10];
    std::fill(y, y + 10, 1.0);
    ASSERT_EQ(gsl_odeiv2_step_apply(step, 0.0, 0.1, y, yerr, nullptr, nullptr, &system), GSL_SUCCESS);
    EXPECT_NEAR(y[0], 1.0 + 0.1 + 0.005 + 0.1 * 0.1 * 0.1 / 6.0, 1e-15);
    EXPECT_NE(yerr[0], 0.0);
    EXPECT_EQ(gsl_odeiv2_step_order(step), 2u);
    gsl_odeiv2_step_free(step);
    gsl_odeiv2_step *y4 = gsl_odeiv2_step_alloc(gsl_odeiv2_step_yoshida4, 10);
    EXPECT_EQ(gsl_odeiv2_step_order(y4), 4u);
    gsl_odeiv2_step_free(y4);
}

TEST(Parallel_ODE_Solver, KeywordsAreExactAndCaseSensitive) {
    Parallel_ODE_Solver s;
    EXPECT_STREQ(s.get_odeint_algorithm(), "rk4");
    ASSERT_TRUE(s.set_odeint_algorithm("rk8pd"));
    bool accepted = true;
    const std::string text = stderr_of([&] { accepted = s.set_odeint_algorithm("RK4"); });
    EXPECT_FALSE(accepted);
    EXPECT_NE(text.find("unknown ODE integration algorithm 'RK4'"), std::string::npos);
    EXPECT_STREQ(s.get_odeint_algorithm(), "rk8pd");
}

// Forward then backward through a longitudinal E with its end-field kicks
// returns the particle. A thin kick's strength depends on the slopes it
// changes (through Pz and beta_z), so undoing it is exact to second order in
// the slopes only: about 1e-6 here.
TEST_F(Integrators, EndFieldsAreReversible) {
    for (const char *algorithm : {"rk4", "rk8pd", "yoshida4"}) {
        SCOPED_TRACE(algorithm);
        ConstantField f(0.5);
        f.set_static_Efield(0.0, 0.0, 20e6);
        f.enable_end_fields();
        f.set_nsteps(20);
        f.set_odeint_algorithm(algorithm);
        const Particle p0 = proton(3.0, 0.5, -2.0, 1.0, 200.0);
        Beam beam = beam_of({p0});
        f.track_beam(beam, false);
        const Particle mid = beam[0].get_particle(0);
        EXPECT_GT(std::fabs(mid.xp - p0.xp), 1e-3); // the kicks did something
        f.track_beam(beam, true);
        const Particle p = beam[0].get_particle(0);
        EXPECT_NEAR(p.x, 3.0, 5e-6);
        EXPECT_NEAR(p.xp, 0.5, 5e-6);
        EXPECT_NEAR(p.y, -2.0, 5e-6);
        EXPECT_NEAR(p.yp, 1.0, 5e-6);
        EXPECT_NEAR(p.Pc, 200.0, 1e-8);
    }
}

TEST_F(Integrators, NaNFieldLosesTheParticleWhereItIsMet) {
    struct Case {
        const char *algorithm;
        double S_lost; // m
    };
    // Steps of 0.25 m, no field from 0.5 m on: the pushers and leapfrog test
    // each step start; a GSL stepper stays where its failing step began
    // (yoshida4 takes 16 in each, a quarter of the field's sixteenth, and
    // its triple jump reaches past it).
    for (const Case c : {Case{"analytic", 0.5}, Case{"leapfrog", 0.5}, Case{"rk4", 0.25}, Case{"yoshida4", 0.484375}}) {
        SCOPED_TRACE(c.algorithm);
        MapField f(1.0);
        f.nan_from = 500.0;
        f.set_nsteps(4);
        f.set_odeint_algorithm(c.algorithm);
        const Particle p = tracked(f, proton(1.0, 1.0, 0.0, 0.0, 200.0));
        EXPECT_EQ(p.S_lost, c.S_lost);
    }
}

TEST_F(Integrators, AnalyticModeLosesAParticleThatTurnsRound) {
    ConstantField f(1.0);
    f.set_static_Efield(0.0, 0.0, -1e9);
    f.set_static_Bfield(0.0, 0.0, 0.01);
    f.set_odeint_algorithm("analytic");
    f.set_nsteps(2);
    // It stops within 21 mm, inside the pusher's step from 15.6 mm (32 in
    // each of the element's): lost where its kinetic energy runs out, not
    // where that step begins.
    const Particle p = tracked(f, proton(0.0, 0.0, 0.0, 0.0, 200.0));
    const double T = std::hypot(HVX::protonmass, 200.0) - HVX::protonmass; // MeV
    EXPECT_NEAR(p.S_lost, T / 1e3, 1e-9);
}

TEST_F(Integrators, GslFailureLosesTheParticlesWhereTheyStoppedAndIsSaidOnce) {
    HVX::number_of_threads = 2;
    JumpField f(1.0);
    f.set_odeint_algorithm("rk4");
    f.set_odeint_epsabs(1e-300); // no step can meet it where the field jumps
    f.odeint_max_steps = 2000;
    Beam beam = beam_of({proton(0.0, 0.0, 0.0, 0.0, 200.0), proton(1.0, 0.0, 0.0, 0.0, 200.0),
                         proton(2.0, 0.0, 0.0, 0.0, 200.0), proton(3.0, 0.0, 0.0, 0.0, 200.0)});
    // Each is lost inside the element, where its driver stopped: none is
    // handed on as if it had crossed, and the pass goes on.
    const std::string text = stderr_of([&] {
        f.track0_initialize(beam, false);
        for (Particle &p : beam[0].get_particles())
            f.track0(p, 0, 1, 1, 0);
        EXPECT_NO_THROW(f.track0_finalize(beam, false));
    });
    EXPECT_EQ(count_of(text, "an error occurred integrating the equations of motion, consider increasing 'nsteps'\n"), 1u);
    EXPECT_EQ(count_of(text, "4 particles are lost where their integration stopped"), 1u);
    for (const Particle &p : beam[0].get_particles()) {
        EXPECT_FALSE(p.is_valid());
        EXPECT_GE(p.S_lost, 0.3);
        EXPECT_LT(p.S_lost, 1.0);
    }
    EXPECT_TRUE(f.gsl_drivers.empty());

    Beam again_beam = beam_of({proton(0.0, 0.0, 0.0, 0.0, 200.0)});
    const std::string again = stderr_of([&] { EXPECT_NO_THROW(f.track_beam(again_beam, false)); });
    EXPECT_EQ(count_of(again, "consider increasing 'nsteps'"), 1u);
    EXPECT_EQ(count_of(again, "1 particle is lost"), 1u);
    EXPECT_FALSE(again_beam[0].get_particles()[0].is_valid());
    EXPECT_TRUE(f.gsl_drivers.empty());
    EXPECT_TRUE(f.ode_systems.empty());
}

TEST_F(Integrators, ConstantFieldRegionIsClosed) {
    ConstantField f(0.25);
    f.set_static_Efield(1.0, 2.0, 3.0);
    f.set_static_Bfield(4.0, 5.0, 6.0);
    for (double z : {0.0, 125.0, 250.0})
        EXPECT_EQ(f.get_field(7.0, -7.0, z, 1.0).second, StaticVector<3>(4.0, 5.0, 6.0));
    for (double z : {-1e-12, 250.0 + 1e-12}) {
        const FieldPair out = f.get_field(0.0, 0.0, z, 0.0);
        EXPECT_EQ(out.first, StaticVector<3>());
        EXPECT_EQ(out.second, StaticVector<3>());
    }
    ConstantField negative(-1.0);
    negative.set_static_Bfield(1.0, 1.0, 1.0);
    EXPECT_EQ(negative.get_field(0.0, 0.0, -500.0, 0.0).second, StaticVector<3>());

    const auto copy = std::dynamic_pointer_cast<ConstantField>(f.clone());
    f.set_static_Bfield(0.0, 0.0, 0.0);
    f.set_length(9.0);
    EXPECT_EQ(copy->get_static_Bfield(), StaticVector<3>(4.0, 5.0, 6.0));
    EXPECT_EQ(copy->get_length(), 0.25);
}

TEST_F(Integrators, DriftWithAFieldIsAConstantField) {
    Drift d(0.6);
    ConstantField c(0.6);
    d.set_static_Bfield(0.0, 0.7, 0.0);
    c.set_static_Bfield(0.0, 0.7, 0.0);
    const Particle p0 = proton(1.0, 2.0, 3.0, 4.0, 150.0);
    const Particle a = tracked(d, p0), b = tracked(c, p0);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.xp, b.xp);
    EXPECT_NE(a.xp, p0.xp);
}

// The fast drift loses particles where the integrators would: the analytic
// mode at the start of a step, a GSL stepper at the start of the step whose
// end (or the triple jump's reach) is outside. A field is integrated in
// several steps of the scheme's own in each of the element's; the drift,
// with no field to resolve, takes the element's: as many as those.
TEST_F(Integrators, DriftApertureLossesMatchTheIntegrators) {
    for (const char *algorithm : all_algorithms) {
        SCOPED_TRACE(algorithm);
        Drift d(1.0);
        FieldFree f(1.0);
        for (GenericField *e : {static_cast<GenericField *>(&d), static_cast<GenericField *>(&f)}) {
            e->set_aperture(0.01, 0.01, "circular"); // 10 mm
            e->set_nsteps(4);
            e->set_odeint_algorithm(algorithm);
        }
        d.set_nsteps(4 * GenericField::steps_in_each_step(d.odeint_algorithm));
        const Particle p0 = proton(0.0, 16.0, 0.0, 0.0, 200.0); // 10 mm reached at 0.625 m
        const Particle a = tracked(d, p0), b = tracked(f, p0);
        EXPECT_EQ(a.S_lost, b.S_lost);
        EXPECT_NEAR(a.x, b.x, 1e-12);
    }
}

TEST(TimeDependentField, FirstEvaluationSetsT0) {
    TimeDependent_Field f(1.0);
    EXPECT_TRUE(f.t0_is_unset());
    EXPECT_TRUE(f.needs_autophase());
    EXPECT_EQ(f.get_t0(), 0.0);
    const FieldPair out = f.get_field(1.0, 2.0, 3.0, 123.4);
    EXPECT_EQ(out.first, StaticVector<3>());
    EXPECT_EQ(out.second, StaticVector<3>());
    EXPECT_TRUE(f.t0_is_set());
    EXPECT_FALSE(f.needs_autophase());
    EXPECT_EQ(f.get_t0(), 123.4);
    f.get_field(0.0, 0.0, 0.0, 999.0);
    EXPECT_EQ(f.get_t0(), 123.4);
}

TEST(TimeDependentField, OneThreadWinsTheLazyT0) {
    for (int round = 0; round < 20; ++round) {
        TimeDependent_Field f;
        std::vector<std::thread> threads;
        std::vector<int> states(8);
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                f.get_field(0.0, 0.0, 0.0, 10.0 + i);
                states[i] = f.t0_state.load();
            });
        for (auto &t : threads)
            t.join();
        const double t0 = f.get_t0();
        EXPECT_TRUE(t0 >= 10.0 && t0 <= 17.0 && t0 == std::floor(t0));
        for (int s : states)
            EXPECT_EQ(s, TimeDependent_Field::T0_SET);
    }
}

TEST(TimeDependentField, ChainsFollowTheirLastPartnerAndRefuseCycles) {
    auto a = std::make_shared<TimeDependent_Field>(), b = std::make_shared<TimeDependent_Field>(),
         c = std::make_shared<TimeDependent_Field>();
    a->synchronize_with(b);
    b->synchronize_with(c);
    c->set_t0(5.0);
    EXPECT_EQ(a->get_t0(), 5.0);
    EXPECT_FALSE(a->needs_autophase());
    c->set_t0(7.5);
    EXPECT_EQ(a->get_t0(), 7.5);
    a->synchronize_with(a);
    EXPECT_TRUE(a->t0_is_synchronized());

    const std::string text = stderr_of([&] { c->synchronize_with(a); });
    EXPECT_NE(text.find("cycle"), std::string::npos);
    EXPECT_TRUE(c->t0_is_set());
    EXPECT_EQ(c->get_t0(), 7.5);

    const auto copy = std::dynamic_pointer_cast<TimeDependent_Field>(a->clone());
    EXPECT_TRUE(copy->t0_is_synchronized());
    EXPECT_EQ(copy->t0_partner, b);
    a->unset_t0();
    EXPECT_EQ(a->get_t0(), 0.0);
}

} // namespace

// ConstantField's own kernels (the analytic block loop, the right-hand side
// with the field inline) against the generic integration of the same field:
// the same numbers bit for bit, block edges, aperture losses and a lifetime
// that runs out inside the element included.
TEST_F(Integrators, ConstantFieldKernelsMatchTheGenericIntegration) {
    class SameField : public GenericField { // ConstantField's field, reached virtually
    public:
        StaticVector<3> E, B;
        using GenericField::GenericField;
        std::shared_ptr<Element> clone() const override { return std::make_shared<SameField>(*this); }
        using Element::get_field;
        FieldPair get_field(double, double, double z, double) const override {
            if (z < 0.0 || z > 1000.0 * length)
                return {StaticVector<3>(), StaticVector<3>()};
            return {E, B};
        }
        FieldScales field_scales() const override { // ConstantField's
            FieldScales s;
            s.B = norm(B), s.E = norm(E);
            return s;
        }
    };
    struct Fields {
        StaticVector<3> E, B; // V/m, T
    };
    // By bends by some 25 mm over the element; the bunch is wider than the aperture
    const Fields fields[] = {{StaticVector<3>(), StaticVector<3>(0.0, 0.02, 0.05)},
                             {StaticVector<3>(1e5, 0.0, 5e5), StaticVector<3>(0.0, 0.02, 0.01)}};
    HVX::number_of_threads = 3;
    for (const char *algorithm : {"analytic", "rk4", "yoshida4"})
        for (const Fields &f : fields) {
            SCOPED_TRACE(algorithm);
            ConstantField c(0.8);
            SameField g(0.8);
            c.set_static_Efield(f.E[0], f.E[1], f.E[2]);
            c.set_static_Bfield(f.B[0], f.B[1], f.B[2]);
            g.E = f.E, g.B = f.B;
            for (GenericField *e : {static_cast<GenericField *>(&c), static_cast<GenericField *>(&g)}) {
                e->set_aperture(0.03, 0.03, "circular"); // 30 mm
                e->set_nsteps(7);
                e->set_odeint_algorithm(algorithm);
            }
            Bunch6d b(700); // several blocks per thread
            for (size_t i = 0; i < b.size(); ++i) {
                Particle &p = b.get_particle(i);
                p = proton(0.12 * double(i) - 40.0, 0.05 * double(i % 41), 1.0, -2.0, 80.0 + double(i % 13));
                if (i % 97 == 0)
                    p.lifetime = 50.0; // mm: spent inside the element
            }
            Beam a(b), r(b);
            c.track_beam(a, false);
            g.track_beam(r, false);
            size_t lost = 0;
            for (size_t i = 0; i < b.size(); ++i) {
                const Particle &p = a[0].get_particle(i), &q = r[0].get_particle(i);
                ASSERT_EQ(std::isnan(p.S_lost), std::isnan(q.S_lost)) << i;
                lost += !std::isnan(p.S_lost);
                if (!std::isnan(p.S_lost))
                    EXPECT_EQ(p.S_lost, q.S_lost) << i;
                for (double Particle::*m : {&Particle::x, &Particle::xp, &Particle::y, &Particle::yp, &Particle::t,
                                            &Particle::Pc, &Particle::lifetime})
                    EXPECT_EQ(p.*m, q.*m) << i;
            }
            EXPECT_GT(lost, 0u);
            EXPECT_LT(lost, b.size());
        }
}
