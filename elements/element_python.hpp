#ifndef HALVEX_ELEMENTS_ELEMENT_PYTHON_HPP
#define HALVEX_ELEMENTS_ELEMENT_PYTHON_HPP

#include <string>
#include <vector>

#include "elements/element.hpp"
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

// The five forms of placing an element (Element_insert, Lattice_append, ...):
// (e), (e, x, y, z [, reference]), (e, x, y, z, roll, pitch, yaw [, reference]),
// reaching `place` with the omitted values 0 and "entrance". `proto` is the
// prototype up to the element parameter, as "Lattice::append(std::shared_ptr< Element const >".
template <class C, class P>
void add_placement_forms(FunctionTable &t, const char *name, const std::string &proto,
                         void (C::*place)(P, double, double, double, double, double, double, const std::string &)) {
    using S = const std::string &;
    using E = NotNone<P>;
    std::vector<std::string> texts; // copied by the table
    texts.reserve(5);
    auto text = [&](const char *rest) { return texts.emplace_back(proto + rest).c_str(); };
    t.method(name, overloads(
        candidate(text(")"), [place](C &c, E q) { (c.*place)(q, 0, 0, 0, 0, 0, 0, "entrance"); }),
        candidate(text(",double,double,double,std::string const &)"),
                  [place](C &c, E q, double x, double y, double z, S ref) { (c.*place)(q, x, y, z, 0, 0, 0, ref); }),
        candidate(text(",double,double,double)"),
                  [place](C &c, E q, double x, double y, double z) { (c.*place)(q, x, y, z, 0, 0, 0, "entrance"); }),
        candidate(text(",double,double,double,double,double,double,std::string const &)"),
                  [place](C &c, E q, double x, double y, double z, double roll, double pitch, double yaw, S ref) {
                      (c.*place)(q, x, y, z, roll, pitch, yaw, ref);
                  }),
        candidate(text(",double,double,double,double,double,double)"),
                  [place](C &c, E q, double x, double y, double z, double roll, double pitch, double yaw) {
                      (c.*place)(q, x, y, z, roll, pitch, yaw, "entrance");
                  })));
}

// Exactly one element gives that element's object; any other count a list
// (elements of unlisted classes as None).
PyObject *make_python_element_list(const std::vector<std::shared_ptr<Element>> &elements);

} // namespace hvxpy

#endif
