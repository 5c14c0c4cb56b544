/*
 * Publishes the lattice to Python by filling a function table with its constructors, placement,
 * tracking, lookup and misalignment entries. An entry forwards to a Lattice member, either
 * directly or through a lambda that settles which C++ overload is meant and converts the result.
 * Signatures that share one Python name are grouped as candidates of a single entry. The argument
 * texts and notes come last and refer back to entries by name or by candidate signature, so
 * renaming either means changing both places.
 */
#include "elements/element_python.hpp"
#include "elements/magnets/drift.hpp"
#include "elements/magnets/quadrupole.hpp"
#include "elements/magnets/coil.hpp"
#include "elements/magnets/corrector.hpp"
#include "elements/magnets/multipole.hpp"
#include "elements/magnets/sbend.hpp"
#include "elements/magnets/sextupole.hpp"
#include "elements/magnets/solenoid.hpp"
#include "elements/rf/rf_field.hpp"
#include "tracking/bpm.hpp"
#include "tracking/screen.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"
#include "tracking/lattice.hpp"
#include "tracking/transport_table_python.hpp"
#include "tracking/volume.hpp"

using namespace hvxpy;


void add_lattice_functions(FunctionTable &t) {
    // Naming Element as the base lets a lattice be passed where an element is expected, which is
    // how one line is nested in another.
    t.shared_class<Lattice>("Lattice").bases<Element>();
    register_element_class<Lattice>(35);
    // The label of the file form says std::string although the argument type is FileName; the
    // argument texts below look it up by that label.
    t.constructor<Lattice>("new_Lattice", overloads(
        candidate("Lattice::Lattice()", ctor<Lattice>()),
        candidate("Lattice::Lattice(Lattice const &)", ctor<Lattice, const Lattice &>()),
        candidate("Lattice::Lattice(std::string const &)", ctor<Lattice, const FileName &>())));
    // The result shares ownership of the target: a handle that did not would
    // dangle once the other owners let go.
    t.method("Lattice___assign__", [](std::shared_ptr<Lattice> self, const Lattice &other) {
        *self = other;
        return self;
    });
    // The signature text stops after the element, without a closing parenthesis, leaving room for
    // the placement arguments that follow it.
    add_placement_forms(t, "Lattice_append", "Lattice::append(std::shared_ptr< Element const >", &Lattice::append,
                        "Places a copy of element (refused when it holds the line) at the end of the line");
    // The pointer is to a non-const Element here, because the line shares the object: a later
    // change to it from Python shows in the line too.
    add_placement_forms(t, "Lattice_append_ref", "Lattice::append_ref(std::shared_ptr< Element >",
                        &Lattice::append_ref,
                        "Places element itself, not a copy (refused when it holds the line), at the end of the line");
    // insert takes a const lattice because it copies the elements in; insert_ref takes a mutable
    // one because both lines then share them.
    t.method("Lattice_insert", [](Lattice &l, NotNone<std::shared_ptr<const Lattice>> o) { l.insert(o); });
    t.method("Lattice_insert_ref", [](Lattice &l, NotNone<std::shared_ptr<Lattice>> o) { l.insert_ref(o); });
    // An integer looks at the top level of this line and gives one element. A string is a name
    // pattern that also reaches into nested lattices and gives a list, even for one match or none.
    t.method("Lattice___getitem__", overloads(
        candidate("Lattice::__getitem__(int)", [](Lattice &l, int i) { return placed_element_at(l.elements, i); }),
        candidate("Lattice::__getitem__(char const *)", [](Lattice &l, NotNone<const char *> pattern) {
            return make_python_element_list(l.get_elements_by_name(pattern));
        })));
    t.method("Lattice_size", &Lattice::size);
    // The entry covers writing as well as reading: the setter is Lattice_verbosity_set, the name
    // its argument text uses.
    t.member("Lattice_verbosity", &Lattice::verbosity);
    // The beam arrives by value, so the lambda owns it and can move it into track without a
    // further copy; the bunch form only reads its argument.
    t.method("Lattice_track", overloads(
        candidate("Lattice::track(Beam)", [](Lattice &l, Beam b) { return l.track(std::move(b)); }),
        candidate("Lattice::track(Bunch6d const &)", [](Lattice &l, const Bunch6d &b) { return l.track(b); })));
    t.method("Lattice_btrack", overloads(
        candidate("Lattice::btrack(Beam)", [](Lattice &l, Beam b) { return l.btrack(std::move(b)); }),
        candidate("Lattice::btrack(Bunch6d const &)", [](Lattice &l, const Bunch6d &b) { return l.btrack(b); })));
    // The const reference in the second lambda is what selects the const accept.
    t.method("Lattice_accept", overloads(
        candidate("Lattice::accept(Visitor &)", [](Lattice &l, Visitor &v) { l.accept(v); }),
        candidate("Lattice::accept(ConstVisitor &) const", [](const Lattice &l, ConstVisitor &v) { l.accept(v); })));
    t.method("Lattice_get_lost_particles", &Lattice::get_lost_particles);
    // Both forms return an array. Without a format it has the five default columns, S first, which
    // the argument text and the note below spell out and must keep matching.
    t.method("Lattice_get_transport_table", overloads(
        candidate("Lattice::get_transport_table(char const *) const",
                  [](const Lattice &l, NotNone<const char *> f) {
                      return transport_table_array(l.get_transport_table(f));
                  }),
        candidate("Lattice::get_transport_table() const",
                  [](const Lattice &l) { return transport_table_array(l.get_transport_table()); })));

    // Lookups
    add_typed_getter(t, "Lattice_get_bpms", "Lattice", &Lattice::get_bpms);
    // The typed getters go through recursive_get_elements, so their lists include elements of
    // nested lattices and those one level inside a volume, in line order.
    add_typed_getter(t, "Lattice_get_drifts", "Lattice", &Lattice::get_drifts);
    add_typed_getter(t, "Lattice_get_screens", "Lattice", &Lattice::get_screens);
    add_typed_getter(t, "Lattice_get_quadrupoles", "Lattice", &Lattice::get_quadrupoles);
    add_typed_getter(t, "Lattice_get_sbends", "Lattice", &Lattice::get_sbends);
    // Lists the lattices nested in this one, not the lattice itself.
    add_typed_getter(t, "Lattice_get_lattices", "Lattice", &Lattice::get_lattices);
    add_typed_getter(t, "Lattice_get_volumes", "Lattice", &Lattice::get_volumes);
    add_typed_getter(t, "Lattice_get_solenoids", "Lattice", &Lattice::get_solenoids);
    add_typed_getter(t, "Lattice_get_coils", "Lattice", &Lattice::get_coils);
    add_typed_getter(t, "Lattice_get_correctors", "Lattice", &Lattice::get_correctors);
    add_typed_getter(t, "Lattice_get_multipoles", "Lattice", &Lattice::get_multipoles);
    add_typed_getter(t, "Lattice_get_sextupoles", "Lattice", &Lattice::get_sextupoles);
    add_typed_getter(t, "Lattice_get_rf_elements", "Lattice", &Lattice::get_rf_elements);
    // Both candidates run the same non-const lookup, so the elements come back modifiable
    // whichever signature is chosen.
    t.method("Lattice_get_elements_by_name", overloads(
        candidate("Lattice::get_elements_by_name(char const *) const",
                  [](Lattice &l, NotNone<const char *> p) { return make_python_element_list(l.get_elements_by_name(p)); }),
        candidate("Lattice::get_elements_by_name(char const *)",
                  [](Lattice &l, NotNone<const char *> p) { return make_python_element_list(l.get_elements_by_name(p)); }))
                      .any_count());
    // The counts come from the same walk as the lists, so this equals the length of what
    // Lattice_get_bpms returns.
    t.method("Lattice_get_nbpms", &Lattice::get_nbpms);
    t.method("Lattice_get_ncorrectors", &Lattice::get_ncorrectors);

    // Misalignment
    add_misalignment_functions<Lattice>(t, "Lattice");
    // The rows follow the recursive walk, nested placements included, so a matrix read here can be
    // edited and handed to the setter as long as the line keeps its structure.
    t.method("Lattice_get_elements_offsets", &Lattice::get_elements_offsets);
    t.method("Lattice_set_elements_offsets", &Lattice::set_elements_offsets);
    // A candidate of an overloaded entry is keyed by its full signature, a single function by its
    // entry name. The texts then give the arguments and, where present, the result; an empty
    // argument text means the call takes none.
    t.argument_names({
        {"Lattice::Lattice(Lattice const &)", "lattice [copied]"},
        {"Lattice::Lattice(std::string const &)",
         argument_texts::file_name("filename", "a Quorvel table: lengths m, angles and kicks rad, VOLT MV, FREQ "
                                               "MHz; unreadable: an empty lattice")},
        {"Lattice___assign__", "lattice [copied into this one]", "lattice [this one]"},
        {"Lattice::get_transport_table(char const *) const", "format", "[rows x columns]"},
        {"Lattice::get_transport_table() const", "",
         "[rows x 5: S m, mean_x mm, mean_y mm, emitt_x mm mrad, emitt_y mm mrad]"},
        {"Lattice::track(Beam)", "beam", "beam [tracked: the surviving particles]"},
        {"Lattice::track(Bunch6d const &)", "bunch", "bunch [tracked: the surviving particles]"},
        {"Lattice::btrack(Beam)", "beam", "beam [tracked backward]"},
        {"Lattice::btrack(Bunch6d const &)", "bunch", "bunch [tracked backward]"},
        {"Lattice_insert", "lattice [its elements copied in]"},
        {"Lattice_insert_ref", "lattice [its elements shared]"},
        {"Lattice_verbosity_set", "verbosity [> 0: a progress bar while tracking]"},
        {"Lattice_get_lost_particles", "",
         "[n x 11: x mm, xp mrad, y mm, yp mrad, t mm/c, Pc MeV/c, S_lost mm, mass MeV/c^2, Q e, N, id]"},
        {"Lattice_get_elements_offsets", "", "[n x 7: x0 mm, y0 mm, z0 mm, quaternion w, x, y, z]"},
        {"Lattice_set_elements_offsets", "offsets [n x 7: x0 mm, y0 mm, z0 mm, quaternion w, x, y, z; each finite, the "
                                          "quaternion other than 0]"},
    });
    name_beamline_queries(t, "Lattice");
    // Notes are keyed by entry name, so the one for new_Lattice stands for all its constructors
    // though it describes the file form. It restates the rules of the table reader and has to
    // follow them. For example, an RBEND row with ANGLE 0.2 and no E1 or E2 columns gets edges of
    // 0.1 rad each. Bad values raise an error, while a missing needed column leaves the lattice
    // empty with a message.
    t.notes({{"Lattice___assign__", argument_texts::parents_assigned},
             {"new_Lattice", "From a table file: a PC or CHARGE header that is 0 or not finite, an ENERGY\n"
                             "or LENGTH header that is not finite, a header value that is not wholly a\n"
                             "number, and a column that a row's element reads (its strengths, kicks,\n"
                             "angles, TILT, an RF cavity's L, VOLT, LAG, FREQ and HARMON) that is not\n"
                             "finite, an ENERGY below the PC or below 0, and an S column that is not the\n"
                             "row before's plus the row's L, raise ValueError naming the file's line and\n"
                             "the header or column. A table without a column its rows need (L, a bend's\n"
                             "ANGLE, a quadrupole's K1L, ...) builds nothing and says which.\n"
                             "An RBEND row is read as the sector bend it is written as: L the arc, E1\n"
                             "and E2 with half the angle each, as the design program writes them (its\n"
                             "half angle alone where the table has no E1 or E2). A MULTIPOLE row of L 0\n"
                             "with K0L or K0SL is a slice of a bend, LRAD long: the reference path turns\n"
                             "with it and the reference particle goes on undeflected."},
             {"Lattice_get_transport_table",
              argument_texts::statistics_format("%S %mean_x %mean_y %emitt_x %emitt_y")}});
}
