#ifndef HALVEX_ELEMENTS_ELEMENT_PYTHON_HPP
#define HALVEX_ELEMENTS_ELEMENT_PYTHON_HPP

#include <stdexcept>
#include <string>
#include <vector>

#include "elements/element.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

namespace hvxpy {

// Elements reach Python as their most derived listed class: each class adds
// itself with its rank in that list; a lattice or clone result is tested in
// rank order, so a class must rank before every listed class it derives from.
using ElementClassTest = TypeInfo *(*)(Element *element, void **derived_address);
void register_element_row(int rank, ElementClassTest test);

template <class X> void register_element_class(int rank) {
    register_element_row(rank, [](Element *e, void **out) -> TypeInfo * {
        X *x = dynamic_cast<X *>(e);
        if (!x)
            return nullptr;
        *out = x;
        return &type_info_of<X>();
    });
}

// The names of a placement's numbers after the object, in the order of the
// forms (x, y, z, reference), (x, y, z), (x, ..., yaw, reference), (x, ..., yaw).
inline const char *const placement_names[4] = {
    ", x [m], y [m], z [m], reference", ", x [m], y [m], z [m]",
    ", x [m], y [m], z [m], roll [rad], pitch [rad], yaw [rad], reference",
    ", x [m], y [m], z [m], roll [rad], pitch [rad], yaw [rad]"};

// The five forms of placing an element (Element_insert, Lattice_append, ...):
// (e), (e, x, y, z [, reference]), (e, x, y, z, roll, pitch, yaw [, reference]),
// reaching `place` with the omitted values 0 and "entrance". `proto` is the
// prototype up to the element parameter, as "Lattice::append(std::shared_ptr< Element const >";
// `places` what help() says the function does, one line ("Places a copy of
// element at the end of the line"). `any_count`: more than nine arguments give the
// overload text alone.
template <class C, class P>
void add_placement_forms(FunctionTable &t, const char *name, const std::string &proto,
                         void (C::*place)(P, double, double, double, double, double, double, const std::string &),
                         const std::string &places, bool any_count = false) {
    using S = const std::string &;
    using E = NotNone<P>;
    std::vector<std::string> texts; // copied by the table
    texts.reserve(5);
    std::vector<ArgumentNames> names;
    auto text = [&](const char *rest, int form = -1) {
        const std::string &p = texts.emplace_back(proto + rest);
        names.push_back({p, std::string("element") + (form < 0 ? "" : placement_names[form])});
        return p.c_str();
    };
    auto forms = overloads(
        candidate(text(")"), [place](C &c, E q) { (c.*place)(q, 0, 0, 0, 0, 0, 0, "entrance"); }),
        candidate(text(",double,double,double,std::string const &)", 0),
                  [place](C &c, E q, double x, double y, double z, S ref) { (c.*place)(q, x, y, z, 0, 0, 0, ref); }),
        candidate(text(",double,double,double)", 1),
                  [place](C &c, E q, double x, double y, double z) { (c.*place)(q, x, y, z, 0, 0, 0, "entrance"); }),
        candidate(text(",double,double,double,double,double,double,std::string const &)", 2),
                  [place](C &c, E q, double x, double y, double z, double roll, double pitch, double yaw, S ref) {
                      (c.*place)(q, x, y, z, roll, pitch, yaw, ref);
                  }),
        candidate(text(",double,double,double,double,double,double)", 3),
                  [place](C &c, E q, double x, double y, double z, double roll, double pitch, double yaw) {
                      (c.*place)(q, x, y, z, roll, pitch, yaw, "entrance");
                  }));
    t.method(name, any_count ? forms.any_count() : forms);
    t.argument_names(names);
    t.notes({{name, places + ",\ndisplaced by x, y, z and turned by roll, pitch, yaw about its\n" +
                        argument_texts::reference_point + ".\nThe six numbers must be finite: anything else raises ValueError and\n"
                        "places nothing."}});
}

// A typed getter of a container class C (named `cls` in the prototypes): the
// non-const prototype first, then the const one; both reach the same lookup
// and give objects of the getter's class. The const form is tried first, so
// that a wrong object is reported as 'C *'.
template <class C, class R>
void add_typed_getter(FunctionTable &t, const char *name, const std::string &cls, R (C::*get)() const) {
    const std::string method = std::string(name).substr(cls.size() + 1);
    const std::string plain = cls + "::" + method + "()", constant = plain + " const";
    t.method(name, overloads(candidate(plain.c_str(), [get](C &c) { return (c.*get)(); }),
                             candidate(constant.c_str(), [get](const C &c) { return (c.*get)(); }).tried_first())
                       .any_count());
    const std::string items = method.substr(4) + " [list, in placement order]"; // get_bpms: bpms
    t.argument_names({{plain, "", items}, {constant, "", items}});
}

// C_scatter_elements and C_align_elements of a container class C (named
// `cls` in the prototypes and function names). Among the forms of eight
// items, the one over every placement (a number after the container, a
// string last) is tried first.
template <class C> void add_misalignment_functions(FunctionTable &t, const std::string &cls) {
    using S = const std::string &;
    const std::string scatter = cls + "::scatter_elements(", align = cls + "::align_elements(";
    const std::string p[6] = {scatter + "std::string const &,double,double,double,double,double,double,std::string const &)",
                              scatter + "std::string const &,double,double,double,double,double,double)",
                              scatter + "double,double,double,double,double,double,std::string const &)",
                              scatter + "double,double,double,double,double,double)",
                              align + "std::string const &)", align + ")"};
    t.method((cls + "_scatter_elements").c_str(), overloads(
        candidate(p[0].c_str(), [](C &c, S type, double sx, double sy, double sz, double sr, double sp, double sw, S ref) {
            c.scatter_elements(type, sx, sy, sz, sr, sp, sw, ref);
        }),
        candidate(p[1].c_str(), [](C &c, S type, double sx, double sy, double sz, double sr, double sp, double sw) {
            c.scatter_elements(type, sx, sy, sz, sr, sp, sw);
        }),
        candidate(p[2].c_str(), [](C &c, double sx, double sy, double sz, double sr, double sp, double sw, S ref) {
            c.scatter_elements(sx, sy, sz, sr, sp, sw, ref);
        }).tried_first(),
        candidate(p[3].c_str(), [](C &c, double sx, double sy, double sz, double sr, double sp, double sw) {
            c.scatter_elements(sx, sy, sz, sr, sp, sw);
        })).any_count());
    t.method((cls + "_align_elements").c_str(),
             overloads(candidate(p[4].c_str(), [](C &c, S type) { c.align_elements(type); }),
                       candidate(p[5].c_str(), [](C &c) { c.align_elements(); }))
                 .any_count());
    const std::string spreads = "sx [mm], sy [mm], sz [mm], sroll [mrad], spitch [mrad], syaw [mrad]";
    const std::string type = "type [bpm, sbend, volume, lattice, absorber, solenoid, sextupole, multipole, "
                             "corrector, quadrupole or rf_element]";
    t.argument_names({{p[0], type + ", " + spreads + ", reference"},
                      {p[1], type + ", " + spreads},
                      {p[2], spreads + ", reference"},
                      {p[3], spreads},
                      {p[4], type},
                      {p[5], ""}});
    t.notes({{cls + "_align_elements", "Takes every placement, or those of the elements of one type, back to its\n"
                                       "nominal place: no displacement, no rotation."},
             {cls + "_scatter_elements", "Displaces and turns every placement, or those of the elements of one type,\n"
                                         "by Gaussian draws of these standard deviations, in place of its former\n"
                                         "offsets, each turned about its\n" + argument_texts::reference_point + ".\n" +
                                         argument_texts::finite_spreads}});
}

// Help of what Lattice and Volume (named `cls`) both answer about their placed
// elements and their last tracking.
inline void name_beamline_queries(FunctionTable &t, const std::string &cls) {
    const std::string pattern = "pattern [a name; * and ? match any text and any character]";
    t.argument_names({
        {cls + "_size", "", "n [placed elements]"},
        {cls + "_get_nbpms", "", "n [beam-position monitors]"},
        {cls + "_get_ncorrectors", "", "n [correctors]"},
        {cls + "::accept(Visitor &)", "visitor [Visitor: may change the elements]"},
        {cls + "::accept(ConstVisitor &) const", "visitor [ConstVisitor: only reads them]"},
        {cls + "::get_elements_by_name(char const *) const", pattern, "elements [list]"},
        {cls + "::get_elements_by_name(char const *)", pattern, "elements [list]"},
        {cls + "::__getitem__(int)", "index [0 to size - 1]", "element [placed there]"},
        {cls + "::__getitem__(char const *)", pattern, "element [the one that matches; a list when not one]"},
        {cls + "_unset_t0", ""},
        {cls + "_get_beam_at_screens", "", "beams [list, one per screen]"},
        {cls + "_get_bunch_at_screens", "", "bunches [list, one per screen that recorded one]"},
    });
    const std::string self = cls == "Lattice" ? "lattice" : "volume";
    t.notes({
        {cls + "_accept", "Walks the " + self + " with the visitor: its visit is called with the\n" + self +
                              " itself, then with each placed element in order (a nested lattice's\n"
                              "elements after it), until its should_stop answers True."},
        {cls + "___getitem__", "A negative index does not count from the end: any index outside 0 to\n"
                               "size - 1 raises RuntimeError (index out of range)."},
        {cls + "_unset_t0", "Unsets the reference time t0 of every time-dependent element (RF elements,\n"
                            "screens) in the " + self + ", nested ones included; each takes it again when\n"
                            "it next needs it, by autophasing or from the next beam."},
    });
}

// The element of placement `index` of a lattice's or a volume's records, as
// its most derived class. Any other index, negative ones included, raises the
// library's out-of-range error as a handle, as item access of a bunch does.
template <class Records> PyObject *placed_element_at(const Records &records, int index) {
    if (index < 0 || size_t(index) >= records.size())
        return raise_wrapped_exception(std::out_of_range("error: index out of range"));
    return to_python(records[size_t(index)].element, CallContext{"", nullptr});
}

// Exactly one element gives that element's object; any other count a list
// (elements of unlisted classes as None).
PyObject *make_python_element_list(const std::vector<std::shared_ptr<Element>> &elements);

} // namespace hvxpy

#endif
