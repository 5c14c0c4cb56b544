/*
 * Turns a loosely filled generator record, in place, into one whose names, species and widths
 * agree with each other. prepare_generator settles names, charge, mass, reference momentum and
 * position widths. prepare_momentum_widths comes second, because it divides emittances by those
 * position widths and multiplies them by that mass. A refused setting writes a message to
 * HVX::error() and returns false, which travels up through the callers and can leave the record
 * partly rewritten. A position width of zero or below counts as not given.
 * require_generator_settings changes nothing and only holds the numbers of the record against a
 * table of ranges.
 */
#include "beam/generators/bunch6dT_generator.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <initializer_list>
#include <string>

#include "core/hvx.hpp"
#include "core/parameter_checks.hpp"

namespace {

// Ratios between the extent of a uniform density and its rms. A flat density over [-a, a] has the
// rms a / sqrt(3), and a uniformly filled ball of radius R has the rms R / sqrt(5) along each
// axis.
const double sqrt3 = std::sqrt(3.0);
const double sqrt5 = std::sqrt(5.0);

// Compares contents and is case-sensitive, so names must be lowercased before they get here.
bool one_of(const std::string &name, std::initializer_list<const char *> names) {
    for (const char *candidate : names)
        if (name == candidate)
            return true;
    return false;
}

// The constant false lets a caller report and fail in a single return statement.
bool refuse(const char *message) {
    HVX::error() << message;
    return false;
}

// A coupled name in either field applies to both.
bool couple(std::string &a, std::string &b, const char *name) {
    // Exact comparison with the canonical spelling, so aliases such as "run" must already be
    // normalised. False means that neither field holds the name and both are untouched.
    if (a != name && b != name)
        return false;
    // Overwriting the other field also settles precedence: once both hold this name, a later
    // couple() call with a different name cannot match.
    a = b = name;
    return true;
}

// Three-field form for shapes that exist only in three dimensions: one field naming the shape is
// enough to replace the other two.
bool couple(std::string &a, std::string &b, std::string &c, const char *name) {
    if (a != name && b != name && c != name)
        return false;
    a = b = c = name;
    return true;
}

// Gives the rms from the length or the length from the rms, whichever is set.
void complete_width(double &rms, double &length, double ratio) {
    // The rms wins when both are set: rms 2 and length 5 with the ratio sqrt(3) give length 3.46,
    // and the 5 is lost. When the rms is not positive the length has to be, and callers test for
    // that first; otherwise both would end up without a usable width.
    if (rms > 0.0)
        length = ratio * rms;
    else
        rms = length / ratio;
}

// Fills the three rms and semi-axis pairs of a uniformly filled ellipsoid. The third axis is time
// at a cathode and z otherwise. It also rewrites dist_x and dist_y, which is why it has to run
// before the transverse positions are prepared.
bool prepare_ellipsoid(Bunch6dT_Generator &g, bool cathode) {
    // True here means that no field asks for an ellipsoid and there is nothing to complete, not
    // that one was set up.
    if (!couple(g.dist_x, g.dist_y, g.dist_z, "uniform-ellipsoid"))
        return true;
    if (cathode) {
        HVX::info() << "Since uniform_ellipsoid is defined 3D elipse will be created in x,y,t\n";
        if (g.sig_x <= 0.0 && g.lx <= 0.0)
            return refuse("please define horizontal sig_x (mm) or Lx (mm) for uniform-ellipsoid distribution\n");
        // The lengths are semi-axes, hence sqrt(5): sig_x = 1 mm gives lx = 2.24 mm. Each axis is
        // completed on its own, so the three may differ.
        complete_width(g.sig_x, g.lx, sqrt5);
        if (g.sig_y <= 0.0 && g.ly <= 0.0)
            return refuse("please define vertical sig_y (mm) or Ly (mm) for uniform-ellipsoid distribution\n");
        complete_width(g.sig_y, g.ly, sqrt5);
        if (g.sig_t <= 0.0 && g.lt <= 0.0)
            return refuse("please define temporal sig_t (ns) or Lt (ns) for uniform-ellipsoid distribution.\n");
        complete_width(g.sig_t, g.lt, sqrt5);
    } else {
        HVX::info() << "Since uniform_ellipsoid is defined 3D elipse will be created in x,y,z\n\n";
        if (g.sig_x <= 0.0 && g.lx <= 0.0)
            return refuse("please define horizontal sig_x (mm) or Lx (mm) for uniform-ellipsoid distribution.\n");
        complete_width(g.sig_x, g.lx, sqrt5);
        if (g.sig_y <= 0.0 && g.ly <= 0.0)
            return refuse("please define vertical sig_y (mm) or ly (mm) for uniform-ellipsoid distribution.\n");
        complete_width(g.sig_y, g.ly, sqrt5);
        if (g.sig_z <= 0.0 && g.lz <= 0.0)
            return refuse("please define temporal sig_z (mm) or lz (mm) for uniform-ellipsoid distribution.\n");
        complete_width(g.sig_z, g.lz, sqrt5);
    }
    return true;
}

// dist_z names the longitudinal shape in both modes, in time at a cathode and in z otherwise.
// After the ellipsoid step it may read "uniform-ellipsoid", which matches none of the branches
// below, so the widths set there stay as they are.
bool prepare_longitudinal(Bunch6dT_Generator &g) {
    if (g.cathode) {
        // A cathode bunch is described in time, so leftover z widths are cleared. Only sig_t, lt,
        // rt and emit_t count from here on, and prepare_longitudinal_momentum makes the same
        // choice from g.cathode.
        g.sig_z = g.emit_z = g.lz = g.rz = 0.0;
        if (!prepare_ellipsoid(g, true))
            return false;
        if (g.dist_z == "uniform") {
            if (g.lt <= 0.0 && g.sig_t <= 0.0)
                return refuse("please define total length Lt (ns) or rms length sig_t (ns) for longitudinal uniform (t)\n");
            // lt is completed as a half length: sig_t = 1 ns gives lt = 1.73 ns. The z branch uses
            // twice this ratio, so the two must not be merged.
            complete_width(g.sig_t, g.lt, sqrt3);
        } else if (g.dist_z == "plateau") {
            // A plateau needs both its flat part and its rise; no rms is derived from them here.
            if (g.lt <= 0.0 || g.rt <= 0.0)
                return refuse("please define flat to length Lt (ns) or rise lenght rt (ns) for longitudinal plateau t\n");
        } else if (g.dist_z == "gaussian" || g.dist_z == "parabola") {
            if (g.sig_t <= 0.0)
                return refuse("please define rms temporal lenght sig_t (ns) for longitudinal gaussian t\n");
        }
    } else {
        // The mirror case: without a cathode the bunch is described in z, and the time widths are
        // cleared.
        g.sig_t = g.emit_t = g.lt = g.rt = 0.0;
        if (!prepare_ellipsoid(g, false))
            return false;
        if (g.dist_z == "uniform") {
            if (g.lz <= 0.0 && g.sig_z <= 0.0)
                return refuse("please define total length lz (mm) or rms length sig_z (mm) for longitudinal uniform (z)\n");
            // lz is the full length, hence the factor 2: sig_z = 1 mm gives lz = 3.46 mm.
            // prepare_longitudinal_momentum converts lz back with the same factor, so both places
            // must change together.
            complete_width(g.sig_z, g.lz, 2.0 * sqrt3);
        } else if (g.dist_z == "plateau") {
            if (g.lz <= 0.0 || g.rz <= 0.0)
                return refuse("please define flat to length lz (mm) or rms length sig_z (mm)  for longitudinal plateau z\n");
        } else if (g.dist_z == "gaussian") {
            if (g.sig_z <= 0.0)
                return refuse("please define rms lenght sig_z (mm) for longitudinal gaussian z\n");
        } else if (g.dist_z == "parabola") {
            if (g.sig_z <= 0.0)
                return refuse("please define rms tlenght sig_z (mm) for longitudinal gaussian z\n");
        }
    }
    return true;
}

// Radial shapes are settled first, in a fixed order of precedence: uniform, Gaussian, parabola,
// plateau. With "radial-uniform" in one plane and "radial-gaussian" in the other, the first wins
// and the second is overwritten. The single-plane checks further down then see no radial name and
// leave those planes alone.
bool prepare_transverse_positions(Bunch6dT_Generator &g) {
    if (couple(g.dist_x, g.dist_y, "radial-uniform")) {
        HVX::info() << "Radial-Uniform distribution in x-y\n";
        if (g.sig_x <= 0.0 && g.sig_y <= 0.0 && g.lx <= 0.0 && g.ly <= 0.0)
            return refuse("please define valid sig_x or sig_y or Lx or Ly (mm) for radial transverse distribution\n");
        // A round spot has one size, so the larger value serves both planes and a plane left at 0
        // takes over its partner's.
        const double s = std::max(g.sig_x, g.sig_y);
        if (s > 0.0) {
            g.sig_x = g.sig_y = s;
            // A uniformly filled disc of radius R has the rms R / 2 along each axis, so the length
            // is the radius: sig_x = 0.5 and sig_y = 0 give 0.5 mm for both rms and 1 mm for both
            // lengths. Any length given beside an rms is replaced.
            g.lx = g.ly = 2.0 * s;
        } else {
            // Reached only when neither rms is positive. The check above then guarantees that at
            // least one length is, so L > 0.
            const double L = std::max(g.lx, g.ly);
            g.lx = g.ly = L;
            g.sig_x = g.sig_y = L / 2.0;
        }
    }
    if (couple(g.dist_x, g.dist_y, "radial-gaussian")) {
        HVX::info() << "Radial-Gausian distribution in x-y\n";
        if (g.sig_x <= 0.0 && g.sig_y <= 0.0)
            return refuse("please define valid sig_x or sig_y  (mm) for radial-gaussian transverse distribution\n");
        g.sig_x = g.sig_y = std::max(g.sig_x, g.sig_y);
        // The cut is shared as well, and the larger, meaning looser, one is kept. Two different
        // cuts would contradict a round profile.
        g.c_sig_x = g.c_sig_y = std::max(g.c_sig_x, g.c_sig_y);
    }
    if (couple(g.dist_x, g.dist_y, "radial-parabola")) {
        HVX::info() << "Radial-Parabolic distribution in x-y\n";
        if (g.sig_x <= 0.0 && g.sig_y <= 0.0)
            return refuse("please define valid sig_x or sig_y  (mm) for radial-gaussian transverse distribution\n");
        // The parabola takes only a common rms; the cuts c_sig_x and c_sig_y keep their values.
        g.sig_x = g.sig_y = std::max(g.sig_x, g.sig_y);
    }
    // couple() is not used here because the plane that names the shape also supplies the sizes,
    // and that has to be known before both names are made equal.
    if (g.dist_x == "radial-plateau" || g.dist_y == "radial-plateau") {
        HVX::info() << "Radial-Plateau distribution in x-y\n";
        // Only y asks for the plateau, so its sizes are copied to x. When both planes ask for it,
        // the values of x win and those of y are dropped.
        if (g.dist_x != "radial-plateau") {
            if (g.ly <= 0.0 && g.ry <= 0.0)
                return refuse("please define valid Ly and or ry (mm) for radial-plateau transverse distribution\n");
            g.lx = g.ly;
            g.rx = g.ry;
        } else {
            // Either the flat part or the rise is enough for the radial plateau, whereas the
            // single-plane plateau below needs both.
            if (g.lx <= 0.0 && g.rx <= 0.0)
                return refuse("please define valid Lx and or rx  (mm) for radial-plateau transverse distribution\n");
            g.ly = g.lx;
            g.ry = g.rx;
        }
        g.dist_x = g.dist_y = "radial-plateau";
    }
    if (g.dist_x == "uniform") {
        if (g.lx <= 0.0 && g.sig_x <= 0.0)
            return refuse("please define total length Lx (mm) or rms length sig_x (mm) for horizontal uniform (x)\n");
        // lx is a half length as well: sig_x = 1 mm gives lx = 1.73 mm.
        complete_width(g.sig_x, g.lx, sqrt3);
    }
    if (g.dist_y == "uniform") {
        if (g.ly <= 0.0 && g.sig_y <= 0.0)
            return refuse("please define total length Ly (mm) or rms length sig_y (mm) for vertical uniform (y)\n");
        complete_width(g.sig_y, g.ly, sqrt3);
    }
    if (g.dist_x == "plateau" && (g.lx <= 0.0 || g.rx <= 0.0))
        return refuse("please define flat to length Lx (mm) or rise lenght rx (mm) for horizontal plateau x\n");
    if (g.dist_y == "plateau" && (g.ly <= 0.0 || g.ry <= 0.0))
        return refuse("please define flat to length Ly (mm) or rise lenght ry (mm) for vertical plateau y\n");
    // A Gaussian or a parabola is set by its rms alone, so a length given without one does not
    // help.
    if ((g.dist_x == "gaussian" || g.dist_x == "parabola") && g.sig_x <= 0.0)
        return refuse("please define rms horizontal length sig_x (mm) o for horizontal gaussian x\n");
    if ((g.dist_y == "gaussian" || g.dist_y == "parabola") && g.sig_y <= 0.0)
        return refuse("please define rms horizontal length sig_y (mm) o for vertical gaussian y\n");
    return true;
}

// The messages of one transverse momentum plane.
struct MomentumMessages {
    // The "nothing" texts are for a plane with no momentum width and no emittance. The "no_width"
    // and "no_spread" texts are for an emittance that has no position size to be divided by.
    const char *uniform_nothing, *uniform_no_width, *gaussian_nothing, *gaussian_no_spread, *parabola_nothing,
        *parabola_no_spread, *plateau;
};

// Initialised by position, so the strings must follow the order of the fields in MomentumMessages;
// the same holds for py_messages.
const MomentumMessages px_messages = {
    "please define total length lpx (eV) or rms length sig_px (eV) or nemit_x (mm mrad) for horizontal uniform (px)\n",
    "please define valid sig_x (mm) or  lx (mm) for uniform px distribution using emittance\n",
    "please define total length rms length sig_px (eV) or nemit_x (mm mrad) for horizontal gaussian px\n",
    "please define valid sig_x (mm)  for gaussian px distribution using emittance\n",
    "please define total length rms length sig_px (eV) or nemit_x (mm mrad) for horizontal paraolic px\n",
    "please define valid sig_x (mm)  for paraolic px distribution using emittance\n",
    "please define flat top length lpx and/or rise length rpx(eV) for horizontal plateau px\n",
};

const MomentumMessages py_messages = {
    "please define total length lpy (eV) or rms length sig_py (eV) or nemit_x (mm mrad) for vertical uniform (py)\n",
    "please define valid sig_y (mm) or  ly (mm) for uniform py distribution using emittance\n",
    "please define total length rms length sig_py (eV) or nemit_y (mm mrad) for vertical gaussian py\n",
    "please define valid sig_y (mm)  for gaussian py distribution using emittance\n",
    "please define total length rms length sig_py (eV) or nemit_y (mm mrad) for vertical paraolic py\n",
    "please define valid sig_y (mm)  for paraolic py distribution using emittance\n",
    "please define flat top length lpy and/or rise length rpy(eV) for vertical plateau py\n",
};

// One transverse momentum plane: the distribution, the normalised emittance,
// the measured position spread and length, and the momentum widths.
bool prepare_transverse_momentum(const std::string &dist, double emittance, double mass, double &spread,
                                 double &length, double &p_rms, double &p_length, double p_rise,
                                 const MomentumMessages &text) {
    // The radial names, "isotropic" and "fd_300" match no branch and pass as true, because their
    // widths are settled before this function is called.
    if (dist == "uniform") {
        if (p_length <= 0.0 && p_rms <= 0.0 && emittance <= 0.0)
            return refuse(text.uniform_nothing);
        // A positive emittance takes precedence and replaces any p_rms that was given.
        if (emittance > 0.0) {
            if (spread <= 0.0 && length <= 0.0)
                return refuse(text.uniform_no_width);
            // spread and length refer to fields of the generator record, so completing them here
            // also updates the position widths stored there.
            complete_width(spread, length, sqrt3);
            // Normalised emittance over position rms, times the mass. In mm mrad, MeV and mm the
            // result is in keV/c: 1 mm mrad with an electron mass of 0.511 MeV and a spread of 0.5
            // mm gives 1.02 keV/c.
            p_rms = emittance * mass / spread;
        } else if (p_rms <= 0.0) {
            // Only the rms is brought up to date in this function; p_length keeps the value it was
            // given, even when the rms comes from elsewhere.
            p_rms = p_length / sqrt3;
        }
    } else if (dist == "gaussian" || dist == "parabola") {
        const bool gaussian = dist == "gaussian";
        if (p_rms <= 0.0 && emittance <= 0.0)
            return refuse(gaussian ? text.gaussian_nothing : text.parabola_nothing);
        if (emittance > 0.0) {
            // The length cannot stand in for a missing spread here, unlike in the uniform case.
            // Without this test the division below could be by zero.
            if (spread <= 0.0)
                return refuse(gaussian ? text.gaussian_no_spread : text.parabola_no_spread);
            p_rms = emittance * mass / spread;
        }
    } else if (dist == "plateau") {
        // One of the two is enough, and neither is converted to an rms.
        if (p_length <= 0.0 && p_rise <= 0.0)
            return refuse(text.plateau);
    }
    return true;
}

// Common momentum rms of the radial Gaussian and parabola: from the emittance
// and the measured spreads, else the larger of the two given.
bool round_momentum_widths(Bunch6dT_Generator &g, double emittance) {
    // Without an emittance both planes share one rms. With one, each plane divides the common
    // emittance by its own spread, so the results differ when the spot is not round: sig_x = 0.5
    // and sig_y = 1 make sig_px twice sig_py.
    if (!(emittance > 0.0)) {
        g.sig_px = g.sig_py = std::max(g.sig_px, g.sig_py);
        return true;
    }
    if (g.sig_x <= 0.0)
        return refuse("please define valid sig_x (mm) radial-gaussian transverse px momentum distribution "
                      "using emittance\n");
    g.sig_px = emittance * g.mass / g.sig_x;
    if (g.sig_y <= 0.0)
        return refuse("please define valid sig_y (mm) radial-gaussian transverse py momentum distribution "
                      "using emittance\n");
    g.sig_py = emittance * g.mass / g.sig_y;
    return true;
}

// Handles the momentum shapes that tie px and py together, with the same precedence as for the
// positions: uniform, Gaussian, parabola, plateau. It leaves both names equal, so that the
// per-plane step that follows skips them.
bool prepare_radial_momenta(Bunch6dT_Generator &g) {
    // The larger normalised emittance serves both planes, so one given for x alone is enough.
    const double emittance = std::max(g.nemit_x, g.nemit_y);
    const double m = g.mass;
    if (couple(g.dist_px, g.dist_py, "radial-uniform")) {
        HVX::info() << "Radial-Uniform disribution in px,py,pz\n";
        if (g.nemit_x <= 0.0 && g.nemit_y <= 0.0 && g.sig_px <= 0.0 && g.sig_py <= 0.0 && g.lpx <= 0.0 &&
            g.lpy <= 0.0)
            return refuse("please define valid nemit_[x,y] mm.mrad or sig_[px,py] (eV) or Lp[x,y] (eV) for radial "
                          "transverse momentum distribution\n");
        if (emittance > 0.0) {
            if (g.sig_x <= 0.0 && g.lx <= 0.0)
                return refuse("please define valid sig_x or  lx for radial-uniform transverse px momentum "
                              "distribution using emittance\n");
            // With no rms, half the length replaces it, the disc relation used for radial
            // positions: lx = 2 mm counts as sig_x = 1 mm. The position fields themselves are not
            // changed.
            g.sig_px = emittance * m / (g.sig_x > 0.0 ? g.sig_x : g.lx / 2.0);
            if (g.sig_y <= 0.0 && g.ly <= 0.0)
                return refuse("please define valid sig_y or  ly for radial-uniform transverse py momentum "
                              "distribution using emittance\n");
            g.sig_py = emittance * m / (g.sig_y > 0.0 ? g.sig_y : g.ly / 2.0);
        } else {
            // The given rms values come first and the lengths are only a fallback: with both rms
            // at 0, lpx = 4 and lpy = 0 give 2 for both planes.
            double s = std::max(g.sig_px, g.sig_py);
            if (!(s > 0.0))
                s = std::max(g.lpx, g.lpy) / 2.0;
            g.sig_px = g.sig_py = s;
        }
    }
    if (couple(g.dist_px, g.dist_py, "radial-gaussian")) {
        HVX::info() << "Radial-Gaussian disribution in px,py,pz\n";
        if (g.nemit_x <= 0.0 && g.nemit_y <= 0.0 && g.sig_px <= 0.0 && g.sig_py <= 0.0)
            return refuse("please define valid nemit_[x,y] mm.mrad or sig_[px,py] (eV) for radial-gaussian "
                          "transverse momentum distribution\n");
        if (!round_momentum_widths(g, emittance))
            return false;
        // Common cut for both planes, the looser of the two, as for the radial Gaussian in
        // position.
        g.c_sig_px = g.c_sig_py = std::max(g.c_sig_px, g.c_sig_py);
    }
    if (couple(g.dist_px, g.dist_py, "radial-parabola")) {
        HVX::info() << "Radial-Parabolic disribution in px,py,pz\n";
        if (g.nemit_x <= 0.0 && g.nemit_y <= 0.0 && g.sig_px <= 0.0 && g.sig_py <= 0.0)
            return refuse("please define valid nemit_[x,y] mm.mrad or sig_[px,py] (eV) for radial-parabola "
                          "transverse momentum distribution\n");
        if (!round_momentum_widths(g, emittance))
            return false;
    }
    if (g.dist_px == "radial-plateau" || g.dist_py == "radial-plateau") {
        HVX::info() << "Radial-Plateau disribution in px,py,pz\n";
        // Same rule as for the positions: the plane that names the plateau supplies the sizes, and
        // x wins when both do.
        if (g.dist_px != "radial-plateau") {
            if (g.lpy <= 0.0 && g.rpy <= 0.0)
                return refuse("please define valid lpy and or rpy  (eV) for  for radial-plateau transverse "
                              "distribution\n");
            g.lpx = g.lpy;
            g.rpx = g.rpy;
        } else {
            if (g.lpx <= 0.0 && g.rpx <= 0.0)
                return refuse("please define valid lpx and or rpx  (eV) for radial-plateau transverse "
                              "distribution\n");
            g.lpy = g.lpx;
            g.rpy = g.rpx;
        }
        g.dist_px = g.dist_py = "radial-plateau";
    }
    return true;
}

// Settles the energy spread sig_ekin. The shapes "isotropic" and "fd_300" match no branch and keep
// what prepare_momentum_widths has set for them.
bool prepare_longitudinal_momentum(Bunch6dT_Generator &g) {
    const bool cathode = g.cathode;
    const double emittance = cathode ? g.emit_t : g.emit_z;
    // spread is a reference and length a copy, so a spread derived below is stored in the record
    // while the length stays as given. Both belong to the axis, t or z, that prepare_longitudinal
    // did not clear.
    double &spread = cathode ? g.sig_t : g.sig_z;
    const double length = cathode ? g.lt : g.lz;
    if (g.dist_pz == "uniform") {
        if (g.le <= 0.0 && g.sig_ekin <= 0.0 && emittance <= 0.0)
            return refuse(cathode ? "please define total length le (keV) or rms length sig_ekin (keV) or emit_t (keV "
                                    "ns) for longitudinal uniform (pz)\n"
                                  : "please define total length le (keV) or rms length sig_ekin (keV) or emit_z (keV "
                                    "mm) for longitudinal uniform (pz)\n");
        if (emittance > 0.0) {
            if (spread <= 0.0 && length <= 0.0)
                return refuse(cathode ? "please define valid sig_t (ns) or  lt (ns) for uniform pz distribution using "
                                        "emittance\n"
                                      : "please define valid sig_z (mm) or  lz (mm) for uniform pz distribution using "
                                        "emittance\n");
            // Undoes the conversions of prepare_longitudinal, where lt is a half length and lz a
            // full one: lt = 1.73 ns gives 1 ns, and lz = 3.46 mm gives 1 mm.
            if (spread <= 0.0)
                spread = cathode ? length / sqrt3 : length / (2.0 * sqrt3);
            // keV ns over ns, or keV mm over mm, leaves keV: emit_t = 2 keV ns with sig_t = 0.5 ns
            // gives 4 keV. It replaces a given sig_ekin, and le is not adjusted to it.
            g.sig_ekin = emittance / spread;
        } else {
            // le is a half width in energy: sig_ekin = 1 keV gives le = 1.73 keV.
            complete_width(g.sig_ekin, g.le, sqrt3);
        }
    } else if (g.dist_pz == "gaussian" || g.dist_pz == "parabola") {
        const bool gaussian = g.dist_pz == "gaussian";
        if (g.sig_ekin <= 0.0 && emittance <= 0.0) {
            if (gaussian)
                return refuse(cathode ? "please define rms width sig_ekin (keV) or emit_t (keV ns) for longitudinal "
                                        "gaussian (pz)\n"
                                      : "please define rms width sig_Ekin (keV) or emit_z (keV mm) for longitudinal "
                                        "gaussian  (pz)\n");
            return refuse(cathode ? "please define rms energy spread sig_ekin (keV) or longitudinal emit_t (ns.keV) "
                                    "for longitudinal gaussian pz\n"
                                  : "please define rms energy spread sig_ekin (keV) or longitudinal emit_z (mm.keV) "
                                    "for longitudinal gaussian pz\n");
        }
        // As in the transverse planes, an emittance overrides a given spread and needs a positive
        // rms length to be divided by.
        if (emittance > 0.0) {
            if (spread <= 0.0) {
                if (gaussian)
                    return refuse(cathode ? "please define valid sig_t (ns) for gaussian pz distribution using "
                                            "emittance\n"
                                          : "please define valid sig_z (mm) for gaussian pz distribution using "
                                            "emittance\n");
                return refuse(cathode ? "please define valid rms length sig_t (ns)  for gaussian pz distribution "
                                        "using emittance\n"
                                      : "please define valid rms length sig_z (mm)  for gaussian pz distribution "
                                        "using emittance\n");
            }
            g.sig_ekin = emittance / spread;
        }
    }
    if (g.dist_pz == "plateau" && (g.le == 0.0 || g.re == 0.0))
        return refuse("please define the total energy spread width le (keV) or rise lenght re (keV) for "
                      "longitudinal plateau pz\n");
    return true;
}

} // namespace

