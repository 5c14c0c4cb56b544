#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gsl/gsl_errno.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "bunch_test_support.hpp"
#include "stop_test_support.hpp"
#include "collective_effects/space_charge.hpp"
#include "elements/magnets/constant_field.hpp"
#include "thread_test_support.hpp"
#include "tracking/bpm.hpp"
#include "tracking/lattice.hpp"
#include "tracking/screen.hpp"
#include "tracking/volume.hpp"
#include "tracking/volume_tracking.hpp"

namespace {

constexpr double P_ref = 100.0; // MeV/c
constexpr double m_p = HVX::protonmass;

ParticleT particle(double X, double Y, double Z, double Px, double Py, double Pz, double mass = m_p, double Q = 1) {
    ParticleT p;
    p.mass = mass, p.Q = Q, p.N = 1;
    p.X = X, p.Y = Y, p.Z = Z, p.Px = Px, p.Py = Py, p.Pz = Pz;
    return p;
}

BeamT beam_of(std::vector<ParticleT> ps, double t = 0.0) {
    Bunch6dT b;
    b.get_particles() = std::move(ps);
    b.t = t;
    return BeamT(b);
}

MatrixNd frame_row(double z, double yaw) { // plane at z mm turned by yaw about y
    MatrixNd m(1, 7);
    const double row[7] = {0, 0, z, std::cos(yaw / 2), 0, std::sin(yaw / 2), 0};
    for (int j = 0; j < 7; ++j)
        m(0, j) = row[j];
    return m;
}

// The cyclotron orbit in a uniform Bz: one period of c*t, mm.
double period_mm(double P, double B, double mass) {
    const double rho = P / (0.299792458 * B); // mm
    const double beta = P / std::hypot(P, mass);
    return 2 * M_PI * rho / beta;
}

struct Orbit {
    double dx, dP; // mm, MeV/c: distance from the exact orbit, change of |P|
};

// The orbit from the origin along x, a positive charge turning towards -y,
// after the given part of a period.
Orbit one_turn(const std::string &algorithm, double steps_per_turn, double eps = 1e-10, double turns = 1.0) {
    Volume v;
    v.set_static_Bfield(0, 0, 1.0);
    v.odeint_algorithm = algorithm;
    v.odeint_epsabs = eps;
    const double T = period_mm(P_ref, 1.0, m_p);
    v.set_length(1e6); // the step is the one asked for, not the volume's length
    v.t_max_mm = turns * T;
    v.dt_mm = T / steps_per_turn;
    const BeamT out = v.track_beamt(beam_of({particle(0, 0, 0, P_ref, 0, 0)}));
    const ParticleT &p = out[0].get_particle(0);
    EXPECT_NEAR(out[0].t, turns * T, 1e-9 * T);
    const double rho = P_ref / 0.299792458, phi = 2 * M_PI * turns; // mm, rad
    return {std::hypot(p.X - rho * std::sin(phi), p.Y + rho * (1 - std::cos(phi)), p.Z), p.get_Pc() - P_ref};
}

class VolumeTracking : public RestoresThreadCount {
protected:
    void SetUp() override {
        RestoresThreadCount::SetUp();
        gsl_set_error_handler_off();
    }
};

TEST_F(VolumeTracking, HelixClosesAfterOnePeriod) {
    EXPECT_LT(one_turn("analytic", 7).dx, 1e-9);
    EXPECT_NEAR(one_turn("analytic", 7).dP, 0.0, 1e-10);
    // The fixed-step integrators against their order: halving the step
    // divides the miss by 2^order. Leapfrog's kick turns the momentum at
    // the energy halfway through it: second order in a magnetic field.
    // yoshida4 turns the momentum by exact angles, so its orbit closes after
    // a period; its order shows on the way round. The field bounds a step to
    // a turn of 0.05 rad times the scheme's share (1/4): the steps asked for
    // here are shorter, so that they are the ones taken.
    struct Order {
        const char *name;
        double steps, order, turns;
    };
    for (const Order &c : {Order{"leapfrog", 800, 2, 1.0}, Order{"yoshida4", 520, 4, 0.3}}) {
        SCOPED_TRACE(c.name);
        const Orbit o1 = one_turn(c.name, c.steps, 1e-10, c.turns), o2 = one_turn(c.name, 2 * c.steps, 1e-10, c.turns);
        EXPECT_GT(o1.dx, 1e-9); // still measurable
        EXPECT_NEAR(std::log2(o1.dx / o2.dx), c.order, 0.25);
    }
    EXPECT_LT(one_turn("yoshida4", 50).dx, 1e-9);
    EXPECT_NEAR(one_turn("yoshida4", 50).dP, 0.0, 1e-10);
    for (const char *name : {"rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams"}) {
        SCOPED_TRACE(name);
        const Orbit o = one_turn(name, 10, 1e-9);
        EXPECT_LT(o.dx, 1e-4);
        EXPECT_LT(std::fabs(o.dP), 1e-6);
    }
}

// The host asks to stop: the volume's run ends in HVX::Interrupted with its
// options and elements back; a lattice holding it ends its loop quietly
// after the entrance row.
TEST_F(VolumeTracking, AStopRequestEndsTheRun) {
    auto v = std::make_shared<Volume>();
    v->set_static_Bfield(0, 0, 1.0);
    v->add_ref(std::make_shared<Screen>(), 0, 0, 0.1); // out of the element list while tracking
    v->t_max_mm = 1e6;
    v->dt_mm = 1;
    const size_t elements = v->elements.size();
    Lattice line;
    line.append(v);
    StoppingHost host;
    EXPECT_THROW(v->track_beamt(beam_of({particle(0, 0, 0, 0, 0, P_ref)})), HVX::Interrupted);
    EXPECT_EQ(v->t_max_mm, 1e6);
    EXPECT_EQ(v->elements.size(), elements);
    Beam b(Bunch6d(m_p, 1.0, 1.0, MatrixNd(1, 6, 0.0)));
    EXPECT_EQ(line.track_beam(b, false).rows.size(), 1u);
}

TEST_F(VolumeTracking, UniformEzGivesQEzDz) {
    Volume v;
    const double Ez = 1e6; // V/m
    v.set_static_Efield(0, 0, Ez);
    v.odeint_algorithm = "rk8pd";
    v.odeint_epsabs = 1e-12;
    v.t_max_mm = 500;
    v.dt_mm = 50;
    const ParticleT p0 = particle(0, 0, 0, 0, 0, P_ref);
    const ParticleT p = v.track_beamt(beam_of({p0}))[0].get_particle(0);
    const double gain = p.get_total_energy() - p0.get_total_energy(); // MeV
    EXPECT_NEAR(gain, Ez * 1e-6 * (p.Z - p0.Z) / 1000.0, 1e-10);
}

TEST_F(VolumeTracking, SpinTurnsByTwoPiAGammaPerTurn) {
    for (const char *name : {"rk8pd", "analytic", "leapfrog", "yoshida4"}) {
        SCOPED_TRACE(name);
        Volume v;
        v.set_static_Bfield(0, 0, 1.0);
        v.odeint_algorithm = name;
        v.odeint_epsabs = 1e-12;
        const double T = period_mm(P_ref, 1.0, m_p);
        v.set_length(1e6);
        v.t_max_mm = T;
        v.dt_mm = T / 2000;
        ParticleT p = particle(0, 0, 0, P_ref, 0, 0);
        p.anomalous_magnetic_moment = HVX::proton_anomalous_magnetic_moment;
        p.Sx = 1;
        ParticleT fixed = p;
        fixed.anomalous_magnetic_moment = std::nan("");
        const BeamT out = v.track_beamt(beam_of({p, fixed}));
        const double phi = 2 * M_PI * p.anomalous_magnetic_moment * p.get_gamma();
        const ParticleT &s = out[0].get_particle(0);
        if (std::string(name) == "leapfrog") {
            // Its first-order spin steps keep the angle, not the length.
            EXPECT_NEAR(std::atan2(std::fabs(s.Sy), s.Sx), std::atan2(std::fabs(std::sin(phi)), std::cos(phi)), 1e-2);
        } else {
            EXPECT_NEAR(s.Sx, std::cos(phi), 1e-6);
            EXPECT_NEAR(std::fabs(s.Sy), std::fabs(std::sin(phi)), 1e-6);
        }
        EXPECT_NEAR(s.Sz, 0.0, 1e-9);
        const ParticleT &f = out[0].get_particle(1);
        EXPECT_EQ(f.Sx, 1.0);
        EXPECT_EQ(f.Sy, 0.0);
    }
}

// The pusher advances particles in blocks; what one particle does must not
// depend on its neighbours in the block: each is tracked alone and then among
// others of other species, birth times, lifetimes and fates.
TEST_F(VolumeTracking, LeapfrogParticleIndependentOfItsBlock) {
    std::vector<ParticleT> ps;
    for (int k = 0; k < 37; ++k) { // more than two blocks, the last one partial
        ParticleT p = particle(0.1 * k - 2, 0.05 * k, 0, 0.3 * (k % 5), -0.2 * (k % 3), P_ref * (1 + 0.01 * k));
        p.id = k;
        switch (k % 6) {
        case 1: p.mass = HVX::electronmass, p.Q = -1; break;
        case 2: p.t0 = 40.0 * (k % 4); break;                  // born during the run
        case 3: p.lifetime = 50; break;                         // decays on the way
        case 4: p.X = 30; break;                                // outside the aperture
        case 5: p.anomalous_magnetic_moment = 1.79, p.Sx = 1; break;
        }
        ps.push_back(p);
    }
    // Without an aperture a block of particles without spin takes every step
    // of a chunk in one call, and a block holding a spin is gated step by
    // step: a particle tracked alone and in a block takes both ways.
    for (const bool aperture : {true, false}) {
        SCOPED_TRACE(aperture ? "aperture" : "no aperture");
        auto track = [aperture](std::vector<ParticleT> in, std::vector<ParticleT> &lost) {
            Volume v;
            v.set_static_Bfield(0.1, 0, 0.5);
            v.set_static_Efield(0, 2e5, 1e6);
            if (aperture)
                v.set_aperture(0.02, 0.02, "circular");
            v.odeint_algorithm = "leapfrog";
            v.set_length(1e6);
            v.t_max_mm = 300;
            v.dt_mm = 7;
            const BeamT out = v.track_beamt(beam_of(std::move(in)));
            lost.insert(lost.end(), v.lost_particles.begin(), v.lost_particles.end());
            return out[0].get_particles();
        };
        std::vector<ParticleT> lost_together, lost_alone;
        std::vector<ParticleT> together = track(ps, lost_together), alone;
        for (const ParticleT &p : ps)
            for (const ParticleT &q : track({p}, lost_alone))
                alone.push_back(q);
        for (auto *list : {&together, &alone, &lost_together, &lost_alone})
            std::sort(list->begin(), list->end(), [](const ParticleT &a, const ParticleT &b) { return a.id < b.id; });
        ASSERT_EQ(together.size(), alone.size());
        ASSERT_EQ(lost_together.size(), lost_alone.size());
        EXPECT_GE(lost_alone.size(), aperture ? 6u : 3u); // the lifetime took some, and the aperture where set
        for (size_t i = 0; i < together.size(); ++i) {
            const ParticleT &a = together[i], &b = alone[i];
            SCOPED_TRACE(a.id);
            for (auto m : {&ParticleT::X, &ParticleT::Y, &ParticleT::Z, &ParticleT::Px, &ParticleT::Py, &ParticleT::Pz,
                           &ParticleT::Sx, &ParticleT::Sy, &ParticleT::Sz, &ParticleT::lifetime})
                EXPECT_EQ(a.*m, b.*m);
        }
        for (size_t i = 0; i < lost_alone.size(); ++i)
            EXPECT_EQ(lost_together[i].t_lost, lost_alone[i].t_lost);
    }
}

TEST_F(VolumeTracking, LifetimeRunsDownByOneOverGamma) {
    for (const char *name : {"analytic", "leapfrog", "rk4", "msadams", "yoshida4"}) {
        SCOPED_TRACE(name);
        const bool driver = std::string(name) != "analytic" && std::string(name) != "leapfrog";
        Volume v;
        v.odeint_algorithm = name;
        v.set_length(1e6);
        v.t_max_mm = 300;
        v.dt_mm = 30;
        ParticleT p = particle(0, 0, 0, 0, 0, P_ref), short_lived = p;
        p.lifetime = 1000;
        short_lived.lifetime = 100; // runs out after 100 * gamma
        short_lived.id = 7;
        const BeamT out = v.track_beamt(beam_of({p, short_lived}));
        ASSERT_EQ(out[0].size(), 1u);
        EXPECT_NEAR(out[0].get_particle(0).lifetime, 1000 - 300 / p.get_gamma(), 1e-9);
        ASSERT_EQ(v.lost_particles.size(), 1u);
        EXPECT_EQ(v.lost_particles[0].id, 7);
        // The pushers stop at the step where it runs out; a driver at the chunk's end.
        EXPECT_GE(v.lost_particles[0].t_lost, 100 * p.get_gamma() - 30);
        EXPECT_LE(v.lost_particles[0].t_lost, driver ? 300 : 100 * p.get_gamma() + 30);
    }
}

TEST_F(VolumeTracking, CrossingOfATiltedExitPlane) {
    Volume v;
    const double yaw = 0.3, z1 = 100;
    v.set_s1(frame_row(z1, yaw));
    v.odeint_algorithm = "rk4";
    v.odeint_epsabs = 1e-10;
    v.dt_mm = 7;
    const ParticleT p0 = particle(2, -1, 0, 3, 1, P_ref);
    v.track_beamt(beam_of({p0}));
    ASSERT_EQ(v.bunches_at_s1.size(), 1u);
    ASSERT_EQ(v.bunches_at_s1[0].size(), 1u);
    // Straight line X0 + beta t meets the plane n.(X - O) = 0, n = R e_z.
    const double c = std::cos(yaw), s = std::sin(yaw);
    const double E = p0.get_total_energy();
    const double b[3] = {p0.Px / E, p0.Py / E, p0.Pz / E}, X0[3] = {p0.X, p0.Y, p0.Z};
    const double n[3] = {s, 0, c};
    const double t = (n[2] * z1 - (n[0] * X0[0] + n[2] * X0[2])) / (n[0] * b[0] + n[1] * b[1] + n[2] * b[2]);
    const double X[3] = {X0[0] + b[0] * t, X0[1] + b[1] * t, X0[2] + b[2] * t - z1};
    // Local axes: R^T (X - O), R = [[c,0,s],[0,1,0],[-s,0,c]].
    const double x = c * X[0] - s * X[2], y = X[1];
    const double Px = c * p0.Px - s * p0.Pz, Pz = s * p0.Px + c * p0.Pz;
    const Particle &r = v.bunches_at_s1[0].get_particles()[0];
    EXPECT_NEAR(r.x, x, 1e-6);
    EXPECT_NEAR(r.y, y, 1e-6);
    EXPECT_NEAR(r.t, t, 1e-6);
    EXPECT_NEAR(r.xp, 1000 * Px / Pz, 1e-9);
    EXPECT_NEAR(r.Pc, p0.get_Pc(), 1e-9);
    EXPECT_NEAR(v.bunches_at_s1[0].S, v.get_length(), 1e-12);
    EXPECT_EQ(v.bunches_at_s0[0].size(), 0u);
}

TEST_F(VolumeTracking, ScreenWindowRecordsOnlyInside) {
    Volume v;
    v.set_s1(frame_row(100, 0));
    auto screen = std::make_shared<Screen>();
    screen->set_width(10);
    v.add_ref(screen, 0, 0, 0.05);
    v.dt_mm = 10;
    ParticleT a = particle(5.0, 0, 0, 0, 0, P_ref), b = particle(5.1, 0, 0, 0, 0, P_ref);
    a.id = 1, b.id = 2;
    v.track_beamt(beam_of({a, b}));
    ASSERT_EQ(v.beams_at_screens.size(), 1u);
    const Bunch6d &got = v.beams_at_screens[0][0];
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.get_particles()[0].id, 1);
    EXPECT_EQ(got.get_particles()[0].x, 5.0);
    EXPECT_NEAR(got.S, 0.05, 1e-12);
    EXPECT_EQ(v.elements.size(), 1u); // the screen is back in the list
    EXPECT_EQ(screen->get_beam().size(), 1u);
    EXPECT_EQ(v.get_transport_table_from_screens("%S %mean_x").at(0).size1(), 1u);
}

