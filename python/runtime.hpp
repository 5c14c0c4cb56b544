#ifndef HALVEX_PYTHON_RUNTIME_HPP
#define HALVEX_PYTHON_RUNTIME_HPP

// The binding runtime: one wrapped-pointer object type, a type table, and
// wrappers generated from C++ signatures. This header includes its parts
// (python/runtime/): errors, messages, type_table, objects, values, arrays,
// override_values, arguments, results, overloads, function_table. Every message about a wrong argument
// comes from the parameter's type trait (arg<P>::name()), never from text in a
// wrapper. python/probes.cpp is a compiled, tested example of every idiom.
//
// Worked example (the pattern every *_python.cpp follows):
//
//   #include "python/runtime.hpp"
//   using namespace hvxpy;
//
//   void add_widget_functions(FunctionTable &t) {
//       // a plain class (Python holds it by raw pointer) and a shared class
//       // (Python holds a heap std::shared_ptr); bases<> gives the casts.
//       // Registration also makes delete_X, X_swigregister and X_swiginit.
//       t.plain_class<Widget>("Widget");
//       t.shared_class<Gadget>("Gadget").bases<GadgetBase>();
//       t.shared_class<Pic>("Pic_FreeSpace", "Pic< Coulomb >");  // Python name, C++ name for messages
//
//       // constructor with overloads: candidates grouped by count, tried in
//       // order; the prototypes are the library's declarations.
//       t.constructor<Widget>("new_Widget", overloads(
//           candidate("Widget::Widget(MatrixNd const &)", ctor<Widget, const MatrixNd &>()),
//           candidate("Widget::Widget(size_t,double)", ctor<Widget, size_t, double>()),
//           candidate("Widget::Widget()", ctor<Widget>())));
//
//       // methods: the object is argument 1 ('Widget *' or 'Widget const *')
//       t.method("Widget_scale", &Widget::scale);                 // double scale(double)
//       t.method("Widget_get_matrix", &Widget::get_matrix);       // MatrixNd -> float64 (r, c) array
//       t.method("Widget_get_phase_space", overloads(
//           candidate("Widget::get_phase_space(char const *) const",
//                     [](const Widget &w, const char *f) { return w.get_phase_space(f); }),
//           candidate("Widget::get_phase_space() const",
//                     [](const Widget &w) { return w.get_phase_space(); })));
//       t.method("Widget_save", [](Widget &w, CFileName f) { return w.save(f); }); // str, bytes, os.PathLike
//
//       // data member: Widget_width_get / Widget_width_set (None object: no-op)
//       t.member("Widget_width", &Widget::width);
//
//       // a view into a container: the item keeps its container alive and
//       // re-checks its index on every use (IndexError once it is gone)
//       t.items<Widget, Part>([](Widget &w, size_t i) { return i < w.parts.size() ? &w.parts[i] : nullptr; });
//       t.method("Widget___getitem__", [](Widget &, size_t i) { return Item<Widget, Part>{i}; });
//
//       // shared class: constructors return T*; the runtime adopts it into a
//       // shared_ptr (which also sets enable_shared_from_this)
//       t.constructor<Gadget>("new_Gadget", ctor<Gadget, double>());
//       t.method("Gadget_get_base", [](Gadget &g) { return g.base_ptr(); }); // shared_ptr<T> -> new owner
//       t.shared_class<Element>("Element").downcasts<Quadrupole, Drift>();  // results by most derived class
//   }
//
// and python/module.cpp calls add_widget_functions(table) (declared in
// python/registration.hpp).
//
// Parameters (arg<P>): double, float, int, long, size_t, unsigned int, bool,
// char const * (None -> nullptr), std::string const & (None -> null reference),
// FileName and CFileName (file names: str, bytes, os.PathLike; NUL -> ValueError),
// MatrixNd (const &), VectorNd const &, std::vector<double> const &,
// std::vector<std::complex<double>> const &, StaticVector<N> const &,
// Mesh1d/2d/3d and ComplexMesh1d/2d/3d const &, T * / T const * (None ->
// nullptr), T & / T const & (None refused), T by value (a copy),
// std::shared_ptr<T>, std::optional<X> (may be left out: "at least"),
// Named<T, "declared name"> (size_t vs 'unsigned long'), NotNone<T>,
// PyObject * (as is).
// Results: void -> None; numbers, bools, strings (surrogateescape); MatrixNd
// -> (r, c); std::vector<MatrixNd> -> (n, r, c); VectorNd, std::vector<double>,
// StaticVector<N> -> (n, 1) columns; Flat<N> -> (N,); StaticMatrix -> (R, C);
// FieldPair<T> -> [E, B]; meshes -> arrays; std::shared_ptr<T> -> a new owner;
// std::vector<std::shared_ptr<T>> -> list; a class by value -> an owning heap
// copy; T * / T & -> a non-owning object that keeps argument 1 alive and
// raises IndexError once argument 1 is deleted (a shared T * shares its
// ownership instead);
// Owned<T>{p} -> Python takes p over; Item<C, I>{i} -> a view;
// std::tuple<A, B...> -> list of values.
// Exceptions: every call is wrapped (translate_current_exception); throw
// python_error_already_set after a Python error; raise_wrapped_exception(e)
// gives RuntimeError carrying an opaque handle of e.

#include "python/runtime/errors.hpp"
#include "python/runtime/messages.hpp"
#include "python/runtime/type_table.hpp"
#include "python/runtime/objects.hpp"
#include "python/runtime/values.hpp"
#include "python/runtime/arrays.hpp"
#include "python/runtime/override_values.hpp"
#include "python/runtime/arguments.hpp"
#include "python/runtime/results.hpp"
#include "python/runtime/overloads.hpp"
#include "python/runtime/function_table.hpp"

#endif
