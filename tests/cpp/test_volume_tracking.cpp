#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gsl/gsl_errno.h>
#include <zlib.h>

#include "bunch_test_support.hpp"
#include "collective_effects/space_charge.hpp"
#include "elements/magnets/constant_field.hpp"
#include "thread_test_support.hpp"
#include "tracking/bpm.hpp"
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
    double dx, dP; // mm, MeV/c: distance from the start, change of |P|
};

Orbit one_turn(const std::string &algorithm, double steps_per_turn, double eps = 1e-10) {
    Volume v;
    v.set_static_Bfield(0, 0, 1.0);
    v.odeint_algorithm = algorithm;
    v.odeint_epsabs = eps;
    const double T = period_mm(P_ref, 1.0, m_p);
    v.set_length(1e6); // the step is the one asked for, not the volume's length
    v.t_max_mm = T;
    v.dt_mm = T / steps_per_turn;
    const BeamT out = v.track_beamt(beam_of({particle(0, 0, 0, P_ref, 0, 0)}));
    const ParticleT &p = out[0].get_particle(0);
    EXPECT_NEAR(out[0].t, T, 1e-9 * T);
    return {std::hypot(p.X, p.Y, p.Z), p.get_Pc() - P_ref};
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
    // divides the miss by 2^order. Leapfrog is first order in a magnetic
    // field (its kick takes the rates of the momentum before the kick).
    struct Order {
        const char *name;
        double steps, order;
    };
    for (const Order &c : {Order{"leapfrog", 200, 1}, Order{"yoshida4", 50, 4}}) {
        SCOPED_TRACE(c.name);
        const Orbit o1 = one_turn(c.name, c.steps), o2 = one_turn(c.name, 2 * c.steps);
        EXPECT_GT(o1.dx, 1e-9); // still measurable
        EXPECT_NEAR(std::log2(o1.dx / o2.dx), c.order, 0.25);
    }
    for (const char *name : {"rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams"}) {
        SCOPED_TRACE(name);
        const Orbit o = one_turn(name, 10, 1e-9);
        EXPECT_LT(o.dx, 1e-4);
        EXPECT_LT(std::fabs(o.dP), 1e-6);
    }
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
    for (const char *name : {"rk8pd", "analytic", "leapfrog"}) {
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
        EXPECT_GE(lost_alone.size(), aperture ? 6u : 3u); // the aperture and the lifetime both took some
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