// A crosses s1, then its lifetime ends and D takes its index; D must still
// be recorded when it crosses.
TEST_F(VolumeTracking, RecordsFollowParticlesWhenLostOnesLeave) {
    Volume v;
    v.set_s1(frame_row(100, 0));
    v.dt_mm = 10;
    v.t_max_mm = 200;
    const double m = HVX::electronmass;
    ParticleT A = particle(0, 0, 95, 0, 0, P_ref, m), B = particle(0, 0, 10, 0, 0, P_ref, m);
    ParticleT C = particle(0, 0, 20, 0, 0, P_ref, m), D = particle(0, 0, 60, 0, 0, P_ref, m);
    A.id = 1, B.id = 2, C.id = 3, D.id = 4;
    A.lifetime = 15 / A.get_gamma();
    v.track_beamt(beam_of({A, B, C, D}));
    std::set<int> ids;
    for (const Particle &p : v.bunches_at_s1[0].get_particles())
        ids.insert(p.id);
    EXPECT_EQ(ids, (std::set<int>{1, 2, 3, 4}));
    ASSERT_EQ(v.lost_particles.size(), 1u);
    EXPECT_EQ(v.lost_particles[0].id, 1);
}

// Logs each call and pushes Pz by the kick's interval (a force of 1000 MeV/m).
class CountingEngine : public SpaceCharge {
public:
    std::vector<double> times, Pz;
    void compute_force(MatrixNd &F, const Bunch6d &, const ParticleSelector &) override {}
    void compute_force(MatrixNd &F, const Bunch6dT &b, const ParticleSelector &) override {
        times.push_back(b.t);
        Pz.push_back(b.get_particle(0).Pz);
        F = MatrixNd(b.size(), 3, 0.0);
        for (size_t i = 0; i < b.size(); ++i)
            F(i, 2) = 1000.0;
    }
};

