/*
 * Registers the Volume class in the table of functions offered to Python: construction, placing,
 * settings, queries, misalignment and the help texts. add_volume_functions is the entry point; it
 * declares the class with its bases and then adds the methods, mostly as thin lambdas or member
 * pointers. Where a name has several call forms, each form is a candidate with its own prototype
 * text, and that text is also the key for its argument names. The placing methods are the involved
 * part: one template generates all forms of both add and add_ref, and ranks decide which object
 * type is tried first.
 */
#include <cctype>

#include "elements/element_python.hpp"
#include "elements/magnets/corrector.hpp"
#include "elements/magnets/multipole.hpp"
#include "elements/magnets/quadrupole.hpp"
#include "elements/magnets/coil.hpp"
#include "elements/magnets/sextupole.hpp"
#include "elements/magnets/solenoid.hpp"
#include "elements/rf/rf_field.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"
#include "tracking/bpm.hpp"
#include "tracking/lattice.hpp"
#include "tracking/screen.hpp"
#include "tracking/volume.hpp"

using namespace hvxpy;

namespace {

using S = const std::string &;
using Screens = std::vector<std::shared_ptr<Screen>>;

// A candidate tried at `rank` among those of its argument count (lower first).
template <class F> Candidate<F> ranked(Candidate<F> c, int rank) {
    // Only the order of trial changes; the position in the failure message follows from the order
    // in which the candidates are passed to overloads.
    c.order = rank;
    return c;
}

// The twelve forms of Volume_add_ref (Ref = true) or Volume_add, listed in
// the order of the failure message. Within one argument count the object is
// tested for Lattice and Volume in the order that `lattice_first` gives for
// the forms of 6, 5, 9 and 8 items; the element form comes last, untested.
// None passes no test and is refused by the element form.
template <bool Ref> void add_placing_function(FunctionTable &t, const char *name, const bool (&lattice_first)[4]) {
    using E = NotNone<std::conditional_t<Ref, std::shared_ptr<Element>, std::shared_ptr<const Element>>>;
    using L = NotNone<std::conditional_t<Ref, std::shared_ptr<Lattice>, std::shared_ptr<const Lattice>>>;
    using V = NotNone<std::conditional_t<Ref, std::shared_ptr<Volume>, std::shared_ptr<const Volume>>>;
    // Every form ends here with all its arguments filled in. Ref selects at compile time between
    // add_ref, which needs a pointer to a mutable object, and add, which accepts a pointer to
    // const; p.value takes the pointer out of its NotNone wrapper.
    auto place = [](Volume &v, auto p, double x, double y, double z, double roll, double pitch, double yaw, S ref) {
        if constexpr (Ref)
            v.add_ref(p.value, x, y, z, roll, pitch, yaw, ref);
        else
            v.add(p.value, x, y, z, roll, pitch, yaw, ref);
    };
    // The four call forms for an object parameter P.
    auto forms = [place]<class P>(std::type_identity<P>) {
        // The position in this tuple is the form number used throughout the function: 0 to 3 take
        // 6, 5, 9 and 8 items, the volume included. The tuple, rest, placement_names and
        // lattice_first must keep the same order, or a form gets the text or rank of another.
        return std::tuple{
            [place](Volume &v, P p, double x, double y, double z, S ref) { place(v, p, x, y, z, 0, 0, 0, ref); },
            [place](Volume &v, P p, double x, double y, double z) { place(v, p, x, y, z, 0, 0, 0, "entrance"); },
            [place](Volume &v, P p, double x, double y, double z, double roll, double pitch, double yaw, S ref) {
                place(v, p, x, y, z, roll, pitch, yaw, ref);
            },
            [place](Volume &v, P p, double x, double y, double z, double roll, double pitch, double yaw) {
                // Forms without a reference place by the element's entrance, and forms without
                // angles pass zero for all three. So a call with x, y, z alone equals one with 0,
                // 0, 0 and "entrance" added.
                place(v, p, x, y, z, roll, pitch, yaw, "entrance");
            }};
    };
    std::vector<std::string> texts; // copied by the table
    // proto hands out pointers into these strings, so the vector must not reallocate while they
    // are in use. Three kinds of object times four forms make 12; another kind or form needs a
    // larger number here.
    texts.reserve(12);
    // Head, kind, tail and rest join into one prototype. For add, Element and form 1 this gives
    // "Volume::add(std::shared_ptr< Element const >,double,double,double)"; add_ref leaves out the
    // const.
    const std::string head = std::string(Ref ? "Volume::add_ref(" : "Volume::add(") + "std::shared_ptr< ";
    const std::string tail = std::string(Ref ? "" : " const") + " >,";
    const char *rest[4] = {"double,double,double,std::string const &)", "double,double,double)",
                           "double,double,double,double,double,double,std::string const &)",
                           "double,double,double,double,double,double)"};
    std::vector<ArgumentNames> names;
    // Each call appends a prototype and its argument names, so it must run exactly once per
    // candidate. The entry in names is keyed by the same text that the candidate carries.
    auto proto = [&](const char *kind, int form) {
        const std::string &p = texts.emplace_back(head + kind + tail + rest[form]);
        std::string named = kind + std::string(placement_names[form]);
        named[0] = char(std::tolower(named[0])); // "Element" -> "element"
        names.push_back({p, std::move(named)});
        return p.c_str();
    };
    // The two ranks are always 0 and 1 in opposite order, so Lattice and Volume never tie within a
    // form. With lattice_first[0] true, form 0 tries Lattice at 0, Volume at 1 and Element at 2.
    auto rank_L = [&](int form) { return lattice_first[form] ? 0 : 1; };
    auto rank_V = [&](int form) { return lattice_first[form] ? 1 : 0; };
    const auto e = forms(std::type_identity<E>{});
    const auto l = forms(std::type_identity<L>{});
    const auto v = forms(std::type_identity<V>{});
    // The short forms are built apart from the long ones because the failure message lists the
    // forms without angles for all three kinds first, and only then those with angles.
    auto cands = [&](const char *kind, const auto &f, auto rank) {
        return std::tuple{ranked(candidate(proto(kind, 0), std::get<0>(f)), rank(0)),
                          ranked(candidate(proto(kind, 1), std::get<1>(f)), rank(1))};
    };
    auto long_cands = [&](const char *kind, const auto &f, auto rank) {
        return std::tuple{ranked(candidate(proto(kind, 2), std::get<2>(f)), rank(2)),
                          ranked(candidate(proto(kind, 3), std::get<3>(f)), rank(3))};
    };
    // Volume is registered with Element as a base, so an element form tried earlier could take a
    // volume before its own form had a turn.
    auto last = [](int) { return 2; };
    // This sets the order of the failure message, not the order of trial: add_ref lists Volume
    // before Lattice, add the reverse. The ranks travel with the candidates, so rearranging the
    // listing leaves the choice of form unchanged.
    auto all = [&] {
        if constexpr (Ref)
            return std::tuple_cat(cands("Element", e, last), cands("Volume", v, rank_V), cands("Lattice", l, rank_L),
                                  long_cands("Element", e, last), long_cands("Volume", v, rank_V),
                                  long_cands("Lattice", l, rank_L));
        else
            return std::tuple_cat(cands("Element", e, last), cands("Lattice", l, rank_L), cands("Volume", v, rank_V),
                                  long_cands("Element", e, last), long_cands("Lattice", l, rank_L),
                                  long_cands("Volume", v, rank_V));
    }();
    // The candidates all have different lambda types, so they are held in a tuple and unpacked
    // here into the arguments of overloads.
    t.method(name, std::apply([](auto... c) { return overloads(c...); }, all));
    t.argument_names(names);
    t.notes({{name, std::string(Ref ? "Places the element itself, not a copy, or each element of a lattice or a\n"
                                      : "Places a copy of the element, or of each element of a lattice or a\n") +
                        "volume, in this volume, with its\n" + argument_texts::reference_point +
                        ",\nat x, y, z, and turned by roll, pitch, yaw. The six numbers must be finite." +
                        (Ref ? "\nWhat holds this volume is refused: the volume would hold itself." : "")}});
}

} // namespace

