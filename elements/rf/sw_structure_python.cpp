/*
 * Exposes the standing-wave structure to Python as a subclass of RF_Field, entering its
 * constructors, accessors and help texts in one function table. Calls that can refuse a value run
 * inside refusing_bad_meshes, while the getters and the default constructor are called directly.
 * Lengths are passed in metres, and the class keeps them in mm.
 */
#include "elements/element_python.hpp"
#include "elements/fieldmaps/fieldmap_python.hpp"
#include "elements/rf/sw_structure.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;
using fieldmap_python::refusing_bad_meshes; // refused parameters and harmonics: ValueError

void add_sw_structure_functions(FunctionTable &t) {
    using SW = SW_Structure;
    using V = const std::vector<double> &;
    t.shared_class<SW>("SW_Structure").bases<RF_Field>();
    register_element_class<SW>(30);
    t.constructor<SW>("new_SW_Structure", overloads(
        candidate("SW_Structure::SW_Structure(std::vector< double > const &,double,double,double)",
                  [](V a, double f, double Lc, double n) -> SW * {
                      return refusing_bad_meshes([&] { return new SW(a, f, Lc, n); }); // V/m, Hz, m
                  }),
        candidate("SW_Structure::SW_Structure(double,double,double,double)",
                  [](double a, double f, double Lc, double n) -> SW * {
                      // A single amplitude becomes a one-element list, so this builds the n = 1
                      // harmonic alone.
                      return refusing_bad_meshes([&] { return new SW(a, f, Lc, n); });
                  }).tried_first(),
        candidate("SW_Structure::SW_Structure()", ctor<SW>())).any_count());
    t.method("SW_Structure_set_coefficients", [](SW &s, V a) { // V/m
        refusing_bad_meshes([&] { s.set_coefficients(a); });
    });
    t.method("SW_Structure_get_coefficients", [](const SW &s) { return s.get_coefficients(); });
    // This also moves z1 to the new full length, so a shortened window has to be set again
    // afterwards.
    t.method("SW_Structure_set_cell_length", [](SW &s, double Lc) { // m
        refusing_bad_meshes([&] { s.set_cell_length(Lc); });
    });
    t.method("SW_Structure_get_cell_length", [](const SW &s) { return s.get_cell_length(); });
    // Out-of-range ends are replaced, not refused, and each is judged against the other's current
    // value. To move a window from 0..0.5 m to 0.6..0.9 m, set z1 first: z0 = 0.6 would lie beyond
    // z1 = 0.5 and become 0.
    t.method("SW_Structure_set_z0", [](SW &s, double z) { refusing_bad_meshes([&] { s.set_z0(z); }); }); // m
    t.method("SW_Structure_set_z1", [](SW &s, double z) { refusing_bad_meshes([&] { s.set_z1(z); }); }); // m
    t.method("SW_Structure_get_z0", [](const SW &s) { return s.get_z0(); });
    t.method("SW_Structure_get_z1", [](const SW &s) { return s.get_z1(); });
    t.method("SW_Structure_set_static_Bfield", [](SW &s, double Bx, double By, double Bz) { // T
        refusing_bad_meshes([&] { s.set_static_Bfield(Bx, By, Bz); });
    });
    // The lambda's deduced return type drops the reference, so the caller gets a copy and changes
    // the field only through the setter.
    t.method("SW_Structure_get_static_Bfield", [](const SW &s) { return s.get_static_Bfield(); });
    // Constructor texts are keyed by the candidates' signature strings, and method texts by their
    // registered names, so both places change together.
    t.argument_names({
        {"SW_Structure::SW_Structure(std::vector< double > const &,double,double,double)",
         "E0 [N: V/m, harmonics n = 1 .. N], freq [Hz], Lc [m], " + argument_texts::rf_cells},
        {"SW_Structure::SW_Structure(double,double,double,double)",
         "E0 [V/m], freq [Hz], Lc [m], " + argument_texts::rf_cells},
        {"SW_Structure_set_coefficients", "E0 [N: V/m, harmonics n = 1 .. N]"},
        {"SW_Structure_set_cell_length", "Lc [m]"},
        {"SW_Structure_set_z0", "z0 [m]"},
        {"SW_Structure_set_z1", "z1 [m]"},
        {"SW_Structure_set_static_Bfield", argument_texts::static_B},
    });
    t.notes({{"new_SW_Structure", argument_texts::rf_end_fields}});
}
