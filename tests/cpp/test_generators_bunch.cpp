/*
 * Tests the bunch generator from its settings record to the finished matrix. Most tests start from
 * the accepted record given by valid, change a few fields, and pass it to make_bunch, which
 * returns one row per particle or, after an error message, an empty matrix. The columns hold x,
 * Px, y, Py, z, Pz, mass, charge, particles represented and time, with lengths in mm and momenta
 * in MeV/c. Some tests call prepare_generator, prepare_momentum_widths or generate_momenta
 * directly to reach one stage. Console output is captured around calls that write, and each
 * capture must be closed before the same stream is captured again.
 */
#include <gtest/gtest.h>

#include "bunch_test_support.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_rng.h>
#include <gsl/gsl_sf_erf.h>

#include "beam/generators/bunch6dT_generator.hpp"
#include "core/hvx.hpp"

namespace {

class Generator : public SeededGenerator<4242UL> {};

// Gaussian everywhere, every width given: accepted as it stands.
Bunch6dT_Generator valid() {
    // Widths of 1, 2 and 3 mm differ so that swapped axes show up in the results. The reference
    // energy is 10 MeV, while sig_px, sig_py and sig_ekin act in keV. Mass and charge stay zero
    // because make_bunch takes them from the species.
    Bunch6dT_Generator g;
    g.q_total = 1.0;
    g.ref_ekin = 10.0;
    g.sig_x = 1.0;
    g.sig_y = 2.0;
    g.sig_z = 3.0;
    g.sig_px = 5.0;
    g.sig_py = 6.0;
    g.sig_ekin = 10.0;
    return g;
}

// The rms is taken about the mean, so an offset column still gives its true spread.
struct Stats {
    double mean, rms, min, max;
};

// Needs at least two rows: row 0 starts the extremes, and the variance is divided by n - 1.
Stats column_stats(const MatrixNd &M, size_t c) {
    const size_t n = M.size1();
    // The extremes start from real data and not from zero, which would be wrong for a column lying
    // entirely on one side of zero, such as a shifted position.
    double s = 0.0, lo = M(0, c), hi = M(0, c);
    for (size_t i = 0; i < n; ++i) {
        s += M(i, c);
        lo = std::min(lo, M(i, c));
        hi = std::max(hi, M(i, c));
    }
    const double mean = s / double(n);
    double v = 0.0;
    for (size_t i = 0; i < n; ++i)
        v += (M(i, c) - mean) * (M(i, c) - mean);
    // Dividing by n - 1 gives the sample variance about a mean that was itself taken from the same
    // rows.
    return {mean, std::sqrt(v / double(n - 1)), lo, hi};
}

// rms of a unit normal truncated to [-c, c].
double truncated_rms(double c) {
    // Cutting the tails lowers the variance from 1 to 1 - 2c*phi(c)/erf(c/sqrt(2)), where phi is
    // the normal density. A cut at 4 gives about 0.9995, and a cut at 2 about 0.88, so the
    // correction matters for tight cuts.
    return std::sqrt(1.0 - 2.0 * c * std::exp(-0.5 * c * c) / std::sqrt(2.0 * M_PI) / gsl_sf_erf(c / M_SQRT2));
}

// Total energy less the rest mass, with the three momentum components in columns 1, 3 and 5 and
// the mass in column 6, in MeV.
double kinetic(const MatrixNd &M, size_t i) {
    const double m = M(i, 6);
    return std::hypot(std::hypot(M(i, 1), M(i, 3), M(i, 5)), m) - m;
}

// Runs make_bunch and returns what it wrote to stderr. Standard output is captured and dropped, so
// that notices about coupled distributions do not mix with the test log. The matrix is handed back
// only when the caller gives a place for it.
std::string refusal(const Bunch6dT_Generator &g, size_t n, MatrixNd *out = nullptr) {
    HVX::error(0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    MatrixNd M = make_bunch(g, n);
    const std::string text = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    if (out)
        *out = M;
    return text;
}

} // namespace

TEST_F(Generator, RecordDefaults) {
    // A fresh record is not ready for use: q_total is 0, which make_bunch refuses, and the widths
    // are 0, which counts as not given.
    const Bunch6dT_Generator g;
    EXPECT_EQ(g.species, "electron");
    EXPECT_EQ(g.rand_generator, "halton");
    EXPECT_TRUE(g.noise_reduc);
    EXPECT_FALSE(g.cathode);
    for (const std::string *d : {&g.dist_z, &g.dist_pz, &g.dist_x, &g.dist_y, &g.dist_px, &g.dist_py})
        EXPECT_EQ(*d, "gaussian");
    for (double shape : {g.shape_z, g.shape_t, g.shape_x, g.shape_y})
        EXPECT_EQ(shape, 2.0);
    // Cuts are in units of the rms, so the default Gaussian ends at four times its width.
    for (double cut : {g.c_sig_z, g.c_sig_t, g.c_sig_ekin, g.c_sig_x, g.c_sig_y, g.c_sig_px, g.c_sig_py})
        EXPECT_EQ(cut, 4.0);
    for (double zero : {g.q_total, g.ref_zpos, g.ref_clock, g.ref_ekin, g.sig_z, g.lz, g.rz, g.sig_t, g.lt, g.rt,
                        g.sig_ekin, g.le, g.re, g.emit_z, g.emit_t, g.cor_ekin, g.e_photon, g.phi_eff, g.sig_x, g.lx,
                        g.rx, g.x_off, g.disp_x, g.sig_y, g.ly, g.ry, g.y_off, g.disp_y, g.nemit_x, g.sig_px, g.lpx,
                        g.rpx, g.cor_px, g.nemit_y, g.sig_py, g.lpy, g.rpy, g.cor_py, g.charge, g.mass, g.p_ref,
                        g.nmacro})
        EXPECT_EQ(zero, 0.0);
}

TEST_F(Generator, DistributionNamesAndAliases) {
    // Case is ignored, and short aliases stand for the full names. A name that fits none falls
    // back to gaussian without being refused: "radial" is neither the alias "r" nor a full name,
    // so it gives gaussian and not radial-uniform.
    const std::pair<const char *, const char *> cases[] = {
        {"gaussian", "gaussian"}, {"GA", "gaussian"}, {"g", "gaussian"}, {"uniform", "uniform"}, {"Un", "uniform"},
        {"u", "uniform"}, {"parabola", "parabola"}, {"pa", "parabola"}, {"p", "parabola"}, {"PLATEAU", "plateau"},
        {"pl", "plateau"}, {"radial-uniform", "radial-uniform"}, {"run", "radial-uniform"}, {"r", "radial-uniform"},
        {"radial-gaussian", "radial-gaussian"}, {"rga", "radial-gaussian"}, {"2D", "radial-gaussian"},
        {"2d", "radial-gaussian"}, {"2D-Gaussian", "radial-gaussian"}, {"radial-parabola", "radial-parabola"},
        {"rpa", "radial-parabola"}, {"radial-plateau", "radial-plateau"}, {"rpl", "radial-plateau"},
        {"uniform-ellipsoid", "uniform-ellipsoid"}, {"UE", "uniform-ellipsoid"}, {"isotropic", "isotropic"},
        {"is", "isotropic"}, {"i", "isotropic"}, {"fd_300", "fd_300"}, {"FD", "fd_300"}, {"gausian", "gaussian"},
        {"", "gaussian"}, {"radial", "gaussian"}};
    for (const auto &[given, canonical] : cases)
        EXPECT_EQ(normalize_distribution_name(given), canonical) << given;
}

// Species may be given in the singular, the plural or as two letters, in either case. Hydrogen
// uses the proton's mass and charge, and positrons differ from electrons only in sign.
TEST_F(Generator, SpeciesSetMassAndCharge) {
    const struct {
        const char *species;
        double charge, mass;
    } cases[] = {
        {"electrons", -1, HVX::electronmass}, {"ELECTRON", -1, HVX::electronmass}, {"el", -1, HVX::electronmass},
        {"Positrons", 1, HVX::electronmass},  {"po", 1, HVX::electronmass},       {"protons", 1, HVX::protonmass},
        {"pr", 1, HVX::protonmass},           {"hydrogen", 1, HVX::protonmass},   {"HY", 1, HVX::protonmass},
        {"muons", -1, HVX::muonmass},         {"muon", -1, HVX::muonmass},        {"mu", -1, HVX::muonmass},
    };
    for (const auto &c : cases) {
        Bunch6dT_Generator g = valid();
        g.species = c.species;
        const MatrixNd M = make_bunch(g, 50);
        // Stops before the loops below, which read 50 rows and would run past the end of a
        // refused, empty matrix.
        ASSERT_EQ(M.size1(), 50u) << c.species;
        for (size_t i = 0; i < 50; ++i) {
            EXPECT_EQ(M(i, 6), c.mass);
            EXPECT_EQ(M(i, 7), c.charge);
        }
        // Every particle's kinetic energy is the reference one plus its deviation.
        double mean_kinetic = 0.0;
        for (size_t i = 0; i < 50; ++i)
            mean_kinetic += kinetic(M, i) / 50.0;
        // The energy spread is 10 keV, and the allowed error of the mean is 2 keV. That is wide
        // enough for only 50 quasi-random points, yet tight against an error in the mass.
        EXPECT_NEAR(mean_kinetic, g.ref_ekin, 2e-3) << c.species;
    }
}

TEST_F(Generator, RefusalsWriteOneMessageAndGiveAnEmptyMatrix) {
    using Change = std::function<void(Bunch6dT_Generator &)>;
    // Each row spoils one otherwise valid record. Widths of the wrong mode do not help: valid
    // gives sig_z, so cathode mode alone is refused for lack of sig_t, and sig_t does not replace
    // sig_z in the other mode. The same holds for emit_z and emit_t. In the last rows the energy
    // is 1 keV, so a 1 keV spread cut at four rms would reach -3 keV, and a transverse momentum of
    // 100 keV/c needs about 9.7 keV for an electron.
    const struct Case {
        Change change;
        const char *message;
        // Rows that do not set it ask for 100 particles; the first sets 0 to trigger the refusal
        // of the count itself.
        size_t n = 100;
    } cases[] = {
        {[](auto &) {}, "please define a valid number of macroparticles\n", 0},
        {[](auto &g) { g.q_total = 0.0; }, "please define a valid bunch charge q_total (nC)\n"},
        {[](auto &g) { g.q_total = NAN; }, "please define a valid bunch charge q_total (nC)\n"},
        {[](auto &g) { g.species = "Kaon"; }, "particle 'kaon' is not known\n"},
        {[](auto &g) { g.dist_pz = "R"; }, "given distribution 'radial-uniform' is not known for longitudinal momentum.\n"},
        {[](auto &g) { g.dist_px = "ue"; }, "given distribution uniform-ellipsoid is not known for horizontal momentum.\n"},
        {[](auto &g) { g.dist_py = "UE"; }, "given distribution uniform-ellipsoid is not known for vertical momentum.\n"},
        {[](auto &g) { g.dist_z = "r"; },
         "given distribution radial-uniform is not known for longitudinal space/time pleace check!\n"},
        {[](auto &g) { g.dist_x = "isotropic"; },
         "given distribution isotropic is not known for horizontal space pleace check!\n"},
        {[](auto &g) { g.dist_y = "fd"; }, "given distribution fd_300 is not known for vertical space pleace check!\n"},
        // cathode mode, longitudinal
        {[](auto &g) { g.cathode = true, g.dist_z = "ue", g.sig_x = 0.0; },
         "please define horizontal sig_x (mm) or Lx (mm) for uniform-ellipsoid distribution\n"},
        {[](auto &g) { g.cathode = true, g.dist_x = "ue", g.sig_y = 0.0; },
         "please define vertical sig_y (mm) or Ly (mm) for uniform-ellipsoid distribution\n"},
        {[](auto &g) { g.cathode = true, g.dist_y = "ue"; },
         "please define temporal sig_t (ns) or Lt (ns) for uniform-ellipsoid distribution.\n"},
        {[](auto &g) { g.cathode = true, g.dist_z = "u"; },
         "please define total length Lt (ns) or rms length sig_t (ns) for longitudinal uniform (t)\n"},
        {[](auto &g) { g.cathode = true, g.dist_z = "pl", g.lt = 1.0; },
         "please define flat to length Lt (ns) or rise lenght rt (ns) for longitudinal plateau t\n"},
        {[](auto &g) { g.cathode = true; }, "please define rms temporal lenght sig_t (ns) for longitudinal gaussian t\n"},
        {[](auto &g) { g.cathode = true, g.dist_z = "p"; },
         "please define rms temporal lenght sig_t (ns) for longitudinal gaussian t\n"},
        // the other mode, longitudinal
        {[](auto &g) { g.dist_z = "ue", g.sig_x = 0.0; },
         "please define horizontal sig_x (mm) or Lx (mm) for uniform-ellipsoid distribution.\n"},
        {[](auto &g) { g.dist_z = "ue", g.sig_y = 0.0; },
         "please define vertical sig_y (mm) or ly (mm) for uniform-ellipsoid distribution.\n"},
        {[](auto &g) { g.dist_x = "ue", g.sig_z = 0.0; },
         "please define temporal sig_z (mm) or lz (mm) for uniform-ellipsoid distribution.\n"},
        {[](auto &g) { g.dist_z = "u", g.sig_z = 0.0; },
         "please define total length lz (mm) or rms length sig_z (mm) for longitudinal uniform (z)\n"},
        {[](auto &g) { g.dist_z = "pl", g.rz = 1.0; },
         "please define flat to length lz (mm) or rms length sig_z (mm)  for longitudinal plateau z\n"},
        {[](auto &g) { g.sig_z = 0.0, g.sig_t = 1.0; }, "please define rms lenght sig_z (mm) for longitudinal gaussian z\n"},
        {[](auto &g) { g.dist_z = "p", g.sig_z = -1.0; },
         "please define rms tlenght sig_z (mm) for longitudinal gaussian z\n"},
        // transverse positions
        {[](auto &g) { g.dist_y = "r", g.sig_x = g.sig_y = 0.0; },
         "please define valid sig_x or sig_y or Lx or Ly (mm) for radial transverse distribution\n"},
        {[](auto &g) { g.dist_x = "2d", g.sig_x = g.sig_y = 0.0; },
         "please define valid sig_x or sig_y  (mm) for radial-gaussian transverse distribution\n"},
        {[](auto &g) { g.dist_x = "rpa", g.sig_x = g.sig_y = 0.0; },
         "please define valid sig_x or sig_y  (mm) for radial-gaussian transverse distribution\n"},
        {[](auto &g) { g.dist_y = "rpl"; },
         "please define valid Ly and or ry (mm) for radial-plateau transverse distribution\n"},
        {[](auto &g) { g.dist_x = "rpl", g.ly = g.ry = 1.0; },
         "please define valid Lx and or rx  (mm) for radial-plateau transverse distribution\n"},
        {[](auto &g) { g.dist_x = "u", g.sig_x = 0.0; },
         "please define total length Lx (mm) or rms length sig_x (mm) for horizontal uniform (x)\n"},
        {[](auto &g) { g.dist_y = "u", g.sig_y = 0.0; },
         "please define total length Ly (mm) or rms length sig_y (mm) for vertical uniform (y)\n"},
        {[](auto &g) { g.dist_x = "pl", g.lx = 1.0; },
         "please define flat to length Lx (mm) or rise lenght rx (mm) for horizontal plateau x\n"},
        {[](auto &g) { g.dist_y = "pl", g.ry = 1.0; },
         "please define flat to length Ly (mm) or rise lenght ry (mm) for vertical plateau y\n"},
        {[](auto &g) { g.dist_x = "p", g.sig_x = 0.0; },
         "please define rms horizontal length sig_x (mm) o for horizontal gaussian x\n"},
        {[](auto &g) { g.sig_y = 0.0; }, "please define rms horizontal length sig_y (mm) o for vertical gaussian y\n"},
        // momenta
        {[](auto &g) { g.dist_pz = "is", g.sig_ekin = 0.0; },
         "please define the momentum width sig_ekin (keV) or le (keV) for isotropic distribution\n"},
        {[](auto &g) { g.dist_px = "fd", g.e_photon = 4000.0; },
         "please define photon energy e_photon (eV) and/or work function phi_eff (eV) for Fermi Dirac distribution\n"},
        {[](auto &g) { g.dist_py = "fd", g.e_photon = g.phi_eff = 4000.0; },
         "e_photon - phi_eff < 0 please check photon energy and work function\n"},
        {[](auto &g) { g.dist_px = "r", g.sig_px = g.sig_py = 0.0; },
         "please define valid nemit_[x,y] mm.mrad or sig_[px,py] (eV) or Lp[x,y] (eV) for radial transverse "
         "momentum distribution\n"},
        {[](auto &g) { g.dist_py = "rga", g.sig_px = g.sig_py = 0.0; },
         "please define valid nemit_[x,y] mm.mrad or sig_[px,py] (eV) for radial-gaussian transverse momentum "
         "distribution\n"},
        {[](auto &g) { g.dist_py = "rpa", g.sig_px = g.sig_py = 0.0; },
         "please define valid nemit_[x,y] mm.mrad or sig_[px,py] (eV) for radial-parabola transverse momentum "
         "distribution\n"},
        {[](auto &g) { g.dist_py = "rpl"; },
         "please define valid lpy and or rpy  (eV) for  for radial-plateau transverse distribution\n"},
        {[](auto &g) { g.dist_px = "rpl"; },
         "please define valid lpx and or rpx  (eV) for radial-plateau transverse distribution\n"},
        {[](auto &g) { g.dist_px = "u", g.sig_px = 0.0; },
         "please define total length lpx (eV) or rms length sig_px (eV) or nemit_x (mm mrad) for horizontal uniform "
         "(px)\n"},
        {[](auto &g) { g.dist_py = "u", g.sig_py = 0.0; },
         "please define total length lpy (eV) or rms length sig_py (eV) or nemit_x (mm mrad) for vertical uniform "
         "(py)\n"},
        {[](auto &g) { g.sig_px = 0.0; },
         "please define total length rms length sig_px (eV) or nemit_x (mm mrad) for horizontal gaussian px\n"},
        {[](auto &g) { g.sig_py = 0.0; },
         "please define total length rms length sig_py (eV) or nemit_y (mm mrad) for vertical gaussian py\n"},
        {[](auto &g) { g.dist_px = "p", g.sig_px = 0.0; },
         "please define total length rms length sig_px (eV) or nemit_x (mm mrad) for horizontal paraolic px\n"},
        {[](auto &g) { g.dist_py = "p", g.sig_py = 0.0; },
         "please define total length rms length sig_py (eV) or nemit_y (mm mrad) for vertical paraolic py\n"},
        {[](auto &g) { g.dist_px = "pl"; },
         "please define flat top length lpx and/or rise length rpx(eV) for horizontal plateau px\n"},
        {[](auto &g) { g.dist_py = "pl"; },
         "please define flat top length lpy and/or rise length rpy(eV) for vertical plateau py\n"},
        {[](auto &g) { g.dist_pz = "u", g.sig_ekin = 0.0, g.emit_t = 1.0; },
         "please define total length le (keV) or rms length sig_ekin (keV) or emit_z (keV mm) for longitudinal "
         "uniform (pz)\n"},
        {[](auto &g) { g.cathode = true, g.sig_t = 1.0, g.dist_pz = "u", g.sig_ekin = 0.0, g.emit_z = 1.0; },
         "please define total length le (keV) or rms length sig_ekin (keV) or emit_t (keV ns) for longitudinal "
         "uniform (pz)\n"},
        {[](auto &g) { g.sig_ekin = 0.0; },
         "please define rms width sig_Ekin (keV) or emit_z (keV mm) for longitudinal gaussian  (pz)\n"},
        {[](auto &g) { g.cathode = true, g.sig_t = 1.0, g.sig_ekin = 0.0; },
         "please define rms width sig_ekin (keV) or emit_t (keV ns) for longitudinal gaussian (pz)\n"},
        {[](auto &g) { g.dist_pz = "p", g.sig_ekin = 0.0; },
         "please define rms energy spread sig_ekin (keV) or longitudinal emit_z (mm.keV) for longitudinal gaussian "
         "pz\n"},
        {[](auto &g) { g.cathode = true, g.sig_t = 1.0, g.dist_pz = "p", g.sig_ekin = 0.0; },
         "please define rms energy spread sig_ekin (keV) or longitudinal emit_t (ns.keV) for longitudinal gaussian "
         "pz\n"},
        {[](auto &g) { g.dist_pz = "pl", g.le = 3.0; },
         "please define the total energy spread width le (keV) or rise lenght re (keV) for longitudinal plateau pz\n"},
        // generation
        {[](auto &g) { g.cathode = true, g.sig_t = 1.0, g.cor_ekin = 1.0; },
         "it is not possible to introduce longitudinal correlation for zero bunch length\n"},
        {[](auto &g) { g.ref_ekin = 0.001, g.sig_ekin = 0.01, g.cor_ekin = -5.0; },
         "the energy is too low or energy spread to high to create chirp\n"},
        {[](auto &g) { g.ref_ekin = 0.001, g.sig_ekin = 1.0; },
         "the kinetic energy is not enough to create given energy spread\n"},
        {[](auto &g) { g.ref_ekin = 0.001, g.sig_ekin = 0.001, g.sig_px = 100.0; },
         "the kinetic energy is too small or the transverse momentum is too large\n"},
    };
    for (const Case &c : cases) {
        // A fresh record for each row, so that one change cannot cause or hide the refusal of the
        // next.
        Bunch6dT_Generator g = valid();
        c.change(g);
        // Starts with one element, so an empty result proves that make_bunch returned an empty
        // matrix and not that M was left alone.
        MatrixNd M(1, 1);
        // Compares the whole text, so a second message, a changed spelling or a lost line end
        // fails as well.
        EXPECT_EQ(refusal(g, c.n, &M), std::string("error: ") + c.message);
        EXPECT_TRUE(M.empty()) << c.message;
    }
}

// Widths derived from an emittance need the position spread; make_bunch always
// has one, so these refusals are reached through the second stage directly.
TEST_F(Generator, MomentumWidthsFromEmittancesNeedPositionWidths) {
    using Change = std::function<void(Bunch6dT_Generator &)>;
    // Each row gives an emittance and takes away the position spread it has to be divided by. For
    // the radial shapes an emittance of either plane is enough to need the spread: nemit_y with
    // sig_x = 0 is refused for px. The cathode rows remove nothing, since valid leaves sig_t and
    // lt at zero.
    const struct Case {
        Change change;
        const char *message;
    } cases[] = {
        {[](auto &g) { g.dist_px = "radial-uniform", g.nemit_x = 1.0, g.sig_x = g.lx = 0.0; },
         "please define valid sig_x or  lx for radial-uniform transverse px momentum distribution using emittance\n"},
        {[](auto &g) { g.dist_py = "radial-uniform", g.nemit_y = 1.0, g.sig_y = g.ly = 0.0; },
         "please define valid sig_y or  ly for radial-uniform transverse py momentum distribution using emittance\n"},
        {[](auto &g) { g.dist_px = "radial-parabola", g.nemit_y = 1.0, g.sig_x = 0.0; },
         "please define valid sig_x (mm) radial-gaussian transverse px momentum distribution using emittance\n"},
        {[](auto &g) { g.dist_py = "radial-gaussian", g.nemit_x = 1.0, g.sig_y = 0.0; },
         "please define valid sig_y (mm) radial-gaussian transverse py momentum distribution using emittance\n"},
        {[](auto &g) { g.dist_px = "uniform", g.nemit_x = 1.0, g.sig_x = g.lx = 0.0; },
         "please define valid sig_x (mm) or  lx (mm) for uniform px distribution using emittance\n"},
        {[](auto &g) { g.dist_py = "uniform", g.nemit_y = 1.0, g.sig_y = g.ly = 0.0; },
         "please define valid sig_y (mm) or  ly (mm) for uniform py distribution using emittance\n"},
        {[](auto &g) { g.nemit_x = 1.0, g.sig_x = 0.0; },
         "please define valid sig_x (mm)  for gaussian px distribution using emittance\n"},
        {[](auto &g) { g.nemit_y = 1.0, g.sig_y = 0.0; },
         "please define valid sig_y (mm)  for gaussian py distribution using emittance\n"},
        {[](auto &g) { g.dist_px = "parabola", g.nemit_x = 1.0, g.sig_x = 0.0; },
         "please define valid sig_x (mm)  for paraolic px distribution using emittance\n"},
        {[](auto &g) { g.dist_py = "parabola", g.nemit_y = 1.0, g.sig_y = 0.0; },
         "please define valid sig_y (mm)  for paraolic py distribution using emittance\n"},
        {[](auto &g) { g.dist_pz = "uniform", g.emit_z = 1.0, g.sig_z = g.lz = 0.0; },
         "please define valid sig_z (mm) or  lz (mm) for uniform pz distribution using emittance\n"},
        {[](auto &g) { g.cathode = true, g.dist_pz = "uniform", g.emit_t = 1.0; },
         "please define valid sig_t (ns) or  lt (ns) for uniform pz distribution using emittance\n"},
        {[](auto &g) { g.emit_z = 1.0, g.sig_z = 0.0; },
         "please define valid sig_z (mm) for gaussian pz distribution using emittance\n"},
        {[](auto &g) { g.cathode = true, g.emit_t = 1.0; },
         "please define valid sig_t (ns) for gaussian pz distribution using emittance\n"},
        {[](auto &g) { g.dist_pz = "parabola", g.emit_z = 1.0, g.sig_z = 0.0; },
         "please define valid rms length sig_z (mm)  for gaussian pz distribution using emittance\n"},
        {[](auto &g) { g.cathode = true, g.dist_pz = "parabola", g.emit_t = 1.0; },
         "please define valid rms length sig_t (ns)  for gaussian pz distribution using emittance\n"},
    };
    for (const Case &c : cases) {
        Bunch6dT_Generator g = valid();
        // Set by hand, because the species lookup that normally fills the mass belongs to a stage
        // not run here, and the widths scale with the mass.
        g.mass = HVX::electronmass;
        c.change(g);
        HVX::error(0);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // A false result is how this stage reports a refusal; make_bunch would turn it into the
        // empty matrix checked in the previous test.
        EXPECT_FALSE(prepare_momentum_widths(g));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("error: ") + c.message);
        // The text is not checked, but the capture has to be closed before the next row opens
        // another.
        testing::internal::GetCapturedStdout();
    }
}