struct EngineGuard {
    std::shared_ptr<SpaceCharge> saved = HVX::SC_engine;
    ~EngineGuard() { HVX::SC_engine = saved; }
};

TEST_F(VolumeTracking, EventSchedule) {
    EngineGuard guard;
    auto engine = std::make_shared<CountingEngine>();
    HVX::SC_engine = engine;
    {
        Volume v;
        v.dt_mm = 1, v.sc_dt_mm = 3, v.t_max_mm = 12;
        const BeamT out = v.track_beamt(beam_of({particle(0, 0, 0, 0, 0, 1, 1, 0)}));
        std::vector<double> kicks;
        for (size_t k = 1; k < engine->Pz.size(); ++k)
            kicks.push_back(engine->Pz[k] - engine->Pz[k - 1]);
        kicks.push_back(out[0].get_particle(0).Pz - engine->Pz.back());
        const std::vector<double> expected = {1.5, 3, 3, 3, 1.5};
        ASSERT_EQ(kicks.size(), expected.size());
        for (size_t k = 0; k < kicks.size(); ++k)
            EXPECT_NEAR(kicks[k], expected[k], 1e-12);
    }
    engine->times.clear();
    engine->Pz.clear();
    {
        Volume v;
        v.dt_mm = 1, v.tt_dt_mm = 4, v.sc_dt_mm = 6, v.t_max_mm = 26;
        const BeamT out = v.track_beamt(beam_of({particle(0, 0, 0, 0, 0, 1, 1, 0)}));
        // Due after the chunks past each multiple of 6, then the closing half
        // at the end; each kick for half the time to its neighbours.
        EXPECT_EQ(engine->times, (std::vector<double>{0, 8, 12, 20, 24, 26}));
        engine->Pz.push_back(out[0].get_particle(0).Pz);
        for (size_t k = 1; k < engine->Pz.size(); ++k)
            EXPECT_NEAR(engine->Pz[k] - engine->Pz[k - 1], (std::vector<double>{4, 6, 6, 6, 3, 1})[k - 1], 1e-12);
        EXPECT_EQ(v.transport_table.rowsT.size(), 8u);
    }
    engine->times.clear();
    {
        // Creation times over 10 mm/c: an emission phase of 20 mm/c with kicks every 1 mm/c.
        Volume v;
        v.dt_mm = 1, v.sc_dt_mm = 5, v.t_max_mm = 40;
        std::vector<ParticleT> ps;
        for (int k = 0; k <= 10; ++k) {
            ps.push_back(particle(0, 0, 0, 0, 0, 1, 1, 0));
            ps.back().t0 = k + 1;
        }
        v.track_beamt(beam_of(ps));
        ASSERT_GE(engine->times.size(), 21u);
        for (int k = 0; k <= 20; ++k)
            EXPECT_NEAR(engine->times[size_t(k)], k, 1e-12);
        EXPECT_NEAR(engine->times[21], 20, 1e-12); // the tracking phase opens
        EXPECT_NEAR(engine->times.back(), 40, 1e-12);
    }
}

