/*
 * Makes the statistics record Bunch6d_info and the generation input Bunch6d_twiss usable from
 * Python and supplies their help texts. add_bunch6d_info_functions first registers the classes,
 * constructors, fields and the format method, then attaches argument texts and notes to them by
 * name, so the same strings recur and have to agree. The two statistics_format functions write the
 * identifier lists with their units, one for bunches described at a position S and one for bunches
 * described at a time t; both begin with format_heading.
 */
#include "beam/bunch6d_info.hpp"
#include "beam/bunch6d_twiss.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

namespace {
// Ends in a newline because the callers append their indented identifier lines directly. The
// default format is only quoted: it has to be passed in as the method really uses it, since
// nothing here compares the two.
std::string format_heading(const std::string &default_format) {
    return "Each %-identifier of the format (default \"" + default_format + "\")\n"
           "and each number written between them gives a value (a column of a table):\n";
}
} // namespace

// Lists by hand the same 45 identifiers as the table behind Bunch6d_info::get_bunch_info, so a new
// identifier needs a line here too. The odd unit of emitt_6d comes from the sixth root of a
// determinant: without coupling that determinant is the squared product of the three plane
// emittances, so 1, 1 and 8 give 64 and a sixth root of 2, the geometric mean. The closing
// identity holds for any plane whose beta, alpha and gamma share one emittance: <t t> = 5, <d d> =
// 1 and <t d> = -1 give emittance 2, beta 2.5, gamma 0.5, alpha 0.5, and 1.25 - 0.25 = 1.
std::string hvxpy::argument_texts::statistics_format(const std::string &default_format) {
    return format_heading(default_format) +
           "  %S [m], %mean_x %mean_y %sigma_x %sigma_y [mm],\n"
           "  %rmax %rmax90 %rmax99 %rmax99.9 [mm], %mean_xp %mean_yp %sigma_px %sigma_py [mrad],\n"
           "  %mean_t %sigma_t [mm/c], %mean_P (%mean_Pc) %mean_Px %mean_Py %mean_Pz %sigma_P [MeV/c],\n"
           "  %mean_E %mean_K %sigma_E [MeV], %sigma_pt [‰], %emitt_x %emitt_y %emitt_4d [mm mrad],\n"
           "  %emitt_z [mm/c ‰], %emitt_6d [(mm mrad)^(2/3) (mm/c ‰)^(1/3)], %beta_x %beta_y [m],\n"
           "  %beta_z [mm/c per ‰], %alpha_x %alpha_y %alpha_z, %disp_x %disp_y [mm per ‰],\n"
           "  %disp_px %disp_py [mrad per ‰], %disp_z [mm/c per ‰], %mean_Sx %mean_Sy %mean_Sz [unit spin],\n"
           "  %N [real particles].\n"
           "Emittances are normalised; dispersions are per ‰ of energy deviation.\n"
           "beta_x and beta_y leave out the dispersive part; beta_z is the Twiss beta of\n"
           "(t, d) as it is, <t t> over the geometric emittance, so that with alpha_z it\n"
           "gives beta gamma - alpha^2 = 1.";
}

// The units differ from the text above because Bunch6dT::get_info works with momenta in MeV/c
// instead of slopes. It divides by the reference mass and multiplies by 1000: 0.001 mm MeV/c at a
// mass of 0.5 MeV/c^2 becomes 2 mm mrad. Its dispersions are per unit of relative momentum
// deviation, not per ‰: a covariance of 0.2 mm MeV/c between X and Pz, a Pz variance of 0.04 and a
// mean Pz of 100 MeV/c give 0.2 * 100 / 0.04 = 500 mm, so a deviation of 1 % moves X by 5 mm.
std::string hvxpy::argument_texts::statistics_format_in_time(const std::string &default_format) {
    return format_heading(default_format) +
           "  %t [mm/c], %mean_X %mean_Y %mean_Z (%mean_S) %sigma_X %sigma_Y %sigma_Z [mm],\n"
           "  %rmax %rmax90 %rmax99 %rmax99.9 [mm], %mean_P (%mean_Pc) %mean_Px %mean_Py %mean_Pz\n"
           "  %sigma_Px %sigma_Py %sigma_Pz [MeV/c], %mean_E %mean_K %sigma_E [MeV],\n"
           "  %emitt_x %emitt_y %emitt_4d %emitt_6d [mm mrad], %emitt_z [mm ‰], %beta_x %beta_y [m],\n"
           "  %beta_z [mm per ‰], %alpha_x %alpha_y %alpha_z, %disp_x %disp_y %disp_z [mm],\n"
           "  %disp_px %disp_py [1: Px, Py per Pz, so rad], %mean_Sx %mean_Sy %mean_Sz [unit spin],\n"
           "  %N [real particles].\n"
           "Emittances are normalised; dispersions are per unit relative momentum deviation.\n"
           "beta_x and beta_y leave out the dispersive part; beta_z is the Twiss beta of\n"
           "(Z, Pz) as it is, <Z Z> over the geometric emittance, so that with alpha_z it\n"
           "gives beta gamma - alpha^2 = 1.";
}

