/*
 * Publishes a lattice's corrector, monitor, orbit-correction, timing and screen calls to Python by
 * filling the function table it is handed. It first binds names to member functions or to lambdas,
 * then attaches argument and result texts, then longer notes. The three steps are tied together by
 * strings: a call with one form is keyed by its table name, an overloaded one by the signature
 * text of its candidate, so a renamed entry has to be renamed in each step.
 */
#include "python/registration.hpp"
#include "python/runtime.hpp"
#include "tracking/lattice.hpp"

using namespace hvxpy;

// Correctors, monitors, orbit correction, reference times, autophasing and
// the records of the screens of a lattice.
void add_lattice_correction_functions(FunctionTable &t) {
    using M = const MatrixNd &;
    using B = const Bunch6d &;
    // Row j belongs to corrector j in lookup order, the order that also numbers columns j and nc +
    // j of the response matrix.
    t.method("Lattice_get_correctors_strengths", &Lattice::get_correctors_strengths);
    // A matrix of the wrong shape is reported as an error and changes nothing, without an
    // exception; entries are checked for being finite before the first corrector is set.
    t.method("Lattice_set_correctors_strengths", &Lattice::set_correctors_strengths);
    // Takes increments under the same checks as the setter; orbit_correction applies its own step
    // through this call.
    t.method("Lattice_vary_correctors_strengths", &Lattice::vary_correctors_strengths);
    t.method("Lattice_reset_correctors", &Lattice::reset_correctors);
    // Lambdas pick the overload, as the bare member name would be ambiguous. A vector shorter than
    // the number of monitors is reported and changes nothing; a longer one is accepted, so 5
    // values for 3 monitors set the first 3.
    t.method("Lattice_set_bpm_resolution", overloads(
        candidate("Lattice::set_bpm_resolution(double)", [](Lattice &l, double r) { l.set_bpm_resolution(r); }),
        candidate("Lattice::set_bpm_resolution(VectorNd const &)",
                  [](Lattice &l, const VectorNd &r) { l.set_bpm_resolution(r); })));
    t.method("Lattice_get_bpm_resolution", &Lattice::get_bpm_resolution); // mm, a column
    t.method("Lattice_get_bpm_readings", &Lattice::get_bpm_readings);
    // A member pointer carries no default arguments, hence a separate candidate without the
    // excitation. Each corrector costs four tracks, h and v each raised and lowered by d: readings
    // of 0.3 mm and 0.1 mm at d = 0.001 give 0.2 / 0.002 = 100 mm per T mm.
    t.method("Lattice_get_response_matrix", overloads(
        candidate("Lattice::get_response_matrix(Bunch6d const &,double)",
                  [](Lattice &l, B b, double d) { return l.get_response_matrix(b, d); }),
        candidate("Lattice::get_response_matrix(Bunch6d const &)",
                  [](Lattice &l, B b) { return l.get_response_matrix(b); })));
    // Two and three arguments: the form whose bunch is followed by a cut is tried first.
    t.method("Lattice_orbit_correction", overloads(
        candidate("Lattice::orbit_correction(MatrixNd const &,MatrixNd const &,Bunch6d const &,double)",
                  [](Lattice &l, M R, M target, B b, double cut) { return l.orbit_correction(R, target, b, cut); }),
        candidate("Lattice::orbit_correction(MatrixNd const &,MatrixNd const &,Bunch6d const &)",
                  [](Lattice &l, M R, M target, B b) { return l.orbit_correction(R, target, b); }),
        candidate("Lattice::orbit_correction(MatrixNd const &,Bunch6d const &,double)",
                  [](Lattice &l, M R, B b, double cut) { return l.orbit_correction(R, b, cut); })
            .tried_first(),
        candidate("Lattice::orbit_correction(MatrixNd const &,Bunch6d const &)",
                  [](Lattice &l, M R, B b) { return l.orbit_correction(R, b); }),
        candidate("Lattice::orbit_correction(Bunch6d const &,double)",
                  [](Lattice &l, B b, double cut) { return l.orbit_correction(b, cut); })
            .tried_first(),
        candidate("Lattice::orbit_correction(Bunch6d const &)", [](Lattice &l, B b) { return l.orbit_correction(b); })));
    // Gives one value to every time-dependent element found, storing the time before marking it as
    // set.
    t.method("Lattice_set_t0", &Lattice::set_t0); // c*t, mm
    // Strengths that autophase gave to magnets are not undone by this.
    t.method("Lattice_unset_t0", &Lattice::unset_t0);
    t.method("Lattice_autophase", [](Lattice &l, B b) { return l.autophase(b); }); // final Pc, MeV/c
    t.method("Lattice_get_beam_at_screens", &Lattice::get_beam_at_screens);
    // Empty records are skipped here, so positions may not match the beam form: with three screens
    // and nothing on the second, entry 1 is the third screen.
    t.method("Lattice_get_bunch_at_screens", &Lattice::get_bunch_at_screens);
    // If R does not fit the line, or there are fewer monitors than correctors, or no corrector,
    // the call reports an error and returns the bunch as given, correctors untouched.
    const std::string corrected = "bunch [tracked through the corrected lattice]";
    // With nb = 3 and nc = 2, R is 6 x 4, and R(4, 3) is the y reading of monitor 1 per vertical
    // strength of corrector 1.
    const std::string R = "R [2 nb x 2 nc: mm per T*mm, each finite]", target = "target [nb x 2: x mm, y mm, each finite]";
    // Singular values of 50, 2 and 0.04 with a cut of 0.001 put the limit at 0.05, so 0.04 is
    // dropped. The largest is never compared, so it stays even for a cut above 1.
    const std::string cut = "cut [a number; 0 or below: every singular value kept]";
    t.argument_names({
        {"Lattice_set_correctors_strengths", "strengths [nc x 2: h T*mm, v T*mm; each finite]"},
        {"Lattice_vary_correctors_strengths", "dstrengths [nc x 2: dh T*mm, dv T*mm; each finite]"},
        {"Lattice::set_bpm_resolution(double)", "resolution [mm, finite]"},
        {"Lattice::set_bpm_resolution(VectorNd const &)", "resolution [nb values: mm, each finite]"},
        {"Lattice::get_response_matrix(Bunch6d const &,double)", "bunch, excitation [T*mm; finite, other than 0]",
         "R [2 nb x 2 nc: mm per T*mm]"},
        {"Lattice::get_response_matrix(Bunch6d const &)", "bunch", "R [2 nb x 2 nc: mm per T*mm]"},
        {"Lattice_get_correctors_strengths", "", "[nc x 2: h T*mm, v T*mm]"},
        {"Lattice_reset_correctors", ""},
        {"Lattice_get_bpm_resolution", "", "[nb values: mm]"},
        {"Lattice_get_bpm_readings", "",
         "[nb x 2: x mm, y mm, with the monitors' noise; NaN for a monitor the last track did not reach]"},
        {"Lattice_autophase", "bunch", "Pc [MeV/c, of the probe at the end]"},
        {"Lattice::orbit_correction(MatrixNd const &,MatrixNd const &,Bunch6d const &,double)",
         R + ", " + target + ", bunch, " + cut, corrected},
        {"Lattice::orbit_correction(MatrixNd const &,MatrixNd const &,Bunch6d const &)",
         R + ", " + target + ", bunch", corrected},
        {"Lattice::orbit_correction(MatrixNd const &,Bunch6d const &,double)",
         R + ", bunch, " + cut, corrected},
        {"Lattice::orbit_correction(MatrixNd const &,Bunch6d const &)", R + ", bunch",
         corrected},
        {"Lattice::orbit_correction(Bunch6d const &,double)", "bunch, " + cut, corrected},
        {"Lattice::orbit_correction(Bunch6d const &)", "bunch", corrected},
        {"Lattice_set_t0", "t0 [mm/c, finite]"},
    });
    // Notes go by table name, so one text serves all forms of an overloaded call, and the defaults
    // it quotes must follow those declared in Lattice. When R is measured first, the monitors'
    // resolutions are zeroed for that measurement and put back before the orbit to correct is
    // read.
    t.notes({{"Lattice_reset_correctors", "Sets the strengths h and v of every corrector to 0."},
             {"Lattice_autophase",
              "Carries a probe (the bunch's centroid) through the line and gives each element\n"
              "that takes its working point from the beam that working point: the t0 of each\n"
              "RF element whose t0 is unset (on crest; the phase set by the user is measured\n"
              "from there), the strength of each magnet whose strength is unset (NaN). A\n"
              "volume in the line phases its own elements as the probe crosses it. An element\n"
              "already phased keeps its phase: a second autophase, with another bunch or\n"
              "tighter options, leaves it as it is. To phase again, call unset_t0() first (on\n"
              "the line or on the element). When no particle of the probe reaches an element\n"
              "to phase, the call is refused (RuntimeError, naming it), every working point\n"
              "as before."},
             {"Lattice_get_response_matrix",
              "Excites each corrector in turn, tracks bunch and reads the monitors; every\n"
              "corrector has its strengths back afterwards. An exception raised inside the\n"
              "call (by Python code in the line, or Ctrl-C) ends it and reaches the caller,\n"
              "with every strength and resolution as before; monitors or correctors that\n"
              "change inside it, and a track that leaves a monitor without a particle, are\n"
              "refused (RuntimeError)."},
             {"Lattice_orbit_correction",
              "One correction step: tracks bunch (which is not changed), reads the monitors,\n"
              "solves R x = readings - target (0 by default) by singular-value decomposition,\n"
              "dropping singular values below cut (default 0.001) times the largest, and\n"
              "changes the correctors by -x. Without R it is measured first, with the\n"
              "bunch's centroid and noise-free monitors. An exception raised inside the\n"
              "call ends it with every strength and resolution as before; so does a track\n"
              "that leaves a monitor without a particle (RuntimeError, naming it)."}});
}
