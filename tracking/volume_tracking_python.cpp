// Python face of tracking through a volume: the tracking calls, autophasing,
// the reference planes and length, and the recorded results.
#include "python/registration.hpp"
#include "python/runtime.hpp"
#include "tracking/transport_table_python.hpp"
#include "tracking/volume.hpp"

using namespace hvxpy;

namespace {

using Options = const TrackingOptions &;

// Lower ranks are tried first: a one-argument track call meets Beam (0), then BeamT (1), Bunch6dT
// (2) and Bunch6d (3). The order matters where one Python value could convert to more than one of
// the C++ types.
template <class F> Candidate<F> ranked(Candidate<F> c, int rank) {
    // c came by value, so the rank is put on this copy; a form not passed through ranked keeps the
    // order that candidate gave it.
    c.order = rank;
    return c;
}

// The first bunch of what a one-bunch beam gives back, moved out of it; empty
// when it gives none.
template <class B, class Beam_> B first_of(Beam_ beam) { return beam.size() ? B(std::move(beam[0])) : B(); }

// A plane as one value (S, m) or a first row of seven or more (x, y, z mm,
// then a quaternion); anything else is refused before the plane changes.
const MatrixNd &plane_matrix(const MatrixNd &m, const char *name) {
    // A 1 x 1 matrix passes by its product, a 1 x 7 or a 3 x 7 by its columns. A 7 x 1 column
    // (product 7, one column) is refused, and so is a 0 x 7, which has no first row to read. What
    // passes is the caller's own matrix, by reference and uncopied.
    if (m.size1() * m.size2() == 1 || (m.size1() >= 1 && m.size2() >= 7))
        return m;
    PyErr_Format(PyExc_ValueError,
                 "Volume::%s() requires one value (S, m) or a row of 7 values (x, y, z in mm, and a quaternion)",
                 name);
    // The Python exception is already set by PyErr_Format; the throw just unwinds the C++ side. As
    // plane_matrix runs while the setter's argument is being evaluated, the setter itself is never
    // entered.
    throw python_error_already_set{};
}

// The six forms of Volume_set_s0 or Volume_set_s1. Of two items an array (or
// a float) is tried first, then a bunch; form 2 decides the rest.
template <bool S1> void add_plane_setter(FunctionTable &t, const char *name) {
    using Set = void (*)(Volume &, const Frame &);
    // For the two bunch forms, whose Frame comes from get_frame_from_tracking. Being static, it is
    // usable in their lambdas without a capture, like n and p.
    static constexpr Set set = [](Volume &v, const Frame &F) { S1 ? v.set_s1(F) : v.set_s0(F); };
    static const char *const n = S1 ? "set_s1" : "set_s0";
    // Static because candidate is handed bare c_str() pointers, and the text behind them has to
    // outlive this call. Each instantiation has its own set, so the texts of set_s0 and set_s1 do
    // not mix. The index ties a signature to its form here and to its argument text below: keep
    // the two in step.
    static const std::string p[6] = {
        std::string("Volume::") + n + "(MatrixNd const &)", std::string("Volume::") + n + "(double)",
        std::string("Volume::") + n + "(double,double,double,double,double,double)",
        std::string("Volume::") + n + "(double,double,double)",
        std::string("Volume::") + n + "(Bunch6dT const &,double)", std::string("Volume::") + n + "(Bunch6dT const &)"};
    // Ranks are given to the three forms that take one argument beside the volume: matrix 0, bunch
    // 1, double 2. The others take two, three or six arguments, so their count alone tells them
    // apart.
    t.method(name, overloads(
        ranked(candidate(p[0].c_str(),
                         [](Volume &v, const MatrixNd &m) {
                             // A plain number can arrive here as a 1 x 1 matrix, since this form
                             // is tried before the double; plane_matrix lets it through and it
                             // still means S in metres.
                             if constexpr (S1)
                                 v.set_s1(plane_matrix(m, n));
                             else
                                 v.set_s0(plane_matrix(m, n));
                         }), 0),
        ranked(candidate(p[1].c_str(),
                         [](Volume &v, double S) { S1 ? v.set_s1(S) : v.set_s0(S); }),
               2),
        candidate(p[2].c_str(),
                  [](Volume &v, double x, double y, double z, double roll, double pitch, double yaw) {
                      S1 ? v.set_s1(x, y, z, roll, pitch, yaw) : v.set_s0(x, y, z, roll, pitch, yaw);
                  }),
        candidate(p[3].c_str(), [](Volume &v, double x, double y, double z) {
            S1 ? v.set_s1(x, y, z) : v.set_s0(x, y, z);
        }),
        candidate(p[4].c_str(),
                  [](Volume &v, const Bunch6dT &b, double dt) {
                      // With dt of 0 nothing has to be tracked, so the short circuit skips
                      // track_refused. With any other dt, NaN included, a refusal ends the call
                      // here with the plane as it was. The bunch is copied because tracking may
                      // run Python code that changes the caller's.
                      if (dt == 0.0 || !v.track_refused())
                          set(v, v.get_frame_from_tracking(Bunch6dT(b), dt));
                  }),
        ranked(candidate(p[5].c_str(), [](Volume &v, const Bunch6dT &b) { set(v, v.get_frame_from_tracking(b, 0.0)); }),
               1)));
    // Keyed by the same strings as the forms above, so a signature edited in p stays matched to
    // its text.
    t.argument_names({{p[0], "M [S m, or 1 x 7: x mm, y mm, z mm, qw, qx, qy, qz; finite]"},
                      {p[1], "S [m, finite]"},
                      {p[2], "x [m, finite], y [m, finite], z [m, finite], roll [rad, finite], pitch [rad, finite], "
                             "yaw [rad, finite]"},
                      {p[3], "x [m, finite], y [m, finite], z [m, finite]"},
                      {p[4], "bunch [Bunch6dT], dt [mm/c, a number: its centroid tracked for dt first]"},
                      {p[5], "bunch [Bunch6dT: the plane through its centroid, across its motion]"}});
    // Keyed by the method's name, not by a signature: the note belongs to all six forms together.
    t.notes({{name, "The forms differ in their unit: S and x, y, z are in metres, as placements\n"
                    "are (S puts the plane across the z axis at z = S), while a 1 x 7 matrix,\n"
                    "the row that get_s0 and get_s1 return, holds x, y, z in mm, then the\n"
                    "quaternion w, x, y, z of the plane's turn; a 1 x 1 matrix is S in m."}});
}

// Both transport table getters, with and without a format, end here, so their results become
// Python arrays in the same way.
PyObject *table_of(const std::vector<MatrixNd> &m) { return transport_table_array(m); }

} // namespace

