/*
 * Registers the standing-wave beam-loading effect with the Python function table: its constructor,
 * the compute_force overloads, read-only getters and the help texts. The force wrappers cast to
 * CollectiveEffect and supply a default selector where the Python signature has none. Time-step
 * overloads do the physics, while the length-step ones end in an error message and an empty
 * result.
 */
#include <valarray>

#include "collective_effects/beam_loading_sw.hpp"
#include "elements/fieldmaps/fieldmap_python.hpp"
#include "elements/rf/rf_field.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;
using fieldmap_python::refusing_bad_meshes;

void add_beam_loading_sw_functions(FunctionTable &t) {
    using W = BeamLoadingSW;
    using Forces = std::valarray<MatrixNd>;
    // Declaring the base class lets Python pass the object where a CollectiveEffect is expected.
    t.shared_class<W>("BeamLoadingSW").bases<CollectiveEffect>();
    // Refused arguments (a cell count beyond memory, an injection time that is
    // no time) are ValueErrors; no object is made.
    t.constructor<W>("new_BeamLoadingSW", [](const RF_Field &field, double Q_L, double R_Q, double ncells, double mass,
                                             double charge, double tinj_over_tfill) {
        // Construction happens inside the callable so that an exception from the domain checks or
        // the table-size check passes through the wrapper. When a constructor throws, the language
        // releases the storage of the new expression, so nothing is left to delete.
        return refusing_bad_meshes([&] { return new W(field, Q_L, R_Q, ncells, mass, charge, tinj_over_tfill); });
    });
    // Through the virtual table, as the element's loops call it.
    t.method("BeamLoadingSW_compute_force", overloads(
        candidate("BeamLoadingSW::compute_force(MatrixNd &,Bunch6dT const &,double)",
                  [](W &w, MatrixNd &F, const Bunch6dT &b, double dt) {
                      // The matrix is replaced by one row per particle with the force in column 2.
                      // Repeated calls advance the cell amplitudes held in w, so calling twice
                      // with the same bunch is not the same as calling once.
                      return static_cast<CollectiveEffect &>(w).compute_force(F, b, dt, ParticleSelector());
                  }),
        candidate("BeamLoadingSW::compute_force(std::valarray< MatrixNd > &,BeamT const &,double)",
                  [](W &w, Forces &F, const BeamT &b, double dt) {
                      // The array is resized to one matrix per bunch, whatever its size was
                      // before.
                      return static_cast<CollectiveEffect &>(w).compute_force(F, b, dt, ParticleSelector());
                  }),
        candidate("BeamLoadingSW::compute_force(MatrixNd &,Bunch6d const &,double,double)",
                  [](W &w, MatrixNd &F, const Bunch6d &b, double S, double dS) {
                      // Reaches the override that prints an error: F keeps its contents and the
                      // returned Bunch6d is empty, with no exception raised.
                      return static_cast<CollectiveEffect &>(w).compute_force(F, b, S, dS, ParticleSelector());
                  }),
        candidate("BeamLoadingSW::compute_force(std::valarray< MatrixNd > &,Beam const &,double,double)",
                  [](W &w, Forces &F, const Beam &b, double S, double dS) {
                      return static_cast<CollectiveEffect &>(w).compute_force(F, b, S, dS, ParticleSelector());
                  }),
        candidate("BeamLoadingSW::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)",
                  [](W &w, MatrixNd &F, const Bunch6d &b, double S, double dS, const ParticleSelector &sel) {
                      // The selector is exposed for the length-step forms alone; the time-step
                      // candidates above fix it to the default.
                      return static_cast<CollectiveEffect &>(w).compute_force(F, b, S, dS, sel);
                  }),
        candidate("BeamLoadingSW::compute_force(std::valarray< MatrixNd > &,Beam const &,double,double,ParticleSelector const &)",
                  [](W &w, Forces &F, const Beam &b, double S, double dS, const ParticleSelector &sel) {
                      return static_cast<CollectiveEffect &>(w).compute_force(F, b, S, dS, sel);
                  })));
    t.notes({{"new_BeamLoadingSW", "A number outside what its help says raises ValueError before the cavity\n"
                                   "is scanned, and makes no object."}});
    // Axes are node indices, not physical values. On the default 21-node axes index 5 means beta0
    // 0.25, an arrival offset of -7.5 mm/c and a loading of 0.2.
    t.method("BeamLoadingSW_get_TT1", [](const W &w) { return Mesh3d(w.get_TT1()); });
    t.method("BeamLoadingSW_get_TT2", [](const W &w) { return Mesh3d(w.get_TT2()); });
    // The getter converts from the stored mm, so a 50 mm cell reads 0.05, whereas the two times
    // below come out unconverted in mm/c.
    t.method("BeamLoadingSW_get_Lcell", &W::get_Lcell); // m
    t.method("BeamLoadingSW_get_tfill", &W::get_tfill); // mm/c
    // Equals the constructor's ratio times tfill: a ratio of 1.5 with a fill time of 3000 mm/c
    // reads 4500.
    t.method("BeamLoadingSW_get_tinj", &W::get_tinj);   // mm/c
    // Overload entries are keyed by the same signature strings as the candidates above, so a
    // changed signature has to be edited in both places. Methods with a single form are keyed by
    // their registered name.
    t.argument_names({
        {"BeamLoadingSW_get_TT1", "", "TT1 [beta0 x arrival x loading: transit-time factor of the first cell]"},
        {"BeamLoadingSW_get_TT2", "", "TT2 [beta0 x arrival x loading: transit-time factor of a full cell]"},
        {"BeamLoadingSW_get_tinj", "", "tinj [mm/c]"},
        {"BeamLoadingSW_get_tfill", "", "tfill [mm/c]"},
        {"BeamLoadingSW_get_Lcell", "", "Lcell [m]"},
        {"new_BeamLoadingSW", "field [RF_Field: the cavity, scanned for its transit-time factors], "
                              "Q_L [loaded quality factor; finite, above 0], R_Q [Ohm/m; finite, not below 0], "
                              "ncells [a fraction: a shorter first cell; finite, above 0], "
                              "mass [MeV/c^2; finite, above 0], charge [e; finite, other than 0], "
                              "tinj_over_tfill [injection time over fill time; finite, above 0]"},
        {"BeamLoadingSW::compute_force(MatrixNd &,Bunch6dT const &,double)",
         argument_texts::bunch_force + argument_texts::over_dt},
        {"BeamLoadingSW::compute_force(std::valarray< MatrixNd > &,BeamT const &,double)",
         argument_texts::beam_forces + argument_texts::over_dt},
        {"BeamLoadingSW::compute_force(MatrixNd &,Bunch6d const &,double,double)",
         argument_texts::bunch_force + argument_texts::over_dS},
        {"BeamLoadingSW::compute_force(std::valarray< MatrixNd > &,Beam const &,double,double)",
         argument_texts::beam_forces + argument_texts::over_dS},
        {"BeamLoadingSW::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)",
         argument_texts::bunch_force + argument_texts::over_dS + argument_texts::with_selector},
        {"BeamLoadingSW::compute_force(std::valarray< MatrixNd > &,Beam const &,double,double,ParticleSelector const &)",
         argument_texts::beam_forces + argument_texts::over_dS + argument_texts::with_selector},
    });
}
