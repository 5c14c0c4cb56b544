// Leapfrog through an on-axis RF map runs a kernel of its own (the map read
// once per step, particles in vector lanes). It must move every particle as
// the field integration does, to rounding; lose the same particles at the
// same places; leave to the integration what it does not do (spin, NaN,
// reversal, phases beyond its sine), with the integration's very bits; and
// give the same bits at any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "beam/beam.hpp"
#include "core/hvx.hpp"
#include "elements/rf/rf_fieldmap_1d.hpp"
#include "numerics/sincos.hpp"
#include "thread_test_support.hpp"

namespace {

constexpr double me = 0.51099895;      // MeV/c^2
constexpr double frequency = 1.3e9;    // Hz
constexpr double cell = 299792458.0 / frequency / 2; // m, half a wavelength

// The same map as a class of its own: the kernel is the map's, so this one
// is moved by the generic field integration, the reference.
class IntegratedMap : public RF_FieldMap_1d_CINT {
public:
    explicit IntegratedMap(const RF_FieldMap_1d_CINT &m) : RF_FieldMap_1d_CINT(m) {}
    std::shared_ptr<Element> clone() const override { return std::make_shared<IntegratedMap>(*this); }
};

// Six half-wave cells under a cosine envelope, with a slow phase slip so
// that the profile has imaginary parts too: E0 (V/m) at the centre.
RF_FieldMap_1d_CINT six_cells(double E0, size_t nsteps) {
    const size_t n = 241;
    const double L = 6 * cell; // m
    ComplexMesh1d Ez(n);
    for (size_t i = 0; i < n; ++i) {
        const double u = 2 * M_PI * (double(i) / double(n - 1) - 0.5);
        const double a = E0 * 0.5 * (1 + std::cos(u)) * std::cos(6 * u / 2), slip = 0.3 * u;
        Ez.elem(i) = Complex(a * std::cos(slip), a * std::sin(slip));
    }
    RF_FieldMap_1d_CINT m(Ez, L / double(n - 1), -1.0, frequency, 1.0);
    m.set_phid(40.0);
    m.set_t0(0.0);
    m.set_nsteps(nsteps);
    m.set_odeint_algorithm("leapfrog");
    return m;
}

// n electrons and positrons of about 10 MeV (x, y mm; slopes mrad; c*t mm),
// some unstable, a count that fills no whole number of vector blocks.
Beam bunch(size_t n, double sigma_x, double sigma_xp, unsigned seed = 7) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g;
    Bunch6d b(n);
    for (size_t i = 0; i < n; ++i) {
        Particle &p = b.get_particle(i);
        p = Particle(sigma_x * g(rng), sigma_xp * g(rng), sigma_x * g(rng), sigma_xp * g(rng), 3.0 * g(rng),
                     10.0 * (1 + 1e-3 * g(rng)));
        p.mass = me;
        p.Q = i % 3 == 0 ? -1.0 : 1.0;
        p.N = 1.0;
        if (i % 5 == 0)
            p.lifetime = 2e4; // mm of c*tau
    }
    return Beam(b);
}

// Coordinates of two tracked copies agree to rel (relative to the size of
// each quantity, 1 mm, 1 mrad or 1 MeV/c at least); losses are the same.
void expect_close(const Bunch6d &kernel, const Bunch6d &reference, double rel, const std::string &what) {
    ASSERT_EQ(kernel.size(), reference.size());
    for (size_t i = 0; i < kernel.size(); ++i) {
        const Particle &a = kernel.get_particle(i), &b = reference.get_particle(i);
        SCOPED_TRACE(what + ", particle " + std::to_string(i));
        ASSERT_EQ(std::isnan(a.S_lost), std::isnan(b.S_lost));
        if (!std::isnan(b.S_lost))
            EXPECT_EQ(a.S_lost, b.S_lost);
        for (auto m : {&Particle::x, &Particle::xp, &Particle::y, &Particle::yp, &Particle::t, &Particle::Pc,
                       &Particle::lifetime})
            if (std::isfinite(b.*m))
                EXPECT_NEAR(a.*m, b.*m, rel * std::max(1.0, std::fabs(b.*m)));
            else
                EXPECT_EQ(std::isnan(a.*m), std::isnan(b.*m));
    }
}

