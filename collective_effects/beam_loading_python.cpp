/*
 * Exposes the beam-loading effect to Python through one registration function that fills a
 * function table. Each entry is a thin lambda or member pointer: arguments go unchanged into the
 * C++ object, which checks them, solves for its gradients and keeps the resulting tables as its
 * state. Python builds an object, may solve again or set the unloaded gradient, and then reads
 * tables through getters or asks for forces. Results leave by value, so Python holds no reference
 * to a member. The help texts at the end are tied to the entries by signature or by name, so the
 * two lists must change together.
 */
#include <valarray>
#include <vector>

#include "collective_effects/beam_loading.hpp"
#include "elements/fieldmaps/fieldmap_python.hpp"
#include "elements/rf/rf_field.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;
using fieldmap_python::refusing_bad_meshes;

namespace {

// 1-D meshes go out as (n, 1) columns like the vectors.
std::vector<double> column(const TMesh1d<double> &m) { return std::vector<double>(m.data(), m.data() + m.size()); }
// Returning by value turns the base-class reference from a getter into a mesh object of its own,
// so a later solve that replaces the member leaves no dangling reference in Python.
Mesh2d mesh2d(const TMesh2d<double> &m) { return m; }

} // namespace

// The signature strings given to candidate() are repeated as keys in argument_names below. An
// overload that is added, dropped or retyped has to be edited in both places, with identical text.
void add_beam_loading_functions(FunctionTable &t) {
    using BL = BeamLoading;
    using Forces = std::valarray<MatrixNd>;
    // The declared base mirrors the C++ inheritance; the force entries further down call through
    // that same base.
    t.shared_class<BL>("BeamLoading").bases<CollectiveEffect>();
    // A set-up that fails has written its message; the exception becomes the
    // Python error (MemoryError for allocation, ValueError for a table
    // refused by its size) and no object is returned.
    using P = const Mesh1d &;
    // The four forms take 10, 9, 7 and 6 arguments, so the count alone tells them apart. With 7
    // the last one is the number of bins; with 9 the last three are x, y and f_b and the bins keep
    // their default.
    t.constructor<BL>("new_BeamLoading", overloads(
        candidate("BeamLoading::BeamLoading(size_t,double,double,Mesh1d const &,Mesh1d const &,Mesh1d const &,double,double,double,size_t)",
                  [](size_t n, double f, double ph, P Q, P rQ, P vg, double x, double y, double fb, size_t bins) {
                      // If the constructor throws, the language frees the storage that new
                      // obtained, so a refused set-up leaves no half-built object behind.
                      return refusing_bad_meshes([&] { return new BL(n, f, ph, Q, rQ, vg, x, y, fb, bins); });
                  }),
        candidate("BeamLoading::BeamLoading(size_t,double,double,Mesh1d const &,Mesh1d const &,Mesh1d const &,double,double,double)",
                  [](size_t n, double f, double ph, P Q, P rQ, P vg, double x, double y, double fb) {
                      // Leaving the bins out here lets the default in the C++ declaration apply.
                      // The help texts state that default separately as "16", so changing it means
                      // changing both.
                      return refusing_bad_meshes([&] { return new BL(n, f, ph, Q, rQ, vg, x, y, fb); });
                  }),
        candidate("BeamLoading::BeamLoading(size_t,double,double,Mesh1d const &,Mesh1d const &,Mesh1d const &,size_t)",
                  [](size_t n, double f, double ph, P Q, P rQ, P vg, size_t bins) {
                      return refusing_bad_meshes([&] { return new BL(n, f, ph, Q, rQ, vg, bins); });
                  }),
        candidate("BeamLoading::BeamLoading(size_t,double,double,Mesh1d const &,Mesh1d const &,Mesh1d const &)",
                  [](size_t n, double f, double ph, P Q, P rQ, P vg) {
                      // Without x, y and f_b this is the transient form: no steady gradient is
                      // solved, and one can be requested later with solve_pde_steady.
                      return refusing_bad_meshes([&] { return new BL(n, f, ph, Q, rQ, vg); });
                  })));
    // A solution or unloaded gradient refused by its size is a ValueError;
    // the object keeps its tables.
    t.method("BeamLoading_solve_pde_transient", overloads(
        candidate("BeamLoading::solve_pde_transient(double,double,size_t,double)",
                  [](BL &b, double q, double fb, size_t nb, double m) {
                      refusing_bad_meshes([&] { b.solve_pde_transient(q, fb, nb, m); });
                  }),
        candidate("BeamLoading::solve_pde_transient(double,double,size_t)",
                  [](BL &b, double q, double fb, size_t nb) {
                      // The omitted m takes its C++ default of 1, so each bunch holds q elementary
                      // charges; with m given it holds q m. For example, q = 1e9 and m = 2 make
                      // bunches of 2e9 e.
                      refusing_bad_meshes([&] { b.solve_pde_transient(q, fb, nb); });
                  })));
    // The parameter x is the bunch frequency that the signature calls b, since b already names the
    // object. Charges here are in coulombs, unlike the constructors, which take x y in elementary
    // charges: a = 1e-9 C at 1e9 Hz with c = 1 is 1 A, which the constructor form reaches with x y
    // of about 6.24e9.
    t.method("BeamLoading_solve_pde_steady", overloads(
        candidate("BeamLoading::solve_pde_steady(double,double,double)",
                  [](BL &b, double a, double x, double c) { b.solve_pde_steady(a, x, c); }),
        candidate("BeamLoading::solve_pde_steady(double,double)",
                  [](BL &b, double a, double x) { b.solve_pde_steady(a, x); })));
    // Times are in mm/c and are not converted here: samples 1 ns apart need dt_P of about 299.79.
    // The parameter P is the list of power samples and hides the type alias P that the constructor
    // lambdas use for their mesh arguments.
    t.method("BeamLoading_set_unloaded_gradient", // W, mm/c, mm/c
             [](BL &b, const std::vector<double> &P, double dt_P, double t_offset, const RF_Field &f) {
                 refusing_bad_meshes([&] { b.set_unloaded_gradient(P, dt_P, t_offset, f); });
             });
    // The C++ method takes t_early by const reference; it binds to this lambda's own parameter,
    // which lives until the call returns.
    t.method("BeamLoading_set_early_injection", [](BL &b, double t_early, const RF_Field &f) { // mm/c
        refusing_bad_meshes([&] { b.set_early_injection(t_early, f); });
    });
    // Python gives metres while the member holds millimetres: 0.5 is stored as 500 and get_z0
    // divides it back to 0.5. The check runs before the assignment, so a refused number leaves the
    // previous position in place.
    t.method("BeamLoading_set_z0", &BL::set_z0); // m
    t.method("BeamLoading_get_z0", &BL::get_z0);
    // Derived on each call as z0 plus the structure length, so it follows set_z0. With z0 = 0.5 m
    // and a structure 1 m long it gives 1.5.
    t.method("BeamLoading_get_z1", &BL::get_z1);
    t.method("BeamLoading_get_Lcell", &BL::get_Lcell);
    // The cell length goes out in metres but this step in mm/c. A 10 mm cell reads 0.01 from
    // get_Lcell, while the step is 10 / 5 = 2 mm/c, which is also the mesh spacing in mm.
    t.method("BeamLoading_get_dt", &BL::get_dt);
    t.method("BeamLoading_get_tfill", &BL::get_tfill);
    // A lambda without a declared return type drops the reference, so this and the next three
    // getters return copies of the vectors; editing the result in Python does not change the
    // structure.
    t.method("BeamLoading_get_vg", [](const BL &b) { return b.get_vg(); });
    t.method("BeamLoading_get_Q", [](const BL &b) { return b.get_Q(); });
    t.method("BeamLoading_get_r_Q", [](const BL &b) { return b.get_r_Q(); });
    t.method("BeamLoading_get_dr_Q", [](const BL &b) { return b.get_dr_Q(); });
    // Rows run along z and columns along time, both in steps of get_dt: with a step of 2, column 3
    // lies 6 mm/c after column 0.
    t.method("BeamLoading_get_G", [](const BL &b) { return mesh2d(b.get_G()); });
    t.method("BeamLoading_get_G_unloaded", [](const BL &b) { return mesh2d(b.get_G_unloaded()); });
    t.method("BeamLoading_get_G_steady", [](const BL &b) { return column(b.get_G_steady()); });
    // Row k is the wake at k mesh steps behind the charge, so with a 2 mm step row 3 is the value
    // 6 mm behind it.
    t.method("BeamLoading_get_wake_function", [](const BL &b) { return column(b.get_wake_function()); });
    // This and the next entry only flip a flag. The computed tables stay as they are, so the wake
    // can be switched between force calls without solving again; a clone made earlier keeps its
    // own setting.
    t.method("BeamLoading_enable_short_range", &BL::enable_short_range);
    t.method("BeamLoading_disable_short_range", &BL::disable_short_range);
    // Through the virtual table, as the step driver calls it.
    t.method("BeamLoading_compute_force", overloads(
        candidate("BeamLoading::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)",
                  [](BL &w, MatrixNd &F, const Bunch6d &b, double S, double dS, const ParticleSelector &sel) {
                      // S is the kick position inside the element in mm, and the C++ side does not
                      // use dS. The force is written into F, and the bunch that compute_force
                      // returns is handed on as the result.
                      return static_cast<CollectiveEffect &>(w).compute_force(F, b, S, dS, sel);
                  }),
        candidate("BeamLoading::compute_force(MatrixNd &,Bunch6d const &,double,double)",
                  [](BL &w, MatrixNd &F, const Bunch6d &b, double S, double dS) {
                      // Default arguments follow the static type of the call, here the base class,
                      // so the forms without a selector build ParticleSelector() explicitly.
                      return static_cast<CollectiveEffect &>(w).compute_force(F, b, S, dS, ParticleSelector());
                  }).tried_first(),
        candidate("BeamLoading::compute_force(MatrixNd &,Bunch6dT const &,double)",
                  [](BL &w, MatrixNd &F, const Bunch6dT &b, double dt) {
                      // The time-based forms take a single step dt in place of S and dS.
                      return static_cast<CollectiveEffect &>(w).compute_force(F, b, dt, ParticleSelector());
                  }).tried_first(),
        candidate("BeamLoading::compute_force(std::valarray< MatrixNd > &,Beam const &,double,double,ParticleSelector const &)",
                  [](BL &w, Forces &F, const Beam &b, double S, double dS, const ParticleSelector &sel) {
                      // This has as many arguments as the single-bunch form with a selector; the
                      // types of F and b decide between them.
                      return static_cast<CollectiveEffect &>(w).compute_force(F, b, S, dS, sel);
                  }),
        candidate("BeamLoading::compute_force(std::valarray< MatrixNd > &,Beam const &,double,double)",
                  [](BL &w, Forces &F, const Beam &b, double S, double dS) {
                      return static_cast<CollectiveEffect &>(w).compute_force(F, b, S, dS, ParticleSelector());
                  }),
        candidate("BeamLoading::compute_force(std::valarray< MatrixNd > &,BeamT const &,double)",
                  [](BL &w, Forces &F, const BeamT &b, double dt) {
                      return static_cast<CollectiveEffect &>(w).compute_force(F, b, dt, ParticleSelector());
                  })));
    // Currents without a unit of their own: x y f_b / C amperes (x y a bunch charge
    // in e) for the steady forms, a b c amperes for solve_pde_steady.
    const std::string field =
        "field [RF_Field: the structure, whose on-axis field, averaged per cell, shapes the gradient]";
    // For a phase advance of 2 pi / 3 at 3 GHz, the wavelength is about 99.93 mm, a cell is a
    // third of it, 33.31 mm, and the mesh step is a fifth of that, 6.66 mm.
    const std::string structure =
        "ncells [cells, at least 1; each phase_advance / (2 pi) RF wavelengths long], frequency [Hz; finite, above 0], "
        "phase_advance [rad per cell; finite, above 0], Q [profile, see below: 1; above 0, infinite: no losses], "
        "r_Q [profile: Ohm/m; finite, above 0], vg [profile: fraction of c; finite, not below 0]";
    // Starts with its own comma because it is appended straight to the structure text; the
    // bin-count text has none, so a comma is added wherever it is joined.
    const std::string steady = ", x [with y: bunch charge x y in e; finite], "
                               "y [with x: bunch charge x y in e; finite], "
                               "f_b [bunch frequency: Hz; finite, above 0]";
    const std::string current = "a [bunch charge: C], b [bunch frequency: Hz]";
    // Overloaded functions are keyed by signature, the others by their registered name. The second
    // string describes the arguments and the optional third the result, so getters pass an empty
    // second string to reach the third.
    t.argument_names({
        {"BeamLoading::BeamLoading(size_t,double,double,Mesh1d const &,Mesh1d const &,Mesh1d const &,double,double,double,size_t)",
         structure + steady + ", " + argument_texts::bin_count("16")},
        {"BeamLoading::BeamLoading(size_t,double,double,Mesh1d const &,Mesh1d const &,Mesh1d const &,double,double,double)",
         structure + steady},
        {"BeamLoading::BeamLoading(size_t,double,double,Mesh1d const &,Mesh1d const &,Mesh1d const &,size_t)",
         structure + ", " + argument_texts::bin_count("16")},
        {"BeamLoading::BeamLoading(size_t,double,double,Mesh1d const &,Mesh1d const &,Mesh1d const &)", structure},
        {"BeamLoading::solve_pde_transient(double,double,size_t,double)",
         "q [e; finite], f_b [Hz; finite, above 0], n_b [bunches], m [each bunch q m; finite; 1 when left out]"},
        {"BeamLoading::solve_pde_transient(double,double,size_t)",
         "q [e; finite], f_b [Hz; finite, above 0], n_b [bunches]"},
        {"BeamLoading::solve_pde_steady(double,double,double)", current + ", c [factor; finite; 1 when left out]"},
        {"BeamLoading::solve_pde_steady(double,double)", current},
        {"BeamLoading_set_unloaded_gradient",
         "P [samples: W; finite, not below 0], dt_P [mm/c; finite, above 0], t_offset [mm/c; finite], " + field},
        {"BeamLoading_set_early_injection", "t_early [mm/c; finite], " + field},
        {"BeamLoading_set_z0", "z0 [m; finite]"},
        {"BeamLoading_enable_short_range", ""},
        {"BeamLoading_disable_short_range", ""},
        {"BeamLoading_get_z1", "", "z1 [m]"},
        {"BeamLoading_get_Lcell", "", "Lcell [m]"},
        {"BeamLoading_get_dt", "", "dt [mm/c]"},
        {"BeamLoading_get_tfill", "", "tfill [mm/c]"},
        {"BeamLoading_get_vg", "", "vg [per cell: c]"},
        {"BeamLoading_get_Q", "", "Q [per cell: 1]"},
        {"BeamLoading_get_r_Q", "", "r_Q [per cell: Ohm/m]"},
        {"BeamLoading_get_dr_Q", "", "dr_Q [per cell: Ohm/m/mm]"},
        {"BeamLoading_get_G", "", "G [z x t: V/m, beam-induced gradient]"},
        {"BeamLoading_get_G_unloaded", "", "G [z x t: V/m, unloaded gradient]"},
        {"BeamLoading_get_G_steady", "", "G [z: V/m, steady-state gradient]"},
        {"BeamLoading_get_wake_function", "", "W [V/m/pC, behind the charge]"},
        {"BeamLoading::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)",
         argument_texts::bunch_force + argument_texts::over_dS + argument_texts::with_selector},
        {"BeamLoading::compute_force(MatrixNd &,Bunch6d const &,double,double)",
         argument_texts::bunch_force + argument_texts::over_dS},
        {"BeamLoading::compute_force(MatrixNd &,Bunch6dT const &,double)",
         argument_texts::bunch_force + argument_texts::over_dt},
        {"BeamLoading::compute_force(std::valarray< MatrixNd > &,Beam const &,double,double,ParticleSelector const &)",
         argument_texts::beam_forces + argument_texts::over_dS + argument_texts::with_selector},
        {"BeamLoading::compute_force(std::valarray< MatrixNd > &,Beam const &,double,double)",
         argument_texts::beam_forces + argument_texts::over_dS},
        {"BeamLoading::compute_force(std::valarray< MatrixNd > &,BeamT const &,double)",
         argument_texts::beam_forces + argument_texts::over_dt},
    });
    t.notes({{"new_BeamLoading",
              "Q, r_Q and vg are profiles along the structure, of ncells cells each\n"
              "phase_advance / (2 pi) RF wavelengths long: with n values in vg, value j of\n"
              "each lies j / (n - 1) of the structure's length from its entrance, read by\n"
              "cubic interpolation (one value: a constant, for Q and r_Q whatever n is). Of\n"
              "a longer Q or r_Q profile only the first n values count; it needs at least\n"
              "n. The forms with x, y and\n"
              "f_b also solve for the steady gradient of a beam of bunches of x y\n"
              "elementary charges at f_b (solve_pde_steady with x y e, f_b and 1); the\n"
              "others compute the single-bunch wake (get_wake_function). vg 0 everywhere is\n"
              "a standing-wave structure, which has no steady gradient. A number outside\n"
              "what its help says raises ValueError and makes no object."},
             {"BeamLoading_solve_pde_steady", "Solves for the steady beam-induced gradient (get_G_steady) under the\n"
                                              "beam current a b c amperes: bunches of a coulombs at b hertz, times c.\n"
                                              "a and c must be finite, b finite and above 0, and so must the current\n"
                                              "be; these, or a structure with vg 0 at a mesh point, raise ValueError\n"
                                              "otherwise and keep the last gradient."},
             {"BeamLoading_enable_short_range",
              "Adds the short-range wake (get_wake_function) to the force: the default."},
             {"BeamLoading_disable_short_range", "Leaves the short-range wake out of the force."}});
}