TEST_F(Generator, CompletedWidths) {
    using Change = std::function<void(Bunch6dT_Generator &)>;
    // A flat distribution of half-width a has an rms of a/sqrt(3), and a uniform ellipsoid of
    // semi-axis a has a/sqrt(5) along that axis. lx and ly are half-widths but lz is a full
    // length, hence lx = sqrt(3)*sig_x and lz = 2*sqrt(3)*sig_z. With lz = 6 the rms is
    // 6/(2*sqrt(3)), which is sqrt(3).
    const double s3 = std::sqrt(3.0), s5 = std::sqrt(5.0);
    const struct Case {
        const char *what;
        Change change;
        // Looks at the record after completion. For the radial uniform rows a disc of radius R has
        // an rms of R/2 per axis, so the larger rms of 2 gives lx = ly = 4, and lx = 3 gives 1.5
        // for both planes.
        std::function<bool(const Bunch6dT_Generator &)> holds;
    } cases[] = {
        {"uniform x from sig_x", [](auto &g) { g.dist_x = "u"; }, [&](auto &g) { return g.lx == s3 * 1.0; }},
        {"uniform z from sig_z", [](auto &g) { g.dist_z = "u", g.sig_z = 1.0; },
         [&](auto &g) { return g.lz == 2.0 * s3; }},
        {"uniform z from lz", [](auto &g) { g.dist_z = "u", g.sig_z = 0.0, g.lz = 6.0; },
         [&](auto &g) { return std::fabs(g.sig_z - s3) < 1e-15; }},
        {"radial uniform from the larger rms", [](auto &g) { g.dist_x = "r"; },
         [](auto &g) { return g.sig_x == 2.0 && g.sig_y == 2.0 && g.lx == 4.0 && g.ly == 4.0; }},
        {"radial uniform from lx", [](auto &g) { g.dist_y = "r", g.sig_x = g.sig_y = 0.0, g.lx = 3.0; },
         [](auto &g) { return g.lx == 3.0 && g.ly == 3.0 && g.sig_x == 1.5 && g.sig_y == 1.5; }},
        {"ellipsoid semi-axes", [](auto &g) { g.dist_y = "ue"; },
         [&](auto &g) { return g.lx == s5 && g.ly == 2.0 * s5 && g.lz == 3.0 * s5 && g.dist_z == "uniform-ellipsoid"; }},
        {"cathode clears z", [](auto &g) { g.cathode = true, g.sig_t = 1.0, g.lz = g.rz = g.emit_z = 1.0; },
         [](auto &g) { return g.sig_z == 0.0 && g.lz == 0.0 && g.rz == 0.0 && g.emit_z == 0.0 && g.sig_t == 1.0; }},
        {"z mode clears t", [](auto &g) { g.sig_t = g.lt = g.rt = g.emit_t = 1.0; },
         [](auto &g) { return g.sig_t == 0.0 && g.lt == 0.0 && g.rt == 0.0 && g.emit_t == 0.0; }},
        {"radial gaussian takes the larger rms and cut", [](auto &g) { g.dist_y = "2D", g.c_sig_x = 3.0; },
         [](auto &g) { return g.sig_x == 2.0 && g.c_sig_x == 4.0 && g.dist_x == "radial-gaussian"; }},
        {"reference momentum", [](auto &) {},
         [](auto &g) { return std::fabs(g.p_ref - 1000.0 * std::sqrt(100.0 + 20.0 * HVX::electronmass)) < 1e-9; }},
    };
    for (const Case &c : cases) {
        Bunch6dT_Generator g = valid();
        c.change(g);
        testing::internal::CaptureStdout();
        // Completes g in place, unlike make_bunch, which leaves the caller's record as it was. The
        // predicate below can therefore read the derived widths from g.
        EXPECT_TRUE(prepare_generator(g, 10)) << c.what;
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(c.holds(g)) << c.what;
    }
    // Momentum widths: sig_px = emittance * mass / sig_x, in keV/c for mm mrad, MeV and mm.
    Bunch6dT_Generator g = valid();
    g.mass = HVX::electronmass;
    g.sig_x = 1.0;
    // The emittance wins over the given sig_px of 5: the width becomes 1 * 0.51099895 / 1, the
    // mass in MeV over a spread of 1 mm.
    g.nemit_x = 1.0;
    g.sig_ekin = 0.0;
    // For a uniform energy le is a half-width in keV, so sqrt(3) must give back a sig_ekin of
    // exactly one.
    g.le = s3;
    g.dist_pz = "uniform";
    ASSERT_TRUE(prepare_momentum_widths(g));
    EXPECT_DOUBLE_EQ(g.sig_px, 0.51099895);
    EXPECT_DOUBLE_EQ(g.sig_ekin, 1.0);
    Bunch6dT_Generator iso = valid();
    iso.dist_py = "i";
    iso.dist_py = "isotropic";
    iso.le = 0.0;
    // The isotropic shape takes le = sqrt(5) * sig_ekin when le is missing, and the one name set
    // for py spreads to px and pz.
    iso.sig_ekin = 1.0;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(prepare_momentum_widths(iso));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "info: Since istropic is defined  3D isotropic disribution will be created in px,py,pz\n");
    EXPECT_DOUBLE_EQ(iso.le, s5);
    EXPECT_EQ(iso.dist_px, "isotropic");
    EXPECT_EQ(iso.dist_pz, "isotropic");
}