TEST_F(VolumeTracking, EarlyWaysOut) {
    Volume v;
    v.verbosity = 1;
    v.add_ref(std::make_shared<Screen>(), 0, 0, 0.05);
    v.dt_mm = 0;
    const BeamT in = beam_of({particle(0, 0, 0, 0, 0, P_ref)}, 5);
    BeamT out;
    EXPECT_EQ(stderr_of([&] { out = v.track_beamt(in); }), "error: dt_mm should be != 0. Tracking isn't performed.\n");
    EXPECT_EQ(out[0].get_particle(0).Z, 0.0);
    v.dt_mm = 1;
    v.t_max_mm = 1; // behind the beam's time 5
    testing::internal::CaptureStdout();
    out = v.track_beamt(in);
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find("total number of integration steps = 0"), std::string::npos);
    EXPECT_EQ(out[0].t, 5.0);
    EXPECT_EQ(v.elements.size(), 1u);
}

TEST_F(VolumeTracking, MissingEngineWarnsOncePerCall) {
    EngineGuard guard;
    HVX::SC_engine.reset();
    Volume v;
    v.dt_mm = 1, v.sc_dt_mm = 2, v.t_max_mm = 10;
    const std::string text = stderr_of([&] { v.track_beamt(beam_of({particle(0, 0, 0, 0, 0, P_ref)})); });
    EXPECT_EQ(count_of(text, "warning:"), 1u);
}

