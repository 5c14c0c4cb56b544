/*
 * Checks the format strings that pick columns from a bunch's phase space and values from a
 * statistics record. A small bunch of three known particles is read through one identifier at a
 * time and compared with formulas written out here, so the expected values do not come from the
 * parser under test. Whole formats are then checked both for the numbers returned and for the
 * exact text on the error stream. The remaining tests cover lost particles, bunches with nothing
 * to return, a write and read back through several column layouts, and a record whose fields hold
 * their own position number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "beam/bunch6d.hpp"
#include "beam/bunch6d_info.hpp"
#include "bunch_test_support.hpp"
#include "tests/cpp/case_names.hpp"

namespace {

const double nan_ = std::numeric_limits<double>::quiet_NaN();

// Reference particle (id 0) first, then two others: x xp y yp t Pc mass Q N id.
Bunch6d three_particles() {
    // The tests below expect three rows from the "good" selection, so the tenth column cannot act
    // as a loss position here, as it does in the ten-column layout of the round trip test. The
    // last row differs from the others in mass and charge sign, which makes formulas that mix up a
    // particle's own mass with the reference's show.
    Bunch6d b(matrix({{0.5, 1.0, -0.5, 2.0, 10.0, 100.0, 938.272, 1, 2, 0},
                      {1.0, -3.0, 2.0, 4.0, 12.0, 101.0, 938.272, 1, 3, 1},
                      {-2.0, 5.0, 1.5, -1.0, 7.0, 99.0, 0.511, -1, 4, 2}}));
    b.S = 1.5;
    // Spin, anomalous moment and lifetime have no column in the matrix, so they are set by hand on
    // one particle. The other two keep their defaults, which is how non-finite values such as an
    // infinite lifetime come into the comparisons.
    b.get_particle(1).Sx = 0.25;
    b.get_particle(1).anomalous_magnetic_moment = 0.00116;
    b.get_particle(1).lifetime = 44.0;
    return b;
}

// Value of one identifier for one particle, computed here from the definitions.
struct Expected {
    const char *format;
    // A plain function pointer is enough because the lambdas in the table capture nothing. What
    // they need arrives as arguments: the particle of the row, particle 0 as reference, and the
    // bunch's S.
    double (*value)(const Particle &p, const Particle &ref, double S);
};

// Mass and momentum share one unit, so no factor is needed: for particle 0, sqrt(938.272^2 +
// 100^2) is about 943.59.
double E_of(const Particle &p) { return std::sqrt(p.mass * p.mass + p.Pc * p.Pc); }
// Slopes are in thousandths, so the direction of flight is (xp, yp, 1000) and 1e6 is the square of
// its last component. Particle 0 has slopes 1 and 2, giving sqrt(1 + 4 + 1e6), about 1000.0025.
double n_of(const Particle &p) { return std::sqrt(p.xp * p.xp + p.yp * p.yp + 1e6); }
double Pz_of(const Particle &p) { return 1000 * p.Pc / n_of(p); }
double Px_of(const Particle &p) { return p.xp * p.Pc / n_of(p); }
double Py_of(const Particle &p) { return p.yp * p.Pc / n_of(p); }

// Lower-case momenta are in thousandths of the reference momentum, upper-case ones are absolute.
// %d of particle 1 is 1000 * (101 - 100) / 100 = 10. %pt subtracts the energy this particle's own
// mass would have at the reference momentum, not the reference particle's energy, which matters
// for the light third particle. %X, %Y and %Z move a particle along its velocity by its time
// difference to the reference. %deg@1300 wraps with fmod: t = 10 gives about 15.61, already below
// 360.
const Expected identifiers[] = {
    {"%lifetime", [](const Particle &p, const Particle &, double) { return p.lifetime; }},
    {"%deg@1300", [](const Particle &p, const Particle &, double) { return std::fmod(1300 * p.t * 1000 * 360 / 299792458.0, 360.0); }},
    {"%Vx", [](const Particle &p, const Particle &, double) { return Px_of(p) / E_of(p); }},
    {"%Vz", [](const Particle &p, const Particle &, double) { return Pz_of(p) / E_of(p); }},
    {"%Px", [](const Particle &p, const Particle &, double) { return Px_of(p); }},
    {"%Py", [](const Particle &p, const Particle &, double) { return Py_of(p); }},
    {"%Pz", [](const Particle &p, const Particle &, double) { return Pz_of(p); }},
    {"%px", [](const Particle &p, const Particle &r, double) { return 1000 * Px_of(p) / r.Pc; }},
    {"%pz", [](const Particle &p, const Particle &r, double) { return 1000 * Pz_of(p) / r.Pc; }},
    {"%Sx", [](const Particle &p, const Particle &, double) { return p.Sx; }},
    {"%Kx", [](const Particle &p, const Particle &, double) { return std::sqrt(p.mass * p.mass + Px_of(p) * Px_of(p)) - p.mass; }},
    {"%Kz", [](const Particle &p, const Particle &, double) { return std::sqrt(p.mass * p.mass + Pz_of(p) * Pz_of(p)) - p.mass; }},
    {"%Pc", [](const Particle &p, const Particle &, double) { return p.Pc; }},
    {"%pt", [](const Particle &p, const Particle &r, double) { return 1000 * (E_of(p) - std::sqrt(p.mass * p.mass + r.Pc * r.Pc)) / r.Pc; }},
    {"%tp", [](const Particle &p, const Particle &r, double) { return 1000 * (E_of(p) / Pz_of(p) - E_of(r) / Pz_of(r)); }},
    {"%dt", [](const Particle &p, const Particle &r, double) { return p.t - r.t; }},
    {"%xp", [](const Particle &p, const Particle &, double) { return p.xp; }},
    {"%yp", [](const Particle &p, const Particle &, double) { return p.yp; }},
    {"%zp", [](const Particle &, const Particle &, double) { return 1000.0; }},
    {"%id", [](const Particle &p, const Particle &, double) { return double(p.id); }},
    {"%x", [](const Particle &p, const Particle &, double) { return p.x; }},
    {"%y", [](const Particle &p, const Particle &, double) { return p.y; }},
    {"%z", [](const Particle &, const Particle &, double) { return 0.0; }},
    {"%t", [](const Particle &p, const Particle &, double) { return p.t; }},
    {"%X", [](const Particle &p, const Particle &r, double) { return p.x - Px_of(p) / E_of(p) * (p.t - r.t); }},
    {"%Y", [](const Particle &p, const Particle &r, double) { return p.y - Py_of(p) / E_of(p) * (p.t - r.t); }},
    {"%Z", [](const Particle &p, const Particle &r, double) { return -Pz_of(p) / E_of(p) * (p.t - r.t); }},
    {"%d", [](const Particle &p, const Particle &r, double) { return 1000 * (p.Pc - r.Pc) / r.Pc; }},
    {"%K", [](const Particle &p, const Particle &, double) { return E_of(p) - p.mass; }},
    {"%E", [](const Particle &p, const Particle &, double) { return E_of(p); }},
    {"%S", [](const Particle &, const Particle &, double S) { return 1000 * S; }},
    {"%m", [](const Particle &p, const Particle &, double) { return p.mass; }},
    {"%Q", [](const Particle &p, const Particle &, double) { return p.Q; }},
    {"%N", [](const Particle &p, const Particle &, double) { return p.N; }},
    {"%P", [](const Particle &p, const Particle &, double) { return p.Pc; }},
    {"%V", [](const Particle &p, const Particle &, double) { return p.get_beta(); }},
    {"%a", [](const Particle &p, const Particle &, double) { return p.anomalous_magnetic_moment; }},
};

class PhaseSpaceIdentifier : public testing::TestWithParam<Expected> {};

// Each format holds a single identifier, so the result must have one column, with row i belonging
// to particle i because none of the three is lost. The sizes are asserted first, since the loop
// indexes the matrix.
TEST_P(PhaseSpaceIdentifier, MatchesItsDefinition) {
    const Expected c = GetParam();
    const Bunch6d b = three_particles();
    const MatrixNd M = b.get_phase_space(c.format, "good");
    ASSERT_EQ(M.size1(), 3u);
    ASSERT_EQ(M.size2(), 1u);
    for (size_t i = 0; i < 3; ++i) {
        const double expected = c.value(b.get_particle(i), b.get_particle(0), b.S);
        // Non-finite values need their own branch: the difference of two infinities is NaN, which
        // no tolerance accepts, and NaN never equals itself. Mapping NaN to 0.0 on both sides lets
        // two NaNs match, while infinities still compare by value. The finite branch uses a
        // relative tolerance with a floor of 1e-10: %S expects 1500 and so allows 1.5e-7.
        if (!std::isfinite(expected))
            EXPECT_EQ(std::isnan(M(i, 0)) ? 0.0 : M(i, 0), std::isnan(expected) ? 0.0 : expected) << c.format;
        else
            EXPECT_NEAR(M(i, 0), expected, 1e-10 * std::max(1.0, std::fabs(expected))) << c.format << " row " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PhaseSpaceIdentifier, testing::ValuesIn(identifiers),
                         CASE_NAMES(Expected, c.format));

// Exact equality is justified because the reference row subtracts identical numbers. With a time
// difference of exactly zero, %X and %Y (columns 4 and 5) reduce to %x and %y (columns 6 and 7).
TEST(PhaseSpace, ReferenceRowIsNeutral) {
    const MatrixNd M = three_particles().get_phase_space("%dt %d %pt %tp %X %Y %x %y", "good");
    EXPECT_EQ(M(0, 0), 0.0);
    EXPECT_EQ(M(0, 1), 0.0);
    EXPECT_EQ(M(0, 2), 0.0);
    EXPECT_EQ(M(0, 3), 0.0);
    EXPECT_EQ(M(0, 4), M(0, 6));
    EXPECT_EQ(M(0, 5), M(0, 7));
}

// Column count and constant columns of a format, on a bunch whose x is 0.5 in row 0.
struct FormatCase {
    const char *format;
    // An empty list means that the call must return an empty matrix, not that the values go
    // unchecked.
    std::vector<double> row0; // NaN marks "any value"
    const char *diagnostic;   // one line on the error stream, or ""
};

class PhaseSpaceFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(PhaseSpaceFormat, ParsesNumbersAndIdentifiers) {
    const FormatCase c = GetParam();
    const Bunch6d b = three_particles();
    MatrixNd M;
    // The matrix is assigned inside the lambda so that one call supplies both the result and the
    // captured error text.
    const std::string text = stderr_of([&] { M = b.get_phase_space(c.format, "good"); });
    EXPECT_EQ(text, c.diagnostic);
    // A format without a usable identifier returns no matrix at all, so there is no row 0 to index
    // below.
    if (c.row0.empty()) {
        EXPECT_TRUE(M.empty());
        return;
    }
    ASSERT_EQ(M.size2(), c.row0.size()) << c.format;
    for (size_t j = 0; j < c.row0.size(); ++j)
        if (!std::isnan(c.row0[j]))
            EXPECT_EQ(M(0, j), c.row0[j]) << c.format << " column " << j;
}

// A number gives a constant column only if an identifier follows it: "5 %x" has two columns, "%x
// 5" has one. A name takes in the letters after it, so %Vxx is one unknown name and not %Vx with a
// stray x, while the digit in "%x2%y" ends the name and becomes a column. Unknown identifiers are
// skipped and the known ones still read. Only the first problem is reported: "%w %x %q" names %w
// and stays silent about %q.
INSTANTIATE_TEST_SUITE_P(
    Rules, PhaseSpaceFormat,
    testing::Values(FormatCase{"%x 2 %y", {0.5, 2, -0.5}, ""}, FormatCase{"%x2%y", {0.5, 2, -0.5}, ""},
                    FormatCase{"5 %x", {5, 0.5}, ""}, FormatCase{"%x 5", {0.5}, ""},
                    FormatCase{"0 %x", {0, 0.5}, ""}, FormatCase{"inf%x", {INFINITY, 0.5}, ""},
                    FormatCase{"%Vxx", {}, "error: unknown identifier '%Vxx'\n"},
                    FormatCase{"%deg %x", {0.5}, "error: unknown identifier '%deg'\n"},
                    FormatCase{"%x,%y", {0.5, -0.5}, ""}, FormatCase{"%x%y", {0.5, -0.5}, ""},
                    FormatCase{"1 2 3", {}, "error: no identifier in format '1 2 3': identifiers begin with '%'\n"},
                    FormatCase{"", {}, "error: no identifier in format '': identifiers begin with '%'\n"},
                    FormatCase{"%x %", {0.5}, "error: unknown identifier '%'\n"},
                    FormatCase{"%%x", {0.5}, "error: unknown identifier '%'\n"},
                    FormatCase{"%w %x %q", {0.5}, "error: unknown identifier '%w'\n"},
                    FormatCase{"%foo\tbar %x", {0.5}, "error: unknown identifier '%foo'\n"},
                    FormatCase{"%deg@ %x %w", {0.5},
                               "error: modifier %deg requires to specify a frequency, in MHz, e.g. %deg@2998.5\n"},
                    FormatCase{"%inf %x", {0.5}, "error: unknown identifier '%inf'\n"},
                    FormatCase{"%inf", {}, "error: unknown identifier '%inf'\n"}),
                         CASE_NAMES(FormatCase, c.format));

TEST(PhaseSpace, OneDiagnosticPerCallWhateverTheParticleCount) {
    // A thousand rows would give a thousand messages if the unknown name were reported for each
    // particle.
    Bunch6d b(MatrixNd(1000, 8, 1.0));
    std::string text = stderr_of([&] { b.get_phase_space("%x %bad %x", "good"); });
    EXPECT_EQ(count_of(text, "unknown identifier"), 1u);
}

TEST(PhaseSpace, SelectionAndLostParticles) {
    Bunch6d b = three_particles();
    b.get_particle(2).lost_at(0.25);
    const MatrixNd good = b.get_phase_space("%x", "good");
    EXPECT_EQ(good.size1(), 2u);
    // Unlike "good", "all" keeps the row of the lost particle, so its index 2 is still valid here.
    const MatrixNd all = b.get_phase_space("%x 7 %lost %lifetime", "all");
    ASSERT_EQ(all.size1(), 3u);
    // For a lost particle the coordinate and the lifetime read as NaN, while the constant 7 and
    // the loss position are still given.
    EXPECT_TRUE(std::isnan(all(2, 0)));
    EXPECT_EQ(all(2, 1), 7.0);
    EXPECT_EQ(all(2, 2), 0.25);         // where it was lost
    EXPECT_TRUE(std::isnan(all(2, 3)));
    EXPECT_TRUE(std::isnan(all(0, 2))); // alive particles carry a NaN loss marker
    EXPECT_EQ(all(1, 3), 44.0);
}

TEST(PhaseSpace, EmptyAndAllLostBunches) {
    MatrixNd M;
    // A bunch without particles is a normal input: the result is empty and nothing is written to
    // the error stream.
    EXPECT_EQ(stderr_of([&] { M = Bunch6d().get_phase_space("%x", "good"); }), "");
    EXPECT_TRUE(M.empty());
    Bunch6d b = three_particles();
    for (Particle &p : b.get_particles())
        p.lost_at(0.0);
    // The warning about the reference is the whole expected text. The unknown %bad is not reported
    // when no particle is left to read.
    const std::string text = stderr_of([&] { M = b.get_phase_space("%x %bad", "good"); });
    EXPECT_EQ(text, "warning: as the beam's first particle was lost, Bunch6d::get_phase_space() will use the beam "
                    "centroid as reference particle.\n");
    EXPECT_TRUE(M.empty());
}

TEST(PhaseSpace, RoundTripThroughEveryColumnLayout) {
    // Rows written with set_phase_space read back through the matching format.
    const struct {
        size_t columns;
        const char *format;
    } layouts[] = {
        {6, "%x %xp %y %yp %t %Pc"},
        {7, "%x %xp %y %yp %t %Pc %id"},
        {8, "%x %xp %y %yp %t %Pc %m %Q"},
        {9, "%x %xp %y %yp %t %Pc %m %Q %N"},
        {10, "%x %xp %y %yp %t %Pc %m %Q %N %lost"},
        {11, "%x %xp %y %yp %t %Pc %m %Q %N %lost %id"},
    };
    for (const auto &layout : layouts) {
        MatrixNd M(50, layout.columns);
        // The pattern gives values of at least 1, in quarters, which a double holds exactly, so
        // the read back can be compared with EXPECT_EQ. For i = 2 and j = 3 it is (14 + 9) % 11 +
        // 0.75 + 1 = 2.75.
        for (size_t i = 0; i < 50; ++i)
            for (size_t j = 0; j < layout.columns; ++j)
                M(i, j) = double((i * 7 + j * 3) % 11) + 0.25 * double(j) + 1.0;
        // A finite entry in this column would mark the particle as lost, and its coordinates would
        // then read back as NaN even under "all".
        if (layout.columns >= 10)
            for (size_t i = 0; i < 50; ++i)
                M(i, 9) = nan_; // alive, so that "good" returns every row
        // Ids are integers, so the quarters of the general pattern would not survive the trip; the
        // row number replaces them.
        if (layout.columns == 7 || layout.columns >= 11)
            for (size_t i = 0; i < 50; ++i)
                M(i, layout.columns == 7 ? 6 : 10) = double(i);
        // The bunch starts with one particle and must hold 50 after the write. The layouts of six
        // and seven columns carry no mass, charge or N, so these are given a definite value
        // beforehand.
        Bunch6d b(1);
        b.get_particle(0).mass = 1.0;
        b.get_particle(0).Q = 1.0;
        b.get_particle(0).N = 1.0;
        b.set_phase_space(M);
        const MatrixNd R = b.get_phase_space(layout.format, "all");
        ASSERT_EQ(R.size1(), 50u);
        ASSERT_EQ(R.size2(), layout.columns);
        for (size_t i = 0; i < 50; ++i)
            for (size_t j = 0; j < layout.columns; ++j) {
                if (std::isnan(M(i, j)))
                    EXPECT_TRUE(std::isnan(R(i, j)));
                else
                    EXPECT_EQ(R(i, j), M(i, j)) << layout.columns << " " << i << " " << j;
            }
    }
}

// Statistics record read through a format.
Bunch6d_info numbered_info() {
    Bunch6d_info info;
    // The record is filled as a run of 44 doubles starting at S. This relies on the fields lying
    // next to each other in that order: adding, removing or moving one changes the numbers
    // expected in the table below.
    double *field = &info.S;
    for (int k = 0; k < 44; ++k)
        field[k] = k + 1;
    return info;
}

struct InfoCase {
    const char *format;
    std::vector<double> values;
    const char *diagnostic;
};

class InfoFormat : public testing::TestWithParam<InfoCase> {};

// Constants follow the same rule as in phase space formats: "%S 7 %mean_x" gives 1, 7, 2, but "%S
// 7" gives just 1. Names need not match the field: %N reads field 44, the transmission, while
// %transmission is unknown. %mean_P and %mean_Pc both read field 10. Unknown names add no value,
// so the list is shorter than the format.
TEST_P(InfoFormat, ReadsFieldsByName) {
    const InfoCase c = GetParam();
    std::vector<double> values;
    const std::string text = stderr_of([&] { values = numbered_info().get_bunch_info(c.format); });
    EXPECT_EQ(values, c.values) << c.format;
    EXPECT_EQ(text, c.diagnostic) << c.format;
}

// Field numbers follow the record order: S = 1, mean_x = 2, ..., transmission = 44.
INSTANTIATE_TEST_SUITE_P(
    Rules, InfoFormat,
    testing::Values(InfoCase{"%S %mean_x %mean_y %emitt_x %emitt_y", {1, 2, 3, 24, 25}, ""},
                    InfoCase{"%rmax99p9", {}, "error: unknown identifier '%rmax99p9'\n"} /* %rmax99 then a letter, not %rmax */, InfoCase{"%rmax99.9 %rmax99 %rmax90 %rmax", {43, 42, 41, 40}, ""},
                    InfoCase{"%N", {44}, ""}, InfoCase{"%transmission", {}, "error: unknown identifier '%transmission'\n"},
                    InfoCase{"%mean_Pc %mean_P", {10, 10}, ""}, InfoCase{"%Sx", {}, "error: unknown identifier '%Sx'\n"},
                    InfoCase{"%sigma_pz", {}, "error: unknown identifier '%sigma_pz'\n"},
                    InfoCase{"%S 7 %mean_x", {1, 7, 2}, ""}, InfoCase{"%S 7", {1}, ""},
                    InfoCase{"1 2", {}, "error: no identifier in format '1 2': identifiers begin with '%'\n"},
                    InfoCase{"%S %", {1}, "error: unknown identifier '%'\n"},
                    InfoCase{"%foo %bar %S", {1}, "error: unknown identifier '%foo'\n"},
                    InfoCase{"%mean_xp %mean_Px %mean_Sz %sigma_px %sigma_pt %disp_px %disp_z %beta_z %alpha_y %emitt_6d",
                             {5, 7, 15, 19, 21, 38, 37, 34, 30, 28}, ""},
                    InfoCase{"%mean_t %mean_K %mean_E %sigma_E %sigma_P %emitt_4d %emitt_z",
                             {4, 11, 12, 22, 23, 27, 26}, ""}),
                         CASE_NAMES(InfoCase, c.format));

// Calling without an argument must equal the first format of the table above; the two lists change
// together.
TEST(InfoFormat, DefaultFormat) {
    EXPECT_EQ(numbered_info().get_bunch_info(), (std::vector<double>{1, 2, 3, 24, 25}));
}

} // namespace
