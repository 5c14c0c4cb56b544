/*
 * Registers the Python functions of the bunch in a FunctionTable, together with the texts that
 * describe their arguments and results. Each function or overload pairs a name or prototype text
 * with a member pointer or a small lambda, and the argument names and notes are then attached
 * under those same texts. Particles are handed out as an index into the bunch, checked against its
 * size, and a failed check becomes a Python exception only when the result is made. The last two
 * functions take the class name as a parameter, so that several bunch and beam classes can share
 * their wording.
 */
#include <stdexcept>

#include "beam/bunch6d.hpp"
#include "beam/checked_member_python.hpp"
#include "beam/generators/bunch6dT_generator.hpp"
#include "python/item_list.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"
#include "python/table_exchange.hpp"

using namespace hvxpy;

void add_particle_functions(FunctionTable &t);
void add_bunch6d_info_functions(FunctionTable &t);

namespace {

using ParticleItem = Item<Bunch6d, Particle>;

// Particle i of the bunch, or the library's out-of-range error raised as the
// item access of the other containers raises it.
struct ParticleAt {
    // The index has a meaning only while in_range is true; a refused access carries 0 here, which
    // must not be read as the first particle.
    size_t index;
    bool in_range;
};

// The valid range is 0 to size - 1: in a bunch of 3 particles, i = 2 passes and i = 3 is marked
// out of range. Nothing is thrown here; the flag travels to result<ParticleAt>, which raises the
// error.
ParticleAt particle_item(const Bunch6d &b, size_t i) { return {i, i < b.size()}; }


// The allocator offered by table_result is passed straight to the bunch, which asks for the rows
// and columns it needs. For an empty bunch that request is not made, since get_phase_space()
// returns first.
TableResult phase_space(const Bunch6d &b, const char *format, const char *selection) {
    return table_result([&](auto &&allocate) { b.get_phase_space(format, selection, allocate); });
}

} // namespace

// This specialization lets lambdas return a plain ParticleAt and leaves the raising of the error
// to one place, so get_particle and the bracket access fail in the same way.
template <> struct hvxpy::result<ParticleAt> {
    static PyObject *make(ParticleAt p, const CallContext &c) {
        if (!p.in_range)
            return raise_wrapped_exception(std::out_of_range("error: index out of range"));
        // Only the index goes into the item, not a pointer to the particle; the pointer is looked
        // up through the function registered with t.items.
        return result<ParticleItem>::make(ParticleItem{p.index}, c);
    }
};

// The bunch argument of append: its overload test lets None through, so that
// None is refused as a null reference rather than tried as a matrix.
struct AppendedBunch {
    const Bunch6d *bunch;
};
// Conversion is inherited from the argument type of a plain bunch reference; only the overload
// test is widened. Without the extra None case, the overload taking a bunch would not match None
// and the matrix overload would be tried next.
template <> struct hvxpy::arg<AppendedBunch> : hvxpy::arg<const Bunch6d &> {
    static bool check(PyObject *o) { return o == Py_None || arg<const Bunch6d &>::check(o); }
    AppendedBunch get() const { return {v}; }
};