// The offsets differ in sign and size, so a mean landing in the wrong column is noticed. The
// charge is split evenly over the rows.
TEST_F(Generator, OutputColumnsAndOffsets) {
    Bunch6dT_Generator g = valid();
    g.q_total = 0.25;
    g.x_off = 1.5;
    g.y_off = -2.0;
    g.ref_zpos = 7.0;
    g.ref_clock = 0.5;
    const size_t n = 1000;
    const MatrixNd M = make_bunch(g, n);
    ASSERT_EQ(M.size1(), n);
    ASSERT_EQ(M.size2(), 10u);
    double population = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // Every row carries the same share of the bunch, which is why the sum can be compared with
        // q_total so tightly.
        EXPECT_EQ(M(i, 8), M(0, 8));
        population += M(i, 8);
        EXPECT_DOUBLE_EQ(M(i, 9), 0.5 * HVX::ns);
    }
    // Compares a ratio with 1, so the tolerance is relative and does not depend on the size of the
    // nC constant.
    EXPECT_NEAR(population / (0.25 * HVX::nC), 1.0, 1e-12);
    // Quasi-random means: within 1% of the rms at this size.
    EXPECT_NEAR(column_stats(M, 0).mean, 1.5, 1e-2);
    EXPECT_NEAR(column_stats(M, 2).mean, -2.0, 2e-2);
    // The tolerance grows with the width, as for the other two axes: 1% of the 3 mm rms.
    EXPECT_NEAR(column_stats(M, 4).mean, 7.0, 3e-2);
    // The caller's record keeps what it held.
    EXPECT_EQ(g.charge, 0.0);
    // make_bunch normalizes names and fills in mass and charge on a copy of its own, so the same
    // record can be used again, as this test does next for cathode mode.
    EXPECT_EQ(g.mass, 0.0);
    EXPECT_EQ(g.species, "electron");

    // Cathode mode: every particle starts at ref_zpos, spread in time.
    g.cathode = true;
    // Needed now, since cathode mode refuses a Gaussian without sig_t. The sig_z still set by
    // valid is dropped in this mode.
    g.sig_t = 0.01;
    const MatrixNd C = make_bunch(g, n);
    ASSERT_EQ(C.size1(), n);
    for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(C(i, 4), 7.0);
    const Stats t = column_stats(C, 9);
    EXPECT_NEAR(t.mean, 0.5 * HVX::ns, 1e-2 * 0.01 * HVX::ns);
    // Time is in column 9 and is scaled by HVX::ns, so dividing by 0.01 ns leaves the rms of a
    // unit normal cut at the default of 4.
    EXPECT_NEAR(t.rms / (0.01 * HVX::ns), truncated_rms(4.0), 1e-2);
}

