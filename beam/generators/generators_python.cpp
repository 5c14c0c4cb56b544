/*
 * Makes the bunch generator's settings, the random number functions and the quasi-random twiss
 * bunch callable from Python. The settings class is registered first, with accessors bound
 * straight to its data members, then the functions, whose optional C++ arguments become separate
 * overloads. Argument texts and notes are attached last. They find their target by string, either
 * an accessor name or a complete overload signature, so a renamed field or an edited signature
 * needs the same change in the text table.
 */
#include "beam/generators/bunch6dT_generator.hpp"
#include "beam/generators/bunch6d_qr.hpp"
#include "beam/generators/distributions.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

namespace {

// Field accessors in declaration order: Bunch6dT_Generator_<field>_get / _set.
#define HVX_GENERATOR_FIELD(F) t.member("Bunch6dT_Generator_" #F, &Bunch6dT_Generator::F)

// The macro builds both the registered name and the member pointer from one token, so the two
// cannot drift apart. It binds plain data members: a setter stores a value, and the limits on it
// are tested later, when a bunch is made from the settings.
void add_generator_record(FunctionTable &t) {
    t.plain_class<Bunch6dT_Generator>("Bunch6dT_Generator");
    t.constructor<Bunch6dT_Generator>("new_Bunch6dT_Generator", ctor<Bunch6dT_Generator>());
    HVX_GENERATOR_FIELD(species);
    HVX_GENERATOR_FIELD(noise_reduc);
    // According to its argument text this choice counts only together with noise_reduc, which is
    // on by default.
    HVX_GENERATOR_FIELD(rand_generator);
    // Starts as false, and the Bunch6d constructor refuses such settings with a message, so a
    // script has to switch it on before calling Bunch6d(generator, n).
    HVX_GENERATOR_FIELD(cathode);
    // The default is 0 while the argument text asks for a value above 0, so a script has to set
    // it.
    HVX_GENERATOR_FIELD(q_total);
    // The Bunch6d constructor carries this into S after dividing by 1000: 250 mm becomes S = 0.25
    // m.
    HVX_GENERATOR_FIELD(ref_zpos);
    HVX_GENERATOR_FIELD(ref_clock);
    HVX_GENERATOR_FIELD(ref_ekin);
    HVX_GENERATOR_FIELD(dist_z);
    // The position widths are overwritten during generation with the spreads of the positions
    // drawn, since the momentum step needs those. That happens in make_bunch's own copy, so a
    // script reads back the value it set.
    HVX_GENERATOR_FIELD(sig_z);
    // An exponent of 2, the default, is the ordinary Gaussian: in generalized_gaussian_density the
    // exponent becomes -x^2 / (2 sigma^2) and the factor in front becomes 1 / (sqrt(2 pi) sigma).
    HVX_GENERATOR_FIELD(shape_z);
    // A cut counts in units of the matching width, as in gauss(): a width of 0.5 mm with the
    // default cut of 4 reaches from -2 mm to 2 mm.
    HVX_GENERATOR_FIELD(c_sig_z);
    HVX_GENERATOR_FIELD(lz);
    HVX_GENERATOR_FIELD(rz);
    HVX_GENERATOR_FIELD(sig_t);
    HVX_GENERATOR_FIELD(shape_t);
    HVX_GENERATOR_FIELD(c_sig_t);
    HVX_GENERATOR_FIELD(lt);
    HVX_GENERATOR_FIELD(rt);
    // This axis has two more choices in its argument text than the others, isotropic and fd_300.
    HVX_GENERATOR_FIELD(dist_pz);
    HVX_GENERATOR_FIELD(sig_ekin);
    HVX_GENERATOR_FIELD(c_sig_ekin);
    HVX_GENERATOR_FIELD(le);
    HVX_GENERATOR_FIELD(re);
    HVX_GENERATOR_FIELD(emit_z);
    HVX_GENERATOR_FIELD(emit_t);
    HVX_GENERATOR_FIELD(cor_ekin);
    // The argument texts give this field and phi_eff in eV, whereas sig_ekin and cor_ekin are in
    // keV.
    HVX_GENERATOR_FIELD(e_photon);
    HVX_GENERATOR_FIELD(phi_eff);
    HVX_GENERATOR_FIELD(dist_x);
    HVX_GENERATOR_FIELD(sig_x);
    HVX_GENERATOR_FIELD(shape_x);
    HVX_GENERATOR_FIELD(c_sig_x);
    HVX_GENERATOR_FIELD(lx);
    HVX_GENERATOR_FIELD(rx);
    HVX_GENERATOR_FIELD(x_off);
    // The argument text gives the dispersion in m, unlike the widths and offsets of the same axis,
    // which are in mm.
    HVX_GENERATOR_FIELD(disp_x);
    HVX_GENERATOR_FIELD(dist_y);
    HVX_GENERATOR_FIELD(sig_y);
    HVX_GENERATOR_FIELD(shape_y);
    HVX_GENERATOR_FIELD(c_sig_y);
    HVX_GENERATOR_FIELD(ly);
    HVX_GENERATOR_FIELD(ry);
    HVX_GENERATOR_FIELD(y_off);
    HVX_GENERATOR_FIELD(disp_y);
    HVX_GENERATOR_FIELD(dist_px);
    // nemit_x and sig_px both bear on the width of Px; prepare_momentum_widths settles it once the
    // positions exist, because it needs their spread.
    HVX_GENERATOR_FIELD(nemit_x);
    HVX_GENERATOR_FIELD(sig_px);
    HVX_GENERATOR_FIELD(c_sig_px);
    HVX_GENERATOR_FIELD(lpx);
    HVX_GENERATOR_FIELD(rpx);
    HVX_GENERATOR_FIELD(cor_px);
    HVX_GENERATOR_FIELD(dist_py);
    HVX_GENERATOR_FIELD(nemit_y);
    HVX_GENERATOR_FIELD(sig_py);
    HVX_GENERATOR_FIELD(c_sig_py);
    HVX_GENERATOR_FIELD(lpy);
    HVX_GENERATOR_FIELD(rpy);
    HVX_GENERATOR_FIELD(cor_py);
    // The last four are working fields. Bunch6d(generator, n) fills them in a copy, so after a
    // bunch is made the Python object still holds what it held before, 0 unless a script wrote to
    // it.
    HVX_GENERATOR_FIELD(charge);
    HVX_GENERATOR_FIELD(mass);
    HVX_GENERATOR_FIELD(p_ref);
    HVX_GENERATOR_FIELD(nmacro);
}

#undef HVX_GENERATOR_FIELD

} // namespace

