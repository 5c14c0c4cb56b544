/*
 * Makes the pillbox cavity usable from Python: construction, mode coefficients, cell length, field
 * region and static magnetic field. The setters run inside refusing_bad_meshes, which turns the
 * exceptions of the C++ class into Python errors, while the getters are bound without it. The
 * argument texts and the usage note at the end are looked up by the same strings as the
 * registrations, so a renamed method or signature has to change in both places.
 */
#include "elements/element_python.hpp"
#include "elements/fieldmaps/fieldmap_python.hpp"
#include "elements/rf/pillbox_cavity.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;
using fieldmap_python::refusing_bad_meshes; // refused parameters and modes: ValueError

void add_pillbox_cavity_functions(FunctionTable &t) {
    using PC = Pillbox_Cavity;
    t.shared_class<PC>("Pillbox_Cavity").bases<RF_Field>();
    register_element_class<PC>(31);
    t.constructor<PC>("new_Pillbox_Cavity", overloads(
        candidate("Pillbox_Cavity::Pillbox_Cavity(MatrixNd const &,double,double,double)",
                  [](const MatrixNd &A, double f, double Lc, double n) -> PC * {
                      // The four-argument constructor takes its values unchecked, so
                      // check_construction has to run before it, and inside the wrapper so that
                      // its std::invalid_argument is translated too.
                      return refusing_bad_meshes([&] {
                          PC::check_construction(A, f, Lc, n);
                          return new PC(A, f, Lc, n); // V/m, Hz, m
                      });
                  }),
        candidate("Pillbox_Cavity::Pillbox_Cavity()", ctor<PC>())).any_count());
    t.method("Pillbox_Cavity_set_coefficients", [](PC &c, const MatrixNd &A) { // V/m
        refusing_bad_meshes([&] { c.set_coefficients(A); });
    });
    // The lambda's deduced return type is a MatrixNd by value, not the reference that
    // get_coefficients hands out. A change of modes has to go through set_coefficients.
    t.method("Pillbox_Cavity_get_coefficients", [](const PC &c) { return c.get_coefficients(); });
    t.method("Pillbox_Cavity_set_cell_length", [](PC &c, double Lc) { // m
        refusing_bad_meshes([&] { c.set_cell_length(Lc); });
    });
    t.method("Pillbox_Cavity_get_cell_length", &PC::get_cell_length);
    t.method("Pillbox_Cavity_set_z0", [](PC &c, double z) { refusing_bad_meshes([&] { c.set_z0(z); }); }); // m
    // The end is set against full_length(), read at the time of the call: |ncells| times the
    // current cell length, so -1.5 cells of 0.05 m give 75 mm.
    t.method("Pillbox_Cavity_set_z1", [](PC &c, double z) { refusing_bad_meshes([&] { c.set_z1(z); }); }); // m
    t.method("Pillbox_Cavity_get_z0", [](const PC &c) { return c.get_z0(); });
    t.method("Pillbox_Cavity_get_z1", [](const PC &c) { return c.get_z1(); });
    t.method("Pillbox_Cavity_set_static_Bfield", [](PC &c, double Bx, double By, double Bz) { // T
        refusing_bad_meshes([&] { c.set_static_Bfield(Bx, By, Bz); });
    });
    t.method("Pillbox_Cavity_get_static_Bfield", [](const PC &c) { return c.get_static_Bfield(); });
    t.argument_names({
        {"Pillbox_Cavity::Pillbox_Cavity(MatrixNd const &,double,double,double)",
         "E0 [N x P: V/m, row n azimuthal order, column p longitudinal index], freq [Hz], Lc [m], " +
             argument_texts::rf_cells},
        {"Pillbox_Cavity_set_coefficients", "E0 [N x P: V/m, row n azimuthal order, column p longitudinal index]"},
        {"Pillbox_Cavity_set_cell_length", "Lc [m]"},
        {"Pillbox_Cavity_set_z0", "z0 [m]"},
        {"Pillbox_Cavity_set_z1", "z1 [m]"},
        {"Pillbox_Cavity_set_static_Bfield", argument_texts::static_B},
    });
    // The sign of ncells matters in the recipes below. For p = 1 and ncells < 0 the cosine's
    // argument is pi/2 at the entrance, pi at the first cell's centre and 3 pi/2 at its exit, so
    // the field runs 0, -1, 0. For ncells = 1.5 it starts at 1 on the cathode, is 0 at Lc/2 and -1
    // at Lc, the centre of the full cell.
    t.notes({{"new_Pillbox_Cavity",
              "A plain TM010 pillbox of on-axis field E0 (V/m) is\n"
              "Pillbox_Cavity(np.array([[E0]]), freq, Lc, ncells): one coefficient, of\n"
              "azimuthal order 0 and longitudinal index 0.\n\n"
              "How the cells' fields stand: column p of E0 varies along the axis as\n"
              "cos(p pi z / Lc), z from the entrance (z + Lc/2 when ncells < 0). Column 0\n"
              "is the same in every cell: several cells of it are all in phase, so a\n"
              "beam that takes half an RF period through a cell (Lc = c / (2 freq) at\n"
              "beta 1) meets a decelerating field in the second. Column 1 changes sign\n"
              "from one cell to the next: the cells in alternating phase, the pi mode.\n"
              "  n cells of alternating phase, each field peaked at its centre and 0 at\n"
              "  its irises: Pillbox_Cavity(np.array([[0, E0]]), freq, Lc, -n).\n"
              "  A 1.5-cell gun, its half cell at the cathode (z = 0, where the field\n"
              "  peaks) and a full cell of opposite phase after it:\n"
              "  Pillbox_Cavity(np.array([[0, E0]]), freq, c / (2 freq), 1.5).\n"
              "Phase it on the beam it accelerates (autophase in a Volume) or set its t0.\n\n" +
                  argument_texts::rf_end_fields}});
}