TEST_F(Generator, PositionDistributionsHaveTheirRmsAndSupport) {
    using Change = std::function<void(Bunch6dT_Generator &)>;
    const double s3 = std::sqrt(3.0);
    // <s> of a unit half-normal truncated at 4, behind the radial-Gaussian radius factor.
    const double half_normal = std::sqrt(2.0 / M_PI) * (1.0 - std::exp(-8.0)) / gsl_sf_erf(4.0 / M_SQRT2);
    // Every row names one column and what it must show. Coupled shapes are checked through a plane
    // that was not set: dist_x = "r" must also shape y, and both take the larger rms of 2, which
    // gives a disc of radius 4.
    const struct Case {
        const char *what;
        Change change;
        size_t column;
        // The half-width is the largest distance from the centre that the shape allows, for
        // example 2 * 2 = 4 for the y Gaussian cut at 2, or 3*sqrt(5), about 6.7, for the z
        // parabola of rms 3.
        double rms, half_width;
    } cases[] = {
        {"gaussian x", [](auto &) {}, 0, truncated_rms(4.0), 4.0},
        {"gaussian y, cut 2", [](auto &g) { g.c_sig_y = 2.0; }, 2, 2.0 * truncated_rms(2.0), 4.0},
        {"uniform x from lx", [](auto &g) { g.dist_x = "u", g.sig_x = 0.0, g.lx = 3.0; }, 0, 3.0 / s3, 3.0},
        {"uniform z from lz", [](auto &g) { g.dist_z = "u", g.sig_z = 0.0, g.lz = 6.0; }, 4, 6.0 / (2 * s3), 3.0},
        {"parabola z", [](auto &g) { g.dist_z = "p"; }, 4, 3.0, 3.0 * std::sqrt(5.0)},
        {"radial uniform x", [](auto &g) { g.dist_x = "r"; }, 0, 2.0, 4.0},
        {"radial uniform y", [](auto &g) { g.dist_x = "r"; }, 2, 2.0, 4.0},
        {"radial gaussian y", [](auto &g) { g.dist_x = "rga"; }, 2,
         1.584237628312214 * 2.0 * std::sqrt(half_normal / 2.0), 1.584237628312214 * 2.0 * 2.0},
        {"radial parabola x", [](auto &g) { g.dist_y = "rpa"; }, 0, 1.5448 * 2.0 * std::sqrt(0.375 * std::sqrt(5.0) / 2.0),
         1.5448 * 2.0 * std::pow(5.0, 0.25)},
        {"ellipsoid z", [](auto &g) { g.dist_z = "ue"; }, 4, 3.0, 3.0 * std::sqrt(5.0)},
        {"ellipsoid x", [](auto &g) { g.dist_z = "ue"; }, 0, 1.0, std::sqrt(5.0)},
    };
    // Many points are needed because mean and rms are held to 0.3% of the expected rms.
    const size_t n = 20000;
    for (const Case &c : cases) {
        Bunch6dT_Generator g = valid();
        c.change(g);
        testing::internal::CaptureStdout();
        const MatrixNd M = make_bunch(g, n);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(M.size1(), n) << c.what;
        const Stats s = column_stats(M, c.column);
        EXPECT_NEAR(s.mean / c.rms, 0.0, 3e-3) << c.what;
        EXPECT_NEAR(s.rms / c.rms, 1.0, 3e-3) << c.what;
        // The factor 1 + 1e-9 leaves room for rounding on points that fall on the edge itself.
        EXPECT_GE(s.min, -c.half_width * (1 + 1e-9)) << c.what;
        EXPECT_LE(s.max, c.half_width * (1 + 1e-9)) << c.what;
        // The bounds alone would accept a distribution that is too narrow, so the samples must
        // also reach the outer fifth of the range.
        EXPECT_GT(s.max, 0.8 * c.half_width) << c.what;
    }
    // Points of the uniform ellipsoid lie inside it.
    Bunch6dT_Generator g = valid();
    // Naming one axis is enough to make x, y and z a single ellipsoid.
    g.dist_x = "ue";
    testing::internal::CaptureStdout();
    const MatrixNd M = make_bunch(g, n);
    testing::internal::GetCapturedStdout();
    for (size_t i = 0; i < n; ++i) {
        // Each coordinate is divided by its own rms of 1, 2 or 3 mm. The semi-axes are sqrt(5)
        // times the rms, so inside the ellipsoid the sum of squares is at most 5. Three
        // independent uniform axes would break this in the corners.
        const double r2 = std::pow(M(i, 0) / 1.0, 2) + std::pow(M(i, 2) / 2.0, 2) + std::pow(M(i, 4) / 3.0, 2);
        ASSERT_LE(r2, 5.0 * (1 + 1e-9));
    }
}

