#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gsl/gsl_errno.h>

#include "elements/rf/pillbox_cavity.hpp"
#include "elements/rf/sw_structure.hpp"
#include "elements/rf/tw_field.hpp"
#include "elements/rf/tw_structure.hpp"
#include "stop_test_support.hpp"

namespace {

using C = std::complex<double>;
struct Field6 {
    C E[3], B[3];
};
using FieldAt = std::function<Field6(double, double, double)>; // x, y, z mm

const int gsl_quiet = (gsl_set_error_handler_off(), 0);

constexpr double F_RF = 1.3e9;         // Hz
constexpr double CLIGHT = 299792458.0; // m/s
const double K = 2 * M_PI * F_RF / 2.99792458e11; // rad/mm
const double LAMBDA = 2 * M_PI / K;              // mm

Field6 from_pair(const ComplexFieldPair &F) {
    Field6 r;
    for (int k = 0; k < 3; k++)
        r.E[k] = C(F.first[k].re, F.first[k].im), r.B[k] = C(F.second[k].re, F.second[k].im);
    return r;
}

// (Er, Etheta, Ez; Br, Btheta, Bz) at (r, z) turned into Cartesian components at (x, y).
template <class S> FieldAt cylindrical_analytic(const S &s) {
    return [&s](double x, double y, double z) {
        const double r = std::hypot(x, y), c = r > 0 ? x / r : 1, sn = r > 0 ? y / r : 0;
        const Field6 f = from_pair(s.get_field_analytic(r, z));
        Field6 o;
        o.E[0] = f.E[0] * c - f.E[1] * sn, o.E[1] = f.E[0] * sn + f.E[1] * c, o.E[2] = f.E[2];
        o.B[0] = f.B[0] * c - f.B[1] * sn, o.B[1] = f.B[0] * sn + f.B[1] * c, o.B[2] = f.B[2];
        return o;
    };
}

// The mesh field with the phasor 1 (t = t0, phi = 0).
FieldAt mesh_field(const RF_Field &s) {
    return [&s](double x, double y, double z) { return from_pair(s.get_field_complex(x, y, z, 0.0)); };
}

// Largest residual of div E, div B, curl E + i k c B and c curl B - i k E at
// (x, y, z), by central differences of step h, relative to k |E|.
double maxwell_residual(const FieldAt &f, double x, double y, double z, double h) {
    Field6 d[3][2];
    const double p0[3] = {x, y, z};
    for (int a = 0; a < 3; a++)
        for (int s = 0; s < 2; s++) {
            double p[3] = {p0[0], p0[1], p0[2]};
            p[a] += s ? h : -h;
            d[a][s] = f(p[0], p[1], p[2]);
        }
    auto dE = [&](int comp, int axis) { return (d[axis][1].E[comp] - d[axis][0].E[comp]) / (2 * h); };
    auto dB = [&](int comp, int axis) { return (d[axis][1].B[comp] - d[axis][0].B[comp]) / (2 * h); };
    const Field6 F = f(x, y, z);
    const C I(0, 1);
    const C divE = dE(0, 0) + dE(1, 1) + dE(2, 2), divB = dB(0, 0) + dB(1, 1) + dB(2, 2);
    const C curlE[3] = {dE(2, 1) - dE(1, 2), dE(0, 2) - dE(2, 0), dE(1, 0) - dE(0, 1)};
    const C curlB[3] = {dB(2, 1) - dB(1, 2), dB(0, 2) - dB(2, 0), dB(1, 0) - dB(0, 1)};
    // Relative to the largest term that enters the equations.
    double scale = 0;
    for (int k = 0; k < 3; k++) {
        scale = std::max({scale, K * std::abs(F.E[k]), K * CLIGHT * std::abs(F.B[k])});
        for (int a = 0; a < 3; a++)
            scale = std::max({scale, std::abs(dE(k, a)), CLIGHT * std::abs(dB(k, a))});
    }
    double worst = std::max(std::abs(divE), CLIGHT * std::abs(divB));
    for (int k = 0; k < 3; k++) {
        worst = std::max(worst, std::abs(curlE[k] + I * K * CLIGHT * F.B[k]));
        worst = std::max(worst, std::abs(CLIGHT * curlB[k] - I * K * F.E[k]));
    }
    return worst / scale;
}

struct PillboxCase {
    const char *name;
    int n, p;       // azimuthal order, longitudinal index
    double Lc;      // m
};

class PillboxMaxwell : public ::testing::TestWithParam<PillboxCase> {};

Pillbox_Cavity make_pillbox(const PillboxCase &c, double ncells) {
    MatrixNd A(size_t(c.n + 1), size_t(c.p + 1), 0.0);
    A(size_t(c.n), size_t(c.p)) = 1e6; // V/m
    Pillbox_Cavity cav(A, F_RF, c.Lc, ncells);
    cav.set_t0(0.0);
    return cav;
}

TEST_P(PillboxMaxwell, AnalyticFieldSolvesMaxwell) {
    const Pillbox_Cavity cav = make_pillbox(GetParam(), 0.04);
    const FieldAt f = [&cav](double x, double y, double z) { return from_pair(cav.get_field_analytic(x, y, z)); };
    const double pts[][3] = {{10, 5, 13}, {-31, 22, 57}, {60, -40, 101}, {3e-3, -2e-3, 40}, {0, 47, 8}};
    for (const auto &q : pts)
        EXPECT_LT(maxwell_residual(f, q[0], q[1], q[2], 1e-2), 1e-6) << q[0] << " " << q[1] << " " << q[2];
}

TEST_P(PillboxMaxwell, MeshFieldSolvesMaxwellToMeshAccuracy) {
    const PillboxCase c = GetParam();
    const Pillbox_Cavity cav = make_pillbox(c, 0.1);
    const FieldAt f = mesh_field(cav);
    const double h = cav.radius / 101.0; // mm, the node spacing across
    const double kz = c.p * M_PI / cav.cell_length, kmax = std::max(K, kz) * 1.5;
    const double tol = std::pow(kmax * h, 2) / 6.0 * 4.0;
    const double L = cav.full_length();
    const double pts[][3] = {{10, 5, 0.4 * L}, {-31, 22, 0.6 * L}, {50, -30, 0.5 * L}, {2, 1, 0.3 * L}};
    for (const auto &q : pts)
        EXPECT_LT(maxwell_residual(f, q[0], q[1], q[2], h), tol) << q[0] << " " << q[1] << " " << q[2];
}

INSTANTIATE_TEST_SUITE_P(Modes, PillboxMaxwell,
                         ::testing::Values(PillboxCase{"TM010", 0, 0, 0.1}, PillboxCase{"n0p1_fast", 0, 1, 0.2},
                                           PillboxCase{"n0p1_slow", 0, 1, 0.08}, PillboxCase{"n1p0", 1, 0, 0.1},
                                           PillboxCase{"n1p1_fast", 1, 1, 0.2}, PillboxCase{"n1p1_slow", 1, 1, 0.08},
                                           PillboxCase{"n2p1", 2, 1, 0.2}),
                         [](const auto &info) { return std::string(info.param.name); });

struct HarmonicCase {
    const char *name;
    bool travelling;
    std::vector<double> a; // V/m
    int n0;
    double cell; // SW: cell length in wavelengths; TW: phase advance in rad
};

class HarmonicMaxwell : public ::testing::TestWithParam<HarmonicCase> {};

std::unique_ptr<RF_Field> make_structure(const HarmonicCase &c, double ncells) {
    std::unique_ptr<RF_Field> s;
    if (c.travelling)
        s = std::make_unique<TW_Structure>(c.a, c.n0, F_RF, c.cell, ncells);
    else
        s = std::make_unique<SW_Structure>(c.a, F_RF, c.cell * LAMBDA / 1000.0, ncells);
    s->set_t0(0.0);
    return s;
}

template <class S> double harmonic_kmax(const S &s) {
    double k = K;
    for (double q : s.kr)
        k = std::max(k, q);
    return k;
}

TEST_P(HarmonicMaxwell, AnalyticAndMeshFieldsSolveMaxwell) {
    const HarmonicCase c = GetParam();
    const auto s = make_structure(c, 2.0);
    FieldAt analytic;
    double R, L, kmax;
    if (c.travelling) {
        const auto &tw = static_cast<const TW_Structure &>(*s);
        analytic = cylindrical_analytic(tw), R = tw.radius, L = tw.full_length(), kmax = harmonic_kmax(tw);
        for (double kz : tw.kz)
            kmax = std::max(kmax, std::fabs(kz));
    } else {
        const auto &sw = static_cast<const SW_Structure &>(*s);
        analytic = cylindrical_analytic(sw), R = sw.radius, L = sw.full_length(), kmax = harmonic_kmax(sw);
        kmax = std::max(kmax, c.a.size() * M_PI / sw.cell_length);
    }
    const double pts[][3] = {{10, 5, 0.31 * L}, {-31, 22, 0.57 * L}, {50, -30, 0.45 * L}, {0.5, 0.2, 0.72 * L}};
    for (const auto &q : pts)
        EXPECT_LT(maxwell_residual(analytic, q[0], q[1], q[2], 1e-2), 1e-6) << q[0] << " " << q[1] << " " << q[2];
    const double h = std::max(R / 100.0, L / (std::floor(101 * 2.0) - 1)); // mm, coarser node spacing
    const double tol = std::pow(kmax * h, 2) / 6.0 * 4.0;
    for (const auto &q : pts)
        EXPECT_LT(maxwell_residual(mesh_field(*s), q[0], q[1], q[2], h), tol) << q[0] << " " << q[1] << " " << q[2];
}

INSTANTIATE_TEST_SUITE_P(
    Harmonics, HarmonicMaxwell,
    ::testing::Values(HarmonicCase{"sw_synchronous", false, {1e6}, 0, 0.5},
                      HarmonicCase{"sw_fast", false, {1e6, 3e5}, 0, 0.65},
                      HarmonicCase{"sw_slow", false, {1e6, -2e5, 1e5}, 0, 0.4},
                      HarmonicCase{"tw_synchronous", true, {1e6}, 0, M_PI / 2},
                      HarmonicCase{"tw_backward_slow", true, {3e5, 1e6, 2e5}, -1, 2 * M_PI / 3},
                      HarmonicCase{"tw_backward_fast", true, {4e5, 1e6}, -1, 4 * M_PI / 3}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PillboxCavity, EqualKeysShareOneMeshOthersGetTheirOwn) {
    MatrixNd A(1, 1, 2e6);
    const Pillbox_Cavity a(A, F_RF, 0.1, 0.05), b(A, F_RF, 0.1, 0.05);
    EXPECT_EQ(a.field_mesh, b.field_mesh);
    const size_t before = Pillbox_Cavity::field_table.size();
    const Pillbox_Cavity shifted(A, F_RF, 0.1, -0.05);
    MatrixNd wide(1, 2, 0.0), tall(2, 1, 0.0);
    wide(0, 0) = tall(0, 0) = 1.0, wide(0, 1) = tall(1, 0) = 2.0; // same values row by row
    const Pillbox_Cavity w(wide, F_RF, 0.1, 0.05), t(tall, F_RF, 0.1, 0.05);
    EXPECT_NE(shifted.field_mesh, a.field_mesh);
    EXPECT_NE(w.field_mesh, t.field_mesh);
    EXPECT_EQ(Pillbox_Cavity::field_table.size(), before + 3);
    const auto clone = std::static_pointer_cast<Pillbox_Cavity>(a.clone());
    EXPECT_EQ(clone->field_mesh, a.field_mesh);
}

TEST(PillboxCavity, AmplitudesOfOneShapeShareOneMeshAndScaleTheField) {
    MatrixNd A(2, 2, 0.0);
    A(0, 0) = 1e6, A(0, 1) = -4e6, A(1, 0) = 5e5, A(1, 1) = 2e5; // the largest is negative
    const Pillbox_Cavity a(A, F_RF, 0.1, 0.05);
    const size_t before = Pillbox_Cavity::field_table.size();
    MatrixNd B = A, C = A;
    for (double *m : {&B(0, 0), &B(0, 1), &B(1, 0), &B(1, 1)})
        *m *= -0.375; // exact in binary, so are the ratios
    C(1, 1) = 3e5; // another shape of modes
    const Pillbox_Cavity b(B, F_RF, 0.1, 0.05), c(C, F_RF, 0.1, 0.05);
    EXPECT_EQ(a.field_mesh, b.field_mesh);
    EXPECT_NE(a.field_mesh, c.field_mesh);
    EXPECT_EQ(Pillbox_Cavity::field_table.size(), before + 1);
    const std::array<double, 3> points[] = {{0.0, 0.0, 2.5}, {3.0, -7.0, 1.0}, {-20.0, 11.0, 4.0}}; // mm
    for (const auto &[x, y, z] : points) {
        const Field6 fa = from_pair(a.get_field_complex(x, y, z, 0.0));
        const Field6 fb = from_pair(b.get_field_complex(x, y, z, 0.0));
        for (int k = 0; k < 3; k++) {
            EXPECT_NEAR(std::abs(fb.E[k] + 0.375 * fa.E[k]), 0.0, 1e-14 * std::abs(fa.E[2]));
            EXPECT_NEAR(std::abs(fb.B[k] + 0.375 * fa.B[k]), 0.0, 1e-14 * std::abs(fa.E[2]) / CLIGHT);
        }
    }
}

// Ctrl-C while a mesh is sampled: no entry is left for a later cavity to
// find, no cavity is made, and one being changed keeps its parameters and mesh.
TEST(PillboxCavity, AStopRequestWhileSamplingLeavesNoMeshAndTheCavityAsItWas) {
    Pillbox_Cavity c(MatrixNd(1, 1, 3e6), F_RF, 0.1, 0.05);
    const Pillbox_Cavity::Mesh *mesh = c.field_mesh;
    const double z1 = c.z1;
    const size_t before = Pillbox_Cavity::field_table.size();
    MatrixNd B(2, 3, 1e6);
    B(1, 2) = -4e6;
    {
        StoppingHost host;
        EXPECT_THROW(Pillbox_Cavity(B, F_RF, 0.1, 0.05), HVX::Interrupted);
        EXPECT_THROW(c.set_coefficients(B), HVX::Interrupted);
        EXPECT_THROW(c.set_cell_length(0.13), HVX::Interrupted);
    }
    EXPECT_EQ(Pillbox_Cavity::field_table.size(), before);
    EXPECT_EQ(c.field_mesh, mesh);
    EXPECT_EQ(c.coefficients.size1(), 1u);
    EXPECT_EQ(c.coefficients(0, 0), 3e6);
    EXPECT_EQ(c.kr.size(), 1u);
    EXPECT_EQ(c.cell_length, 100.0);
    EXPECT_EQ(c.z1, z1);
    // The same key later: sampled whole, to its last node.
    c.set_coefficients(B);
    ASSERT_EQ(Pillbox_Cavity::field_table.size(), before + 1);
    const Pillbox_Cavity::Mesh &m = *c.field_mesh;
    const double R = c.radius, L = c.full_length();
    for (size_t i : {size_t(0), size_t(150), m.size1() - 1})
        for (size_t l : {size_t(0), m.size3() - 1}) {
            const double x = (double(i) - 101.0) * R / 101.0, y = 51.0 * R / 101.0;
            const ComplexFieldPair F = c.get_field_analytic(x, y, double(l) * L / double(m.size3() - 1));
            const Pillbox_Cavity::Node &v = m.elem(i, 152, l);
            for (int k : {0, 2}) {
                const Complex d = v[k] * c.mesh_scale - F.first[k];
                EXPECT_NEAR(std::hypot(d.re, d.im), 0.0, 1e-9 * 4e6) << i << " " << l << " " << k;
            }
        }
}

// Ctrl-C at any question of a sampling, its first (the zeros), its middle
// or its last: no mesh is left and the cavity keeps what it had. Each
// stopped sampling is of a key of its own, with as many modes as the count.
TEST(PillboxCavity, AStopAtAnyQuestionLeavesNoMeshAndTheCavityAsItWas) {
    const auto modes = [](double a) {
        MatrixNd B(2, 3, 1e6);
        B(1, 2) = a;
        return B;
    };
    Pillbox_Cavity c(MatrixNd(1, 1, 3e6), F_RF, 0.1, 0.04);
    const Pillbox_Cavity::Mesh *mesh = c.field_mesh;
    const int questions = questions_of([&] { Pillbox_Cavity(modes(-2e6), F_RF, 0.1, 0.04); });
    const double mb = 203.0 * 203.0 * 4.0 * sizeof(Pillbox_Cavity::Node) / double(1 << 20);
    ASSERT_GT(questions, int(mb)); // the zeros ask once a megabyte, the sampling after them
    const size_t before = Pillbox_Cavity::field_table.size();
    int key = 0;
    for (int at : {1, questions / 2, questions}) {
        {
            StoppingHost host(at);
            EXPECT_THROW(Pillbox_Cavity(modes(-3e6 - ++key), F_RF, 0.1, 0.04), HVX::Interrupted) << at;
            EXPECT_EQ(StoppingHost::questions, at);
        }
        {
            StoppingHost host(at);
            EXPECT_THROW(c.set_coefficients(modes(-3e6 - ++key)), HVX::Interrupted) << at;
        }
        EXPECT_EQ(Pillbox_Cavity::field_table.size(), before);
        EXPECT_EQ(c.field_mesh, mesh);
        EXPECT_EQ(c.coefficients.size1(), 1u);
        EXPECT_EQ(c.coefficients(0, 0), 3e6);
    }
}

// Thousands of azimuthal orders make a node cost milliseconds: the sampling
// still answers a request to stop well within the bound.
TEST(PillboxCavity, ManyModesAnswerAStopPromptly) {
    const size_t before = Pillbox_Cavity::field_table.size();
    MatrixNd B(2000, 6, 1e5);
    LateStoppingHost host(0.05);
    EXPECT_THROW(Pillbox_Cavity(B, F_RF, 0.1, 0.04), HVX::Interrupted);
    EXPECT_LT(LateStoppingHost::since(), stop_latency / 2 * HVX::number_of_threads);
    EXPECT_EQ(Pillbox_Cavity::field_table.size(), before);
}

// Ctrl-C in the transient march: no table is left under its key, and a later
// construction of the same key marches it whole.
TEST(TW_Field, AStopRequestWhileMarchingLeavesNoTable) {
    Mesh1d power(200), Q(1), RQ(1), vg(1);
    power.set_all(2e7), Q.elem(0) = 1e4, RQ.elem(0) = 5e3, vg.elem(0) = 0.02;
    const size_t before = TW_Field::field_table.size();
    {
        StoppingHost host(2); // the first asks before the zeros
        EXPECT_THROW(TW_Field(power, 97.0, 0.0, Q, RQ, vg, 3e9, 2.0 * M_PI / 3.0, 3.0), HVX::Interrupted);
    }
    EXPECT_EQ(TW_Field::field_table.size(), before);
    const TW_Field w(power, 97.0, 0.0, Q, RQ, vg, 3e9, 2.0 * M_PI / 3.0, 3.0);
    EXPECT_EQ(TW_Field::field_table.size(), before + 1);
    const Mesh2d_LINT &A = *w.get_field_mesh();
    // Filled by the end: the entrance field E^2 = omega (R/Q) P / vg at both ends, less the wall losses.
    const double E0 = std::sqrt(2.0 * M_PI * 3e9 / 299792458.0 * 5e3 * 2e7 / 0.02);
    EXPECT_NEAR(A.elem(0, A.size2() - 1), E0, 1e-9 * E0);
    EXPECT_GT(A.elem(A.size1() - 1, A.size2() - 1), 0.9 * E0);
}

// Ctrl-C at any question of a transient table, in its zeros or in its
// march, from the first to the last: no table is left under the key.
TEST(TW_Field, AStopAtAnyQuestionLeavesNoTable) {
    Mesh1d Q(1), RQ(1), vg(1);
    Q.elem(0) = 1e4, RQ.elem(0) = 5e3, vg.elem(0) = 0.02;
    const auto build = [&](double P) {
        Mesh1d power(3);
        power.set_all(P);
        return TW_Field(power, 2.0, 0.0, Q, RQ, vg, 3e9, 2.0 * M_PI / 3.0, 3.0);
    };
    TW_Field w;
    const int questions = questions_of([&] { w = build(1e7); });
    const Mesh2d_LINT &table = *w.get_field_mesh();
    const double mb = double(table.size1() * table.size2() * sizeof(double)) / double(1 << 20);
    ASSERT_GT(questions, int(mb) + 1); // the zeros ask once a megabyte, the march after them
    const size_t before = TW_Field::field_table.size();
    double P = 2e7;
    for (int at : {1, int(mb) / 2, questions / 2, questions}) {
        StoppingHost host(at);
        EXPECT_THROW(build(P += 1.0), HVX::Interrupted) << at;
        EXPECT_EQ(StoppingHost::questions, at);
        EXPECT_EQ(TW_Field::field_table.size(), before);
    }
}

TEST(RF_Structures, EqualKeysShareOneMeshOthersGetTheirOwn) {
    const std::vector<double> a = {1e6, 2e5};
    const SW_Structure s1(a, F_RF, 0.1, 2.0), s2(a, F_RF, 0.1, 2.0), s3(a, F_RF, 0.1, -2.0);
    EXPECT_EQ(s1.field_mesh, s2.field_mesh);
    EXPECT_NE(s1.field_mesh, s3.field_mesh);
    const TW_Structure t1(a, 0, F_RF, 2.0, 2.0), t2(a, 0, F_RF, 2.0, 2.0), t3(a, -1, F_RF, 2.0, 2.0);
    EXPECT_EQ(t1.field_mesh, t2.field_mesh);
    EXPECT_NE(t1.field_mesh, t3.field_mesh);
    const size_t before = TW_Structure::field_table.size();
    TW_Structure t4(std::vector<double>{7.0}, 3, F_RF, 2.0, 2.0);
    t4.set_coefficients(a, -1); // a key used before: no new entry
    EXPECT_EQ(t4.field_mesh, t3.field_mesh);
    EXPECT_EQ(TW_Structure::field_table.size(), before + 1);
}

TEST(RF_Structures, NewCellLengthAttachesTheMeshOfItsKey) {
    SW_Structure s(1e6, F_RF, 0.1, 1.0);
    const SW_Structure other(1e6, F_RF, 0.12, 1.0);
    s.set_cell_length(0.12);
    EXPECT_EQ(s.field_mesh, other.field_mesh);
    EXPECT_DOUBLE_EQ(s.get_length(), 0.12);
    MatrixNd A(1, 1, 1e6);
    Pillbox_Cavity c(A, F_RF, 0.1, 0.05);
    const Pillbox_Cavity c2(A, F_RF, 0.12, 0.05);
    c.set_cell_length(0.12);
    EXPECT_EQ(c.field_mesh, c2.field_mesh);
    EXPECT_DOUBLE_EQ(c.get_length(), 0.12); // one cell from z0
}

// What a change of harmonics may touch, to see that a stopped or refused one touched nothing.
auto harmonic_state(const SW_Structure &s) {
    return std::make_tuple(s.coefficients, s.kr, s.a_kz, s.a_omega_c, s.fast_wave, s.cell_length, s.z1, s.field_mesh);
}
auto harmonic_state(const TW_Structure &s) {
    return std::make_tuple(s.coefficients, s.kr, s.a_kz, s.a_omega_c, s.fast_wave, s.first_harmonic, s.kz,
                           s.field_mesh);
}

// Ctrl-C at any question of a sampling of harmonics, its first (the zeros),
// its middle or its last: no mesh is left and the structure keeps all it
// had. Each stopped sampling is of a key of its own.
TEST(RF_Structures, AStopAtAnyQuestionLeavesNoMeshAndTheStructureAsItWas) {
    const auto harmonics = [](double a) {
        std::vector<double> v(40, 1e3);
        v[0] = a;
        return v;
    };
    SW_Structure sw(harmonics(0.5), F_RF, 0.1, 2.0);
    TW_Structure tw(harmonics(0.5), -3, F_RF, 2.0, 2.0);
    const auto sw_state = harmonic_state(sw);
    const auto tw_state = harmonic_state(tw);
    const int sw_questions = questions_of([&] { SW_Structure(harmonics(1.0), F_RF, 0.1, 2.0); });
    const int tw_questions = questions_of([&] { TW_Structure(harmonics(1.0), -3, F_RF, 2.0, 2.0); });
    ASSERT_GT(std::min(sw_questions, tw_questions), 2); // the zeros ask, the sampling after them
    const size_t sw_meshes = SW_Structure::field_table.size(), tw_meshes = TW_Structure::field_table.size();
    double key = 1.0;
    for (double part : {0.0, 0.5, 1.0}) {
        const int at_sw = std::max(1, int(part * sw_questions)), at_tw = std::max(1, int(part * tw_questions));
        const auto stopped = [&](int at, auto &&call) {
            StoppingHost host(at);
            EXPECT_THROW(call(), HVX::Interrupted) << at;
        };
        stopped(at_sw, [&] { SW_Structure(harmonics(key += 1.0), F_RF, 0.1, 2.0); });
        EXPECT_EQ(StoppingHost::questions, at_sw);
        stopped(at_sw, [&] { sw.set_coefficients(harmonics(key += 1.0)); });
        stopped(at_sw, [&] { sw.set_cell_length(0.1 + 1e-3 * (key += 1.0)); });
        stopped(at_tw, [&] { TW_Structure(harmonics(key += 1.0), -3, F_RF, 2.0, 2.0); });
        EXPECT_EQ(StoppingHost::questions, at_tw);
        stopped(at_tw, [&] { tw.set_coefficients(harmonics(key += 1.0), -3); });
        EXPECT_EQ(SW_Structure::field_table.size(), sw_meshes);
        EXPECT_EQ(TW_Structure::field_table.size(), tw_meshes);
        EXPECT_TRUE(harmonic_state(sw) == sw_state);
        EXPECT_TRUE(harmonic_state(tw) == tw_state);
    }
}

// A slow harmonic grows as I0(kr r): from some hundred on (in cells of a
// tenth of a metre) it leaves the range of doubles within the radius, and
// its zeros would make the mesh NaN. Zeros are let through, a coefficient
// there is refused and changes nothing.
TEST(RF_Structures, HarmonicsBeyondTheRangeOfDoublesAreRefusedAndChangeNothing) {
    std::vector<double> many(3000, 0.0);
    many[0] = 1e6;
    SW_Structure sw(many, F_RF, 0.1, 2.0);
    TW_Structure tw(many, 0, F_RF, 2.0, 2.0);
    const SW_Structure sw1(1e6, F_RF, 0.1, 2.0);
    const TW_Structure tw1(1e6, 0, F_RF, 2.0, 2.0);
    for (double r : {0.0, 20.0, sw.radius})
        for (double z : {0.0, 33.3, 150.0}) {
            const Field6 a = from_pair(sw.get_field_analytic(r, z)), b = from_pair(tw.get_field_analytic(r, z));
            const Field6 a1 = from_pair(sw1.get_field_analytic(r, z)), b1 = from_pair(tw1.get_field_analytic(r, z));
            for (int k = 0; k < 3; k++) {
                EXPECT_EQ(a.E[k], a1.E[k]) << r << " " << z;
                EXPECT_EQ(b.E[k], b1.E[k]) << r << " " << z;
                EXPECT_EQ(a.B[k], a1.B[k]) << r << " " << z;
                EXPECT_EQ(b.B[k], b1.B[k]) << r << " " << z;
            }
        }
    const auto sw_state = harmonic_state(sw);
    const auto tw_state = harmonic_state(tw);
    const size_t sw_meshes = SW_Structure::field_table.size(), tw_meshes = TW_Structure::field_table.size();
    many.back() = 1e-300; // V/m, with I0 of some 1e4
    EXPECT_THROW(sw.set_coefficients(many), std::invalid_argument);
    EXPECT_THROW(tw.set_coefficients(many, 0), std::invalid_argument);
    EXPECT_THROW(SW_Structure(many, F_RF, 0.1, 2.0), std::invalid_argument);
    EXPECT_THROW(sw.set_cell_length(3e-4), std::invalid_argument); // harmonic 1 too, of I0(924)
    EXPECT_TRUE(harmonic_state(sw) == sw_state);
    EXPECT_TRUE(harmonic_state(tw) == tw_state);
    EXPECT_EQ(SW_Structure::field_table.size(), sw_meshes);
    EXPECT_EQ(TW_Structure::field_table.size(), tw_meshes);
}

// A NaN passes every range test: a coefficient, a cell length or a region
// end that is not a number, and a cell length of no cells, are refused and
// leave the derived vectors, the lengths and the mesh as they were.
TEST(RF_Structures, ValuesThatAreNotFiniteAreRefusedAndChangeNothing) {
    SW_Structure sw(std::vector<double>{1e6, -2e5}, F_RF, 0.1, 2.0);
    TW_Structure tw(std::vector<double>{3e5, 1e6}, -1, F_RF, 2.0, 2.0);
    Pillbox_Cavity pc(MatrixNd(1, 1, 2e6), F_RF, 0.1, 0.05);
    const auto pillbox_state = [](const Pillbox_Cavity &c) {
        return std::make_tuple(c.coefficients.size1(), c.coefficients.size2(), c.coefficients(0, 0), c.kr,
                               c.fast_wave, c.cell_length, c.z0, c.z1, c.field_mesh, c.mesh_scale);
    };
    const auto sw_state = harmonic_state(sw);
    const auto tw_state = harmonic_state(tw);
    const auto pc_state = pillbox_state(pc);
    const size_t sw_meshes = SW_Structure::field_table.size(), tw_meshes = TW_Structure::field_table.size();
    EXPECT_THROW(sw.set_coefficients({1e6, NAN}), std::invalid_argument);
    EXPECT_THROW(tw.set_coefficients({NAN}, 0), std::invalid_argument);
    MatrixNd modes(1, 2, 1e6);
    modes(0, 1) = NAN;
    EXPECT_THROW(pc.set_coefficients(modes), std::invalid_argument);
    for (double Lc : {double(NAN), double(INFINITY), 0.0, -0.1, 1e306}) { // m; 1e306 m has no finite mm
        EXPECT_THROW(sw.set_cell_length(Lc), std::invalid_argument) << Lc;
        EXPECT_THROW(pc.set_cell_length(Lc), std::invalid_argument) << Lc;
    }
    EXPECT_THROW(sw.set_z0(NAN), std::invalid_argument);
    EXPECT_THROW(tw.set_z1(NAN), std::invalid_argument);
    EXPECT_THROW(pc.set_z1(NAN), std::invalid_argument);
    EXPECT_TRUE(harmonic_state(sw) == sw_state);
    EXPECT_TRUE(harmonic_state(tw) == tw_state);
    EXPECT_TRUE(pillbox_state(pc) == pc_state);
    EXPECT_EQ(sw.z0, 0.0);
    EXPECT_EQ(tw.z1, tw.full_length());
    EXPECT_EQ(SW_Structure::field_table.size(), sw_meshes);
    EXPECT_EQ(TW_Structure::field_table.size(), tw_meshes);
}

// The table reader builds cavities of length 0 or of a field that is not
// finite and warns of them itself: the constructor takes them, the check
// that the other callers make first refuses them.
TEST(PillboxCavity, TheConstructorTakesWhatItsCheckRefuses) {
    for (double E0 : {double(NAN), double(INFINITY)}) {
        const Pillbox_Cavity c(MatrixNd(1, 1, E0), F_RF, 0.0, 1.0);
        EXPECT_EQ(c.get_length(), 0.0);
        EXPECT_THROW(Pillbox_Cavity::check_construction(MatrixNd(1, 1, E0), F_RF, 0.1, 1.0), std::invalid_argument);
    }
    EXPECT_THROW(Pillbox_Cavity::check_construction(MatrixNd(1, 1, 1e6), F_RF, 0.0, 1.0), std::invalid_argument);
    EXPECT_NO_THROW(Pillbox_Cavity::check_construction(MatrixNd(1, 1, 1e6), F_RF, 0.1, -0.5));
}

// Tens of thousands of harmonics make a column of nodes cost milliseconds:
// the sampling still answers a request to stop well within the bound.
TEST(RF_Structures, ManyHarmonicsAnswerAStopPromptly) {
    const size_t before = SW_Structure::field_table.size();
    std::vector<double> many(30000);
    for (size_t i = 0; i < many.size(); i++)
        many[i] = 1.0 / double(i + 1);
    LateStoppingHost host(0.05);
    EXPECT_THROW(SW_Structure(many, F_RF, 15.0, 2.0), HVX::Interrupted);
    EXPECT_LT(LateStoppingHost::since(), stop_latency / 2 * HVX::number_of_threads);
    EXPECT_EQ(SW_Structure::field_table.size(), before);
}

TEST(RF_Field, NeedsAutophaseOnlyWhenUnsetAndOscillating) {
    SW_Structure s(1e6, F_RF, 0.1, 1.0);
    EXPECT_TRUE(s.needs_autophase());
    s.set_frequency(NAN);
    EXPECT_TRUE(s.needs_autophase());
    s.set_frequency(0.0);
    EXPECT_FALSE(s.needs_autophase());
    s.set_frequency(F_RF);
    s.set_t0(1.0);
    EXPECT_FALSE(s.needs_autophase());
    auto other = std::make_shared<SW_Structure>(s);
    s.synchronize_with(other);
    EXPECT_FALSE(s.needs_autophase());
}

TEST(RF_Field, AbsoluteFieldAndClonesKeepTheirOwnPhase) {
    TW_Structure s(std::vector<double>{1e6, 3e5}, -1, F_RF, 2.0, 1.0);
    s.set_t0(3.0);
    s.set_phid(40.0);
    for (double x : {0.0, 5.0, -30.0, 200.0}) {
        const FieldPair F = s.get_field(x, 1.0, 20.0, 7.0), A = s.get_field_abs(x, 1.0, 20.0, 7.0);
        for (int k = 0; k < 3; k++) {
            EXPECT_TRUE(A.first[k] == std::fabs(F.first[k]) || (std::isnan(A.first[k]) && std::isnan(F.first[k])));
            EXPECT_TRUE(A.second[k] == std::fabs(F.second[k]) || (std::isnan(A.second[k]) && std::isnan(F.second[k])));
        }
    }
    const auto copy = std::static_pointer_cast<TW_Structure>(s.clone());
    EXPECT_EQ(copy->get_t0(), 3.0);
    EXPECT_EQ(copy->phi, s.phi);
    copy->set_phid(0.0);
    EXPECT_DOUBLE_EQ(s.get_phid(), 40.0);
    EXPECT_EQ(copy->field_mesh, s.field_mesh);
}

TEST(PillboxCavity, DipoleRowKeepsTransverseFieldsOnTheAxis) {
    MatrixNd A(2, 2, 0.0);
    A(1, 1) = 1e6;
    Pillbox_Cavity cav(A, F_RF, 0.2, 0.1);
    cav.set_t0(0.0);
    const double z = 0.5 * cav.full_length();
    const ComplexFieldPair on = cav.get_field_complex(0, 0, z, 0), near = cav.get_field_complex(1e-6, 0, z, 0);
    EXPECT_NE(on.first[0].re, 0.0);
    EXPECT_NEAR(on.first[0].re, near.first[0].re, 1e-6 * std::fabs(on.first[0].re));
    EXPECT_NEAR(on.second[1].im, near.second[1].im, 1e-6 * std::fabs(on.second[1].im));
}

TEST(RF_Structures, NaNCoordinateIsLostWithoutReadingAMesh) {
    SW_Structure s(1e6, F_RF, 0.1, 1.0);
    s.set_t0(0.0);
    for (const auto &F : {s.get_field_complex(NAN, 0, 10, 0), s.get_field_complex(0, 1, NAN, 0)}) {
        EXPECT_TRUE(std::isnan(F.first[2].re));
        EXPECT_TRUE(std::isnan(F.second[0].re));
        EXPECT_EQ(F.first[2].im, 0.0);
    }
}

TEST(RF_Structures, DefaultObjectsAnswerAZeroField) {
    const SW_Structure sw;
    const TW_Structure tw;
    const Pillbox_Cavity pc;
    for (const RF_Field *f : {static_cast<const RF_Field *>(&sw), static_cast<const RF_Field *>(&tw),
                              static_cast<const RF_Field *>(&pc)}) {
        const FieldPair F = f->get_field(0.0, 0.0, 0.0, 0.0);
        EXPECT_EQ(F.first, StaticVector<3>());
        EXPECT_EQ(F.second, StaticVector<3>());
        EXPECT_EQ(f->get_length(), 0.0);
    }
}

TEST(RF_Structures, BeamWithoutLiveParticlesLeavesT0Unset) {
    TW_Structure s(1e6, 0, F_RF, 2 * M_PI / 3, 1.0);
    Beam empty;
    s.track0_initialize(empty, false);
    EXPECT_TRUE(s.t0_is_unset());
    MatrixNd row(1, 8, 1.0); // x xp y yp t Pc mass Q
    Bunch6d dead(row);
    dead.get_particle(0).S_lost = 1.0;
    Beam beam(dead);
    s.track0_initialize(beam, false);
    EXPECT_TRUE(s.t0_is_unset());
    s.track0_finalize(beam, false);
}

} // namespace
