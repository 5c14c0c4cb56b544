/*
 * Makes MultipoleKick available in Python as a CollectiveEffect. The coefficient methods are bound
 * directly, whereas the force goes through lambdas that call it on the base class. The signature
 * strings of the overloads serve again as keys for the argument texts, so the two must be changed
 * together.
 */
#include "elements/magnets/multipole_kick.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

void add_multipole_kick_functions(FunctionTable &t) {
    using Coefficients = std::vector<std::complex<double>>;
    t.shared_class<MultipoleKick>("MultipoleKick").bases<CollectiveEffect>();
    // The C++ class has one constructor with a default argument; ctor names exact parameter lists,
    // so the empty call gets a candidate of its own and makes a kick without coefficients.
    t.constructor<MultipoleKick>("new_MultipoleKick", overloads(
        candidate("MultipoleKick::MultipoleKick(std::vector< std::complex< double > > const &)",
                  ctor<MultipoleKick, const Coefficients &>()),
        candidate("MultipoleKick::MultipoleKick()", ctor<MultipoleKick>())).any_count());
    // A plain method pointer is enough: refusals name MultipoleKick itself, with no owner to pass
    // on.
    t.method("MultipoleKick_set_Bn", &MultipoleKick::set_Bn); // T/m^n
    t.method("MultipoleKick_get_Bn", &MultipoleKick::get_Bn);
    // Through the virtual table, as the step driver calls it.
    t.method("MultipoleKick_compute_force", overloads(
        candidate("MultipoleKick::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)",
                  [](MultipoleKick &k, MatrixNd &F, const Bunch6d &b, double S, double dS,
                     const ParticleSelector &sel) { return static_cast<CollectiveEffect &>(k).compute_force(F, b, S, dS, sel); }),
        candidate("MultipoleKick::compute_force(MatrixNd &,Bunch6d const &,double,double)",
                  [](MultipoleKick &k, MatrixNd &F, const Bunch6d &b, double S, double dS) {
                      // The selector is written out, and it is the same default-constructed one
                      // that MultipoleKick declares as its default.
                      return static_cast<CollectiveEffect &>(k).compute_force(F, b, S, dS, ParticleSelector());
                  }),
        candidate("MultipoleKick::compute_force(MatrixNd &,Bunch6dT const &,double)",
                  [](MultipoleKick &k, MatrixNd &F, const Bunch6dT &b, double dt) {
                      // The Bunch6dT form takes a single dt and is offered to Python without a
                      // selector; the Bunch6d form has S and dS and comes with and without one.
                      return static_cast<CollectiveEffect &>(k).compute_force(F, b, dt, ParticleSelector());
                  })).any_count());
    // F is the first argument and also the output: it is filled with one row per particle, in the
    // order of the bunch.
    t.argument_names({
        {"MultipoleKick::MultipoleKick(std::vector< std::complex< double > > const &)", "Bn [1-D NumPy array, n = 0, 1, ..: T/m^n]"},
        {"MultipoleKick_set_Bn", "Bn [1-D NumPy array, n = 0, 1, ..: T/m^n]"},
        {"MultipoleKick::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)",
         "F [n x 3: Fx, Fy, Fz MeV/m], bunch" + argument_texts::over_dS + argument_texts::with_selector},
        {"MultipoleKick::compute_force(MatrixNd &,Bunch6d const &,double,double)",
         "F [n x 3: Fx, Fy, Fz MeV/m], bunch, S [mm], dS [mm]"},
        {"MultipoleKick::compute_force(MatrixNd &,Bunch6dT const &,double)",
         "F [n x 3: Fx, Fy, Fz MeV/m], bunch, dt [mm/c]"},
    });
    // Both entries lead to MultipoleKick::set_Bn, which checks the whole list before it stores
    // anything, so a refused call leaves the old coefficients in force.
    t.notes({{"new_MultipoleKick", "Each coefficient must be finite: NaN or an infinity raises ValueError."},
             {"MultipoleKick_set_Bn", argument_texts::finite_value}});
}
