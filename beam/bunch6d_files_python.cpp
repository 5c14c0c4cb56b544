/*
 * Puts the file methods of Bunch6d into the Python function table, together with their help texts.
 * Each wrapper hands back the bool of the C++ method, so a failed save or load reaches Python as a
 * return value. Names and signatures given at registration come back as keys of the texts and must
 * be spelled alike.
 */
#include "beam/bunch6d.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

void add_bunch6d_file_functions(FunctionTable &t) {
    t.method("Bunch6d_save", [](const Bunch6d &b, CFileName filename) { return b.save(filename); });
    t.method("Bunch6d_load", [](Bunch6d &b, CFileName filename) { return b.load(filename); });
    // The candidate without a description leaves it to C++, so the default text is not repeated
    // here.
    t.method("Bunch6d_save_as_sdds_file", overloads(
        candidate("Bunch6d::save_as_sdds_file(char const *,char const *) const",
                  [](const Bunch6d &b, CFileName filename, const char *description) {
                      return b.save_as_sdds_file(filename, description);
                  }),
        candidate("Bunch6d::save_as_sdds_file(char const *) const",
                  [](const Bunch6d &b, CFileName filename) { return b.save_as_sdds_file(filename); })));
    t.method("Bunch6d_save_as_dst_file", [](const Bunch6d &b, CFileName filename, double frequency) {
        return b.save_as_dst_file(filename, frequency);
    });

    // Overloaded methods are keyed by the full signature of a candidate, the others by their
    // registered name.
    t.argument_names({
        {"Bunch6d::save_as_sdds_file(char const *,char const *) const",
         argument_texts::file_name() + ", description [text]",
         "written [bool]"},
        {"Bunch6d::save_as_sdds_file(char const *) const", argument_texts::file_name(), "written [bool]"},
        {"Bunch6d_save_as_dst_file", argument_texts::file_name() + ", frequency [MHz; finite, other than 0]"},
    });
    // The 88 bytes per particle are ten doubles (80) plus 8 for id and pdg_id together; 1000
    // particles make 88037 bytes. A change to the record has to be carried into this text.
    name_own_file_functions(t, "Bunch6d",
                            "S [m], the coasting length [mm], the particle count and per particle\n"
                            "mass, Q, N, x, xp, y, yp, t, Pc, S_lost, id and pdg_id: 37 + 88 n bytes");
    t.notes({{"Bunch6d_save_as_sdds_file",
              "Writes filename as an SDDS1 ASCII table for other codes: the description\n"
              "(by default a line naming Halvex), the reference time t0 [ns], z0 = S [m],\n"
              "p0 [MeV/c] and the charge Q [nC], then one row per alive particle: x [mm],\n"
              "xp [mrad], y [mm], yp [mrad], z [mm], E [MeV], t [s], px, py, pz, p [MeV/c]\n"
              "and the row number. False, after a message, when the file cannot be opened."}});
    // Both exports also get the shared file_replacement text, so its wording is kept in one place.
    t.notes({{"Bunch6d_save_as_sdds_file", argument_texts::file_replacement},
             {"Bunch6d_save_as_dst_file", "Writes filename as a DST binary phase-space file for other codes: the\n"
              "frequency [MHz], then per alive particle x [cm], xp [rad], y [cm], yp [rad],\n"
              "the phase at that frequency [rad] and the kinetic energy [MeV], and last the\n"
              "mass of the first particle [MeV/c^2]. False, after a message, when the file\n"
              "cannot be opened or the frequency is 0."},
             {"Bunch6d_save_as_dst_file", argument_texts::file_replacement}});
}
