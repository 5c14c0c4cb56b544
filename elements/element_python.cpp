/*
 * Registers with the Python function table the base classes that beam-line elements share:
 * aperture, element, collective effect and the two visitors, with their methods, argument names
 * and help notes. Element classes add a rank and a type test through register_element_row. The
 * hook set on Element's type information walks those rows whenever an Element pointer needs its
 * real class, so a listed class must have its row before its objects are converted. Most methods
 * only forward to the library; the exceptions pass on the caller's class name, check vector
 * lengths or build Python results by hand.
 */
#include "elements/element_python.hpp"

#include <algorithm>

#include "python/directors.hpp"
#include "python/registration.hpp"
#include "tracking/lattice.hpp"

using namespace hvxpy;

namespace {

// One class that Python can receive an element as. The table holds these rows in ascending rank,
// and most_derived_element relies on that order.
struct ElementRow {
    // Lower ranks are tested first, so a derived class needs a lower rank than its listed bases.
    int rank;
    // Returns null for an element of another class; on a match it returns the type and writes the
    // address of the derived object.
    ElementClassTest test;
};

// The one list shared by registration and look-up, returned by reference so that both work on the
// same rows.
std::vector<ElementRow> &element_rows() {
    // A local static is built on the first call, so a class may register its row during static
    // initialization, whatever the order in which source files are initialized.
    static std::vector<ElementRow> rows;
    return rows;
}

// Finds the listed class of an element and the address to use with it. The result and `derived`
// belong together: with multiple inheritance the derived object may start at another address than
// its Element part, so the old address must not be paired with the new type.
TypeInfo *most_derived_element(void *address, void **derived) {
    // A cast from void * adjusts nothing, so `address` must be that of the Element part itself,
    // not of the complete object.
    Element *e = static_cast<Element *>(address);
    // The first match ends the search. If Y derives from X, with Y at rank 1 and X at rank 2, a Y
    // object would pass both tests; it comes back as Y because that row is met first. With the
    // ranks swapped it would come back as X.
    for (const ElementRow &row : element_rows())
        if (TypeInfo *t = row.test(e, derived))
            return t;
    return nullptr; // unlisted classes come back as None
}

// Self as a new Python object of the base class, sharing ownership with
// every other owner.
PyObject *element_object(std::shared_ptr<Element> e) {
    // An empty pointer has no object to wrap; the macro returns a new reference to None.
    if (!e)
        Py_RETURN_NONE;
    // The aliasing constructor shares e's reference count while storing the Element address as
    // void *, which is the address that Element's type information expects. The shared_ptr itself
    // is on the heap because the Python object has to hold it beyond this call.
    return make_python_object_owned(new std::shared_ptr<void>(e, e.get()), &type_info_of<Element>());
}

// Builds the Python list [E, B] and returns it as a new reference. Null means that a step failed,
// and the caller must then report the Python error instead of using the result.
PyObject *field_pair(const MatrixNd &E, const MatrixNd &B) {
    PyObject *e = make_python_array_from_matrix(E);
    if (!e)
        return nullptr;
    PyObject *b = make_python_array_from_matrix(B);
    if (!b) {
        // Until Py_BuildValue takes it over, this function holds the only reference it has to e;
        // leaving without releasing it would leak the first array.
        Py_DECREF(e);
        return nullptr;
    }
    // "N" hands both references to the list without adding to their counts, so neither may be
    // released afterwards. With "O" each would need a Py_DECREF here.
    return Py_BuildValue("[NN]", e, b);
}

// A step count's setter, refusing in the name of the class the caller used.
template <void (Element::*set)(size_t)> auto count_setter(const char *count) {
    // Only the pointer `count` is captured, not its text, so the text must live as long as the
    // registered function. The string literals passed below do.
    return [count](PythonSelf<Element> e, size_t n) {
        // The check comes before the setter, so a count refused by an exception leaves the element
        // as it was. The temporary class name lives until the end of this statement, long enough
        // for its c_str().
        Element::check_steps(python_class_of(e.python).c_str(), count, n);
        (e.object.*set)(n);
    };
}

} // namespace