TEST_F(Generator, MomentaFollowTheirWidthsAndKinematics) {
    const size_t n = 20000;
    // Normalised emittance from the generated spreads: rms(X) rms(Px) / m.
    Bunch6dT_Generator g = valid();
    // Replaces the sig_px of 5: with sig_x = 1 mm the Px width becomes about 2 * 0.511 = 1.02
    // keV/c. Py has no emittance and keeps its 6 keV/c.
    g.nemit_x = 2.0;
    const MatrixNd E = make_bunch(g, n);
    ASSERT_EQ(E.size1(), n);
    // Spread in mm times spread in MeV/c over the mass in MeV gives mm rad, and the factor 1000
    // turns this into mm mrad.
    const double eps = column_stats(E, 0).rms * column_stats(E, 1).rms * 1000.0 / HVX::electronmass;
    EXPECT_NEAR(eps / (2.0 * truncated_rms(4.0)), 1.0, 2e-3);
    // sig_py is in keV/c and the column in MeV/c, hence 6e-3.
    EXPECT_NEAR(column_stats(E, 3).rms / (6e-3 * truncated_rms(4.0)), 1.0, 2e-3);

    // Kinetic energies are the reference plus the energy deviation.
    double mean = 0.0, var = 0.0;
    for (size_t i = 0; i < n; ++i)
        mean += kinetic(E, i) / n;
    for (size_t i = 0; i < n; ++i)
        var += std::pow(kinetic(E, i) - mean, 2) / (n - 1);
    // The allowed error is 0.2% of the 10 keV spread and not of the 10 MeV energy, so it is only
    // 20 eV.
    EXPECT_NEAR(mean, 10.0, 2e-3 * 10e-3);
    EXPECT_NEAR(std::sqrt(var) / (10e-3 * truncated_rms(4.0)), 1.0, 2e-3);

    // Isotropic: a shell of |p| = Pmax on top of the reference momentum.
    Bunch6dT_Generator iso = valid();
    // The isotropic name on pz turns all three momentum components into one shell, whose radius
    // pmax comes from le.
    iso.dist_pz = "isotropic";
    iso.le = 20.0;
    testing::internal::CaptureStdout();
    const MatrixNd I = make_bunch(iso, 2000);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(I.size1(), 2000u);
    // le = 20 keV is taken as a kinetic energy, so pmax = sqrt(T*T + 2*T*m) with T = 0.02 MeV,
    // about 0.144 MeV/c.
    const double mc = HVX::electronmass, pmax = std::sqrt(0.02 * 0.02 + 2 * 0.02 * mc);
    const double p_ref = std::sqrt(100.0 + 20.0 * mc);
    for (size_t i = 0; i < 2000; ++i) {
        const double p2 = I(i, 1) * I(i, 1) + I(i, 3) * I(i, 3) + I(i, 5) * I(i, 5);
        // The reference momentum is added to the longitudinal part in quadrature: Pz*Pz = pz*pz +
        // p_ref*p_ref. As the shell has px*px + py*py + pz*pz = pmax*pmax, the total square is the
        // same for every particle, whatever its direction.
        ASSERT_NEAR(p2, pmax * pmax + p_ref * p_ref, 1e-9 * p2);
        // Follows from the quadrature sum: the emission part can only raise Pz above the
        // reference, even for a particle that was sent backward.
        ASSERT_GE(I(i, 5), p_ref);
    }

    // Fermi-Dirac emission: transverse kinetic energy bounded by e_photon - phi_eff.
    Bunch6dT_Generator fd = valid();
    fd.dist_pz = "fd";
    fd.e_photon = 4.8;
    fd.phi_eff = 4.3; // eV
    testing::internal::CaptureStdout();
    const MatrixNd F = make_bunch(fd, 2000);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(F.size1(), 2000u);
    // Photon energy less work function is 4.8 - 4.3 = 0.5 eV, or 0.5e-6 MeV, which limits the
    // transverse momentum to about 7.1e-4 MeV/c.
    const double excess = 0.5e-6, pfd = std::sqrt(excess * excess + 2 * excess * mc);
    for (size_t i = 0; i < 2000; ++i) {
        ASSERT_LE(std::hypot(F(i, 1), F(i, 3)), pfd * (1 + 1e-12));
        ASSERT_GE(F(i, 5), p_ref);
    }
}

