/*
 * Makes TW_Structure callable from Python, with its constructors, harmonic coefficients, z0 and
 * z1, static magnetic field and help texts. Constructors with arguments and the setters run inside
 * refusing_bad_meshes, so a refused value comes back as a ValueError; the getters are called
 * directly.
 */
#include "elements/element_python.hpp"
#include "elements/fieldmaps/fieldmap_python.hpp"
#include "elements/rf/tw_structure.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;
using fieldmap_python::refusing_bad_meshes; // refused parameters and harmonics: ValueError

void add_tw_structure_functions(FunctionTable &t) {
    using TW = TW_Structure;
    using V = const std::vector<double> &;
    // Only RF_Field is named as the base; the Harmonic_Structure template between the two is left
    // out.
    t.shared_class<TW>("TW_Structure").bases<RF_Field>();
    register_element_class<TW>(32);
    // The list and single-number forms both take five arguments and differ only in the first, so
    // the single-number one is marked to be tried first.
    t.constructor<TW>("new_TW_Structure", overloads(
        candidate("TW_Structure::TW_Structure(std::vector< double > const &,int,double,double,double)",
                  [](V a, int n0, double f, double phi_c, double n) -> TW * {
                      return refusing_bad_meshes([&] { return new TW(a, n0, f, phi_c, n); }); // V/m, -, Hz, rad
                  }),
        candidate("TW_Structure::TW_Structure(double,int,double,double,double)",
                  [](double a, int n0, double f, double phi_c, double n) -> TW * {
                      // Delegates in C++ to the list form with one coefficient, so the same checks
                      // on phi_c apply.
                      return refusing_bad_meshes([&] { return new TW(a, n0, f, phi_c, n); });
                  }).tried_first(),
        candidate("TW_Structure::TW_Structure()", ctor<TW>())).any_count());
    // Coefficients and first index change together, as entry i belongs to harmonic n0 + i. With n0
    // = -1, three coefficients and phi_c = 2 pi / 3, the harmonics are -1, 0 and 1, whose kz stand
    // as -2 : 1 : 4; the first travels towards -z.
    t.method("TW_Structure_set_coefficients", [](TW &s, V a, int n0) { // V/m
        refusing_bad_meshes([&] { s.set_coefficients(a, n0); });
    });
    t.method("TW_Structure_get_coefficients", [](const TW &s) { return s.get_coefficients(); });
    // Given in metres, though the class keeps the cell length in mm.
    t.method("TW_Structure_get_cell_length", [](const TW &s) { return s.get_cell_length(); });
    t.method("TW_Structure_set_z0", [](TW &s, double z) { refusing_bad_meshes([&] { s.set_z0(z); }); }); // m
    t.method("TW_Structure_set_z1", [](TW &s, double z) { refusing_bad_meshes([&] { s.set_z1(z); }); }); // m
    t.method("TW_Structure_get_z0", [](const TW &s) { return s.get_z0(); });
    t.method("TW_Structure_get_z1", [](const TW &s) { return s.get_z1(); });
    t.method("TW_Structure_set_static_Bfield", [](TW &s, double Bx, double By, double Bz) { // T
        refusing_bad_meshes([&] { s.set_static_Bfield(Bx, By, Bz); });
    });
    t.method("TW_Structure_get_static_Bfield", [](const TW &s) { return s.get_static_Bfield(); });
    // The constructor keys repeat the candidates' signatures to the character, including the
    // spaces in the vector type.
    t.argument_names({
        {"TW_Structure_get_cell_length", "", "Lc [m]"},
        {"TW_Structure_get_coefficients", "", "E0 [N: V/m, space harmonics]"},
        {"TW_Structure::TW_Structure(std::vector< double > const &,int,double,double,double)",
         "E0 [N: V/m, space harmonics n0 .. n0 + N - 1], n0 [index of the first], freq [Hz], phi_c [rad], " +
             argument_texts::rf_cells},
        {"TW_Structure::TW_Structure(double,int,double,double,double)",
         "E0 [V/m], n0 [index of its space harmonic], freq [Hz], phi_c [rad], " + argument_texts::rf_cells},
        {"TW_Structure_set_coefficients", "E0 [N: V/m, space harmonics n0 .. n0 + N - 1], n0 [index of the first]"},
        {"TW_Structure_set_z0", "z0 [m]"},
        {"TW_Structure_set_z1", "z1 [m]"},
        {"TW_Structure_set_static_Bfield", argument_texts::static_B},
    });
    t.notes({{"new_TW_Structure", argument_texts::rf_end_fields}});
}