bool same_bits(const Particle &a, const Particle &b) {
    for (auto m : {&Particle::x, &Particle::xp, &Particle::y, &Particle::yp, &Particle::t, &Particle::Pc,
                   &Particle::S_lost, &Particle::lifetime, &Particle::Sx, &Particle::Sy, &Particle::Sz})
        if (std::memcmp(&(a.*m), &(b.*m), sizeof(double)) != 0)
            return false;
    return true;
}

struct Tracked {
    Beam kernel, reference;
};

// The beam through the map and through its integrated twin.
Tracked both(const RF_FieldMap_1d_CINT &m, const Beam &in, bool backward = false) {
    Tracked r{in, in};
    RF_FieldMap_1d_CINT fast(m);
    IntegratedMap slow(m);
    fast.track_beam(r.kernel, backward);
    slow.track_beam(r.reference, backward);
    return r;
}

class RF_OnAxisKernel : public RestoresThreadCount {};

TEST(SinCosNear, AgreesWithTheLibraryToAnUlpOfOne) {
    std::mt19937_64 rng(3);
    for (double range : {1e-6, 1.0, 100.0, 1e4, 0.99 * sincos_limit}) {
        std::uniform_real_distribution<double> u(-range, range);
        for (int k = 0; k < 100000; ++k) {
            const double x = u(rng);
            const SinCos r = sincos_near(x);
            ASSERT_NEAR(r.sin, std::sin(x), 0x1p-52) << x;
            ASSERT_NEAR(r.cos, std::cos(x), 0x1p-52) << x;
        }
    }
    for (double x : {0.0, M_PI / 4, M_PI / 2, M_PI, -3 * M_PI / 2, 1e5 * M_PI}) {
        const SinCos r = sincos_near(x);
        EXPECT_NEAR(r.sin, std::sin(x), 0x1p-52) << x;
        EXPECT_NEAR(r.cos, std::cos(x), 0x1p-52) << x;
    }
}

// Forward and backward, inside apertures that take particles away on the
// way, with a static field on top, and cut into spans by table rows.
TEST_F(RF_OnAxisKernel, MovesAndLosesParticlesAsTheIntegration) {
    struct Case {
        const char *name;
        const char *aperture; // nullptr: none
        double radius;        // m
        bool static_B, backward;
        size_t tt_nsteps;
        double sigma_xp; // mrad
    };
    const Case cases[] = {
        {"open", nullptr, 0.0, false, false, 0, 1.0},
        {"open, backward", nullptr, 0.0, false, true, 0, 1.0},
        {"circular aperture", "circular", 3e-3, false, false, 0, 8.0},
        {"rectangular aperture, backward", "rectangular", 2.5e-3, false, true, 0, 8.0},
        {"static field", nullptr, 0.0, true, false, 0, 1.0},
        {"static field, circular aperture", "circular", 3e-3, true, false, 0, 8.0},
        {"spans of table rows", nullptr, 0.0, false, false, 7, 1.0},
    };
    for (size_t threads : {size_t(1), size_t(4)}) {
        HVX::number_of_threads = threads;
        for (const Case &c : cases) {
            RF_FieldMap_1d_CINT m = six_cells(25e6, 90);
            if (c.aperture)
                m.set_aperture(c.radius, c.radius, c.aperture);
            if (c.static_B)
                m.set_static_Bfield(0.01, -0.02, 0.3);
            m.set_tt_nsteps(c.tt_nsteps);
            const Beam in = bunch(1037, 1.0, c.sigma_xp);
            const Tracked r = both(m, in, c.backward);
            expect_close(r.kernel[0], r.reference[0], 1e-11, c.name);
            size_t lost = 0, moved = 0;
            for (size_t i = 0; i < r.kernel[0].size(); ++i) {
                lost += !std::isnan(r.kernel[0].get_particle(i).S_lost);
                moved += r.kernel[0].get_particle(i).Pc != in[0].get_particle(i).Pc;
            }
            if (c.aperture) // some at the entrance, some on the way
                EXPECT_GT(lost, 100u) << c.name;
            else
                EXPECT_EQ(lost, 0u) << c.name;
            EXPECT_GT(moved, 800u) << c.name;
        }
    }
}