TEST_F(Generator, CorrelationsAndDispersionAddTheirClosedForms) {
    const size_t n = 500;
    Bunch6dT_Generator g = valid();
    // The reference for both comparisons below. The default numbers are quasi-random and repeat
    // from call to call, so row i of each later bunch is the same particle before its correlation
    // is added.
    const MatrixNd base = make_bunch(g, n);
    ASSERT_EQ(base.size1(), n);
    // The correlations use the measured mean and rms of the generated bunch and not the requested
    // widths, so the expected values must do the same.
    const Stats x = column_stats(base, 0), y = column_stats(base, 2), z = column_stats(base, 4);
    const double mc = HVX::electronmass;

    Bunch6dT_Generator c = g;
    c.cor_px = 3.0;
    c.cor_py = -2.0;
    c.cor_ekin = 7.0;
    const MatrixNd C = make_bunch(c, n);
    ASSERT_EQ(C.size1(), n);
    for (size_t i = 0; i < n; ++i) {
        const double P = std::hypot(base(i, 1), base(i, 3), base(i, 5));
        // cor_px is an angle in mrad per rms of x. A particle one rms off centre with P of about
        // 10.5 MeV/c gains 3 * 10.5 / 1000, or about 0.03 MeV/c. P is the momentum before any
        // correlation.
        EXPECT_NEAR(C(i, 1), base(i, 1) + 3.0 * P * (base(i, 0) - x.mean) / (x.rms * 1000.0), 1e-12);
        EXPECT_NEAR(C(i, 3), base(i, 3) - 2.0 * P * (base(i, 2) - y.mean) / (y.rms * 1000.0), 1e-12);
        // the chirp changes the kinetic energy by cor_ekin (keV) per rms of Z
        const double K = std::hypot(P, mc) - mc + 7e-3 * (base(i, 4) - z.mean) / z.rms;
        // Checks the energy and not Pz, because the chirp is defined on the kinetic energy while
        // Px and Py have been changed as well.
        EXPECT_NEAR(kinetic(C, i), K, 1e-10);
    }

    Bunch6dT_Generator d = g;
    d.disp_x = 0.5;
    d.disp_y = -1.0;
    const MatrixNd D = make_bunch(d, n);
    ASSERT_EQ(D.size1(), n);
    // The length of the mean momentum vector, which is not quite the mean of the lengths:
    // transverse momenta cancel in the first but add to the second.
    const double P0 = std::hypot(column_stats(base, 1).mean, column_stats(base, 3).mean, column_stats(base, 5).mean);
    for (size_t i = 0; i < n; ++i) {
        const double delta = (std::hypot(base(i, 1), base(i, 3), base(i, 5)) - P0) / P0;
        // Dispersion is given in metres and positions are in mm, so 0.5 becomes 500. A momentum
        // 0.1% too high moves a particle by 0.5 mm in x and by -1 mm in y.
        EXPECT_NEAR(D(i, 0), base(i, 0) + 500.0 * delta, 1e-12);
        EXPECT_NEAR(D(i, 2), base(i, 2) - 1000.0 * delta, 1e-12);
    }
}