// A force of (1, 0, 0) in the element's frame, and one secondary per call at
// (1, 2, 3) with momentum (0, 0, 1) and spin (1, 0, 0), element coordinates.
class PushEffect : public CollectiveEffect {
public:
    int id = 0;
    std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<PushEffect>(*this); }
    using CollectiveEffect::compute_force;
    Bunch6d compute_force(MatrixNd &, const Bunch6d &, double, double, const ParticleSelector &) override {
        return Bunch6d();
    }
    Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &b, double, const ParticleSelector &sel) override {
        F = MatrixNd(b.size(), 3, 0.0);
        for (size_t i = 0; i < b.size(); ++i)
            if (sel(b.get_particle(i)))
                F(i, 0) = 1.0;
        Bunch6dT out(1);
        ParticleT &s = out.get_particle(0);
        s = particle(1, 2, 3, 0, 0, 1);
        s.Sx = 1;
        s.id = id;
        return out;
    }
};

TEST_F(VolumeTracking, CollectiveForcesInVolumeAxes) {
    Volume v;
    auto a = std::make_shared<ConstantField>(0.1);
    auto e1 = std::make_shared<PushEffect>(), e2 = std::make_shared<PushEffect>();
    e1->id = 1, e2->id = 2;
    a->add_collective_effect(e1);
    a->add_collective_effect(e2);
    auto b = std::make_shared<ConstantField>(0.1);
    b->add_collective_effect(e1);
    v.add_ref(a, 0, 0, 0);                    // along z, 0 .. 100 mm
    v.add_ref(b, 0, 0, 0.1, 0, 0, M_PI / 2);  // yawed: its z axis is the volume's x
    // b's region is volume x in [0, 100] mm at any z.
    const BeamT beam = beam_of({particle(-1, 0, 0, 0, 0, 1), particle(1, 0, 100, 0, 0, 1),
                                particle(1, 0, 150, 0, 0, 1), particle(-1, 0, 300, 0, 0, 1)});
    std::valarray<MatrixNd> F;
    const auto [flags, created] = v.accumulate_forces_from_collective_effects(F, beam, 1.0, ParticleSelector());
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_TRUE(flags[0]);
    // z' = 0 and z' = len are inside a: two effects give 2 x (1, 0, 0); at
    // z = 100 b adds R (1, 0, 0) = (0, 0, -1).
    EXPECT_NEAR(F[0](0, 0), 2.0, 1e-12);
    EXPECT_NEAR(F[0](1, 0), 2.0, 1e-12);
    EXPECT_NEAR(F[0](1, 2), -1.0, 1e-12);
    EXPECT_NEAR(F[0](2, 2), -1.0, 1e-12);
    EXPECT_NEAR(F[0](2, 0), 0.0, 1e-12);
    EXPECT_NEAR(F[0](3, 0), 0.0, 1e-12);
    EXPECT_NEAR(F[0](3, 2), 0.0, 1e-12);
    // Secondaries of both of a's effects, then b's, in volume coordinates.
    ASSERT_EQ(created[0].size(), 3u);
    EXPECT_EQ(created[0].get_particle(0).id, 1);
    EXPECT_EQ(created[0].get_particle(1).id, 2);
    const ParticleT &s = created[0].get_particle(2); // b: R = [[0,0,1],[0,1,0],[-1,0,0]], origin z 100
    EXPECT_NEAR(s.X, 3, 1e-12);
    EXPECT_NEAR(s.Y, 2, 1e-12);
    EXPECT_NEAR(s.Z, 99, 1e-12);
    EXPECT_NEAR(s.Px, 1, 1e-12);
    EXPECT_NEAR(s.Sz, -1, 1e-12);
}

