/*
 * Checks how an Offset turns a placement given in metres and radians, with the reference point the
 * angles pivot about, into an origin in millimetres and a rotation quaternion, and how it then
 * carries beams into the element's frame and back. The expected values are rebuilt independently,
 * from a 3x3 matrix product or from straight-line kinematics, and compared with what the Offset
 * did. The cases cover alive, lost, decayed and backward-moving particles, since each group
 * follows its own rule at the plane. Lengths and S are in metres while coordinates and origins are
 * in millimetres, so factors of 1000 mark the crossings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bunch_test_support.hpp"
#include "core/hvx.hpp"
#include "elements/offset.hpp"
#include "thread_test_support.hpp"

using V3 = StaticVector<3>;
using M3 = StaticMatrix<3, 3>;

namespace {

// Compared as a whole with the captured stderr text, so the trailing newline counts and a second
// message would fail the test too.
const std::string reference_message = "error: argument 'reference' must be either 'entrance', 'center', or 'exit'\n";

// Right-handed turns about the nominal axes, written out.
M3 turn_x(double a) { return M3(1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a)); }
M3 turn_y(double a) { return M3(std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)); }
M3 turn_z(double a) { return M3(std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1); }
// Pitch acts first, then yaw, then roll.
M3 placement_matrix(double roll, double pitch, double yaw) { return turn_z(roll) * turn_y(yaw) * turn_x(pitch); }

// Takes metres and returns millimetres along the nominal z axis: a length of 1.5 gives 0 for the
// entrance, 750 for the center and 1500 for the exit. Any other word falls through to 0.
double pivot_of(const std::string &reference, double length) { // mm
    return reference == "center" ? 500.0 * length : reference == "exit" ? 1000.0 * length : 0.0;
}

V3 origin(const Offset &o) { return V3(o.x0, o.y0, o.z0); }

// The tolerance is absolute and holds for each component alone, so callers choose it to suit the
// size and unit of the vectors they pass.
void expect_near(const V3 &a, const V3 &b, double tol, const std::string &what = "") {
    for (int i = 0; i < 3; i++)
        EXPECT_NEAR(a[i], b[i], tol) << what << " component " << i;
}

// The rotation acts on every basis vector as the matrix does.
void expect_rotation(const Rotation &q, const M3 &M, double tol) {
    // A linear map is fixed by what it does to the three basis vectors, so agreement here covers
    // every vector, and the two signs of a quaternion that describe the same rotation both pass.
    for (int j = 0; j < 3; j++) {
        V3 e;
        e[j] = 1.0;
        expect_near(q * e, M * e, tol, "basis vector " + std::to_string(j));
    }
}

// A particle of 100 MeV/c mass 10 MeV/c^2.
Particle particle(double x, double xp, double y, double yp, double t = 0.0) {
    Particle p(x, xp, y, yp, t, 100.0);
    p.mass = 10.0;
    p.Q = 1.0;
    p.N = 1.0;
    // Far more than the short drifts in these tests use up, so a particle does not decay unless a
    // test sets its lifetime below zero.
    p.lifetime = 1e6;
    return p;
}

Beam beam_of(const std::vector<Particle> &particles, double S) {
    Bunch6d b;
    b.append(particles);
    // S is in metres and has to be set before the bunch goes into the Beam, because the frame
    // changes read it to place lost particles.
    b.S = S;
    return Beam(b);
}

// Argument order matters as nearly all are doubles: length and shifts in metres, then roll, pitch
// and yaw in radians.
Offset placed(double length, double x, double y, double z, double roll, double pitch, double yaw,
              const std::string &reference) {
    Offset o;
    o.set_offsets(length, x, y, z, roll, pitch, yaw, reference);
    return o;
}

} // namespace

// Turning about a pivot P moves the entrance to P - M * P. For the center of a 2 m element P is
// (0, 0, 1000), and a pitch of 0.1 takes it to (0, -99.83, 995.00), so the origin becomes (0,
// 99.83, 5.00). With the exit as pivot both figures double; with the entrance they vanish.
TEST(OffsetPlacement, PitchAndYawTurnAboutThePivot) {
    const double s = 1000.0 * std::sin(0.1), c = 1000.0 * (1.0 - std::cos(0.1));
    // A quaternion carries half the turning angle, hence 0.05 for a turn of 0.1 rad.
    const Rotation pitch_q(std::cos(0.05), std::sin(0.05), 0, 0), yaw_q(std::cos(0.05), 0, std::sin(0.05), 0);
    struct Case {
        double pitch, yaw;
        std::string reference;
        V3 origin;
        Rotation q;
    } cases[] = {
        {0.1, 0, "center", V3(0, s, c), pitch_q},
        {0.1, 0, "exit", V3(0, 2 * s, 2 * c), pitch_q},
        {0.1, 0, "entrance", V3(0, 0, 0), pitch_q},
        {0, 0.1, "center", V3(-s, 0, c), yaw_q},
        {0, 0.1, "exit", V3(-2 * s, 0, 2 * c), yaw_q},
    };
    for (const auto &k : cases) {
        const Offset o = placed(2.0, 0, 0, 0, 0, k.pitch, k.yaw, k.reference);
        expect_near(origin(o), k.origin, 1e-10, k.reference);
        EXPECT_NEAR(o.rotation.w, k.q.w, 1e-15);
        EXPECT_NEAR(o.rotation.x, k.q.x, 1e-15);
        EXPECT_NEAR(o.rotation.y, k.q.y, 1e-15);
        EXPECT_NEAR(o.rotation.z, k.q.z, 1e-15);
    }
    // The figures themselves.
    const Offset o = placed(2.0, 0, 0, 0, 0, 0.1, 0, "center");
    // Literal numbers keep this check independent of the formulas used for the table: 1000 sin
    // 0.1, 1000 (1 - cos 0.1), cos 0.05 and sin 0.05.
    EXPECT_NEAR(o.y0, 99.83341665, 1e-8);
    EXPECT_NEAR(o.z0, 4.995834722, 1e-9);
    EXPECT_NEAR(o.rotation.w, 0.9987502604, 1e-10);
    EXPECT_NEAR(o.rotation.x, 0.04997916927, 1e-11);
}

// Mixes shifts, large angles and all three references, so that a wrong order of the turns shows
// up; with a single angle every order would give the same matrix.
TEST(OffsetPlacement, GeneralAnglesMatchTheMatrixProductAndKeepThePivot) {
    struct Case {
        double x, y, z, roll, pitch, yaw;
        std::string reference;
    } cases[] = {
        {0.1, 0.2, 0.3, 0.3, 0, 0, "entrance"}, {0.1, 0.2, 0.3, 0.3, 0, 0, "center"},
        {0.1, 0.2, 0.3, 0.3, 0, 0, "exit"},     {-0.002, 0.001, 0.0005, 0.2, -0.05, 0.07, "center"},
        {0, 0, 0, -1.2, 0.4, 2.5, "exit"},       {0.01, 0, -0.02, 0.5, 1.0, -0.3, "entrance"},
    };
    const double L = 1.5;
    for (const auto &k : cases) {
        const Offset o = placed(L, k.x, k.y, k.z, k.roll, k.pitch, k.yaw, k.reference);
        const M3 M = placement_matrix(k.roll, k.pitch, k.yaw);
        expect_rotation(o.rotation, M, 1e-15);
        // The pivot of the element's axis stays at its nominal place plus (x, y, z).
        const V3 P(0, 0, pivot_of(k.reference, L));
        // The shift is added outside the rotation, so it acts along the nominal axes, not the
        // turned ones. P - M * P is what keeps the pivot still while the element turns around it.
        const V3 expected = V3(1000 * k.x, 1000 * k.y, 1000 * k.z) + P - M * P;
        // The tolerance grows with the length of the element in millimetres: 1e-12 * 1000 * 1.5 is
        // 1.5e-9 mm.
        expect_near(origin(o), expected, 1e-12 * 1000 * L, k.reference);
        // Checks the same rule from the other side: rotation * r + origin takes a point from
        // element to lab coordinates, and the pivot must land on its nominal place plus the shift.
        expect_near(o.rotation * P + origin(o), P + V3(1000 * k.x, 1000 * k.y, 1000 * k.z), 1e-12 * 1000 * L);
    }
    // A pure roll leaves the origin where the translation puts it, for every reference.
    for (const char *r : {"entrance", "center", "exit"})
        expect_near(origin(placed(L, 0.1, 0.2, 0.3, 0.3, 0, 0, r)), V3(100, 200, 300), 1e-12, r);
}

TEST(OffsetPlacement, NoAnglesGiveTheExactIdentityRotation) {
    for (const char *r : {"entrance", "center", "exit"}) {
        const Offset moved = placed(2.0, 0.1, 0.2, 0.3, 0, 0, 0, r);
        // Exact comparison on purpose. Without angles the rotation has to be exactly (1, 0, 0, 0)
        // and the pivot correction exactly zero, so that a pure shift brings in no rounding.
        EXPECT_EQ(origin(moved), V3(100, 200, 300)) << r;
        EXPECT_EQ(moved.rotation.w, 1.0);
        EXPECT_EQ(moved.rotation.x, 0.0);
        EXPECT_EQ(moved.rotation.y, 0.0);
        EXPECT_EQ(moved.rotation.z, 0.0);
        EXPECT_TRUE(placed(2.0, 0, 0, 0, 0, 0, 0, r).is_identity()) << r;
    }
}

// The words are matched exactly: a capital letter, a trailing blank or another spelling is refused
// by both set_offsets and set_angles.
TEST(OffsetPlacement, UnknownReferenceReportsAndChangesNothing) {
    for (const std::string bad : {"Center", "", "exit ", "centre", "ENTRANCE"}) {
        // Starts from a placement with no zero in it, so that a partial write made before the
        // reference is refused would be seen in the comparisons below.
        Offset o = placed(2.0, 0.1, 0.2, 0.3, 0.01, 0.02, 0.03, "center");
        const Offset before = o;
        std::string text = stderr_of([&] { o.set_offsets(2.0, 1, 1, 1, 0.5, 0.5, 0.5, bad); });
        EXPECT_EQ(text, reference_message) << "'" << bad << "'";
        text = stderr_of([&] { o.set_angles(2.0, 0.5, 0.5, 0.5, bad); });
        EXPECT_EQ(text, reference_message) << "'" << bad << "'";
        EXPECT_EQ(origin(o), origin(before));
        EXPECT_EQ(o.rotation.w, before.rotation.w);
        EXPECT_EQ(o.rotation.x, before.rotation.x);
        EXPECT_EQ(o.rotation.y, before.rotation.y);
        EXPECT_EQ(o.rotation.z, before.rotation.z);
    }
}

// set_angles replaces the rotation but adds its pivot correction to the origin already there,
// without taking back the correction of the earlier angles. Calling it after set_offsets is
// therefore not the same as one set_offsets call with the new angles.
TEST(OffsetPlacement, SetAnglesKeepsTheOriginAndAddsItsOwnPivotCorrection) {
    const double L = 2.0;
    Offset o = placed(L, 0.1, 0.2, 0.3, 0.05, 0.02, -0.03, "center");
    const V3 first = origin(o);
    o.set_angles(L, -0.1, 0.04, 0.2, "exit");
    const M3 M = placement_matrix(-0.1, 0.04, 0.2);
    expect_rotation(o.rotation, M, 1e-15);
    const V3 P(0, 0, 1000 * L);
    // The first origin still contains the correction about the center; the new one, about the exit
    // at 2000 mm, comes on top of it.
    expect_near(origin(o), first + P - M * P, 1e-10);

    o.remove_offsets();
    EXPECT_TRUE(o.is_identity());
}

TEST(OffsetFrameChange, YawedEntranceTurnsTheSlope) {
    Beam beam = beam_of({particle(0, 0, 0, 0)}, 0.0);
    // The pivot, the particle and the plane all sit at the origin, so only the direction changes
    // and no drift is needed; that is why the time below can be compared exactly.
    placed(1.0, 0, 0, 0, 0, 0, 0.001, "entrance").lab_to_element_frame(beam, 0.0);
    const Particle &p = beam[0].get_particle(0);
    // Slopes are in mrad and are ratios of transverse to longitudinal motion, so the yaw enters
    // through its tangent: 1000 tan(0.001) is 1.0000003333, not 1.
    EXPECT_NEAR(p.xp, -1000 * std::tan(0.001), 1e-13);
    EXPECT_NEAR(p.xp, -1.0000003333, 1e-10);
    EXPECT_NEAR(p.yp, 0.0, 1e-15);
    EXPECT_NEAR(p.x, 0.0, 1e-15);
    EXPECT_EQ(p.t, 0.0);
}

// A tilted, shifted element: an alive particle reaches the entrance plane of
// the element along its straight line.
TEST(OffsetFrameChange, AliveParticlesReachThePlaneAlongAStraightLine) {
    const double roll = 0.2, pitch = -0.03, yaw = 0.05, plane = 0.4; // rad, m
    const Offset o = placed(1.0, 0.002, -0.001, 0.003, roll, pitch, yaw, "center");
    // The transpose of a rotation matrix is its inverse, so this takes lab vectors into the
    // element's frame.
    const M3 Minv = placement_matrix(roll, pitch, yaw).transpose();
    const V3 O(o.x0, o.y0, o.z0);
    const std::vector<Particle> in = {particle(1.0, 2.0, -0.5, 1.0, 3.0), particle(-3.0, -10.0, 2.0, 5.0, -1.0),
                                      particle(0.0, 0.0, 0.0, 0.0, 0.0)};
    Beam beam = beam_of(in, 7.0);
    o.lab_to_element_frame(beam, plane);
    const double Z = 1000 * plane;
    for (size_t i = 0; i < in.size(); i++) {
        const Particle &p0 = in[i], &p = beam[0].get_particle(i);
        // The particle stands on the nominal plane at Z = 400 mm in the lab. Once the origin is
        // taken off and the rotation undone, its z generally differs from Z, and the drift has to
        // make up the difference.
        const V3 r = Minv * (V3(p0.x, p0.y, Z) - O);
        // With slopes in mrad, (xp, yp, 1000) points along the motion. It is normalised next so
        // that the path below is a true length.
        V3 d = Minv * V3(p0.xp, p0.yp, 1000.0);
        d = d / std::sqrt(dot(d, d));
        // Length along the line until z equals Z in the element's frame. It is negative when the
        // particle has already passed the tilted plane, and then time runs backwards as well.
        const double path = (Z - r[2]) / d[2]; // mm
        // For 100 MeV/c and a mass of 10 MeV/c^2 beta is 100 / sqrt(10100), about 0.995, so a path
        // of 10 mm takes about 10.05 mm/c.
        const double beta = p0.Pc / std::sqrt(p0.Pc * p0.Pc + p0.mass * p0.mass);
        const double dt = path / beta;
        EXPECT_NEAR(p.x, r[0] + path * d[0], 1e-11) << i;
        EXPECT_NEAR(p.y, r[1] + path * d[1], 1e-11) << i;
        EXPECT_NEAR(p.xp, 1000 * d[0] / d[2], 1e-12) << i;
        EXPECT_NEAR(p.yp, 1000 * d[1] / d[2], 1e-12) << i;
        EXPECT_NEAR(p.t, p0.t + dt, 1e-11) << i;
        // Lifetime runs in the particle's own time, slower by gamma = sqrt(101), about 10.05. The
        // tolerance is wider than the others because doubles near 1e6 are already spaced about
        // 1.2e-10 apart.
        EXPECT_NEAR(p.lifetime, p0.lifetime - dt / std::sqrt(1 + (p0.Pc / p0.mass) * (p0.Pc / p0.mass)), 1e-9) << i;
        // NaN in S_lost means the particle has not been lost, so the drift must leave it that way.
        EXPECT_TRUE(std::isnan(p.S_lost));
        EXPECT_NE(p.t, p0.t); // the element is tilted: every particle had to move
    }
}

namespace {

// A mixed beam: alive particles with and without spin, particles lost before
// the element and inside it, over two bunches.
Beam mixed_beam(double S) {
    // A local generator with a fixed seed gives the same beam on every call and leaves the
    // program's shared generator alone.
    gsl_rng *g = gsl_rng_alloc(gsl_rng_mt19937);
    gsl_rng_set(g, 7);
    auto u = [&](double a) { return a * (2 * gsl_rng_uniform(g) - 1); };
    Beam beam;
    for (int b = 0; b < 2; b++) {
        std::vector<Particle> ps;
        for (int i = 0; i < 300; i++) {
            Particle p = particle(u(5), u(20), u(5), u(20), u(10));
            p.Pc = 50 + 100 * gsl_rng_uniform(g);
            p.Sx = u(1), p.Sy = u(1), p.Sz = u(1);
            // The divisors 3 and 7 have no common factor, so all four combinations of moment and
            // loss occur.
            if (i % 3 == 0)
                p.anomalous_magnetic_moment = 0.00116;
            if (i % 7 == 0)
                p.S_lost = S - 1.5 * gsl_rng_uniform(g); // lost upstream
            ps.push_back(p);
        }
        Bunch6d bunch;
        bunch.append(ps);
        // The second bunch lies 10 mm further on, so using the first bunch's S for both would
        // misplace its lost particles.
        bunch.S = S + b * 0.01;
        beam.append(bunch);
    }
    gsl_rng_free(g);
    return beam;
}

void expect_same_particles(const Beam &a, const Beam &b, double tol) {
    // A fatal failure here leaves only this helper; it keeps the loops from indexing past the
    // shorter beam, while the calling test goes on.
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); k++)
        for (size_t i = 0; i < a[k].size(); i++) {
            const Particle &p = a[k].get_particle(i), &q = b[k].get_particle(i);
            EXPECT_NEAR(p.x, q.x, tol) << k << " " << i;
            EXPECT_NEAR(p.xp, q.xp, tol);
            EXPECT_NEAR(p.y, q.y, tol);
            EXPECT_NEAR(p.yp, q.yp, tol);
            EXPECT_NEAR(p.t, q.t, tol);
            EXPECT_NEAR(p.lifetime, q.lifetime, tol);
            EXPECT_NEAR(p.Sx, q.Sx, tol);
            EXPECT_NEAR(p.Sy, q.Sy, tol);
            EXPECT_NEAR(p.Sz, q.Sz, tol);
            // EXPECT_NEAR fails when either value is NaN, so a particle that is still alive needs
            // its own check.
            if (std::isnan(q.S_lost))
                EXPECT_TRUE(std::isnan(p.S_lost));
            else
                EXPECT_NEAR(p.S_lost, q.S_lost, tol);
        }
}

} // namespace

using OffsetThreads = RestoresThreadCount;

TEST_F(OffsetThreads, ChangeThenInverseGivesTheBeamBackAtAnyThreadCount) {
    const Offset o = placed(1.2, 0.003, -0.002, 0.001, 0.3, -0.02, 0.04, "center");
    const double plane = 0.6; // m
    const Beam original = mixed_beam(4.0);
    Beam inside[2];
    const size_t threads[2] = {1, 4};
    for (int k = 0; k < 2; k++) {
        HVX::number_of_threads = threads[k];
        Beam beam = original;
        o.lab_to_element_frame(beam, plane);
        inside[k] = beam;
        // Particle 1 is alive and must have moved by more than a micrometre; otherwise two calls
        // that do nothing would pass the round trip.
        EXPECT_GT(std::fabs(beam[0].get_particle(1).x - original[0].get_particle(1).x), 1e-3);
        o.element_to_lab_frame(beam, plane);
        expect_same_particles(beam, original, 1e-9);
    }
    // Each particle is changed on its own: the thread count does not change a bit.
    for (size_t i = 0; i < original[1].size(); i++) {
        // Exact equality, since the same arithmetic on the same particle gives the same bits
        // whichever thread does it.
        EXPECT_EQ(inside[0][1].get_particle(i).x, inside[1][1].get_particle(i).x);
        EXPECT_EQ(inside[0][1].get_particle(i).t, inside[1][1].get_particle(i).t);
    }
}

TEST(OffsetFrameChange, LostParticlesAreTurnedButNeverDrifted) {
    const Offset o = placed(1.0, 0.003, -0.002, 0.001, 0.3, -0.02, 0.04, "center");
    const M3 M = placement_matrix(0.3, -0.02, 0.04);
    const V3 O(o.x0, o.y0, o.z0);
    const double S = 4.0, plane = 0.25, Z = 250.0;
    const Beam original = mixed_beam(S);
    Beam beam = original;
    o.lab_to_element_frame(beam, plane);
    size_t lost = 0;
    for (size_t k = 0; k < 2; k++)
        for (size_t i = 0; i < beam[k].size(); i++) {
            // The loss point's z is the plane plus its distance from the bunch's S. In the first
            // bunch, at S = 4, with the plane at 250 mm, a loss at S = 3.5 lies at 250 - 500 =
            // -250 mm. After the turn S_lost holds the element's own z in metres.
            const Particle &p0 = original[k].get_particle(i), &p = beam[k].get_particle(i);
            if (p0.is_valid())
                continue;
            ++lost;
            EXPECT_EQ(p.t, p0.t);
            EXPECT_EQ(p.lifetime, p0.lifetime);
            // Its loss point, in element coordinates.
            const V3 r = M.transpose() * (V3(p0.x, p0.y, Z + 1000 * (p0.S_lost - original[k].S)) - O);
            EXPECT_NEAR(p.x, r[0], 1e-11);
            EXPECT_NEAR(p.y, r[1], 1e-11);
            EXPECT_NEAR(p.S_lost, r[2] / 1000, 1e-14);
        }
    // Each bunch of 300 marks the indices 0, 7, ... 294, which is 43 particles, so about 86 are
    // expected. The bound proves the loop above did not skip everything.
    EXPECT_GT(lost, 50u);
    const Beam inside = beam;
    o.element_to_lab_frame(beam, plane);
    for (size_t k = 0; k < 2; k++)
        for (size_t i = 0; i < beam[k].size(); i++)
            if (!inside[k].get_particle(i).is_valid()) {
                EXPECT_EQ(beam[k].get_particle(i).t, inside[k].get_particle(i).t);
                EXPECT_EQ(beam[k].get_particle(i).lifetime, inside[k].get_particle(i).lifetime);
            }
}

// A spin is turned into the new frame only when the particle has an anomalous magnetic moment; the
// others keep the components they came with.
TEST(OffsetFrameChange, SpinTurnsOnlyWithAMagneticMoment) {
    const double roll = 0.4, pitch = 0.1, yaw = -0.2;
    const Offset o = placed(1.0, 0, 0, 0, roll, pitch, yaw, "entrance");
    const M3 Minv = placement_matrix(roll, pitch, yaw).transpose();
    Particle with = particle(1, 2, 3, 4), without = particle(1, 2, 3, 4);
    with.anomalous_magnetic_moment = 0.00116;
    for (Particle *p : {&with, &without})
        p->Sx = 0.3, p->Sy = 0.4, p->Sz = 0.5;
    Particle lost_without = without;
    // Lost 0.1 m upstream of the bunch: its position goes through the branch for lost particles,
    // and its spin must still stay as it is.
    lost_without.S_lost = 1.9;
    Beam beam = beam_of({with, without, lost_without}, 2.0);
    o.lab_to_element_frame(beam, 0.0);
    expect_near(beam[0].get_particle(0).get_Sx_Sy_Sz(), Minv * V3(0.3, 0.4, 0.5), 1e-15);
    // Compared exactly, as the spin must not be touched at all; turning it there and back would
    // leave rounding errors.
    for (size_t i : {1, 2})
        EXPECT_EQ(beam[0].get_particle(i).get_Sx_Sy_Sz(), V3(0.3, 0.4, 0.5)) << i;
    o.element_to_lab_frame(beam, 0.0);
    for (size_t i : {1, 2})
        EXPECT_EQ(beam[0].get_particle(i).get_Sx_Sy_Sz(), V3(0.3, 0.4, 0.5)) << i;
}

// With the lattice's calling order a particle lost 0.3 m inside an element
// that starts at S = 5 leaves at S = 5.3; one lost upstream keeps its S.
// Placements that keep the element's z axis on the nominal one give the same.
TEST(OffsetFrameChange, LossPositionsBecomeAbsoluteS) {
    const double L = 2.0, S0 = 5.0;
    // None of these three changes the z of a point: no placement, a shift across the axis, and a
    // pure roll. The loss positions can therefore be compared with plain sums.
    const Offset placements[] = {Offset(), placed(L, 0.001, -0.002, 0, 0, 0, 0, "entrance"),
                                 placed(L, 0, 0, 0, 0.7, 0, 0, "center")};
    for (const Offset &o : placements) {
        Particle upstream = particle(1, 0, 1, 0);
        upstream.S_lost = 2.0;
        Beam beam = beam_of({upstream}, S0);
        o.lab_to_element_frame(beam, 0.0);
        // Inside the element S_lost counts from its entrance, so a loss at S = 2 before an element
        // starting at S = 5 reads -3.
        EXPECT_NEAR(beam[0].get_particle(0).S_lost, 2.0 - S0, 1e-14);
        // The element tracks: it moves the bunch and loses a particle inside.
        Particle inside = particle(1, 0, 1, 0);
        inside.S_lost = 0.3;
        beam[0].append(std::vector<Particle>{inside});
        // S has to move on before the change back, which finds the entrance as S - plane = 7 - 2 =
        // 5. Adding 5 turns 0.3 into 5.3 and -3 back into 2.
        beam[0].S = S0 + L;
        o.element_to_lab_frame(beam, L);
        EXPECT_NEAR(beam[0].get_particle(0).S_lost, 2.0, 1e-14);
        EXPECT_NEAR(beam[0].get_particle(1).S_lost, 5.3, 1e-14);
    }
    EXPECT_TRUE(placements[0].is_identity());
}

// A particle that cannot move forward in the frame it enters stops at the
// plane, lost, with the finite coordinates it had.
TEST(OffsetFrameChange, BackwardMotionInTheNewFrameMarksTheParticleLost) {
    // The longitudinal direction gets the factor cos(pitch) * cos(yaw), which is negative in each
    // case: cos(2.0) is -0.42, cos(-1.8) is -0.23 and cos(pi) is -1. The small slopes of the
    // particle cannot make up for that.
    struct Case {
        double roll, pitch, yaw;
    } cases[] = {{0, 0, 2.0}, {0, -1.8, 0}, {0.3, M_PI, 0}};
    const double S = 3.0, plane = 0.4;
    for (const auto &k : cases) {
        const Offset o = placed(1.0, 0.001, 0, 0, k.roll, k.pitch, k.yaw, "entrance");
        const Particle p0 = particle(1.0, 0.5, -2.0, 0.2, 4.0);
        Particle upstream = p0;
        upstream.S_lost = 2.5;
        Beam beam = beam_of({p0, upstream}, S);
        o.lab_to_element_frame(beam, plane);
        const Particle &p = beam[0].get_particle(0);
        // In the element's frame the loss is recorded at the plane itself, in metres, and
        // everything else about the particle stays bit for bit as it was.
        EXPECT_EQ(p.S_lost, plane);
        EXPECT_EQ(p.x, p0.x);
        EXPECT_EQ(p.xp, p0.xp);
        EXPECT_EQ(p.y, p0.y);
        EXPECT_EQ(p.yp, p0.yp);
        EXPECT_EQ(p.t, p0.t);
        EXPECT_EQ(p.lifetime, p0.lifetime);
        // A particle lost earlier is still turned although it points backwards, and the turn must
        // not leave an infinite or NaN value in it.
        EXPECT_TRUE(std::isfinite(beam[0].get_particle(1).S_lost));
        EXPECT_TRUE(std::isfinite(beam[0].get_particle(1).xp));

        // The same out of the element: lost at the bunch's S.
        Beam out = beam_of({p0}, S);
        o.element_to_lab_frame(out, plane);
        EXPECT_EQ(out[0].get_particle(0).S_lost, S);
        EXPECT_EQ(out[0].get_particle(0).xp, p0.xp);
        EXPECT_EQ(out[0].get_particle(0).x, p0.x);
    }
}

// A particle that decayed before reaching the plane has no loss position: it
// is turned at the plane, not drifted, and stays without a loss position.
TEST(OffsetFrameChange, DecayedParticleIsTurnedAtThePlane) {
    const Offset o = placed(1.0, 0.002, 0.001, 0, 0.1, 0.05, -0.04, "center");
    const M3 Minv = placement_matrix(0.1, 0.05, -0.04).transpose();
    Particle p0 = particle(1.5, 3.0, -0.7, -2.0, 8.0);
    // A lifetime below zero marks the particle as decayed while S_lost stays NaN, so it is neither
    // alive nor has a point of loss to be placed at.
    p0.lifetime = -1.0;
    Beam beam = beam_of({p0}, 1.0);
    o.lab_to_element_frame(beam, 0.0);
    const Particle &p = beam[0].get_particle(0);
    const V3 r = Minv * (V3(p0.x, p0.y, 0.0) - V3(o.x0, o.y0, o.z0));
    EXPECT_NEAR(p.x, r[0], 1e-12);
    EXPECT_NEAR(p.y, r[1], 1e-12);
    EXPECT_EQ(p.t, p0.t);
    EXPECT_EQ(p.lifetime, p0.lifetime);
    EXPECT_TRUE(std::isnan(p.S_lost));
    // Back out, again taken at the plane: the point it was given inside.
    const Particle p1 = p;
    o.element_to_lab_frame(beam, 0.0);
    // The z the point had after the turn is not kept, so the way back starts from z = 0 on the
    // plane. Position therefore need not return to p0, while the slopes do.
    const V3 back = placement_matrix(0.1, 0.05, -0.04) * V3(p1.x, p1.y, 0.0) + V3(o.x0, o.y0, o.z0);
    EXPECT_NEAR(p.x, back[0], 1e-12);
    EXPECT_NEAR(p.y, back[1], 1e-12);
    EXPECT_NEAR(p.xp, p0.xp, 1e-12); // directions turn back exactly
    EXPECT_NEAR(p.yp, p0.yp, 1e-12);
    EXPECT_EQ(p.t, p0.t);
    EXPECT_TRUE(std::isnan(p.S_lost));
}