// The one entry point of these bindings, and the only function here with external linkage.
void add_generator_functions(FunctionTable &t) {
    add_generator_record(t);
    // Lambdas carry no default arguments, so each shorter call is its own candidate; a single size
    // gives a column, n x 1. Every call takes one number from HVX::rng as its seed, even for 0
    // rows, so repeated calls differ and also move the state seen by other users of that
    // generator.
    t.function("randu", overloads(
        candidate("randu(size_t,size_t)", [](size_t n, size_t m) { return randu(n, m); }),
        candidate("randu(size_t)", [](size_t n) { return randu(n, 1); }),
        candidate("randu()", [] { return randu(1, 1); })));
    // The sequence restarts at every call, so equal arguments give equal numbers: qrand(3) returns
    // 0.5, 0.25, 0.75 each time with halton. An unknown name is reported and replaced by halton,
    // while more columns than the sequence has dimensions give an empty matrix.
    t.function("qrand", overloads(
        candidate("qrand(size_t,size_t,std::string const &)",
                  [](size_t n, size_t m, const std::string &name) { return qrand(n, m, name); }),
        candidate("qrand(size_t,size_t)", [](size_t n, size_t m) { return qrand(n, m); }),
        candidate("qrand(size_t)", [](size_t n) { return qrand(n, 1); }),
        candidate("qrand()", [] { return qrand(1, 1); })));
    // Takes the points of qrand and sends each column through the inverse integral of a Gaussian
    // table with 1001 points from -5 to 5, so no value falls outside that range. The first halton
    // number, 0.5, lands at the centre, close to 0.
    t.function("qrandn", overloads(
        candidate("qrandn(size_t,size_t,std::string const &)",
                  [](size_t n, size_t m, const std::string &name) { return qrandn(n, m, name); }),
        candidate("qrandn(size_t,size_t)", [](size_t n, size_t m) { return qrandn(n, m); }),
        candidate("qrandn(size_t)", [](size_t n) { return qrandn(n, 1); }),
        candidate("qrandn()", [] { return qrandn(1, 1); })));
    // The signature strings serve twice: they label the candidates here and are the keys of the
    // argument texts below, so both places must be spelled alike.
    t.function("Bunch6d_QR", overloads(
        candidate("Bunch6d_QR(double,double,double,double,Bunch6d_twiss,size_t,double)",
                  [](double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t n,
                     double cut) { return Bunch6d_QR(mass, population, Q, P_ref, twiss, n, cut); }),
        candidate("Bunch6d_QR(double,double,double,double,Bunch6d_twiss,size_t)",
                  [](double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t n) {
                      // Repeats the default of the C++ declaration, where a cut of 0 stands for 6
                      // sigmas.
                      return Bunch6d_QR(mass, population, Q, P_ref, twiss, n, 0.0);
                  })));

    // The empty text records that the constructor takes no arguments.
    t.argument_names({{"new_Bunch6dT_Generator", ""}});
    t.notes({{"new_Bunch6dT_Generator",
              "The settings of the bunch generator at their defaults (an electron bunch,\n"
              "gaussian in every axis, every width 0): set them, then make the particles\n"
              "with Bunch6d(generator, n) or Bunch6dT(generator, n), which refuse a number\n"
              "that is not finite, a ref_ekin below 0 and a cut or shape not above 0."}});
    // The quasi-random sequences, by name.
    const std::string sequences = "halton (the default), reversehalton, niederreiter or sobol",
                      sequence = "name [" + sequences + "]";
    // Row r is the sequence's (r+1)-th point; 0 rows or columns: an empty array.
    const std::string points = "rows [points of the sequence, from its first]",
                      dimensions = "cols [its dimensions, one a column]",
                      in_unit = "Q [rows x cols: in [0, 1)]", normal = "N [rows x cols: normal, rms 1, cut at 5]";
    // An entry holds a key, the arguments as name [unit or choices; condition], and for functions
    // also the result. Keys are setter names or full signatures. The conditions are only wording
    // for the user: nothing in this table tests a value, so a limit changed in the generator must
    // be changed here by hand. The strings assembled above keep the sequence names and dimensions
    // the same across the overloads.
    t.argument_names({
        {"Bunch6dT_Generator_q_total_set", "q_total [nC; finite, above 0]"},
        {"Bunch6dT_Generator_ref_zpos_set", "ref_zpos [mm; finite]"},
        {"Bunch6dT_Generator_ref_clock_set", "ref_clock [ns; finite]"},
        {"Bunch6dT_Generator_ref_ekin_set", "ref_ekin [MeV; finite, not below 0]"},
        {"Bunch6dT_Generator_sig_z_set", "sig_z [mm; finite]"},
        {"Bunch6dT_Generator_c_sig_z_set", "c_sig_z [sigmas; finite, above 0]"},
        {"Bunch6dT_Generator_lz_set", "lz [mm; finite]"},
        {"Bunch6dT_Generator_rz_set", "rz [mm; finite]"},
        {"Bunch6dT_Generator_sig_t_set", "sig_t [ns; finite]"},
        {"Bunch6dT_Generator_c_sig_t_set", "c_sig_t [sigmas; finite, above 0]"},
        {"Bunch6dT_Generator_lt_set", "lt [ns; finite]"},
        {"Bunch6dT_Generator_rt_set", "rt [ns; finite]"},
        {"Bunch6dT_Generator_sig_ekin_set", "sig_ekin [keV; finite]"},
        {"Bunch6dT_Generator_c_sig_ekin_set", "c_sig_ekin [sigmas; finite, above 0]"},
        {"Bunch6dT_Generator_le_set", "le [keV; finite]"},
        {"Bunch6dT_Generator_re_set", "re [keV; finite]"},
        {"Bunch6dT_Generator_emit_z_set", "emit_z [keV mm; finite]"},
        {"Bunch6dT_Generator_emit_t_set", "emit_t [keV ns; finite]"},
        {"Bunch6dT_Generator_cor_ekin_set", "cor_ekin [keV; finite]"},
        {"Bunch6dT_Generator_e_photon_set", "e_photon [eV; finite]"},
        {"Bunch6dT_Generator_phi_eff_set", "phi_eff [eV; finite]"},
        {"Bunch6dT_Generator_sig_x_set", "sig_x [mm; finite]"},
        {"Bunch6dT_Generator_c_sig_x_set", "c_sig_x [sigmas; finite, above 0]"},
        {"Bunch6dT_Generator_lx_set", "lx [mm; finite]"},
        {"Bunch6dT_Generator_rx_set", "rx [mm; finite]"},
        {"Bunch6dT_Generator_x_off_set", "x_off [mm; finite]"},
        {"Bunch6dT_Generator_disp_x_set", "disp_x [m; finite]"},
        {"Bunch6dT_Generator_sig_y_set", "sig_y [mm; finite]"},
        {"Bunch6dT_Generator_c_sig_y_set", "c_sig_y [sigmas; finite, above 0]"},
        {"Bunch6dT_Generator_ly_set", "ly [mm; finite]"},
        {"Bunch6dT_Generator_ry_set", "ry [mm; finite]"},
        {"Bunch6dT_Generator_y_off_set", "y_off [mm; finite]"},
        {"Bunch6dT_Generator_disp_y_set", "disp_y [m; finite]"},
        {"Bunch6dT_Generator_nemit_x_set", "nemit_x [mm mrad; finite]"},
        {"Bunch6dT_Generator_sig_px_set", "sig_px [keV/c; finite]"},
        {"Bunch6dT_Generator_c_sig_px_set", "c_sig_px [sigmas; finite, above 0]"},
        {"Bunch6dT_Generator_lpx_set", "lpx [keV/c; finite]"},
        {"Bunch6dT_Generator_rpx_set", "rpx [keV/c; finite]"},
        {"Bunch6dT_Generator_cor_px_set", "cor_px [mrad; finite]"},
        {"Bunch6dT_Generator_nemit_y_set", "nemit_y [mm mrad; finite]"},
        {"Bunch6dT_Generator_sig_py_set", "sig_py [keV/c; finite]"},
        {"Bunch6dT_Generator_c_sig_py_set", "c_sig_py [sigmas; finite, above 0]"},
        {"Bunch6dT_Generator_lpy_set", "lpy [keV/c; finite]"},
        {"Bunch6dT_Generator_rpy_set", "rpy [keV/c; finite]"},
        {"Bunch6dT_Generator_cor_py_set", "cor_py [mrad; finite]"},
        {"Bunch6dT_Generator_species_set", "species [electrons, positrons, protons or muons]"},
        {"Bunch6dT_Generator_noise_reduc_set", "noise_reduc [bool]"},
        {"Bunch6dT_Generator_rand_generator_set", "rand_generator [" + sequences + "; read with noise_reduc]"},
        {"Bunch6dT_Generator_cathode_set", "cathode [bool: emission from a cathode]"},
        {"Bunch6dT_Generator_dist_z_set", "dist_z [gaussian, uniform, parabola or plateau]"},
        {"Bunch6dT_Generator_shape_z_set", "shape_z [exponent of the super-Gaussian; finite, above 0]"},
        {"Bunch6dT_Generator_shape_t_set", "shape_t [exponent of the super-Gaussian; finite, above 0]"},
        {"Bunch6dT_Generator_dist_pz_set", "dist_pz [gaussian, uniform, parabola, plateau, isotropic or fd_300]"},
        {"Bunch6dT_Generator_dist_x_set", "dist_x [gaussian, uniform, parabola or plateau]"},
        {"Bunch6dT_Generator_shape_x_set", "shape_x [exponent of the super-Gaussian; finite, above 0]"},
        {"Bunch6dT_Generator_dist_y_set", "dist_y [gaussian, uniform, parabola or plateau]"},
        {"Bunch6dT_Generator_shape_y_set", "shape_y [exponent of the super-Gaussian; finite, above 0]"},
        {"Bunch6dT_Generator_dist_px_set", "dist_px [gaussian, uniform, parabola or plateau]"},
        {"Bunch6dT_Generator_dist_py_set", "dist_py [gaussian, uniform, parabola or plateau]"},
        {"Bunch6dT_Generator_charge_set", "charge [e; set by the generator]"},
        {"Bunch6dT_Generator_mass_set", "mass [MeV/c^2; set by the generator]"},
        {"Bunch6dT_Generator_p_ref_set", "p_ref [keV/c; set by the generator]"},
        {"Bunch6dT_Generator_nmacro_set", "nmacro [real particles per macro-particle; set by the generator]"},
        {"randu(size_t,size_t)", "rows [draws], cols [numbers per draw]", "U [rows x cols: in [0, 1)]"},
        {"randu(size_t)", "rows [draws]", "U [rows x 1: in [0, 1)]"},
        {"randu()", "", "U [1 x 1: in [0, 1)]"},
        {"qrand()", "", "Q [1 x 1: the first point]"},
        {"qrandn()", "", "N [1 x 1: the first point, normal]"},
        {"qrand(size_t,size_t,std::string const &)", points + ", " + dimensions + ", " + sequence, in_unit},
        {"qrand(size_t,size_t)", points + ", " + dimensions, in_unit},
        {"qrand(size_t)", points, "Q [rows x 1: in [0, 1)]"},
        {"qrandn(size_t,size_t,std::string const &)", points + ", " + dimensions + ", " + sequence, normal},
        {"qrandn(size_t,size_t)", points + ", " + dimensions, normal},
        {"qrandn(size_t)", points, "N [rows x 1: normal, rms 1, cut at 5]"},
        {"Bunch6d_QR(double,double,double,double,Bunch6d_twiss,size_t,double)",
         argument_texts::generated_bunch("Bunch6d_twiss") + ", cut [sigmas; finite; 0 or below: 6]"},
        {"Bunch6d_QR(double,double,double,double,Bunch6d_twiss,size_t)",
         argument_texts::generated_bunch("Bunch6d_twiss")},
    });
}