std::string read_all(const std::string &name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(VolumeTracking, WatchPointFiles) {
    const auto dir = std::filesystem::temp_directory_path() / "halvex_watch_points";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Volume v;
    ParticleT p = particle(0.1, 0.2, 1.0 / 3, 1e-17, -2.5, M_PI);
    p.id = 42;
    Bunch6dT b;
    b.get_particles() = {p, p};
    b.get_particles()[1].t_lost = 0; // not written
    b.t = 1.5;
    BeamT two(b);
    two.append(b);
    const ParticleSelector all;
    for (const std::string base : {"watch_beam", "run 1", "x;y"}) {
        v.wp_basename = (dir / base).string();
        size_t counter = 0;
        write_watch_point(v, counter, two, all, two.size());
        EXPECT_EQ(counter, 1u);
        const std::string text = read_all(v.wp_basename + ".00000000.txt");
        std::istringstream in(text);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "# t = 1.5 mm/c");
        double X, Px, Y, Py, Z, Pz, m, Q, N;
        int id;
        in >> X >> Px >> Y >> Py >> Z >> Pz >> m >> Q >> N >> id;
        EXPECT_EQ(X, p.X);
        EXPECT_EQ(Z, p.Z);
        EXPECT_EQ(Px, p.Px);
        EXPECT_EQ(Pz, p.Pz);
        EXPECT_EQ(m, p.mass);
        EXPECT_EQ(id, 42);
        EXPECT_EQ(count_of(text, "\n\n"), 2u); // one blank line after each bunch
    }
    v.wp_basename = (dir / "watch_beam").string();
    size_t counter = 100000000;
    write_watch_point(v, counter, BeamT(b), all, 1);
    EXPECT_TRUE(std::filesystem::exists(v.wp_basename + ".100000000.txt"));
    counter = 10;
    v.wp_gzip = true;
    write_watch_point(v, counter, two, all, two.size());
    gzFile z = gzopen((v.wp_basename + ".00000010.txt.gz").c_str(), "rb");
    ASSERT_NE(z, nullptr);
    char buffer[4096];
    const int n = gzread(z, buffer, sizeof buffer);
    gzclose(z);
    v.wp_gzip = false;
    counter = 10;
    write_watch_point(v, counter, two, all, two.size());
    EXPECT_EQ(std::string(buffer, size_t(n)), read_all(v.wp_basename + ".00000010.txt"));
    for (bool gzip : {false, true}) {
        v.wp_gzip = gzip;
        v.wp_basename = (dir / "missing" / "w").string();
        counter = 0;
        const std::string name = v.wp_basename + ".00000000.txt" + (gzip ? ".gz" : "");
        EXPECT_EQ(stderr_of([&] { write_watch_point(v, counter, two, all, two.size()); }),
                  "error: cannot open output file '" + name + "'\n");
    }
    std::filesystem::remove_all(dir);
}