// std::tolower is undefined for negative values other than EOF, and a plain char may be negative,
// hence the cast to unsigned char.
std::string to_lower(std::string text) {
    for (char &c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Maps each accepted alias to the one spelling that the rest of the code compares with. Any other
// text, an empty one included, becomes "gaussian" without a message, so a mistyped name is not
// reported.
std::string normalize_distribution_name(const std::string &name) {
    static const struct {
        // Aliases must be in lower case, since the name is lowercased before the comparison: "2D"
        // matches "2d". They must also be unique across the table, because the first entry that
        // matches decides.
        std::initializer_list<const char *> accepted;
        const char *canonical;
    } table[] = {
        {{"gaussian", "ga", "g"}, "gaussian"},
        {{"uniform", "un", "u"}, "uniform"},
        {{"parabola", "pa", "p"}, "parabola"},
        {{"plateau", "pl"}, "plateau"},
        {{"radial-uniform", "run", "r"}, "radial-uniform"},
        {{"radial-gaussian", "rga", "2d", "2d-gaussian"}, "radial-gaussian"},
        {{"radial-parabola", "rpa"}, "radial-parabola"},
        {{"radial-plateau", "rpl"}, "radial-plateau"},
        {{"uniform-ellipsoid", "ue"}, "uniform-ellipsoid"},
        {{"isotropic", "is", "i"}, "isotropic"},
        {{"fd_300", "fd"}, "fd_300"},
    };
    const std::string lower = to_lower(name);
    for (const auto &entry : table)
        if (one_of(lower, entry.accepted))
            return entry.canonical;
    return "gaussian";
}

// First stage. It overwrites charge, mass and p_ref whatever they held, and the steps depend on
// each other: the mass is needed for p_ref, and the width helpers need canonical names.
bool prepare_generator(Bunch6dT_Generator &g, size_t n) {
    for (std::string *name : {&g.rand_generator, &g.species, &g.dist_x, &g.dist_y, &g.dist_z, &g.dist_px,
                              &g.dist_py, &g.dist_pz})
        *name = to_lower(*name);
    if (n == 0)
        return refuse("please define a valid number of macroparticles\n");
    // Written as a negated comparison so that NaN is refused along with zero and negative charges.
    if (!(g.q_total > 0.0))
        return refuse("please define a valid bunch charge q_total (nC)\n");

    if (one_of(g.species, {"electrons", "electron", "el"})) {
        g.charge = -1.0;
        g.mass = HVX::electronmass;
    } else if (one_of(g.species, {"positrons", "positron", "po"})) {
        g.charge = 1.0;
        g.mass = HVX::electronmass;
    } else if (one_of(g.species, {"protons", "proton", "pr", "hydrogens", "hydrogen", "hy"})) {
        g.charge = 1.0;
        g.mass = HVX::protonmass;
    } else if (one_of(g.species, {"muons", "muon", "mu"})) {
        g.charge = -1.0;
        g.mass = HVX::muonmass;
    } else {
        HVX::error() << "particle '" << g.species << "' is not known\n";
        // Clears what an earlier species may have left, so that the refused record carries no
        // stale particle.
        g.charge = g.mass = 0.0;
        return false;
    }
    // pc = sqrt(T^2 + 2 T m) with T and m in MeV, and the factor 1000 turns the result into keV/c.
    // An electron with T = 1 MeV gives about 1422 keV/c, and T = 0 gives 0.
    g.p_ref = 1000.0 * std::sqrt(g.ref_ekin * g.ref_ekin + 2.0 * g.ref_ekin * g.mass);

    for (std::string *name : {&g.dist_x, &g.dist_y, &g.dist_z, &g.dist_px, &g.dist_py, &g.dist_pz})
        *name = normalize_distribution_name(*name);

    // Unknown text has already become "gaussian", so this check and those below catch known shapes
    // in the wrong field, such as "radial-uniform" for pz or "isotropic" for x. They run before
    // any coupling, so a misplaced name is refused even where another field would have replaced
    // it.
    if (!one_of(g.dist_pz, {"isotropic", "fd_300", "gaussian", "uniform", "parabola", "plateau"})) {
        HVX::error() << "given distribution '" << g.dist_pz << "' is not known for longitudinal momentum.\n";
        return false;
    }
    const std::initializer_list<const char *> transverse_momenta = {
        "isotropic", "fd_300", "gaussian", "uniform", "parabola", "plateau",
        "radial-uniform", "radial-gaussian", "radial-plateau", "radial-parabola"};
    if (!one_of(g.dist_px, transverse_momenta)) {
        HVX::error() << "given distribution " << g.dist_px << " is not known for horizontal momentum.\n";
        return false;
    }
    if (!one_of(g.dist_py, transverse_momenta)) {
        HVX::error() << "given distribution " << g.dist_py << " is not known for vertical momentum.\n";
        return false;
    }
    if (!one_of(g.dist_z, {"gaussian", "uniform", "parabola", "plateau", "uniform-ellipsoid"})) {
        HVX::error() << "given distribution " << g.dist_z << " is not known for longitudinal space/time pleace check!\n";
        return false;
    }
    const std::initializer_list<const char *> transverse_positions = {
        "gaussian", "uniform", "parabola", "plateau", "uniform-ellipsoid",
        "radial-uniform", "radial-gaussian", "radial-plateau", "radial-parabola"};
    if (!one_of(g.dist_x, transverse_positions)) {
        HVX::error() << "given distribution " << g.dist_x << " is not known for horizontal space pleace check!\n";
        return false;
    }
    if (!one_of(g.dist_y, transverse_positions)) {
        HVX::error() << "given distribution " << g.dist_y << " is not known for vertical space pleace check!\n";
        return false;
    }

    // The longitudinal part goes first because an ellipsoid named in any field overwrites dist_x
    // and dist_y. In the other order a radial name in x could be refused for missing widths that
    // the ellipsoid does not need.
    return prepare_longitudinal(g) && prepare_transverse_positions(g);
}

// Second stage, for a record that has passed prepare_generator. It uses the position widths as
// they stand at the time of the call. Shapes spanning all three momenta are settled first, then
// those spanning px and py, then single axes, each step leaving names that the later ones skip.
bool prepare_momentum_widths(Bunch6dT_Generator &g) {
    if (couple(g.dist_px, g.dist_py, g.dist_pz, "isotropic")) {
        HVX::info() << "Since istropic is defined  3D isotropic disribution will be created in px,py,pz\n";
        if (g.le <= 0.0 && g.sig_ekin <= 0.0)
            return refuse("please define the momentum width sig_ekin (keV) or le (keV) for isotropic distribution\n");
        // Here the length wins over the rms, the opposite of complete_width. le is the radius of a
        // uniform ball: sig_ekin = 2 keV gives le = 4.47 keV.
        if (g.le > 0.0)
            g.sig_ekin = g.le / sqrt5;
        else
            g.le = sqrt5 * g.sig_ekin;
    }
    if (couple(g.dist_px, g.dist_py, g.dist_pz, "fd_300")) {
        HVX::info() << "Since FD_300 is defined, a 3D Fermi Dirac disribution will be created in px,py,pz\n";
        if (g.e_photon <= 0.0 || g.phi_eff <= 0.0)
            return refuse("please define photon energy e_photon (eV) and/or work function phi_eff (eV) for Fermi "
                          "Dirac distribution\n");
        // Equality is refused too, so the excess energy e_photon - phi_eff is strictly positive
        // from here on.
        if (g.e_photon <= g.phi_eff)
            return refuse("e_photon - phi_eff < 0 please check photon energy and work function\n");
        g.le = g.lpy = g.lpx = g.sig_ekin = 0.0;
        // Converts eV to keV in place, so this function may run only once on a record: a second
        // run would turn 4.5 eV, stored as 0.0045, into 0.0000045.
        g.e_photon /= 1000.0;
        g.phi_eff /= 1000.0;
        g.emit_z = g.emit_t = g.nemit_y = g.sig_py = g.nemit_x = g.sig_px = 0.0;
    }
    // Must precede the per-plane calls. With px radial and py still "uniform", the per-plane step
    // would demand a width for py that the radial shape takes from px.
    if (!prepare_radial_momenta(g))
        return false;
    if (!prepare_transverse_momentum(g.dist_px, g.nemit_x, g.mass, g.sig_x, g.lx, g.sig_px, g.lpx, g.rpx,
                                     px_messages) ||
        !prepare_transverse_momentum(g.dist_py, g.nemit_y, g.mass, g.sig_y, g.ly, g.sig_py, g.lpy, g.rpy,
                                     py_messages))
        return false;
    return prepare_longitudinal_momentum(g);
}

// Returns the record it was given, so the check can be wrapped around the argument of another
// call, as the Bunch6dT constructor does ahead of make_bunch. The reference is valid only as long
// as the caller's record.
const Bunch6dT_Generator &require_generator_settings(const char *owner, const Bunch6dT_Generator &g) {
    using G = Bunch6dT_Generator;
    // A pointer to member ties each range to its field, so one loop can check them all.
    struct Setting {
        double G::*field;
        HVX::Domain domain;
    };
    // No setting has a meaning as NaN or infinity, and each one that the
    // distributions read then gives NaN or infinite rows, or a table that
    // draws nothing. A cut of 0 would draw every particle at the centre (its
    // rms 0) and a shape of 0 or below no density at all. charge, mass, p_ref
    // and nmacro are the generator's own.
    constexpr auto finite = HVX::Range::finite, positive = HVX::Range::finite_positive;
    // Widths such as sig_x and lx only have to be finite, because zero or below is how the prepare
    // functions recognise them as not given. A numeric setting added to the generator needs a row
    // here to be checked.
    static constexpr Setting settings[] = {
        {&G::q_total, {"generator q_total", "nC", finite}},
        {&G::ref_zpos, {"generator ref_zpos", "mm", finite}},
        {&G::ref_clock, {"generator ref_clock", "ns", finite}},
        // A negative kinetic energy makes the reference momentum NaN.
        {&G::ref_ekin, {"generator ref_ekin", "MeV", HVX::Range::finite_nonnegative}},
        {&G::sig_z, {"generator sig_z", "mm", finite}},
        {&G::shape_z, {"generator shape_z", "", positive}},
        {&G::c_sig_z, {"generator c_sig_z", "sigmas", positive}},
        {&G::lz, {"generator lz", "mm", finite}},
        {&G::rz, {"generator rz", "mm", finite}},
        {&G::sig_t, {"generator sig_t", "ns", finite}},
        {&G::shape_t, {"generator shape_t", "", positive}},
        {&G::c_sig_t, {"generator c_sig_t", "sigmas", positive}},
        {&G::lt, {"generator lt", "ns", finite}},
        {&G::rt, {"generator rt", "ns", finite}},
        {&G::sig_ekin, {"generator sig_ekin", "keV", finite}},
        {&G::c_sig_ekin, {"generator c_sig_ekin", "sigmas", positive}},
        {&G::le, {"generator le", "keV", finite}},
        {&G::re, {"generator re", "keV", finite}},
        {&G::emit_z, {"generator emit_z", "keV mm", finite}},
        {&G::emit_t, {"generator emit_t", "keV ns", finite}},
        {&G::cor_ekin, {"generator cor_ekin", "keV", finite}},
        {&G::e_photon, {"generator e_photon", "eV", finite}},
        {&G::phi_eff, {"generator phi_eff", "eV", finite}},
        {&G::sig_x, {"generator sig_x", "mm", finite}},
        {&G::shape_x, {"generator shape_x", "", positive}},
        {&G::c_sig_x, {"generator c_sig_x", "sigmas", positive}},
        {&G::lx, {"generator lx", "mm", finite}},
        {&G::rx, {"generator rx", "mm", finite}},
        {&G::x_off, {"generator x_off", "mm", finite}},
        {&G::disp_x, {"generator disp_x", "m", finite}},
        {&G::sig_y, {"generator sig_y", "mm", finite}},
        {&G::shape_y, {"generator shape_y", "", positive}},
        {&G::c_sig_y, {"generator c_sig_y", "sigmas", positive}},
        {&G::ly, {"generator ly", "mm", finite}},
        {&G::ry, {"generator ry", "mm", finite}},
        {&G::y_off, {"generator y_off", "mm", finite}},
        {&G::disp_y, {"generator disp_y", "m", finite}},
        {&G::nemit_x, {"generator nemit_x", "mm mrad", finite}},
        {&G::sig_px, {"generator sig_px", "keV/c", finite}},
        {&G::c_sig_px, {"generator c_sig_px", "sigmas", positive}},
        {&G::lpx, {"generator lpx", "keV/c", finite}},
        {&G::rpx, {"generator rpx", "keV/c", finite}},
        {&G::cor_px, {"generator cor_px", "mrad", finite}},
        {&G::nemit_y, {"generator nemit_y", "mm mrad", finite}},
        {&G::sig_py, {"generator sig_py", "keV/c", finite}},
        {&G::c_sig_py, {"generator c_sig_py", "sigmas", positive}},
        {&G::lpy, {"generator lpy", "keV/c", finite}},
        {&G::rpy, {"generator rpy", "keV/c", finite}},
        {&G::cor_py, {"generator cor_py", "mrad", finite}},
    };
    for (const Setting &s : settings)
        s.domain.check(owner, g.*s.field);
    return g;
}