// Registers everything for Bunch6d in one pass: first the particle and info functions, then the
// class and its item access, its constructors and methods, and finally the texts. The prototype
// strings given to candidate() are more than labels for the reader, as the argument names further
// down are keyed by them; changing one means changing the other.
void add_bunch6d_functions(FunctionTable &t) {
    add_particle_functions(t);
    add_bunch6d_info_functions(t);

    t.plain_class<Bunch6d>("Bunch6d");
    t.opaque<std::out_of_range>("std::out_of_range");
    // The index is tested against the size at the time of the lookup, so an index left over from
    // before the bunch was shrunk yields null instead of a pointer past the end.
    t.items<Bunch6d, Particle>([](Bunch6d &b, size_t i) { return i < b.size() ? &b.get_particle(i) : nullptr; });
    // The twiss, generator and file constructors join this list where their
    // prototypes stand in the overload text.
    t.constructor<Bunch6d>("new_Bunch6d", overloads(
        candidate("Bunch6d::Bunch6d(size_t)", ctor<Bunch6d, size_t>()),
        candidate("Bunch6d::Bunch6d()", ctor<Bunch6d>()),
        candidate("Bunch6d::Bunch6d(double,double,double,MatrixNd const &)",
                  [](double mass, double population, double Q, TableArgument M) { // 0 rows keep their columns
                      // The column count is given twice, the second time as the distance between
                      // rows, because the rows of the table follow each other without gaps.
                      return new Bunch6d(mass, population, Q, M.data, M.rows, M.columns, M.columns);
                  }),
        candidate("Bunch6d::Bunch6d(double,double,double,double,Bunch6d_twiss,size_t,double)",
                  ctor<Bunch6d, double, double, double, double, Bunch6d_twiss, size_t, double>()),
        candidate("Bunch6d::Bunch6d(double,double,double,double,Bunch6d_twiss,size_t)",
                  [](double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t n) {
                      // Leaving out the last argument is the same as passing 0.0 to the
                      // seven-argument form above.
                      return new Bunch6d(mass, population, Q, P_ref, twiss, n, 0.0);
                  }),
        candidate("Bunch6d::Bunch6d(MatrixNd const &,double)", ctor<Bunch6d, const MatrixNd &, double>()),
        candidate("Bunch6d::Bunch6d(MatrixNd const &)", [](const MatrixNd &M) { return new Bunch6d(M, 0.0); })
            .tried_first(),
        candidate("Bunch6d::Bunch6d(Bunch6dT_Generator const &,size_t)",
                  ctor<Bunch6d, const Bunch6dT_Generator &, size_t>())
            .tried_first(),
        candidate("Bunch6d::Bunch6d(std::string const &)", ctor<Bunch6d, const FileName &>())));

    // Assignment from Python is tied to S_domain, so the member is not exposed as a bare double;
    // its argument text is filed under Bunch6d_S_set.
    checked_member(t, "Bunch6d_S", &Bunch6d::S, Bunch6d::S_domain, "Bunch6d");
    t.method("Bunch6d_get_S", &Bunch6d::get_S);
    t.method("Bunch6d_set_S", &Bunch6d::set_S);
    t.method("Bunch6d_size", &Bunch6d::size);
    t.method("Bunch6d___len__", [](Bunch6d &b) { return b.size(); });
    t.method("Bunch6d_clear", &Bunch6d::clear);
    t.method("Bunch6d_resize", &Bunch6d::resize);
    t.method("Bunch6d_coasting", &Bunch6d::coasting);
    t.method("Bunch6d_set_coasting", &Bunch6d::set_coasting);
    t.method("Bunch6d_get_t_mean", &Bunch6d::get_t_mean);
    t.method("Bunch6d_get_t_min", &Bunch6d::get_t_min);
    t.method("Bunch6d_get_t_max", &Bunch6d::get_t_max);
    t.method("Bunch6d_get_nlost", &Bunch6d::get_nlost);
    // A member pointer carries no default arguments, so the call without a selector needs its own
    // lambda, in which C++ fills the selector in. The same pairing serves the total charge, the
    // good count, the average particle and the info.
    t.method("Bunch6d_get_population", overloads(
        candidate("Bunch6d::get_population(ParticleSelector const &) const", &Bunch6d::get_population),
        candidate("Bunch6d::get_population() const", [](const Bunch6d &b) { return b.get_population(); })));
    t.method("Bunch6d_get_total_charge", overloads(
        candidate("Bunch6d::get_total_charge(ParticleSelector const &) const", &Bunch6d::get_total_charge),
        candidate("Bunch6d::get_total_charge() const", [](const Bunch6d &b) { return b.get_total_charge(); })));
    t.method("Bunch6d_get_ngood", overloads(
        candidate("Bunch6d::get_ngood(ParticleSelector const &) const", &Bunch6d::get_ngood),
        candidate("Bunch6d::get_ngood() const", [](const Bunch6d &b) { return b.get_ngood(); })));
    t.method("Bunch6d_get_average_particle", overloads(
        candidate("Bunch6d::get_average_particle(ParticleSelector const &) const", &Bunch6d::get_average_particle),
        candidate("Bunch6d::get_average_particle() const", [](const Bunch6d &b) { return b.get_average_particle(); })));
    // The particle passed in is overwritten, and the returned bool tells whether the reference was
    // found; on false it holds the centroid instead.
    t.method("Bunch6d_get_reference_particle", &Bunch6d::get_reference_particle);
    t.method("Bunch6d_get_bunch_temperature", [](Bunch6d &b) { return b.get_bunch_temperature(); });
    // The shorter forms fill in their defaults here and end in the same helper. The default format
    // yields x, xp, y, yp, t, Pc, which is the order set_phase_space() reads its first six columns
    // in. Lost particles are left out by "good", so the rows may be fewer than the particles, and
    // row i need not be particle i.
    t.method("Bunch6d_get_phase_space", overloads(
        candidate("Bunch6d::get_phase_space(char const *,char const *) const", phase_space),
        candidate("Bunch6d::get_phase_space(char const *) const",
                  [](const Bunch6d &b, const char *format) { return phase_space(b, format, "good"); }),
        candidate("Bunch6d::get_phase_space() const",
                  [](const Bunch6d &b) { return phase_space(b, "%x %xp %y %yp %t %Pc", "good"); })));
    // The column count doubles as the row stride. It also decides how a row is read: 7 columns put
    // the identifier in the seventh, 11 in the eleventh, and with 6 or 8 to 10 the row number
    // becomes the identifier. With 8 columns N is set to 1.
    t.method("Bunch6d_set_phase_space", [](Bunch6d &b, TableArgument M) {
        b.set_phase_space(M.data, M.rows, M.columns, M.columns);
    });
    t.method("Bunch6d_drift", &Bunch6d::drift);
    // The step is in metres here but in millimetres for apply_force: ds = 0.001 here and ds = 1
    // there both solve a step of 1 mm. A kick changes momenta only, while apply_force also moves
    // the particles and advances S. Both take row i of F for particle i, so lost particles need a
    // row too.
    t.method("Bunch6d_kick", &Bunch6d::kick);
    t.method("Bunch6d_apply_force", &Bunch6d::apply_force);
    t.method("Bunch6d_set_lifetime", &Bunch6d::set_lifetime);
    // The lambdas pick the C++ overload by their parameter types: a matrix as second argument
    // gives one spin per row, a number gives a degree of polarization.
    t.method("Bunch6d_set_polarization", overloads(
        candidate("Bunch6d::set_polarization(double,MatrixNd const &)",
                  [](Bunch6d &b, double amm, const MatrixNd &S) { b.set_polarization(amm, S); }),
        candidate("Bunch6d::set_polarization(double,double)",
                  [](Bunch6d &b, double amm, double P) { b.set_polarization(amm, P); }),
        candidate("Bunch6d::set_polarization(double,double,double,double,double)",
                  [](Bunch6d &b, double amm, double P, double x, double y, double z) {
                      b.set_polarization(amm, P, x, y, z);
                  })).any_count());
    // Angles can be left out only from the right, and a_z comes before a_x and a_y, so a call with
    // four numbers sets a_z.
    t.method("Bunch6d_displaced", overloads(
        candidate("Bunch6d::displaced(double,double,double,double,double,double) const", &Bunch6d::displaced),
        candidate("Bunch6d::displaced(double,double,double,double,double) const",
                  [](const Bunch6d &b, double dx, double dy, double dz, double a_z, double a_x) {
                      return b.displaced(dx, dy, dz, a_z, a_x);
                  }),
        candidate("Bunch6d::displaced(double,double,double,double) const",
                  [](const Bunch6d &b, double dx, double dy, double dz, double a_z) {
                      return b.displaced(dx, dy, dz, a_z);
                  }),
        candidate("Bunch6d::displaced(double,double,double) const",
                  [](const Bunch6d &b, double dx, double dy, double dz) { return b.displaced(dx, dy, dz); })));
    // The bunch form takes AppendedBunch rather than a bunch reference, so None is claimed by this
    // candidate and not passed on to the matrix form.
    t.method("Bunch6d_append", overloads(
        candidate("Bunch6d::append(Bunch6d const &)", [](Bunch6d &b, AppendedBunch other) { b.append(*other.bunch); }),
        candidate("Bunch6d::append(MatrixNd const &)", [](Bunch6d &b, const MatrixNd &M) { b.append(M); })));
    // The const and the plain form give the same kind of item, holding an index into the bunch.
    t.method("Bunch6d_get_particle", overloads(
        candidate("Bunch6d::get_particle(size_t) const", [](const Bunch6d &b, size_t i) { return particle_item(b, i); }),
        candidate("Bunch6d::get_particle(size_t)", [](Bunch6d &b, size_t i) { return particle_item(b, i); })));
    // The index is signed so that a negative one can be recognised: i = -1 gives in_range false
    // and so raises the same error as i = len.
    t.method("Bunch6d___getitem__", [](Bunch6d &b, int i) {
        return i < 0 ? ParticleAt{0, false} : particle_item(b, size_t(i)); // no counting from the end
    });
    // The count includes lost particles, and is the size at the moment of this call.
    t.method("Bunch6d___iter__", [](Bunch6d &b) { return AllItems<Bunch6d, Particle>{b.size()}; });
    t.method("Bunch6d_get_info", overloads(
        candidate("Bunch6d::get_info(ParticleSelector const &) const", &Bunch6d::get_info),
        candidate("Bunch6d::get_info() const", [](const Bunch6d &b) { return b.get_info(); })).any_count());

    // A function with overloads is keyed by the prototype text of each candidate, one without by
    // its registered name. The second string names the arguments with their units, and the third,
    // where present, describes the result.
    t.argument_names({
        {"Bunch6d::Bunch6d(size_t)", "n [particles, to be filled by set_phase_space]"},
        {"Bunch6d::Bunch6d(double,double,double,MatrixNd const &)",
         argument_texts::species + ", M [n x 6..7: x mm, xp mrad, y mm, yp mrad, t mm/c, Pc MeV/c, id]"},
        {"Bunch6d::Bunch6d(double,double,double,double,Bunch6d_twiss,size_t,double)",
         argument_texts::generated_bunch("Bunch6d_twiss") + ", " + argument_texts::twiss_cut},
        {"Bunch6d::Bunch6d(double,double,double,double,Bunch6d_twiss,size_t)",
         argument_texts::generated_bunch("Bunch6d_twiss")},
        {"Bunch6d::Bunch6d(MatrixNd const &,double)",
         "M [n x 8..10: x mm, xp mrad, y mm, yp mrad, t mm/c, Pc MeV/c, mass MeV/c^2, Q e, N, id], S [m; finite]"},
        {"Bunch6d::Bunch6d(MatrixNd const &)",
         "M [n x 8..10: x mm, xp mrad, y mm, yp mrad, t mm/c, Pc MeV/c, mass MeV/c^2, Q e, N, id]"},
        {"Bunch6d::Bunch6d(Bunch6dT_Generator const &,size_t)", "generator [Bunch6dT_Generator; its numbers finite, ref_ekin not below 0, cuts and shapes above 0], n [particles]"},
        {"Bunch6d::Bunch6d(std::string const &)",
         argument_texts::file_name("filename", "written by save; unreadable: an empty bunch")},
        {"Bunch6d_S_set", "S [m; finite]"},
        {"Bunch6d_set_S", "S [m; finite]"},
        {"Bunch6d_set_coasting", "length [mm; finite, not below 0; 0: a bunched beam]"},
        {"Bunch6d_get_reference_particle", "particle [filled]", "found [bool; False: the centroid]"},
        {"Bunch6d::get_phase_space(char const *,char const *) const", "format, selection", "[n x columns]"},
        {"Bunch6d::get_phase_space(char const *) const", "format", "[n x columns]"},
        {"Bunch6d_set_phase_space", "M [n x 6..11: x mm, xp mrad, y mm, yp mrad, t mm/c, Pc MeV/c; then id, "
                                    "or mass MeV/c^2, Q e, N, S_lost m, id]"},
        {"Bunch6d_drift", "L [m; finite; < 0: backwards]"},
        {"Bunch6d_kick", "F [n x 3: Fx, Fy, Fz MeV/m], ds [m; finite]"},
        {"Bunch6d_apply_force", "F [n x 3: Fx, Fy, Fz MeV/m], ds [mm; finite]"},
        {"Bunch6d_set_lifetime", "tau [mm/c, the mean; above 0; inf: stable]"},
        {"Bunch6d::set_polarization(double,MatrixNd const &)", argument_texts::amm + ", S [n x 3: Sx, Sy, Sz]"},
        {"Bunch6d::set_polarization(double,double)", argument_texts::amm + ", P [0..1; a number, clamped into 0..1]"},
        {"Bunch6d::set_polarization(double,double,double,double,double)", argument_texts::amm + ", " + argument_texts::polarisation},
        {"Bunch6d::append(Bunch6d const &)", "bunch [its particles appended as they are]"},
        {"Bunch6d::append(MatrixNd const &)",
         "M [n x 8..10: x mm, xp mrad, y mm, yp mrad, t mm/c, Pc MeV/c, mass MeV/c^2, Q e, N, id]"},
        {"Bunch6d_get_S", "", "S [m]"},
        {"Bunch6d_get_t_mean", "", "t [mm/c, weighted by N]"},
        {"Bunch6d_get_t_min", "", "t [mm/c]"},
        {"Bunch6d_get_t_max", "", "t [mm/c]"},
        {"Bunch6d::get_phase_space() const", "", "[n x 6: x mm, xp mrad, y mm, yp mrad, t mm/c, Pc MeV/c]"},
    });
    // The texts for queries common to the bunch classes come from the shared function below, so
    // they are not repeated in the list above.
    name_bunch_queries(t, "Bunch6d");
    t.notes({{"new_Bunch6d", argument_texts::matrix_rows},
             {"Bunch6d_set_phase_space", argument_texts::matrix_rows},
             {"Bunch6d_append", argument_texts::matrix_rows}});
    // The units in this text have to follow value() and its factors. %S is multiplied by 1000
    // while %lost is given as stored, so a bunch at S = 2 m shows 2000 under %S, and a particle
    // lost there shows 2 under %lost.
    t.notes({{"Bunch6d_get_phase_space",
              "One row per selected particle, one column per %-identifier of the format\n"
              "(default \"%x %xp %y %yp %t %Pc\") and per number written between them:\n"
              "  %x %y [mm], %xp %yp [mrad], %t %dt [mm/c], %X %Y %Z [mm, at the reference's time],\n"
              "  %Pc (%P) %Px %Py %Pz [MeV/c], %px %py [mrad], %pz %d %pt [per mille],\n"
              "  %tp [mm/c per m], %E %K %Kx %Ky %Kz [MeV], %Vx %Vy %Vz %V [c],\n"
              "  %deg@f [degrees at f MHz], %m [MeV/c^2], %Q [e], %N, %S [mm], %lost [m],\n"
              "  %lifetime [mm/c], %id, %Sx %Sy %Sz, %a.\n"
              "%d, %px, %py, %pz, %pt, %dt, %tp and %X %Y %Z are relative to the\n"
              "reference particle: the one of identifier 0 (the first row of a matrix\n"
              "without an id column), or the centroid, with a warning, once it is lost.\n"
              "selection: \"good\" (the default, and any other text) takes the alive particles,\n"
              "\"all\" every particle: a lost one has in %lost the S where it was lost and\n"
              "NaN in every other identifier column.\n" + argument_texts::format_names}});
}