TEST_F(Generator, SourcesOfUniformNumbers) {
    Bunch6dT_Generator g = valid();
    gsl_rng_set(HVX::rng, 1);
    const MatrixNd a = make_bunch(g, 300);
    const MatrixNd b = make_bunch(g, 300); // quasi-random: the generator's state does not matter
    // From here on the numbers come from HVX::rng, so the seed decides the result. c and d start
    // from the same seed and must agree, while e continues the stream after d and must not.
    g.noise_reduc = false;
    gsl_rng_set(HVX::rng, 99);
    const MatrixNd c = make_bunch(g, 300);
    gsl_rng_set(HVX::rng, 99);
    const MatrixNd d = make_bunch(g, 300);
    const MatrixNd e = make_bunch(g, 300);
    g.noise_reduc = true;
    // A different quasi-random sequence, to be compared with the default one in a. The upper-case
    // spelling is accepted.
    g.rand_generator = "SOBOL";
    const MatrixNd s = make_bunch(g, 300);
    ASSERT_EQ(e.size1(), 300u);
    // One differing value is enough, since columns such as mass and charge agree between any two
    // of these bunches.
    bool differs_ce = false, differs_as = false;
    for (size_t i = 0; i < 300; ++i)
        for (size_t j = 0; j < 10; ++j) {
            ASSERT_EQ(a(i, j), b(i, j));
            ASSERT_EQ(c(i, j), d(i, j));
            differs_ce |= c(i, j) != e(i, j);
            differs_as |= a(i, j) != s(i, j);
        }
    EXPECT_TRUE(differs_ce);
    EXPECT_TRUE(differs_as);
}

