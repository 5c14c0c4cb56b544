/*
 * Makes ShortRangeWakefield usable from Python by filling one function table with its
 * constructors, setters, force calls and wake functions. An overloaded name carries a list of
 * candidates, each pairing a signature string with the code that runs for it. The same strings, or
 * the plain method name where there is one signature, come back as keys of the argument texts. A
 * changed signature therefore has to be changed in both places.
 */
#include "collective_effects/short_range_wakefield.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

// Default arguments are lost once a constructor is wrapped in a callable, so the shorter argument
// lists get candidates of their own. A call with a alone gives g = L = 1 m through the defaults of
// the C++ constructor.
void add_short_range_wakefield_functions(FunctionTable &t) {
    using W = ShortRangeWakefield;
    t.shared_class<W>("ShortRangeWakefield").bases<CollectiveEffect>();
    // a, g, L in m, 1 when left out.
    t.constructor<W>("new_ShortRangeWakefield", overloads(
        candidate("ShortRangeWakefield::ShortRangeWakefield(double,double,double)", ctor<W, double, double, double>()),
        candidate("ShortRangeWakefield::ShortRangeWakefield(double,double)",
                  [](double a, double g) { return new W(a, g); }),
        candidate("ShortRangeWakefield::ShortRangeWakefield(double)", [](double a) { return new W(a); }),
        candidate("ShortRangeWakefield::ShortRangeWakefield()", [] { return new W(); }),
        candidate("ShortRangeWakefield::ShortRangeWakefield(VectorNd const &,VectorNd const &,VectorNd const &,size_t)",
                  [](const VectorNd &a, const VectorNd &g, const VectorNd &L, size_t n) -> W * {
                      // The first and the last cell must both be there.
                      if (a.size() < 2 || g.size() < 2 || L.size() < 2 || n < 1) {
                          // The Python error is set before the C++ throw, which carries no message
                          // itself. Vectors longer than two entries pass this test, but the
                          // constructor takes its first and last cell from entries 0 and 1.
                          PyErr_SetString(PyExc_ValueError, "ShortRangeWakefield needs two entries (first and last "
                                                            "cell) in a, g and L, and Ncells >= 1");
                          throw python_error_already_set();
                      }
                      return new W(a, g, L, n);
                  })));
    t.method("ShortRangeWakefield_set_nbins", &W::set_nbins);
    t.method("ShortRangeWakefield_scatter_cells", &W::scatter_cells); // dx, dy mm
    // Through the virtual table, as the step driver calls it.
    t.method("ShortRangeWakefield_compute_force", overloads(
        candidate("ShortRangeWakefield::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)",
                  [](W &w, MatrixNd &F, const Bunch6d &b, double S, double dS, const ParticleSelector &sel) {
                      // The cast picks the overload among the base class declarations, and virtual
                      // dispatch then lands in the override. The force is written into F, and the
                      // returned bunch is a separate result.
                      return static_cast<CollectiveEffect &>(w).compute_force(F, b, S, dS, sel);
                  }),
        candidate("ShortRangeWakefield::compute_force(MatrixNd &,Bunch6d const &,double,double)",
                  [](W &w, MatrixNd &F, const Bunch6d &b, double S, double dS) {
                      return static_cast<CollectiveEffect &>(w).compute_force(F, b, S, dS, ParticleSelector());
                  }),
        candidate("ShortRangeWakefield::compute_force(MatrixNd &,Bunch6dT const &,double)",
                  [](W &w, MatrixNd &F, const Bunch6dT &b, double dt) {
                      // There is no S here: the cell and taper follow the mean Z of the accepted
                      // particles.
                      return static_cast<CollectiveEffect &>(w).compute_force(F, b, dt, ParticleSelector());
                  })));
    t.method("ShortRangeWakefield_w_long", &W::w_long);     // s m -> V/pC/m
    t.method("ShortRangeWakefield_w_transv", &W::w_transv); // s m -> V/pC/m/mm
    // Overloaded names are keyed by the full candidate signature, the others by their registered
    // name. The constructor without arguments needs no entry.
    t.argument_names({
        {"ShortRangeWakefield_set_nbins", argument_texts::bin_count()},
        {"ShortRangeWakefield::ShortRangeWakefield(double,double,double)",
         "a [m; finite, above 0], g [m; finite, above 0], L [m; finite, above 0]"},
        {"ShortRangeWakefield::ShortRangeWakefield(double,double)", "a [m; finite, above 0], g [m; finite, above 0]"},
        {"ShortRangeWakefield::ShortRangeWakefield(double)", "a [m; finite, above 0]"},
        {"ShortRangeWakefield::ShortRangeWakefield(VectorNd const &,VectorNd const &,VectorNd const &,size_t)",
         "a [first and last cell: m; finite, above 0], g [first and last cell: m; finite, above 0], "
         "L [first and last cell: m; finite, above 0], "
         "Ncells [cells, at least 1; from 2 on, a, g and L taper from the first cell's to the last's]"},
        {"ShortRangeWakefield_scatter_cells", "dx [mm; finite], dy [mm; finite]"},
        {"ShortRangeWakefield::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)",
         argument_texts::bunch_force + argument_texts::over_dS + argument_texts::with_selector},
        {"ShortRangeWakefield::compute_force(MatrixNd &,Bunch6d const &,double,double)",
         argument_texts::bunch_force + argument_texts::over_dS},
        {"ShortRangeWakefield::compute_force(MatrixNd &,Bunch6dT const &,double)",
         argument_texts::bunch_force + argument_texts::over_dt},
        {"ShortRangeWakefield_w_long", "s [m]"},
        {"ShortRangeWakefield_w_transv", "s [m]"},
    });
    // Notes are keyed by the registered name, so the first one covers the five constructor
    // candidates together.
    t.notes({{"new_ShortRangeWakefield",
              "The iris radius a, gap g and period L must be finite and above 0, and give\n"
              "finite wakes (lengths far beyond a real cell overflow the fits): anything\n"
              "else raises ValueError."},
             {"ShortRangeWakefield_scatter_cells",
              "Spreads that are not finite raise ValueError before any number is drawn;\n"
              "a negative spread draws as its absolute value, 0 leaves the cells on axis."}});
}