// Registers each method, then its texts. A method with one form is looked up by its name
// (Volume_get_s0), an overloaded one by the signature string given to candidate, so renaming
// either means changing the key in argument_names as well. A single bunch is wrapped in a beam for
// tracking and taken out again by first_of, which gives a default-constructed bunch when the beam
// comes back empty.
void add_volume_tracking_functions(FunctionTable &t) {
    // The tracking calls work from copies of what they are given: Python code
    // run inside the track (a field, an effect, a monitor) may change or empty
    // the caller's objects.
    // Of two arguments the beam kinds are tried in the order Beam, BeamT,
    // Bunch6dT; with options Beam, Bunch6dT, BeamT; Bunch6d takes the rest.
    t.method("Volume_track", overloads(
        ranked(candidate("Volume::track(Beam const &)", [](Volume &v, const Beam &b) { return v.track(Beam(b)); }), 0),
        ranked(candidate("Volume::track(Beam const &,TrackingOptions const &)",
                         [](Volume &v, const Beam &b, Options o) { return v.track(Beam(b), TrackingOptions(o)); }), 0),
        ranked(candidate("Volume::track(BeamT const &)", [](Volume &v, const BeamT &b) { return v.track(BeamT(b)); }), 1),
        ranked(candidate("Volume::track(BeamT const &,TrackingOptions const &)",
                         [](Volume &v, const BeamT &b, Options o) { return v.track(BeamT(b), TrackingOptions(o)); }), 2),
        ranked(candidate("Volume::track(Bunch6dT const &)",
                         [](Volume &v, const Bunch6dT &b) { return first_of<Bunch6dT>(v.track(BeamT(b))); }), 2),
        ranked(candidate("Volume::track(Bunch6dT const &,TrackingOptions const &)",
                         [](Volume &v, const Bunch6dT &b, Options o) { return first_of<Bunch6dT>(v.track(BeamT(b), TrackingOptions(o))); }),
               1),
        ranked(candidate("Volume::track(Bunch6d const &)",
                         [](Volume &v, const Bunch6d &b) { return first_of<Bunch6d>(v.track(Beam(b))); }), 3),
        ranked(candidate("Volume::track(Bunch6d const &,TrackingOptions const &)",
                         [](Volume &v, const Bunch6d &b, Options o) { return first_of<Bunch6d>(v.track(Beam(b), TrackingOptions(o))); }),
               3)).any_count());
    // Backward tracking is offered for the beams in time alone, BeamT and Bunch6dT; the space
    // kinds go backward through track with a negative dt_mm. No ranks are set, so the forms keep
    // the order candidate gives them.
    t.method("Volume_btrack", overloads(
        candidate("Volume::btrack(BeamT const &)", [](Volume &v, const BeamT &b) { return v.btrack(BeamT(b)); }),
        candidate("Volume::btrack(BeamT const &,TrackingOptions const &)",
                  [](Volume &v, const BeamT &b, Options o) { return v.btrack(BeamT(b), TrackingOptions(o)); }),
        candidate("Volume::btrack(Bunch6dT const &)",
                  [](Volume &v, const Bunch6dT &b) { return first_of<Bunch6dT>(v.btrack(BeamT(b))); }),
        candidate("Volume::btrack(Bunch6dT const &,TrackingOptions const &)",
                  [](Volume &v, const Bunch6dT &b, Options o) { return first_of<Bunch6dT>(v.btrack(BeamT(b), TrackingOptions(o))); }))
                      .any_count());
    // A Bunch6d is taken at its own S, its clock at the earliest arrival.
    t.method("Volume_autophase", overloads(
        candidate("Volume::autophase(Bunch6d const &)",
                  [](Volume &v, const Bunch6d &b) {
                      // The converted bunch is a temporary, so the caller's Bunch6d is left alone,
                      // and the call goes on to the same autophase as the Bunch6dT form without
                      // options.
                      return v.autophase(Bunch6dT(b, std::numeric_limits<double>::quiet_NaN(), false));
                  }),
        candidate("Volume::autophase(Bunch6dT const &)", [](Volume &v, const Bunch6dT &b) { return v.autophase(Bunch6dT(b)); }),
        candidate("Volume::autophase(Bunch6dT const &,TrackingOptions const &)",
                  [](Volume &v, const Bunch6dT &b, Options o) { return v.autophase(Bunch6dT(b), TrackingOptions(o)); })).any_count());

    // Planes and length
    t.method("Volume_get_s0", [](const Volume &v) { return v.get_s0(); });
    // The row given back fits the matrix form of set_s1 unchanged, both being in mm with a
    // quaternion. The forms in plain numbers want metres: a z of 500 in the row is 0.5 there.
    t.method("Volume_get_s1", [](const Volume &v) { return v.get_s1(); });
    // The flag picks the plane that is moved (false s0, true s1), while the string is just the
    // entry's name in the table. Nothing checks one against the other, so they have to be changed
    // together.
    add_plane_setter<false>(t, "Volume_set_s0");
    add_plane_setter<true>(t, "Volume_set_s1");
    // Places s1 by following the bunch's average particle from s0, so s0 has to be set first; the
    // next method goes the other way and needs s1. Both are given as member pointers, which works
    // while the name has a single signature in Volume: an overload would call for a lambda.
    t.method("Volume_set_s1_from_s0", &Volume::set_s1_from_s0);
    t.method("Volume_set_s0_from_s1", &Volume::set_s0_from_s1);
    // NaN is a meaning here, not a mistake: it returns the length to what s0 and s1 give.
    t.method("Volume_set_length", &Volume::set_length);
    // The result depends on the bunch as well as on the planes, and is in metres, the unit that
    // set_s1_from_s0 and set_s0_from_s1 take for their path length.
    t.method("Volume_get_path_length", &Volume::get_path_length);

    // Results
    t.method("Volume_get_bunch_at_s0", [](const Volume &v) { return v.get_bunch_at_s0(); });
    // The lambdas return by value, so a reference from the getter is copied on the way out and
    // Python does not hold a record that the next tracking may replace.
    t.method("Volume_get_bunch_at_s1", [](const Volume &v) { return v.get_bunch_at_s1(); });
    t.method("Volume_get_beam_at_s0", [](const Volume &v) { return v.get_beam_at_s0(); });
    t.method("Volume_get_beam_at_s1", [](const Volume &v) { return v.get_beam_at_s1(); });
    t.method("Volume_get_beam_at_screens", [](const Volume &v) { return v.get_beam_at_screens(); });
    t.method("Volume_get_bunch_at_screens", [](const Volume &v) { return v.get_bunch_at_screens(); });
    // The form without a format leaves the choice of columns to Volume. The five columns are
    // spelled out again in the argument text and in the note below, which have to follow if that
    // default changes.
    t.method("Volume_get_transport_table", overloads(
        candidate("Volume::get_transport_table(char const *) const",
                  [](const Volume &v, NotNone<const char *> f) { return table_of(v.get_transport_table(f)); }),
        candidate("Volume::get_transport_table() const",
                  [](const Volume &v) { return table_of(v.get_transport_table()); })));
    // Gives one table per screen, and its default columns start with %S where the tables in time
    // start with %mean_Z, because screens record in space coordinates.
    t.method("Volume_get_transport_table_from_screens", overloads(
        candidate("Volume::get_transport_table_from_screens(char const *) const",
                  [](const Volume &v, NotNone<const char *> f) { return table_of(v.get_transport_table_from_screens(f)); }),
        candidate("Volume::get_transport_table_from_screens() const",
                  [](const Volume &v) { return table_of(v.get_transport_table_from_screens()); })));
    // The columns run as in the lines of a watch-point file, each position followed by its
    // momentum, then mass, Q, N and id, but with t_lost put in after Pz: eleven here against ten
    // there.
    t.method("Volume_get_lost_particles", [](const Volume &v) { return v.get_lost_particles(); });
    // Rows of two strings give the key and the arguments; a third string describes the result, and
    // an empty second one means no arguments. The results of track differ by kind: Beam and
    // Bunch6d come back at a plane, BeamT and Bunch6dT at the time where tracking stopped.
    t.argument_names({
        {"Volume_set_s1_from_s0", "bunch, path_length [m, finite: of its average particle, from s0 on]"},
        {"Volume_set_s0_from_s1", "bunch, path_length [m, finite: of its average particle, back from s1]"},
        {"Volume_set_length", "L [m, finite and not below 0; NaN: from s0 and s1]"},
        {"Volume::get_transport_table(char const *) const", "format", "[rows x columns]"},
        {"Volume::get_transport_table() const", "",
         "[rows x 5: mean_Z mm, mean_X mm, mean_Y mm, emitt_x mm mrad, emitt_y mm mrad]"},
        {"Volume::get_transport_table_from_screens(char const *) const", "format", "[one table per screen]"},
        {"Volume::get_transport_table_from_screens() const", "", "[one table per screen]"},
        {"Volume::track(Beam const &)", "beam", "beam [at s1; dt_mm < 0: entering at s1, at s0]"},
        {"Volume::track(Beam const &,TrackingOptions const &)", "beam, options [for this call]", "beam [at s1; dt_mm < 0: entering at s1, at s0]"},
        {"Volume::track(BeamT const &)", "beam", "beam [in time, where tracking stopped; dt_mm < 0: backward, as btrack]"},
        {"Volume::track(BeamT const &,TrackingOptions const &)", "beam, options [for this call]",
         "beam [in time, where tracking stopped; dt_mm < 0: backward, as btrack]"},
        {"Volume::track(Bunch6dT const &)", "bunch", "bunch [in time, where tracking stopped; dt_mm < 0: backward, as btrack]"},
        {"Volume::track(Bunch6dT const &,TrackingOptions const &)", "bunch, options [for this call]",
         "bunch [in time, where tracking stopped; dt_mm < 0: backward, as btrack]"},
        {"Volume::track(Bunch6d const &)", "bunch", "bunch [at s1; dt_mm < 0: entering at s1, at s0]"},
        {"Volume::track(Bunch6d const &,TrackingOptions const &)", "bunch, options [for this call]", "bunch [at s1; dt_mm < 0: entering at s1, at s0]"},
        {"Volume::btrack(BeamT const &)", "beam", "beam [tracked backward in time]"},
        {"Volume::btrack(BeamT const &,TrackingOptions const &)", "beam, options [for this call]",
         "beam [tracked backward in time]"},
        {"Volume::btrack(Bunch6dT const &)", "bunch", "bunch [tracked backward in time]"},
        {"Volume::btrack(Bunch6dT const &,TrackingOptions const &)", "bunch, options [for this call]",
         "bunch [tracked backward in time]"},
        {"Volume::autophase(Bunch6d const &)", "bunch", "Pc [MeV/c, of the reference at s1; NaN: lost]"},
        {"Volume::autophase(Bunch6dT const &)", "bunch", "Pc [MeV/c, of the reference at s1; NaN: lost]"},
        {"Volume::autophase(Bunch6dT const &,TrackingOptions const &)", "bunch, options [for this call]",
         "Pc [MeV/c, of the reference at s1; NaN: lost]"},
        {"Volume_get_s0", "", "[1 x 7: x mm, y mm, z mm, quaternion w, x, y, z]"},
        {"Volume_get_s1", "", "[1 x 7: x mm, y mm, z mm, quaternion w, x, y, z]"},
        {"Volume_get_path_length", "bunch", "L [m, of its average particle from s0 to s1]"},
        {"Volume_get_bunch_at_s0", "", "bunch [recorded at s0 by the last tracking]"},
        {"Volume_get_bunch_at_s1", "", "bunch [recorded at s1 by the last tracking]"},
        {"Volume_get_beam_at_s0", "", "beam [recorded at s0 by the last tracking]"},
        {"Volume_get_beam_at_s1", "", "beam [recorded at s1 by the last tracking]"},
        {"Volume_get_lost_particles", "",
         "[n x 11: X mm, Px MeV/c, Y mm, Py MeV/c, Z mm, Pz MeV/c, t_lost mm/c, mass MeV/c^2, Q e, N, id]"},
    });
    // These notes go by method name and so cover every form. For autophase the point to keep is
    // that a t0 already set is left alone: with one element phased and one unset, a second call
    // changes just the unset one.
    t.notes({{"Volume_autophase",
              "Tracks a probe (the bunch's centroid) and sets the t0 of each RF element whose\n"
              "t0 is unset and that reaches between s0 and s1, on crest, in placement order;\n"
              "the phase set by the user is measured from there. An element already phased\n"
              "keeps its phase: a second autophase, with another bunch or tighter options,\n"
              "leaves it as it is. To phase again, call unset_t0() first (on the volume or on\n"
              "the element). A Bunch6d is taken at its own S; a probe outside the span\n"
              "between s0 and s1 is phased from s0, moved there along its direction. When no\n"
              "particle of the probe reaches an element to phase, the call is refused\n"
              "(RuntimeError, naming it), every t0 as before."},
             {"Volume_get_transport_table",
              argument_texts::statistics_format_in_time("%mean_Z %mean_X %mean_Y %emitt_x %emitt_y")},
             {"Volume_get_transport_table_from_screens",
              "The screens record bunches in space coordinates.\n" +
                  argument_texts::statistics_format("%S %mean_x %mean_y %emitt_x %emitt_y")}});
}