// Attaches the wording that bunch classes have in common, building each key from the class name. A
// key is either the name with an underscore and the function, or the full prototype with one of
// the two endings below, and has to match the text used at registration, down to the spaces.
void name_bunch_queries(FunctionTable &t, const std::string &cls) {
    const std::string selected = "(ParticleSelector const &) const", all = "() const";
    const std::vector<ArgumentNames> names = {
        {cls + "_clear", ""},
        {cls + "_size", "", "n [macro-particles, lost ones included]"},
        {cls + "___len__", "", "n [macro-particles, lost ones included]"},
        {cls + "___iter__", "", "[each particle, referring into the bunch]"},
        {cls + "___getitem__", "i [0 to len - 1]", "particle [refers into the bunch]"},
        {cls + "_resize", "n [particles: cut at the end, or blank ones appended]"},
        {cls + "_coasting", "", "length [mm; 0 when not coasting]"},
        {cls + "_get_nlost", "", "n [lost macro-particles]"},
        {cls + "_get_bunch_temperature", "", "[3: kTx, kTy, kTz eV]"},
        {cls + "::get_population" + selected, argument_texts::selector, "N [real particles]"},
        {cls + "::get_population" + all, "", "N [real particles alive]"},
        {cls + "::get_total_charge" + selected, argument_texts::selector, "Q [e]"},
        {cls + "::get_total_charge" + all, "", "Q [e, of the alive particles]"},
        {cls + "::get_ngood" + selected, argument_texts::selector, "n [macro-particles]"},
        {cls + "::get_ngood" + all, "", "n [alive macro-particles]"},
        {cls + "::get_average_particle" + selected, argument_texts::selector, "particle [the centroid]"},
        {cls + "::get_average_particle" + all, "", "particle [the centroid of the alive ones]"},
        {cls + "::get_info" + selected, argument_texts::selector, "statistics [" + cls + "_info]"},
        {cls + "::get_info" + all, "", "statistics [" + cls + "_info, of the alive particles]"},
        {cls + "::get_particle(size_t) const", "i [0 to size - 1]", "particle [refers into the bunch]"},
        {cls + "::get_particle(size_t)", "i [0 to size - 1]", "particle [refers into the bunch]"},
    };
    t.argument_names(names);
    // displaced: the offsets and angles, the angles left out from the right
    const char *moves[6] = {"dx [mm; finite]", "dy [mm; finite]", "dz [mm; finite]",
                            "a_z [mrad; finite]", "a_x [mrad; finite]", "a_y [mrad; finite]"};
    // Both strings start with the two transverse offsets and gain one entry per round. The first
    // round therefore yields the three-number form, the second adds a_z, and the last gives all
    // six, which makes the four prototypes registered for displaced.
    std::string form = "double,double", given = std::string(moves[0]) + ", " + moves[1];
    for (size_t k = 2; k < 6; ++k) {
        form += ",double";
        given += std::string(", ") + moves[k];
        t.argument_names({{cls + "::displaced(" + form + ") const", given}});
    }
    // The comparison is with the whole name, so every class name other than Bunch6dT gets the
    // wording with S.
    const std::string position = cls == "Bunch6dT" ? "the time t" : "S";
    t.notes({{cls + "_clear", "Removes every particle and sets " + position + " and the coasting length to 0."},
             {cls + "___getitem__", "A negative index does not count from the end: any index outside 0 to\n"
                                    "len - 1 raises RuntimeError (index out of range)."}});
}

// Attaches the texts for save and load. The content argument is set in the middle of a sentence,
// after a colon and before an added full stop, so it should be a phrase without its own closing
// stop.
void name_own_file_functions(FunctionTable &t, const std::string &cls, const std::string &content) {
    // Only the start of the name counts, and case matters: a name beginning with Beam is called a
    // beam in the texts, and any other, such as Bunch6d, a bunch.
    const std::string object = cls.starts_with("Beam") ? "beam" : "bunch";
    t.argument_names({{cls + "_save", argument_texts::file_name(), "written [bool]"},
                      {cls + "_load", argument_texts::file_name(), "loaded [bool]"}});
    t.notes({{cls + "_save", "Writes the " + object + " to filename in Halvex's own binary format, replacing\n"
                             "what the file held:\n" + content + ".\n"
                             "False, after a message naming the file, when it cannot be opened or written."},
             {cls + "_load", "Reads filename, as save wrote it, in place of what the " + object + " held;\n"
                             "what the file does not hold (lifetimes, spins) takes its defaults. False,\n"
                             "after a message, when the file is missing, cut short or not such a file;\n"
                             "the " + object + " is then unchanged."}});
    t.notes({{cls + "_save", argument_texts::file_replacement}});
}