// A watch point that the disk cannot take (a file-size limit here, set in a
// child process) leaves the file of its name as it was, in both forms.
TEST_F(VolumeTracking, WatchPointCutShortKeepsTheOldFile) {
    const auto dir = std::filesystem::temp_directory_path() / "halvex_watch_points_full";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "files");
    Bunch6dT b;
    for (int i = 0; i < 20000; ++i) // digits that compress no better than 2:1
        b.get_particles().push_back(particle(std::sqrt(i + 0.5), std::cbrt(i + 0.25), i / 7.0, 1.0 / (i + 3), 0, 100));
    const BeamT beam(b);
    Volume v;
    v.wp_basename = (dir / "files" / "w").string();
    const std::string old(12400, 'o'), log = (dir / "stderr").string();
    for (const bool gzip : {false, true}) {
        v.wp_gzip = gzip;
        const std::string name = v.wp_basename + ".00000000.txt" + (gzip ? ".gz" : "");
        std::ofstream(name, std::ios::binary) << old;
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            std::freopen(log.c_str(), "w", stderr);
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{8192, 8192};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            size_t counter = 0;
            write_watch_point(v, counter, beam, ParticleSelector(), 1);
            std::fflush(nullptr);
            ::_exit(0);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(read_all(log), "error: cannot open output file '" + name + "'\n");
        EXPECT_EQ(read_all(name), old) << gzip;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "files"), {}), 1) << gzip;
        std::filesystem::remove(name);
    }
    std::filesystem::remove_all(dir);
}

// Free flight from p (at time 0) to the plane z = zp (mm): the crossing time
// (mm/c) and the transverse position there (mm).
struct Straight {
    double t, x, y;
};
Straight straight_to(const ParticleT &p, double zp) {
    const double E = p.get_total_energy();
    const double t = (zp - p.Z) / (p.Pz / E);
    return {t, p.X + p.Px / E * t, p.Y + p.Py / E * t};
}

const std::vector<ParticleT> drift_fixture() {
    return {particle(1, -2, 10, 3, 1, P_ref), particle(-3, 0.5, 20, -2, 4, 0.5 * P_ref),
            particle(0, 4, 24, 1, -1, 2 * P_ref, HVX::electronmass)};
}

// Planes of their own at (k + 1) L / (n + 1) record straight-line crossings and
// carry those positions as S.
TEST_F(VolumeTracking, ScreenPlanesRecordStraightLineCrossings) {
    Volume v;
    v.set_s1(frame_row(100, 0));
    v.dt_mm = 9;
    const size_t n = 3;
    const double L = v.get_length();
    for (size_t k = 0; k < n; ++k)
        v.screen_planes.push_back({Frame(StaticVector<3>(0, 0, 1000 * double(k + 1) * L / double(n + 1)), {}), nullptr});
    const std::vector<ParticleT> ps = drift_fixture();
    v.track_beamt(beam_of(ps));
    ASSERT_EQ(v.beams_at_screen_planes.size(), n);
    for (size_t k = 0; k < n; ++k) {
        SCOPED_TRACE(k);
        const Bunch6d &got = v.beams_at_screen_planes[k][0];
        const double S = double(k + 1) * L / double(n + 1); // m
        EXPECT_DOUBLE_EQ(got.S, S);
        ASSERT_EQ(got.size(), ps.size());
        for (size_t i = 0; i < ps.size(); ++i) {
            const Straight c = straight_to(ps[i], 1000 * S);
            const Particle &r = got.get_particles()[i];
            EXPECT_NEAR(r.x, c.x, 1e-9);
            EXPECT_NEAR(r.y, c.y, 1e-9);
            EXPECT_NEAR(r.t, c.t, 1e-9);
            EXPECT_NEAR(r.xp, 1000 * ps[i].Px / ps[i].Pz, 1e-12);
            EXPECT_NEAR(r.yp, 1000 * ps[i].Py / ps[i].Pz, 1e-12);
        }
    }
}

// A monitor in a drift reads the centroid of the first bunch where it
// crosses the monitor's entrance plane.
TEST_F(VolumeTracking, BpmReadsTheCentroidOfTheFirstBunch) {
    Volume v;
    v.set_s1(frame_row(100, 0));
    v.dt_mm = 7;
    auto bpm = std::make_shared<Bpm>(0.01);
    const double zb = 40; // mm
    v.add_ref(bpm, 0, 0, zb / 1000);
    const std::vector<ParticleT> ps = drift_fixture();
    BeamT beam = beam_of(ps);
    Bunch6dT other; // a second bunch far off axis does not count
    other.get_particles() = {particle(50, 50, 0, 0, 0, P_ref)};
    beam.append(other);
    v.track_beamt(beam);
    double x = 0, y = 0, t = 0;
    for (const ParticleT &p : ps) {
        const Straight c = straight_to(p, zb);
        x += c.x / double(ps.size()), y += c.y / double(ps.size()), t += c.t / double(ps.size());
    }
    EXPECT_NEAR(bpm->reading_x, x, 1e-9);
    EXPECT_NEAR(bpm->reading_y, y, 1e-9);
    EXPECT_NEAR(bpm->reading_t, t, 1e-9);
    EXPECT_EQ(v.bpms.size(), 1u);
}