// Spin, NaN coordinates, particles that turn back, a phase beyond the
// kernel's sine, a mass without a finite energy: the field integration
// moves them, and they come out with its bits.
TEST_F(RF_OnAxisKernel, LeavesWhatItDoesNotDoToTheIntegration) {
    Beam in = bunch(200, 1.0, 1.0);
    std::vector<size_t> odd;
    for (size_t i = 0; i < 200; i += 9) {
        Particle &p = in[0].get_particle(i);
        switch ((i / 9) % 5) {
        case 0: p.anomalous_magnetic_moment = 0.00115965, p.Sx = 0.6, p.Sz = 0.8; break;
        case 1: p.x = std::numeric_limits<double>::quiet_NaN(); break;
        case 2: p.Pc = 0.3, p.Q = -1.0, p.t = 0.0; break; // slow electron against the field: turned back
        case 3: p.t = 1e9; break;              // omega (t - t0) far beyond 2^20
        case 4: p.Pc = -10.0; break;           // backwards from the start
        }
        odd.push_back(i);
    }
    // 25 MV/m from the entrance on, decelerating electrons that start at t = 0
    ComplexMesh1d Ez(41);
    for (size_t i = 0; i < 41; ++i)
        Ez.elem(i) = Complex(25e6, 5e6);
    RF_FieldMap_1d_CINT flat(Ez, 2.5e-3, -1.0, frequency, 1.0);
    flat.set_t0(0.0);
    flat.set_nsteps(80);
    flat.set_odeint_algorithm("leapfrog");
    const Tracked r = both(flat, in);
    size_t turned_back = 0;
    for (size_t i : odd) {
        EXPECT_TRUE(same_bits(r.kernel[0].get_particle(i), r.reference[0].get_particle(i))) << i;
        turned_back += (i / 9) % 5 == 2 && !std::isnan(r.kernel[0].get_particle(i).S_lost);
    }
    EXPECT_GT(turned_back, 0u);
    expect_close(r.kernel[0], r.reference[0], 1e-11, "the others");
}

// More steps than a table of slices holds: each block of particles makes
// them as it goes, with the same physics, and the odd ones still go to the
// integration.
TEST_F(RF_OnAxisKernel, StepsBeyondTheTableMoveParticlesAsTheIntegration) {
    HVX::number_of_threads = 2;
    RF_FieldMap_1d_CINT m = six_cells(25e6, 70000);
    m.set_aperture(3e-3, 3e-3, "circular");
    Beam in = bunch(75, 1.0, 8.0);
    in[0].get_particle(3).x = std::numeric_limits<double>::quiet_NaN();
    const Tracked r = both(m, in);
    EXPECT_TRUE(same_bits(r.kernel[0].get_particle(3), r.reference[0].get_particle(3)));
    expect_close(r.kernel[0], r.reference[0], 1e-11, "beyond the table");
}

// Where the map has no electric field, Pc keeps its bits (a static field
// turns the momentum only).
TEST_F(RF_OnAxisKernel, PurelyMagneticMapKeepsPcBitForBit) {
    RF_FieldMap_1d_CINT m(ComplexMesh1d(50), 1e-3, -1.0, frequency, 1.0);
    m.set_t0(0.0);
    m.set_static_Bfield(0.05, 0.0, 0.5);
    m.set_odeint_algorithm("leapfrog");
    const Beam in = bunch(300, 1.0, 2.0);
    const Tracked r = both(m, in);
    for (size_t i = 0; i < 300; ++i) {
        const Particle &a = r.kernel[0].get_particle(i);
        EXPECT_EQ(a.Pc, in[0].get_particle(i).Pc);
        EXPECT_NE(a.xp, in[0].get_particle(i).xp);
    }
    expect_close(r.kernel[0], r.reference[0], 1e-11, "static field only");
}

// Chunks of a parallel loop cut the bunch in other places at every thread
// count, so particles fall into full and short vector blocks alike.
TEST_F(RF_OnAxisKernel, SameBitsAtEveryThreadCount) {
    RF_FieldMap_1d_CINT m = six_cells(25e6, 90);
    m.set_aperture(3e-3, 3e-3, "circular");
    const Beam in = bunch(1037, 1.0, 8.0);
    Beam one = in;
    HVX::number_of_threads = 1;
    RF_FieldMap_1d_CINT(m).track_beam(one, false);
    for (size_t threads : {size_t(3), size_t(7), size_t(8)}) {
        HVX::number_of_threads = threads;
        Beam many = in;
        RF_FieldMap_1d_CINT(m).track_beam(many, false);
        for (size_t i = 0; i < in[0].size(); ++i)
            ASSERT_TRUE(same_bits(one[0].get_particle(i), many[0].get_particle(i))) << threads << " threads, " << i;
    }
}

} // namespace