// A single particle has no spread: n - 1 is zero, and dividing an emittance or a deviation by a
// measured rms could give infinity or NaN. Every column must still be a finite number in both
// modes.
TEST_F(Generator, OneParticleIsFinite) {
    for (bool cathode : {false, true}) {
        Bunch6dT_Generator g = valid();
        g.cathode = cathode;
        g.sig_t = 1.0;
        g.nemit_x = 1.0;
        // Sets both longitudinal emittances so that one record serves both passes; the one that
        // belongs to the other mode is cleared, as is sig_t when cathode is false.
        g.emit_z = g.emit_t = 1.0;
        const MatrixNd M = make_bunch(g, 1);
        ASSERT_EQ(M.size1(), 1u);
        for (size_t j = 0; j < 10; ++j)
            EXPECT_TRUE(std::isfinite(M(0, j))) << j;
    }
}

TEST_F(Generator, CoupledDistributionsAnnounceThemselves) {
    using Change = std::function<void(Bunch6dT_Generator &)>;
    // Setting a coupled shape on a single axis changes the others too, and the user is told so.
    // Rows for plateau and Fermi-Dirac also give the lengths or energies without which the
    // settings would be refused.
    const struct Case {
        Change change;
        const char *info;
    } cases[] = {
        {[](auto &g) { g.dist_y = "r"; }, "Radial-Uniform distribution in x-y\n"},
        {[](auto &g) { g.dist_x = "rga"; }, "Radial-Gausian distribution in x-y\n"},
        {[](auto &g) { g.dist_x = "rpa"; }, "Radial-Parabolic distribution in x-y\n"},
        {[](auto &g) { g.dist_x = "rpl", g.lx = 2.0, g.rx = 0.1; }, "Radial-Plateau distribution in x-y\n"},
        {[](auto &g) { g.dist_px = "r"; }, "Radial-Uniform disribution in px,py,pz\n"},
        {[](auto &g) { g.dist_py = "rga"; }, "Radial-Gaussian disribution in px,py,pz\n"},
        {[](auto &g) { g.dist_py = "rpa"; }, "Radial-Parabolic disribution in px,py,pz\n"},
        {[](auto &g) { g.dist_px = "rpl", g.lpx = 5.0, g.rpx = 0.5; }, "Radial-Plateau disribution in px,py,pz\n"},
        {[](auto &g) { g.dist_px = "fd", g.e_photon = 4.8, g.phi_eff = 4.3; },
         "Since FD_300 is defined, a 3D Fermi Dirac disribution will be created in px,py,pz\n"},
        {[](auto &g) { g.dist_z = "ue"; }, "Since uniform_ellipsoid is defined 3D elipse will be created in x,y,z\n\n"},
        {[](auto &g) { g.cathode = true, g.sig_t = 0.01, g.dist_x = "ue"; },
         "Since uniform_ellipsoid is defined 3D elipse will be created in x,y,t\n"},
    };
    for (const Case &c : cases) {
        Bunch6dT_Generator g = valid();
        c.change(g);
        testing::internal::CaptureStdout();
        const MatrixNd M = make_bunch(g, 200);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(M.size1(), 200u) << c.info;
        // The whole output is compared, so the notice must appear exactly once and the remaining
        // Gaussian axes must write nothing.
        EXPECT_EQ(out, std::string("info: ") + c.info);
    }
}

// The Fermi-Dirac guard of the momentum stage, behind the settings check.
TEST_F(Generator, FermiDiracNeedsPhotonsAboveTheWorkFunction) {
    Bunch6dT_Generator g = valid();
    g.mass = HVX::electronmass;
    // Set on all three components by hand, because the stage that spreads the name from one to the
    // others is skipped.
    g.dist_px = g.dist_py = g.dist_pz = "fd_300";
    // Equal energies leave no excess at all, which shows that the guard refuses zero as well as a
    // negative difference.
    g.e_photon = 4.3e-3;
    g.phi_eff = 4.3e-3;
    // The matrices are allocated here because generate_momenta works on ones given to it, with ten
    // rows in each.
    MatrixNd M(10, 10, 0.0), U(10, 7, 0.5);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(generate_momenta(g, M, U));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: e_photon-phi_eff <0 it is not possible to extract electron\n");
}

// Sums run in parallel over fixed blocks: results do not depend on the thread count.
TEST_F(Generator, SameBunchWhateverTheThreadCount) {
    const size_t saved = HVX::number_of_threads;
    // The settings below each depend on a quantity taken over the whole bunch: the x spread for
    // the emittance, the mean and rms of x for the correlation, and the mean momentum for the
    // dispersion. These sums are where the order of additions could change the last digits.
    Bunch6dT_Generator g = valid();
    g.nemit_x = 1.0;
    g.cor_px = 2.0;
    g.disp_y = 0.3;
    std::vector<MatrixNd> results;
    for (size_t threads : {size_t(1), size_t(3), size_t(8)}) {
        HVX::number_of_threads = threads;
        // 10007 is not divisible by 3 or 8, so the work cannot be shared out in equal parts.
        results.push_back(make_bunch(g, 10007));
    }
    // Restored before the comparisons, because a failing ASSERT leaves the test at once and would
    // otherwise pass the last thread count on to later tests.
    HVX::number_of_threads = saved;
    // Compares with exact equality and no tolerance: the results must agree in every bit, and not
    // just closely, with the single-thread bunch in results[0].
    for (const MatrixNd &M : results) {
        ASSERT_EQ(M.size1(), 10007u);
        for (size_t i = 0; i < M.size1(); ++i)
            for (size_t j = 0; j < 10; ++j)
                ASSERT_EQ(M(i, j), results[0](i, j)) << i << " " << j;
    }
}