// Tracking backward in a drift runs the straight lines back and records the
// particles leaving through the entrance plane. Backward, a particle exists
// up to its t0: one with t0 = -10 moves back from -10 only.
TEST_F(VolumeTracking, BackwardTrackingRunsStraightLinesBack) {
    Volume v;
    v.set_s1(frame_row(100, 0));
    v.dt_mm = -6;
    const double T = 100; // mm/c
    v.t_min_mm = -T;
    std::vector<ParticleT> ps = drift_fixture();
    for (ParticleT &p : ps)
        p.t0 = std::numeric_limits<double>::infinity();
    ps.push_back(ps[1]);
    ps.back().t0 = -10;
    const BeamT out = v.track_beamt(beam_of(ps));
    EXPECT_DOUBLE_EQ(out[0].t, -T);
    ASSERT_EQ(out[0].size(), ps.size());
    std::vector<double> left; // crossing times of those that reach z = 0 by -T
    for (size_t i = 0; i < ps.size(); ++i) {
        SCOPED_TRACE(i);
        const ParticleT &p = ps[i], &q = out[0].get_particle(i);
        const double E = p.get_total_energy(), span = T + std::min(0.0, p.t0);
        EXPECT_NEAR(q.X, p.X - p.Px / E * span, 1e-9);
        EXPECT_NEAR(q.Y, p.Y - p.Py / E * span, 1e-9);
        EXPECT_NEAR(q.Z, p.Z - p.Pz / E * span, 1e-9);
        EXPECT_EQ(q.Pz, p.Pz);
        if (straight_to(p, 0).t > -T)
            left.push_back(straight_to(p, 0).t);
    }
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), 2u); // the fixture: two reach the entrance
    std::vector<double> got;
    for (const Particle &r : v.bunches_at_s0[0].get_particles())
        got.push_back(r.t);
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), left.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], left[i], 1e-9);
    EXPECT_EQ(v.bunches_at_s1[0].size(), 0u);
}

// The head of the beam (the last to reach the entrance plane backward in
// time) is drifted onto that plane, every other particle by the same time.
TEST_F(VolumeTracking, BacktrackAtEntranceMovesTheHeadOntoTheEntrancePlane) {
    const std::vector<ParticleT> ps = drift_fixture();
    double h = -1e300;
    size_t head = 0;
    for (size_t i = 0; i < ps.size(); ++i)
        if (-straight_to(ps[i], 0).t > h)
            h = -straight_to(ps[i], 0).t, head = i;
    ASSERT_EQ(head, 1u); // the slowest, not the one furthest in
    Volume v;
    v.set_s1(frame_row(100, 0));
    v.backtrack_at_entrance = true;
    v.dt_mm = 5;
    v.t_max_mm = -1e6; // behind the beam: stops right after the backtracking
    const BeamT out = v.track_beamt(beam_of(ps));
    EXPECT_DOUBLE_EQ(out[0].t, -h);
    for (size_t i = 0; i < ps.size(); ++i) {
        SCOPED_TRACE(i);
        const ParticleT &p = ps[i], &q = out[0].get_particle(i);
        const double E = p.get_total_energy();
        EXPECT_NEAR(q.X, p.X - p.Px / E * h, 1e-9);
        EXPECT_NEAR(q.Y, p.Y - p.Py / E * h, 1e-9);
        EXPECT_NEAR(q.Z, p.Z - p.Pz / E * h, 1e-9);
        EXPECT_LE(q.Z, i == head ? 1e-12 : 0.0);
    }
    EXPECT_NEAR(out[0].get_particle(head).Z, 0.0, 1e-12);
    // Tracked on to the beam's first time, the drift gives the start back.
    v.t_max_mm = 0;
    const BeamT back = v.track_beamt(beam_of(ps));
    for (size_t i = 0; i < ps.size(); ++i) {
        EXPECT_NEAR(back[0].get_particle(i).X, ps[i].X, 1e-9);
        EXPECT_NEAR(back[0].get_particle(i).Z, ps[i].Z, 1e-9);
    }
}

TEST_F(VolumeTracking, SameResultsOnAnyThreadCount) {
    std::vector<std::vector<double>> results;
    for (size_t threads : {1, 2, 3}) {
        HVX::number_of_threads = threads;
        Volume v;
        v.set_static_Bfield(0.05, 0, 0.1);
        v.set_s1(frame_row(300, 0.1));
        v.set_length(0.3);
        v.dt_mm = 20;
        v.odeint_algorithm = "rkf45";
        v.odeint_epsabs = 1e-8;
        v.add_ref(std::make_shared<Screen>(), 0, 0, 0.15);
        std::vector<ParticleT> ps;
        for (int k = 0; k < 7; ++k) {
            ps.push_back(particle(k - 3, 0.5 * k, 0, 0.3 * k, -0.2 * k, P_ref));
            ps.back().id = k;
            ps.back().lifetime = k == 2 ? 50 : 1e9;
        }
        const BeamT out = v.track_beamt(beam_of(ps));
        std::vector<double> r;
        for (const ParticleT &p : out[0].get_particles())
            r.insert(r.end(), {p.X, p.Y, p.Z, p.Px, p.Py, p.Pz});
        for (const auto *bunches : {&v.bunches_at_s1, &v.beams_at_screens[0].get_bunches()})
            for (const Particle &p : (*bunches)[0].get_particles())
                r.insert(r.end(), {p.x, p.xp, p.y, p.yp, p.t, double(p.id)});
        r.push_back(double(v.lost_particles.size()));
        results.push_back(r);
    }
    EXPECT_GT(results[0].size(), 20u);
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
}

} // namespace