void add_volume_functions(FunctionTable &t) {
    t.shared_class<Volume>("Volume").bases<Element, TrackingOptions>();
    register_element_class<Volume>(36);
    // Volume_get_screens returns handles of this type. Each call there allocates a new vector,
    // which the handle owns, while the pointers in it share ownership of the screens.
    t.opaque<Screens>("std::vector< std::shared_ptr< Screen > >");
    t.constructor<Volume>("new_Volume", overloads(
        candidate("Volume::Volume()", ctor<Volume>()),
        candidate("Volume::Volume(Volume const &)", ctor<Volume, const Volume &>())).any_count());
    // The result shares ownership of the target: a handle that did not would
    // dangle once the other owners let go.
    t.method("Volume___assign__", [](std::shared_ptr<Volume> self, const Volume &other) {
        *self = other;
        // Returning self gives the caller the assigned volume itself, not a second copy.
        return self;
    });
    t.method("Volume_accept", overloads(
        candidate("Volume::accept(Visitor &)", [](Volume &v, Visitor &w) { v.accept(w); }),
        candidate("Volume::accept(ConstVisitor &) const", [](const Volume &v, ConstVisitor &w) { v.accept(w); }))
            .any_count());

    // Placing: whether the Lattice test comes before the Volume test in the
    // forms of 6, 5, 9 and 8 items.
    static const bool add_ref_lattice_first[4] = {true, false, true, false};
    // For every form this is the opposite of the add_ref order. With 6 items add tests Volume
    // first and add_ref Lattice first; with 5 items it is the other way round.
    static const bool add_lattice_first[4] = {false, true, false, true};
    add_placing_function<true>(t, "Volume_add_ref", add_ref_lattice_first);
    add_placing_function<false>(t, "Volume_add", add_lattice_first);

    // Settings and counts
    t.method("Volume_set_t0", &Volume::set_t0);
    t.method("Volume_unset_t0", &Volume::unset_t0);
    t.method("Volume_set_static_Efield", &Volume::set_static_Efield);
    t.method("Volume_set_static_Bfield", &Volume::set_static_Bfield);
    t.method("Volume_get_static_Efield", &Volume::get_static_Efield);
    t.method("Volume_get_static_Bfield", &Volume::get_static_Bfield);
    t.method("Volume_get_nbpms", &Volume::get_nbpms);
    t.method("Volume_get_ncorrectors", &Volume::get_ncorrectors);
    t.method("Volume_size", &Volume::size);
    t.method("Volume_clear", &Volume::clear);

    // Element queries
    t.method("Volume___getitem__", overloads(
        candidate("Volume::__getitem__(int)", [](Volume &v, int i) { return placed_element_at(v.elements, i); }),
        candidate("Volume::__getitem__(char const *)", [](Volume &v, NotNone<const char *> pattern) {
            // A string gives a list of all matches, even for a single one, whereas an integer
            // gives one element. The integer form indexes v.elements alone, so BPMs, which sit in
            // a separate list, are reached by name but not by position.
            return make_python_element_list(v.get_elements_by_name(pattern));
        })).any_count());
    // Both candidates run the same code on a mutable volume, so the result does not depend on
    // which one is chosen; they differ only in the prototype text.
    t.method("Volume_get_elements_by_name", overloads(
        candidate("Volume::get_elements_by_name(char const *) const",
                  [](Volume &v, NotNone<const char *> p) { return make_python_element_list(v.get_elements_by_name(p)); }),
        candidate("Volume::get_elements_by_name(char const *)",
                  [](Volume &v, NotNone<const char *> p) { return make_python_element_list(v.get_elements_by_name(p)); }))
                      .any_count());
    add_typed_getter(t, "Volume_get_bpms", "Volume", &Volume::get_bpms);
    // The screens come as one opaque handle holding the vector.
    t.method("Volume_get_screens", overloads(
        candidate("Volume::get_screens()", [](Volume &v) { return Owned<Screens>{new Screens(v.get_screens())}; }),
        candidate("Volume::get_screens() const",
                  [](const Volume &v) { return Owned<Screens>{new Screens(v.get_screens())}; })
            .tried_first())
                 .any_count());
    add_typed_getter(t, "Volume_get_solenoids", "Volume", &Volume::get_solenoids);
    add_typed_getter(t, "Volume_get_correctors", "Volume", &Volume::get_correctors);
    add_typed_getter(t, "Volume_get_sextupoles", "Volume", &Volume::get_sextupoles);
    add_typed_getter(t, "Volume_get_multipoles", "Volume", &Volume::get_multipoles);
    add_typed_getter(t, "Volume_get_quadrupoles", "Volume", &Volume::get_quadrupoles);
    add_typed_getter(t, "Volume_get_coils", "Volume", &Volume::get_coils);
    add_typed_getter(t, "Volume_get_rf_elements", "Volume", &Volume::get_rf_elements);

    // Misalignment
    add_misalignment_functions<Volume>(t, "Volume");
    // A key is either the registered method name or, where one form among several is meant, its
    // exact prototype text. Changing a prototype above means changing its key here too. A third
    // string describes the result.
    t.argument_names({
        {"Volume::Volume(Volume const &)", "volume [copied: elements, options and settings]"},
        {"Volume___assign__", "volume [copied into this one]", "volume [this one]"},
        {"Volume_set_t0", "t0 [mm/c, finite]"},
        {"Volume_set_static_Efield", argument_texts::static_E},
        {"Volume_set_static_Bfield", argument_texts::static_B},

        {"Volume_get_static_Efield", "", "E [3: V/m]"},
        {"Volume_get_static_Bfield", "", "B [3: T]"},
        {"Volume_clear", ""},
        {"Volume::get_screens()", "", "screens [list]"},
        {"Volume::get_screens() const", "", "screens [list]"},
    });
    // This continues the sentence in argument_texts::finite_value, so it starts with a line break
    // and makes sense only after that text.
    const std::string field_limit = "\nSo does a component beyond 1e300.";
    // These texts are shown to users and describe behaviour implemented in Volume, such as what
    // clear keeps and how placing widens the span from s0 to s1. A change to that behaviour needs
    // the same change here.
    t.notes({{"new_Volume",
              "A region of space in which the fields of the elements placed in it add up,\n"
              "and through which particles are tracked in time (c*t in mm), not along S.\n"
              "Elements are placed with add or add_ref at x, y, z (m), turned by roll,\n"
              "pitch, yaw (rad). A track runs from the entrance plane s0 to the exit plane\n"
              "s1 and ends when no particle between them moves (or at t_max_mm); a bunch\n"
              "in space coordinates (Bunch6d, Beam) comes back as it crossed s1, its S\n"
              "advanced by the path length. So a track needs an exit plane beyond the\n"
              "fields: placing an element widens the span from s0 to s1 to take in its\n"
              "entrance and exit, and set_s0, set_s1 put the planes elsewhere. A new\n"
              "volume has both at the origin. The tracking options (dt_mm, t_max_mm,\n"
              "odeint_algorithm, ...) are attributes of the volume itself."},
             {"Volume___assign__", argument_texts::parents_assigned},
             {"Volume_clear", "Removes every placed element and every result of the last tracking, and\n"
                              "puts s0 and s1 back at the origin; the options, the length, the static\n"
                              "fields and the volume's own element settings stay."},
             {"Volume_set_static_Efield", argument_texts::finite_value + field_limit},
             {"Volume_set_static_Bfield", argument_texts::finite_value + field_limit}});
    name_beamline_queries(t, "Volume");
}