void add_bunch6d_info_functions(FunctionTable &t) {
    t.plain_class<Bunch6d_info>("Bunch6d_info");
    t.constructor<Bunch6d_info>("new_Bunch6d_info", ctor<Bunch6d_info>());
    // The argument texts further down address the setter of a field as this name plus "_set", as
    // in "Bunch6d_info_S_set". Renaming a field here means renaming its key there. The
    // selected-particle count, particles, is not among the registered fields.
    t.member("Bunch6d_info_S", &Bunch6d_info::S);
    t.member("Bunch6d_info_mean_x", &Bunch6d_info::mean_x);
    t.member("Bunch6d_info_mean_y", &Bunch6d_info::mean_y);
    // Times are in mm/c, the time light needs for one millimetre, about 3.34 ps.
    t.member("Bunch6d_info_mean_t", &Bunch6d_info::mean_t);
    t.member("Bunch6d_info_mean_xp", &Bunch6d_info::mean_xp);
    t.member("Bunch6d_info_mean_yp", &Bunch6d_info::mean_yp);
    t.member("Bunch6d_info_mean_Px", &Bunch6d_info::mean_Px);
    t.member("Bunch6d_info_mean_Py", &Bunch6d_info::mean_Py);
    t.member("Bunch6d_info_mean_Pz", &Bunch6d_info::mean_Pz);
    t.member("Bunch6d_info_mean_P", &Bunch6d_info::mean_P);
    t.member("Bunch6d_info_mean_K", &Bunch6d_info::mean_K);
    t.member("Bunch6d_info_mean_E", &Bunch6d_info::mean_E);
    t.member("Bunch6d_info_mean_Sx", &Bunch6d_info::mean_Sx);
    t.member("Bunch6d_info_mean_Sy", &Bunch6d_info::mean_Sy);
    t.member("Bunch6d_info_mean_Sz", &Bunch6d_info::mean_Sz);
    t.member("Bunch6d_info_sigma_x", &Bunch6d_info::sigma_x);
    t.member("Bunch6d_info_sigma_y", &Bunch6d_info::sigma_y);
    t.member("Bunch6d_info_sigma_t", &Bunch6d_info::sigma_t);
    // Lower-case px and py are slopes in mrad here, while mean_Px and mean_Py above are momenta in
    // MeV/c.
    t.member("Bunch6d_info_sigma_px", &Bunch6d_info::sigma_px);
    t.member("Bunch6d_info_sigma_py", &Bunch6d_info::sigma_py);
    t.member("Bunch6d_info_sigma_pt", &Bunch6d_info::sigma_pt);
    t.member("Bunch6d_info_sigma_E", &Bunch6d_info::sigma_E);
    t.member("Bunch6d_info_sigma_P", &Bunch6d_info::sigma_P);
    t.member("Bunch6d_info_emitt_x", &Bunch6d_info::emitt_x);
    t.member("Bunch6d_info_emitt_y", &Bunch6d_info::emitt_y);
    t.member("Bunch6d_info_emitt_z", &Bunch6d_info::emitt_z);
    t.member("Bunch6d_info_emitt_4d", &Bunch6d_info::emitt_4d);
    t.member("Bunch6d_info_emitt_6d", &Bunch6d_info::emitt_6d);
    t.member("Bunch6d_info_alpha_x", &Bunch6d_info::alpha_x);
    t.member("Bunch6d_info_alpha_y", &Bunch6d_info::alpha_y);
    t.member("Bunch6d_info_alpha_z", &Bunch6d_info::alpha_z);
    t.member("Bunch6d_info_beta_x", &Bunch6d_info::beta_x);
    t.member("Bunch6d_info_beta_y", &Bunch6d_info::beta_y);
    t.member("Bunch6d_info_beta_z", &Bunch6d_info::beta_z);
    t.member("Bunch6d_info_disp_x", &Bunch6d_info::disp_x);
    t.member("Bunch6d_info_disp_y", &Bunch6d_info::disp_y);
    t.member("Bunch6d_info_disp_z", &Bunch6d_info::disp_z);
    t.member("Bunch6d_info_disp_px", &Bunch6d_info::disp_px);
    t.member("Bunch6d_info_disp_py", &Bunch6d_info::disp_py);
    t.member("Bunch6d_info_rmax", &Bunch6d_info::rmax);
    t.member("Bunch6d_info_rmax90", &Bunch6d_info::rmax90);
    t.member("Bunch6d_info_rmax99", &Bunch6d_info::rmax99);
    // Spelled with a p because a dot cannot stand in a member name; a format string writes the
    // same quantity as %rmax99.9.
    t.member("Bunch6d_info_rmax99p9", &Bunch6d_info::rmax99p9);
    // A population, the sum of N over the selected particles, and not a fraction between 0 and 1.
    // In a format string it is %N.
    t.member("Bunch6d_info_transmission", &Bunch6d_info::transmission);
    // The candidate without arguments calls the C++ overload that holds the default format, so the
    // default in use is set in the header alone. The signature strings are used again as keys of
    // the argument texts.
    t.method("Bunch6d_info_get_bunch_info", overloads(
        candidate("Bunch6d_info::get_bunch_info(char const *) const",
                  [](const Bunch6d_info &i, const char *format) { return i.get_bunch_info(format); }),
        candidate("Bunch6d_info::get_bunch_info() const", [](const Bunch6d_info &i) { return i.get_bunch_info(); }))
            .any_count());

    t.plain_class<Bunch6d_twiss>("Bunch6d_twiss");
    t.constructor<Bunch6d_twiss>("new_Bunch6d_twiss", ctor<Bunch6d_twiss>());
    // Normalised, as the notes below say, so the beam size also depends on the reference momentum.
    // At P_ref = 100 MeV/c and a mass of 0.5 MeV/c^2, beta gamma is 200: 2 mm mrad is a geometric
    // 0.01 mm mrad, and with a beta of 10 m the rms size without dispersion is sqrt(0.01 * 10) =
    // 0.32 mm.
    t.member("Bunch6d_twiss_emitt_x", &Bunch6d_twiss::emitt_x);
    t.member("Bunch6d_twiss_emitt_y", &Bunch6d_twiss::emitt_y);
    t.member("Bunch6d_twiss_emitt_z", &Bunch6d_twiss::emitt_z);
    t.member("Bunch6d_twiss_alpha_x", &Bunch6d_twiss::alpha_x);
    t.member("Bunch6d_twiss_alpha_y", &Bunch6d_twiss::alpha_y);
    t.member("Bunch6d_twiss_alpha_z", &Bunch6d_twiss::alpha_z);
    // By the texts below, a beta_x or beta_y of 0 means that the plane is not drawn. As 0 is also
    // the value in a new record, a plane left unset falls under this rule.
    t.member("Bunch6d_twiss_beta_x", &Bunch6d_twiss::beta_x);
    t.member("Bunch6d_twiss_beta_y", &Bunch6d_twiss::beta_y);
    t.member("Bunch6d_twiss_beta_z", &Bunch6d_twiss::beta_z);
    // The sign of sigma_t and sigma_pt selects the distribution, by the texts below: a negative
    // value asks for a uniform one of that full width. A sigma_pt of -3 thus means 3 ‰ from edge
    // to edge, which is an rms of 3 / sqrt(12) = 0.87 ‰.
    t.member("Bunch6d_twiss_sigma_t", &Bunch6d_twiss::sigma_t);
    t.member("Bunch6d_twiss_sigma_pt", &Bunch6d_twiss::sigma_pt);
    t.member("Bunch6d_twiss_disp_x", &Bunch6d_twiss::disp_x);
    t.member("Bunch6d_twiss_disp_px", &Bunch6d_twiss::disp_px);
    t.member("Bunch6d_twiss_disp_y", &Bunch6d_twiss::disp_y);
    t.member("Bunch6d_twiss_disp_py", &Bunch6d_twiss::disp_py);
    t.member("Bunch6d_twiss_disp_z", &Bunch6d_twiss::disp_z);

    // A key is a candidate's signature, a field name with "_set", or a registered function name;
    // the second string describes the arguments, empty where there are none, and a third describes
    // the result. The keys are plain strings that the compiler does not tie to the registrations
    // above. The ranges given for Bunch6d_twiss are help text: the registrations pass only a name
    // and a member pointer, and the note on new_Bunch6d_twiss places the refusal of bad values at
    // the drawing of a bunch.
    t.argument_names({
        {"Bunch6d_info::get_bunch_info(char const *) const", "format", "[one value per column]"},
        {"Bunch6d_info_S_set", "S [m]"},
        {"Bunch6d_info_mean_x_set", "mean_x [mm]"},
        {"Bunch6d_info_mean_y_set", "mean_y [mm]"},
        {"Bunch6d_info_mean_t_set", "mean_t [mm/c]"},
        {"Bunch6d_info_mean_xp_set", "mean_xp [mrad]"},
        {"Bunch6d_info_mean_yp_set", "mean_yp [mrad]"},
        {"Bunch6d_info_mean_Px_set", "mean_Px [MeV/c]"},
        {"Bunch6d_info_mean_Py_set", "mean_Py [MeV/c]"},
        {"Bunch6d_info_mean_Pz_set", "mean_Pz [MeV/c]"},
        {"Bunch6d_info_mean_P_set", "mean_P [MeV/c]"},
        {"Bunch6d_info_mean_K_set", "mean_K [MeV]"},
        {"Bunch6d_info_mean_E_set", "mean_E [MeV]"},
        {"Bunch6d_info_sigma_x_set", "sigma_x [mm]"},
        {"Bunch6d_info_sigma_y_set", "sigma_y [mm]"},
        {"Bunch6d_info_sigma_t_set", "sigma_t [mm/c]"},
        {"Bunch6d_info_sigma_px_set", "sigma_px [mrad]"},
        {"Bunch6d_info_sigma_py_set", "sigma_py [mrad]"},
        {"Bunch6d_info_sigma_pt_set", "sigma_pt [‰]"},
        {"Bunch6d_info_sigma_E_set", "sigma_E [MeV]"},
        {"Bunch6d_info_sigma_P_set", "sigma_P [MeV/c]"},
        {"Bunch6d_info_emitt_x_set", "emitt_x [mm mrad, normalised rms]"},
        {"Bunch6d_info_emitt_y_set", "emitt_y [mm mrad, normalised rms]"},
        {"Bunch6d_info_emitt_z_set", "emitt_z [mm/c ‰, normalised rms]"},
        {"Bunch6d_info_emitt_4d_set", "emitt_4d [mm mrad, normalised]"},
        {"Bunch6d_info_beta_x_set", "beta_x [m]"},
        {"Bunch6d_info_beta_y_set", "beta_y [m]"},
        {"Bunch6d_info_beta_z_set", "beta_z [mm/c/‰]"},
        {"Bunch6d_info_disp_x_set", "disp_x [mm/‰]"},
        {"Bunch6d_info_disp_y_set", "disp_y [mm/‰]"},
        {"Bunch6d_info_disp_z_set", "disp_z [mm/c/‰]"},
        {"Bunch6d_info_disp_px_set", "disp_px [mrad/‰]"},
        {"Bunch6d_info_disp_py_set", "disp_py [mrad/‰]"},
        {"Bunch6d_info_rmax_set", "rmax [mm]"},
        {"Bunch6d_info_rmax90_set", "rmax90 [mm]"},
        {"Bunch6d_info_rmax99_set", "rmax99 [mm]"},
        {"Bunch6d_info_rmax99p9_set", "rmax99p9 [mm]"},
        {"Bunch6d_twiss_emitt_x_set", "emitt_x [mm mrad, normalised rms; finite, not below 0]"},
        {"Bunch6d_twiss_emitt_y_set", "emitt_y [mm mrad, normalised rms; finite, not below 0]"},
        {"Bunch6d_twiss_emitt_z_set", "emitt_z [mm/c ‰, normalised rms; finite, not below 0]"},
        {"Bunch6d_twiss_beta_x_set", "beta_x [m; finite, not below 0; 0: the plane not drawn]"},
        {"Bunch6d_twiss_beta_y_set", "beta_y [m; finite, not below 0; 0: the plane not drawn]"},
        {"Bunch6d_twiss_beta_z_set", "beta_z [mm/c/‰; finite, not below 0]"},
        {"Bunch6d_twiss_sigma_t_set", "sigma_t [mm/c; finite; below 0: uniform, of that full width]"},
        {"Bunch6d_twiss_sigma_pt_set", "sigma_pt [‰; finite; below 0: uniform, of that full width]"},
        {"Bunch6d_twiss_disp_x_set", "disp_x [mm/‰; finite]"},
        {"Bunch6d_twiss_disp_px_set", "disp_px [mrad/‰; finite]"},
        {"Bunch6d_twiss_disp_y_set", "disp_y [mm/‰; finite]"},
        {"Bunch6d_twiss_disp_py_set", "disp_py [mrad/‰; finite]"},
        {"Bunch6d_twiss_disp_z_set", "disp_z [mm/c/‰; finite]"},
        {"Bunch6d_twiss_alpha_x_set", "alpha_x [1; finite]"},
        {"Bunch6d_twiss_alpha_y_set", "alpha_y [1; finite]"},
        {"Bunch6d_twiss_alpha_z_set", "alpha_z [1; finite]"},
        {"Bunch6d_info_alpha_x_set", "alpha_x [1]"},
        {"Bunch6d_info_alpha_y_set", "alpha_y [1]"},
        {"Bunch6d_info_alpha_z_set", "alpha_z [1]"},
        {"Bunch6d_info_emitt_6d_set", "emitt_6d [(mm mrad)^(2/3) (mm/c ‰)^(1/3): sixth root of the 6-d covariance "
                                      "determinant, normalised]"},
        {"Bunch6d_info_mean_Sx_set", "mean_Sx [unit spin]"},
        {"Bunch6d_info_mean_Sy_set", "mean_Sy [unit spin]"},
        {"Bunch6d_info_mean_Sz_set", "mean_Sz [unit spin]"},
        {"Bunch6d_info_transmission_set", "transmission [real particles]"},
        {"Bunch6d_info::get_bunch_info() const", "", "[S m, mean_x mm, mean_y mm, emitt_x, emitt_y mm mrad]"},
        {"new_Bunch6d_info", ""},
        {"new_Bunch6d_twiss", ""},
    });
    // The format passed here repeats the default of Bunch6d_info::get_bunch_info() and must follow
    // it, as must the text for the overload without arguments above, which lists the same five
    // values. In the longitudinal deviation 1000 (E - E_ref) / P_ref, an energy 0.5 MeV above the
    // reference at P_ref = 250 MeV/c counts as 2 ‰.
    t.notes({{"Bunch6d_info_get_bunch_info", argument_texts::statistics_format("%S %mean_x %mean_y %emitt_x %emitt_y")},
             {"new_Bunch6d_info", "The statistics of a bunch, as Bunch6d.get_info gives them; a new\n"
                                  "record holds 0 in every field."},
             {"new_Bunch6d_twiss", "The twiss parameters, emittances, spreads and dispersions from which\n"
                                   "Bunch6d(mass, population, Q, P_ref, twiss, n) draws a bunch; a new\n"
                                   "record holds 0 in every field: set them before use. Drawing a bunch\n"
                                   "refuses a field that is not finite, or an emittance or beta below 0.\n"
                                   "All three emittances are normalised rms ones, beta gamma times the\n"
                                   "geometric: emitt_x and emitt_y in mm mrad, emitt_z in mm/c ‰ (t and\n"
                                   "1000 (E - E_ref) / P_ref). The betas are in m (beta_z in mm/c per ‰),\n"
                                   "the dispersions per ‰ of energy deviation."}});
}