// Inserts at the sorted place instead of appending, so classes may register in any order and
// look-up still goes by rank.
void hvxpy::register_element_row(int rank, ElementClassTest test) {
    auto &rows = element_rows();
    // upper_bound finds the first row of a higher rank. With ranks 1, 3, 3 in the table, a new 2
    // goes between 1 and the first 3, and a new 3 goes after both, so equal ranks keep their order
    // of registration.
    rows.insert(std::upper_bound(rows.begin(), rows.end(), rank,
                                 [](int r, const ElementRow &row) { return r < row.rank; }),
                ElementRow{rank, test});
}

PyObject *hvxpy::make_python_element_list(const std::vector<std::shared_ptr<Element>> &elements) {
    const CallContext context{"", nullptr};
    // Zero elements take the list path below, so a search without a match gives an empty list and
    // not None. Callers in Python have to expect either an object or a list.
    if (elements.size() == 1)
        return to_python(elements[0], context);
    return to_python(elements, context);
}

// Fills the table for the base classes. The prototype texts serve twice: they label the overloads
// and are the keys of the argument names at the end, so a changed prototype must be changed in
// both places.
void add_element_functions(FunctionTable &t) {
    t.shared_class<Aperture>("Aperture");
    t.constructor<Aperture>("new_Aperture", ctor<Aperture>());
    // Every element takes these: refusals name the object's own class.
    using Walled = PythonSelf<Aperture>;
    // Asks the Python object for its class at each call, so a refusal for a Drift says Drift
    // although the function is registered for Aperture. The result is a temporary whose c_str() is
    // valid only within the calling expression.
    const auto owner = [](const Walled &a) { return python_class_of(a.python); };
    // The shorter forms fill in what is omitted: ry becomes -1, which stands for "same as rx", and
    // the shape becomes circular. So set_aperture(0.02) on a Drift calls set_aperture(0.02, -1.0,
    // "circular", "Drift").
    t.method("Aperture_set_aperture", overloads(
        candidate("Aperture::set_aperture(double,double,char const *)",
                  [owner](Walled a, double rx, double ry, const char *shape) {
                      a.object.set_aperture(rx, ry, shape, owner(a).c_str());
                  }),
        candidate("Aperture::set_aperture(double,double)",
                  [owner](Walled a, double rx, double ry) { a.object.set_aperture(rx, ry, "circular", owner(a).c_str()); }),
        candidate("Aperture::set_aperture(double)",
                  [owner](Walled a, double rx) { a.object.set_aperture(rx, -1.0, "circular", owner(a).c_str()); })));
    t.method("Aperture_set_aperture_shape", &Aperture::set_aperture_shape);
    t.method("Aperture_set_aperture_x", [owner](Walled a, double x) { a.object.set_aperture_x(x, owner(a).c_str()); });
    t.method("Aperture_set_aperture_y", [owner](Walled a, double y) { a.object.set_aperture_y(y, owner(a).c_str()); });
    t.method("Aperture_get_aperture_x", &Aperture::get_aperture_x);
    t.method("Aperture_get_aperture_y", &Aperture::get_aperture_y);
    t.method("Aperture_get_aperture_shape", &Aperture::get_aperture_shape);
    t.method("Aperture_get_aperture_area", &Aperture::get_aperture_area);
    t.method("Aperture_is_point_inside_aperture", &Aperture::is_point_inside_aperture);
    t.method("Aperture_is_particle_inside_aperture", overloads(
        candidate("Aperture::is_particle_inside_aperture(ParticleT const &) const",
                  [](const Aperture &a, const ParticleT &p) { return a.is_particle_inside_aperture(p); }),
        candidate("Aperture::is_particle_inside_aperture(Particle const &) const",
                  [](const Aperture &a, const Particle &p) { return a.is_particle_inside_aperture(p); })));

    // Registered as a shared class because Element_add_collective_effect takes its argument as a
    // shared_ptr.
    t.shared_class<CollectiveEffect>("CollectiveEffect").no_constructor(
        "No constructor: the abstract base of the collective effects that an element\n"
        "applies between its integration steps (Element.add_collective_effect). Use\n"
        "BeamLoading, BeamLoadingSW, ShortRangeWakefield, LongRangeWakefield,\n"
        "Wakefield_1d, Wakefield_1d_CINT or MultipoleKick, or derive an effect of your\n"
        "own from UserEffect.");

    // Naming Aperture as a base is what lets the Aperture_ functions above accept every element as
    // their object.
    t.shared_class<Element>("Element").bases<Aperture>().no_constructor(
        "No constructor: the abstract base of every element of a beam line, whose\n"
        "methods (name, length, offsets, aperture, steps, collective effects) every\n"
        "element has. Build one of its classes (Drift, Quadrupole, SBend, Solenoid,\n"
        "SW_Structure, ..., Lattice, Volume), or derive an element of your own from\n"
        "UserElement (a map) or UserField (a field).");
    // Without this hook, results typed as Element, such as those of clone, would not reach Python
    // as their own class. The rows are read at each conversion, so classes may still register
    // after this line.
    type_info_of<Element>().most_derived = most_derived_element;
    // The result has the static type Element; the rank table turns it into the listed class, so
    // the clone of a Drift is a Drift in Python.
    t.method("Element_clone", [](const Element &e) { return e.clone(); });
    // Takes self as a shared_ptr because the returned Python object becomes one more owner. The
    // assignment is Element's own: giving a Quadrupole to a Drift copies the shared settings,
    // while the Drift stays a Drift and keeps its own members.
    t.method("Element___assign__", [](std::shared_ptr<Element> self, const Element &other) {
        *self = other; // the Element part only
        return element_object(std::move(self));
    });
    t.method("Element_get_name", [](const Element &e) { return e.get_name(); });
    t.method("Element_set_name", &Element::set_name);
    t.method("Element_get_nsteps", &Element::get_nsteps);
    t.method("Element_get_cfx_nsteps", &Element::get_cfx_nsteps);
    t.method("Element_get_sc_nsteps", &Element::get_sc_nsteps);
    t.method("Element_get_tt_nsteps", &Element::get_tt_nsteps);
    // The text and the setter in the angle brackets must name the same count. Nothing compares
    // them, and a mismatch would make a refusal speak of the wrong one.
    t.method("Element_set_nsteps", count_setter<&Element::set_nsteps>("nsteps"));
    t.method("Element_set_cfx_nsteps", count_setter<&Element::set_cfx_nsteps>("cfx_nsteps"));
    t.method("Element_set_sc_nsteps", count_setter<&Element::set_sc_nsteps>("sc_nsteps"));
    t.method("Element_set_tt_nsteps", count_setter<&Element::set_tt_nsteps>("tt_nsteps"));
    t.method("Element_get_length", &Element::get_length);
    // NotNone keeps None out, so the element is not handed a null effect.
    t.method("Element_add_collective_effect",
             [](Element &e, NotNone<std::shared_ptr<CollectiveEffect>> effect) { e.add_collective_effect(effect); });
    t.method("Element_clear_collective_effects", &Element::clear_collective_effects);

    using S = const std::string &;
    // The forms differ in how many trailing numbers are given; those left out are not filled in
    // here but left to Element::set_offsets itself. Four numbers, for example, set x, y, z and
    // roll. There is no form of one or two numbers: a single argument has to be the matrix.
    t.method("Element_set_offsets", overloads(
        candidate("Element::set_offsets(double,double,double,double,double,double,std::string const &)",
                  [](Element &e, double x, double y, double z, double roll, double pitch, double yaw, S ref) {
                      e.set_offsets(x, y, z, roll, pitch, yaw, ref);
                  }),
        candidate("Element::set_offsets(double,double,double,double,double,double)",
                  [](Element &e, double x, double y, double z, double roll, double pitch, double yaw) {
                      e.set_offsets(x, y, z, roll, pitch, yaw);
                  }),
        candidate("Element::set_offsets(double,double,double,double,double)",
                  [](Element &e, double x, double y, double z, double roll, double pitch) {
                      e.set_offsets(x, y, z, roll, pitch);
                  }),
        candidate("Element::set_offsets(double,double,double,double)",
                  [](Element &e, double x, double y, double z, double roll) { e.set_offsets(x, y, z, roll); }),
        candidate("Element::set_offsets(double,double,double)",
                  [](Element &e, double x, double y, double z) { e.set_offsets(x, y, z); }),
        candidate("Element::set_offsets(MatrixNd const &)",
                  [](Element &e, const MatrixNd &M) { e.set_offsets(M); })).any_count());
    // Gives the same 1 x 7 layout that the matrix form of set_offsets takes. Its units differ from
    // those of the number forms: a shift of 1 mm is 1 in the matrix but 0.001 as a number.
    t.method("Element_get_offsets", &Element::get_offsets);
    // All six spreads are required, and only the reference may be left out. They are in mm and
    // mrad, unlike the m and rad of set_offsets: a spread of 0.1 mm is 0.1 here.
    t.method("Element_scatter_element", overloads(
        candidate("Element::scatter_element(double,double,double,double,double,double,std::string const &)",
                  [](Element &e, double sx, double sy, double sz, double sr, double sp, double sw, S ref) {
                      e.scatter_element(sx, sy, sz, sr, sp, sw, ref);
                  }),
        candidate("Element::scatter_element(double,double,double,double,double,double)",
                  [](Element &e, double sx, double sy, double sz, double sr, double sp, double sw) {
                      e.scatter_element(sx, sy, sz, sr, sp, sw);
                  })).any_count());
    // Without a reference the position is that of the exit.
    t.method("Element_get_S", overloads(
        candidate("Element::get_S(std::string const &) const", [](const Element &e, S ref) { return e.get_S(ref); }),
        candidate("Element::get_S() const", [](const Element &e) { return e.get_S(); })).any_count());
    t.method("Element_replace_with", [](Element &e, NotNone<std::shared_ptr<Element>> other) { e.replace_with(other); });
    t.method("Element_remove", &Element::remove);
    // The prototype stops before its closing bracket because add_placement_forms appends the rest
    // of each form, from ")" alone up to six numbers and a reference.
    add_placement_forms(t, "Element_insert", "Element::insert(std::shared_ptr< Element const >", &Element::insert,
                        "Places a copy of element just before this one in its lattice", true);
    // The element type is not const here, unlike for insert: the caller's own object goes into the
    // lattice, so later changes to it also change the placed element.
    add_placement_forms(t, "Element_insert_ref", "Element::insert_ref(std::shared_ptr< Element >",
                        &Element::insert_ref,
                        "Places element itself, not a copy, just before this one in its lattice", true);

    t.method("Element_get_field", overloads(
        candidate("Element::get_field(double,double,double,double) const",
                  [](const Element &e, double x, double y, double z, double t) {
                      // Both the library and hvxpy have a FieldPair, and the using directive makes
                      // the bare name ambiguous in this file, hence the qualifiers. The library's
                      // pair is repacked into the binding's type for conversion.
                      const ::FieldPair f = e.get_field(x, y, z, t);
                      return hvxpy::FieldPair<double>{f.first, f.second};
                  }),
        candidate("Element::get_field(VectorNd const &,VectorNd const &,VectorNd const &,VectorNd const &) const",
                  [](const Element &e, const VectorNd &x, const VectorNd &y, const VectorNd &z, const VectorNd &t) {
                      // The longest vector sets the number of points, and a vector of one element
                      // serves for all of them. Sizes 5, 1, 1, 5 pass with n = 5; sizes 5, 2, 1, 1
                      // are refused because of the 2. An empty vector passes only when all four
                      // are empty, since n is then 0.
                      const size_t n = std::max({x.size(), y.size(), z.size(), t.size()});
                      for (size_t m : {x.size(), y.size(), z.size(), t.size()})
                          if (m != 1 && m != n) {
                              // The Python error has to be set before the throw: the exception
                              // carries no text and only signals that an error is waiting.
                              PyErr_SetString(PyExc_ValueError,
                                              "in Element::get_field(), the vectors 'x', 'y', 'z', and 't' must "
                                              "have the same number of elements or just 1 element.");
                              throw python_error_already_set{};
                          }
                      // Reached only with matching lengths; the result holds one matrix for E and
                      // one for B, with a row per point.
                      const auto EB = e.get_field(x, y, z, t);
                      PyObject *r = field_pair(EB.first, EB.second);
                      // A null result is turned into the same exception as above, so that a failed
                      // array ends the call as a Python error.
                      if (!r)
                          throw python_error_already_set{};
                      // The caller receives the only reference that this function holds.
                      return r;
                  })).any_count());

    t.shared_class<Visitor>("Visitor").no_constructor(
        "No constructor: the abstract base of the visitors that Lattice.accept and\n"
        "Volume.accept walk a beam line with, which may change the elements. Derive a\n"
        "visitor of your own from UserVisitor.");
    // A Lattice is also an Element, so the Element form would accept it and call the wrong visit.
    // With the Lattice form tried first, a lattice reaches visit(Lattice *), while a Drift fails
    // that conversion and falls through to visit(Element *).
    t.method("Visitor_visit", overloads(
        candidate("Visitor::visit(Element *)", [](Visitor &v, NotNone<Element *> e) { v.visit(e.value); }),
        candidate("Visitor::visit(Lattice *)", [](Visitor &v, NotNone<Lattice *> l) { v.visit(l.value); })
            .tried_first()));
    t.method("Visitor_should_stop", [](const Visitor &v) { return v.should_stop(); });
    t.plain_class<ConstVisitor>("ConstVisitor").no_constructor(
        "No constructor: the abstract base of the visitors that only read the elements\n"
        "(Lattice.accept, Volume.accept); Python has none of its own: derive from\n"
        "UserVisitor, whose visits may read or change the elements.");
    // The Lattice form goes first for the same reason as in Visitor_visit; here the visitor gets
    // pointers to const.
    t.method("ConstVisitor_visit", overloads(
        candidate("ConstVisitor::visit(Element const *)",
                  [](ConstVisitor &v, NotNone<const Element *> e) { v.visit(e.value); }),
        candidate("ConstVisitor::visit(Lattice const *)",
                  [](ConstVisitor &v, NotNone<const Lattice *> l) { v.visit(l.value); })
            .tried_first()));
    t.method("ConstVisitor_should_stop", [](const ConstVisitor &v) { return v.should_stop(); });
    const std::string shapes = "circular, rectangular or none";
    // Has no brackets of its own, so that an entry can add a remark before closing, as ry does
    // with "; -1: rx".
    const std::string half_width = "m, a number not below 0; inf: no wall on that side, 0 a closed pipe";
    // Each entry is a key, the arguments and, where there is one, the result. A function with one
    // form is keyed by its name, an overloaded one by the prototype of each form, spelled exactly
    // as in its candidate.
    t.argument_names({
        {"Aperture::set_aperture(double,double,char const *)",
         "rx [" + half_width + "], ry [" + half_width + "; -1: rx], shape [" + shapes +
             "; the forms without it: circular]"},
        {"Aperture::set_aperture(double,double)", "rx [" + half_width + "], ry [" + half_width + "; -1: rx]"},
        {"Aperture::set_aperture(double)", "rx [" + half_width + "]"},
        {"Aperture_set_aperture_shape", "shape [" + shapes + "]"},
        {"new_Aperture", ""},
        {"Aperture_set_aperture_x", "rx [" + half_width + "]"},
        {"Aperture_set_aperture_y", "ry [" + half_width + "]"},
        {"Aperture_is_point_inside_aperture", "x [mm], y [mm]"},
        {"Element::set_offsets(double,double,double,double,double,double,std::string const &)",
         "x [m], y [m], z [m], roll [rad], pitch [rad], yaw [rad], reference"},
        {"Element::set_offsets(double,double,double,double,double,double)",
         "x [m], y [m], z [m], roll [rad], pitch [rad], yaw [rad]"},
        {"Element::set_offsets(double,double,double,double,double)", "x [m], y [m], z [m], roll [rad], pitch [rad]"},
        {"Element::set_offsets(double,double,double,double)", "x [m], y [m], z [m], roll [rad]"},
        {"Element::set_offsets(double,double,double)", "x [m], y [m], z [m]"},
        {"Element::set_offsets(MatrixNd const &)", "M [1 x 7: x0 mm, y0 mm, z0 mm, quaternion w, x, y, z]"},
        {"Element::scatter_element(double,double,double,double,double,double,std::string const &)",
         "sx [mm], sy [mm], sz [mm], sroll [mrad], spitch [mrad], syaw [mrad], reference"},
        {"Element::scatter_element(double,double,double,double,double,double)",
         "sx [mm], sy [mm], sz [mm], sroll [mrad], spitch [mrad], syaw [mrad]"},
        {"Element::get_S(std::string const &) const", "reference [entrance, center or exit]", "S [m]"},
        {"Element::get_S() const", "", "S [m, of the exit]"},
        {"Element_set_nsteps", "nsteps [integration steps through the element, at most 2147483647; 0: one]"},
        {"Element_set_tt_nsteps", "tt_nsteps [transport-table rows inside the element, at most 2147483647 and "
                                  "what half the memory holds for a bunch; 0: none]"},
        {"Element_set_sc_nsteps", "sc_nsteps [space-charge kicks inside the element, at most 2147483647; 0: none]"},
        {"Element_set_cfx_nsteps",
         "cfx_nsteps [collective-effect kicks inside the element, at most 2147483647; 0: none]"},
        {"Element_set_name", "name [text; get_elements_by_name and item access find the element by it]"},
        {"Element___assign__", "element [its Element settings copied: name, step counts, aperture, collective "
                               "effects]",
         "element [this one]"},
        {"Element_get_name", "", "name"},
        {"Element_get_length", "", "L [m]"},
        {"Element_get_offsets", "", "[1 x 7: x0 mm, y0 mm, z0 mm, quaternion w, x, y, z]"},
        {"Element_clone", "", "element [a copy]"},
        {"Element_add_collective_effect", "effect [space charge, wakefield, ...]"},
        {"Element_clear_collective_effects", ""},
        {"Element_replace_with", "element [takes this one's place in its lattices]"},
        {"Element_remove", ""},
        {"Element::get_field(double,double,double,double) const", "x [mm], y [mm], z [mm], t [mm/c]",
         "[E [3: V/m], B [3: T]]"},
        {"Element::get_field(VectorNd const &,VectorNd const &,VectorNd const &,VectorNd const &) const",
         "x [mm], y [mm], z [mm], t [mm/c]", "[E [n x 3: V/m], B [n x 3: T]]"},
        {"Aperture::is_particle_inside_aperture(ParticleT const &) const", "particle", "inside [bool]"},
        {"Aperture::is_particle_inside_aperture(Particle const &) const", "particle", "inside [bool]"},
        {"Aperture_get_aperture_area", "", "area [m^2]"},
        {"Visitor::visit(Element *)", "element [called by accept for each element]"},
        {"Visitor::visit(Lattice *)", "lattice [called by accept for each lattice, before its elements]"},
        {"Visitor_should_stop", "", "stop [bool]"},
        {"ConstVisitor::visit(Element const *)", "element [called by accept for each element]"},
        {"ConstVisitor::visit(Lattice const *)", "lattice [called by accept for each lattice, before its elements]"},
        {"ConstVisitor_should_stop", "", "stop [bool]"},
    });
    // Keyed by function name even for overloaded functions, so one note serves all forms. The
    // argument_texts pieces are shared with the placement and misalignment helpers, so a change of
    // wording there shows in their help too.
    t.notes({{"new_Aperture", "An aperture that stops no particle (shape \"none\") until set_aperture\n"
                              "gives it a size."},
             {"Element_set_offsets", "Displaces each placement of the element in its lattice or volume by x, y, z\n"
                                     "and turns it by roll, pitch, yaw about its\n" +
                                         argument_texts::reference_point + ".\n" + argument_texts::finite_offsets},
             {"Element_scatter_element", "Sets the offsets as set_offsets does, to one Gaussian draw of each of\n"
                                         "these standard deviations, turned about the element's\n" +
                                             argument_texts::reference_point + ".\n" +
                                             argument_texts::finite_spreads},
             {"Aperture_set_aperture", argument_texts::aperture_half_widths},
             {"Aperture_set_aperture_x", argument_texts::aperture_half_widths},
             {"Aperture_set_aperture_y", argument_texts::aperture_half_widths},
             {"Element_clear_collective_effects", "Removes every collective effect added to the element."},
             {"Element___assign__", argument_texts::parents_assigned},
             {"Element_remove", "Takes the element out of the lattice or volume that placed it (its first\n"
                                "placement there); an element placed nowhere gives an error message."}});
}
