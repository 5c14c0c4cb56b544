/*
 * Lets Python ask an effect for its force on a given beam or bunch. Each candidate pairs a
 * signature string with a lambda that forwards to compute_force through a CollectiveEffect
 * reference, so the override of the actual effect answers. Forms that take a force argument hand
 * it on to be filled in place; the others return the force and the new particles together as a
 * tuple. The signature strings are also the keys of the argument texts at the end, so a change to
 * one has to be made in both places.
 */
#include <valarray>

#include "elements/collective_effect.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

// Any collective effect's force outside a tracking run, through the virtual
// table; the effect's own defaults fill the omitted values.
void add_collective_effect_functions(FunctionTable &t) {
    // The same spelling, spaces included, appears in the signature strings below; keep them alike.
    type_info_of<std::valarray<MatrixNd>>().cpp_name = "std::valarray< MatrixNd >";
    // Filled in only when still empty, so a name that another registration has already set is
    // kept.
    if (type_info_of<ParticleSelector>().cpp_name.empty())
        type_info_of<ParticleSelector>().cpp_name = "ParticleSelector";
    using Forces = std::valarray<MatrixNd>;
    using CE = CollectiveEffect;
    using Pair = std::tuple<MatrixNd, Bunch6d>;
    using PairT = std::tuple<MatrixNd, Bunch6dT>;
    t.method("CollectiveEffect_compute_force", overloads(
        candidate("CollectiveEffect::compute_force(std::valarray< MatrixNd > &,Beam const &,double,double,ParticleSelector const &)",
                  [](CE &e, Forces &F, const Beam &b, double S, double dS, const ParticleSelector &sel) {
                      return e.compute_force(F, b, S, dS, sel);
                  }),
        candidate("CollectiveEffect::compute_force(std::valarray< MatrixNd > &,Beam const &,double,double)",
                  [](CE &e, Forces &F, const Beam &b, double S, double dS) { return e.compute_force(F, b, S, dS); }),
        candidate("CollectiveEffect::compute_force(std::valarray< MatrixNd > &,BeamT const &,double)",
                  [](CE &e, Forces &F, const BeamT &b, double dt) {
                      // This form takes no selector from Python, so a default-constructed one is
                      // passed explicitly.
                      return e.compute_force(F, b, dt, ParticleSelector());
                  }),
        candidate("CollectiveEffect::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)",
                  [](CE &e, MatrixNd &F, const Bunch6d &b, double S, double dS, const ParticleSelector &sel) {
                      return e.compute_force(F, b, S, dS, sel);
                  })
            .tried_first(),
        candidate("CollectiveEffect::compute_force(MatrixNd &,Bunch6d const &,double,double)",
                  [](CE &e, MatrixNd &F, const Bunch6d &b, double S, double dS) {
                      // Equivalent to the form above with a default-constructed selector, so both
                      // enter the effect through the same overload.
                      return e.compute_force(F, b, S, dS, ParticleSelector());
                  }),
        candidate("CollectiveEffect::compute_force(MatrixNd &,Bunch6dT const &,double)",
                  [](CE &e, MatrixNd &F, const Bunch6dT &b, double dt) {
                      return e.compute_force(F, b, dt, ParticleSelector());
                  })
            .tried_first(),
        candidate("CollectiveEffect::compute_force(Bunch6d const &,double,double)",
                  [](CE &e, const Bunch6d &b, double S, double dS) {
                      auto r = e.compute_force(b, S, dS);
                      // The effect returns a std::pair while Python gets a tuple; moving each half
                      // avoids a copy of the matrix and the particles where their types can be
                      // moved.
                      return Pair(std::move(r.first), std::move(r.second));
                  })
            .tried_first(),
        candidate("CollectiveEffect::compute_force(Bunch6d const &,double)", [](CE &e, const Bunch6d &b, double S) {
            // The omitted dS is written out as 0.0: a call with (bunch, 12.0) becomes
            // compute_force(bunch, 12.0, 0.0).
            auto r = e.compute_force(b, S, 0.0);
            return Pair(std::move(r.first), std::move(r.second));
        }),
        candidate("CollectiveEffect::compute_force(Bunch6d const &)", [](CE &e, const Bunch6d &b) {
            // With the position left out as well, S and dS are both 0.0, which is what the
            // argument text below promises; change them together.
            auto r = e.compute_force(b, 0.0, 0.0);
            return Pair(std::move(r.first), std::move(r.second));
        }),
        candidate("CollectiveEffect::compute_force(Bunch6dT const &,double)", [](CE &e, const Bunch6dT &b, double dt) {
            auto r = e.compute_force(b, dt);
            return PairT(std::move(r.first), std::move(r.second));
        })
            .tried_first(),
        candidate("CollectiveEffect::compute_force(Bunch6dT const &)", [](CE &e, const Bunch6dT &b) {
            // The value for an omitted dt is repeated in the argument text below, so the two have
            // to stay equal.
            auto r = e.compute_force(b, 0.0);
            return PairT(std::move(r.first), std::move(r.second));
        })));
    // Shared by the three Bunch6d forms and the two Bunch6dT forms that return a tuple; the texts
    // differ only in the bunch type.
    const std::string force_and_new = "[force [n x 3: Fx, Fy, Fz MeV/m], new particles [Bunch6d]]",
                      force_and_newT = "[force [n x 3: Fx, Fy, Fz MeV/m], new particles [Bunch6dT]]";
    // Only the forms that return a tuple carry a third entry, the result text. The forms that fill
    // a force argument are described by their arguments alone, put together from shared pieces in
    // the order of the parameters.
    t.argument_names({
        {"CollectiveEffect::compute_force(std::valarray< MatrixNd > &,Beam const &,double,double,ParticleSelector const &)",
         argument_texts::beam_forces + argument_texts::over_dS + argument_texts::with_selector},
        {"CollectiveEffect::compute_force(std::valarray< MatrixNd > &,Beam const &,double,double)",
         argument_texts::beam_forces + argument_texts::over_dS},
        {"CollectiveEffect::compute_force(std::valarray< MatrixNd > &,BeamT const &,double)",
         argument_texts::beam_forces + argument_texts::over_dt},
        {"CollectiveEffect::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)",
         argument_texts::bunch_force + argument_texts::over_dS + argument_texts::with_selector},
        {"CollectiveEffect::compute_force(MatrixNd &,Bunch6d const &,double,double)",
         argument_texts::bunch_force + argument_texts::over_dS},
        {"CollectiveEffect::compute_force(MatrixNd &,Bunch6dT const &,double)",
         argument_texts::bunch_force + argument_texts::over_dt},
        {"CollectiveEffect::compute_force(Bunch6d const &,double,double)", "bunch, S [mm], dS [mm]", force_and_new},
        {"CollectiveEffect::compute_force(Bunch6d const &,double)", "bunch, S [mm]", force_and_new},
        {"CollectiveEffect::compute_force(Bunch6d const &)", "bunch [at S = 0, over dS = 0]", force_and_new},
        {"CollectiveEffect::compute_force(Bunch6dT const &,double)", "bunch, dt [mm/c]", force_and_newT},
        {"CollectiveEffect::compute_force(Bunch6dT const &)", "bunch [over dt = 0]", force_and_newT},
    });
}
