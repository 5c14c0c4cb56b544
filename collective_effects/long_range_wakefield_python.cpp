/*
 * Registers the long-range wakefield class with the Python function table: its constructors, bin
 * count, wake functions and force calls, followed by the argument descriptions and notes shown to
 * users. Overloaded calls are listed as candidates, each pairing a C++ signature text with a
 * callable. The same texts serve as keys for the argument descriptions, so the two lists have to
 * be changed together.
 */
#include <valarray>

#include "collective_effects/long_range_wakefield.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

void add_long_range_wakefield_functions(FunctionTable &t) {
    using W = LongRangeWakefield;
    using Forces = std::valarray<MatrixNd>;
    using M = const MatrixNd &;
    // CollectiveEffect is declared as the base because the force wrappers below call through a
    // reference to it.
    t.shared_class<W>("LongRangeWakefield").bases<CollectiveEffect>();
    // A V/pC/mm/m, f1 GHz, Q, polarization degrees: rows x modes, or one number.
    t.constructor<W>("new_LongRangeWakefield", overloads(
        candidate("LongRangeWakefield::LongRangeWakefield(MatrixNd const &,MatrixNd const &,MatrixNd const &,MatrixNd const &)",
                  ctor<W, M, M, M, M>()),
        candidate("LongRangeWakefield::LongRangeWakefield(MatrixNd const &,MatrixNd const &,MatrixNd const &)",
                  ctor<W, M, M, M>())));
    // A count that does not fit raises nothing here: set_nbins prints a message, keeps the earlier
    // count and returns normally.
    t.method("LongRangeWakefield_set_nbins", &W::set_nbins);
    // The three wake functions use the mode parameters current at the time of the call, and a
    // compute_force call may have moved those to another S.
    t.method("LongRangeWakefield_w_long", &W::w_long); // s m -> V/pC/m
    t.method("LongRangeWakefield_w_x", &W::w_x);       // s m -> V/pC/m/mm
    t.method("LongRangeWakefield_w_y", &W::w_y);
    // Through the virtual table, as the step driver calls it.
    t.method("LongRangeWakefield_compute_force", overloads(
        candidate("LongRangeWakefield::compute_force(std::valarray< MatrixNd > &,Beam const &,double,double,ParticleSelector const &)",
                  [](W &w, Forces &F, const Beam &b, double S, double dS, const ParticleSelector &sel) {
                      // F is filled in place, one matrix per bunch, and the Beam that comes back
                      // is empty; the forces are to be read from the first argument.
                      return static_cast<CollectiveEffect &>(w).compute_force(F, b, S, dS, sel);
                  }),
        candidate("LongRangeWakefield::compute_force(std::valarray< MatrixNd > &,Beam const &,double,double)",
                  [](W &w, Forces &F, const Beam &b, double S, double dS) {
                      // A lambda has no default arguments, so the form without a selector needs
                      // its own candidate and builds the default ParticleSelector itself.
                      return static_cast<CollectiveEffect &>(w).compute_force(F, b, S, dS, ParticleSelector());
                  }),
        candidate("LongRangeWakefield::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)",
                  [](W &w, MatrixNd &F, const Bunch6d &b, double S, double dS, const ParticleSelector &sel) {
                      return static_cast<CollectiveEffect &>(w).compute_force(F, b, S, dS, sel);
                  }),
        candidate("LongRangeWakefield::compute_force(MatrixNd &,Bunch6d const &,double,double)",
                  [](W &w, MatrixNd &F, const Bunch6d &b, double S, double dS) {
                      // This form takes as many arguments as the beam form without a selector, and
                      // it is the one candidate marked to be tried ahead of the others.
                      return static_cast<CollectiveEffect &>(w).compute_force(F, b, S, dS, ParticleSelector());
                  })
            .tried_first(),
        candidate("LongRangeWakefield::compute_force(MatrixNd &,Bunch6dT const &,double)",
                  [](W &w, MatrixNd &F, const Bunch6dT &b, double dt) {
                      // Calls with a Bunch6dT end in the overload that prints a message and leaves
                      // a zero force, so a script gets a result of the right shape and no
                      // exception. It is registered without a selector form, as the selector would
                      // have no effect.
                      return static_cast<CollectiveEffect &>(w).compute_force(F, b, dt, ParticleSelector());
                  })));
    // Keys are either a registered method name, where there is one form, or the full signature
    // text of a candidate. A key must match its registration character for character, including
    // the spaces inside std::valarray< MatrixNd >.
    t.argument_names({
        {"LongRangeWakefield_set_nbins", argument_texts::bin_count()},
        {"LongRangeWakefield::LongRangeWakefield(MatrixNd const &,MatrixNd const &,MatrixNd const &,MatrixNd const &)",
         "A [rows x modes: V/pC/mm/m; finite], f1 [rows x modes: GHz; finite, above 0], "
         "Q [rows x modes; above 0, infinite: undamped], polarization [rows x modes: deg; finite, NaN: none]"},
        {"LongRangeWakefield::LongRangeWakefield(MatrixNd const &,MatrixNd const &,MatrixNd const &)",
         "A [rows x modes: V/pC/mm/m; finite], f1 [rows x modes: GHz; finite, above 0], "
         "Q [rows x modes; above 0, infinite: undamped]"},
        {"LongRangeWakefield_w_long", "s [m]"},
        {"LongRangeWakefield_w_x", "s [m]"},
        {"LongRangeWakefield_w_y", "s [m]"},
        {"LongRangeWakefield::compute_force(std::valarray< MatrixNd > &,Beam const &,double,double,ParticleSelector const &)",
         argument_texts::beam_forces + argument_texts::over_dS + argument_texts::with_selector},
        {"LongRangeWakefield::compute_force(std::valarray< MatrixNd > &,Beam const &,double,double)",
         argument_texts::beam_forces + argument_texts::over_dS},
        {"LongRangeWakefield::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)",
         argument_texts::bunch_force + argument_texts::over_dS + argument_texts::with_selector},
        {"LongRangeWakefield::compute_force(MatrixNd &,Bunch6d const &,double,double)",
         argument_texts::bunch_force + argument_texts::over_dS},
        {"LongRangeWakefield::compute_force(MatrixNd &,Bunch6dT const &,double)",
         argument_texts::bunch_force + argument_texts::over_dt},
    });
    // These limits restate the domains and the peak wake test of the constructor and must follow
    // any change there. Matrices of unequal size are not listed, since they only cause a message
    // and do not raise.
    t.notes({{"new_LongRangeWakefield",
              "Each given entry is checked: an amplitude A that is not finite (or whose peak\n"
              "wake lambda 1000 A / (2 pi) is not), a frequency f1 that is not finite and\n"
              "above 0, a Q not above 0 or an infinite polarization raises ValueError. An\n"
              "infinite Q is an undamped mode; a NaN polarization, none (both planes)."}});
}
