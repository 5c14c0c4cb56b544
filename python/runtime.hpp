#ifndef HALVEX_PYTHON_RUNTIME_HPP
#define HALVEX_PYTHON_RUNTIME_HPP

// The binding runtime: one wrapped-pointer object type, a type table, and
// wrappers generated from C++ signatures. Every message about a wrong argument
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
//       t.method("Widget_save", [](Widget &w, const FileName &f) { return w.save(f); }); // NUL -> ValueError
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
// FileName, MatrixNd (const &), VectorNd const &, std::vector<double> const &,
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
// copy; T * / T & -> a non-owning object that keeps argument 1 alive;
// Owned<T>{p} -> Python takes p over; Item<C, I>{i} -> a view;
// std::tuple<A, B...> -> list of values.
// Exceptions: every call is wrapped (translate_current_exception); throw
// python_error_already_set after a Python error; raise_wrapped_exception(e)
// gives RuntimeError carrying an opaque handle of e.

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "numerics/fftw_types.hpp"
#include "numerics/matrixnd.hpp"
#include "numerics/mesh.hpp"
#include "numerics/static_vector.hpp"
#include "numerics/vectornd.hpp"

namespace hvxpy {

// ---------------------------------------------------------------- error codes

enum ErrorCode : int {
    OK = 0,
    ERR_UNKNOWN = -1, // reported as a type error
    ERR_IO = -2,
    ERR_INDEX = -4,
    ERR_TYPE = -5,
    ERR_DIVISION_BY_ZERO = -6,
    ERR_OVERFLOW = -7,
    ERR_SYNTAX = -8,
    ERR_VALUE = -9,
    ERR_SYSTEM = -10,
    ERR_ATTRIBUTE = -11,
    ERR_MEMORY = -12,
    ERR_NULL_REFERENCE = -13,
    ERR_EMBEDDED_NUL = -50,   // ValueError, as Python's own open() refuses such names
    ERR_PYTHON_SET = -100,    // the conversion has set its own Python error
};

PyObject *python_exception_for_error_code(int code);

// Raises the argument error of `code` for argument `position` (1-based).
void raise_argument_error(int code, const char *function, int position, const std::string &type_name);
// Raises the error of a module variable's setter ("in variable '...' of type '...'").
void raise_variable_error(int code, const char *variable, const char *type_name);

bool type_error_is_pending();
// TypeError with `text`, or a pending TypeError extended by it.
void raise_or_extend_type_error(const std::string &text);

// Unpacks a tuple into objs[0..max) (rest null); returns count + 1, or 0
// with TypeError/SystemError raised.
Py_ssize_t unpack_argument_tuple(PyObject *args, const char *name, Py_ssize_t min, Py_ssize_t max,
                                 PyObject **objs);

// ------------------------------------------------------------------ type table

struct TypeInfo;
using Upcast = void *(*)(void *);

struct BaseLink {
    TypeInfo *base;
    Upcast cast;
};

struct TypeInfo {
    std::string cpp_name;      // as the messages spell it: "Bunch6d", "Plasma::Cell"
    std::string python_name;   // proxy class name; empty for opaque handles
    bool shared = false;       // held through std::shared_ptr
    PyObject *proxy_class = nullptr;
    // A proxy class that does not derive from the wrapped-pointer type keeps
    // the wrapped object in its instances' `this` attribute.
    bool proxy_holds_this = false;
    void (*destroy)(void *) = nullptr;                   // plain: delete T
    void *(*copy)(const void *) = nullptr;               // plain: new T(*p)
    std::shared_ptr<void> (*adopt)(void *) = nullptr;    // shared: shared_ptr<T>(p)
    std::vector<BaseLink> bases;
    // For polymorphic shared results: the registered class of the object's
    // dynamic type and the object's address as that type; nullptr gives None.
    TypeInfo *(*most_derived)(void *address, void **derived_address) = nullptr;
    std::string demangled_fallback;
};

std::string demangle(const char *mangled);

// One entry per C++ type (cv dropped), created on first use.
template <class T> TypeInfo &type_info_of() {
    static TypeInfo info = [] {
        TypeInfo i;
        i.demangled_fallback = demangle(typeid(T).name());
        return i;
    }();
    return info;
}

template <class T> inline const std::string &cpp_name_of() {
    const TypeInfo &i = type_info_of<std::remove_cv_t<T>>();
    return i.cpp_name.empty() ? i.demangled_fallback : i.cpp_name;
}

// All types with a Python name, in registration order.
std::vector<TypeInfo *> &registered_types();

// Address of an object of type `from` seen as `to`, following the base casts;
// false when `to` is not `from` or one of its bases.
bool upcast_address(TypeInfo *from, void *address, TypeInfo *to, void **out);

// ------------------------------------------------------- wrapped-pointer object

using ViewAccess = void *(*)(void *container, size_t index);

struct WrappedObject {
    PyObject_HEAD
    void *ptr;       // plain: T*; shared: std::shared_ptr<void>* holder (stored pointer is a T*)
    TypeInfo *type;
    int own;
    int may_own; // made as the owner and not given away since: own may be set again
    // a view: item `index` of the container held by `owner`
    PyObject *owner;
    TypeInfo *owner_type;
    ViewAccess access;
    size_t index;
    // a result that refers into `owner` without being an item (a T& or T*
    // into argument 1): `owner` as `owner_type` stood at this address when the
    // result was made; a use after the owner is gone or moved raises.
    void *owner_address;
};

PyTypeObject *wrapped_pointer_type();
bool is_wrapped(PyObject *o);
// The wrapped object of `o`: `o` itself, or the wrapped object that a proxy
// instance holds as its `this` attribute; nullptr otherwise (no error set).
// A `this` read from `o` is held until the innermost ArgumentScope ends, as a
// property or __getattr__ may have made it for this read alone.
WrappedObject *wrapped_of(PyObject *o);

// The lifetime of the `this` objects that wrapped_of reads during one call:
// every wrapper call runs inside one (scopes nest, one list per thread).
class ArgumentScope {
    size_t mark;

public:
    ArgumentScope();
    ~ArgumentScope();
    ArgumentScope(const ArgumentScope &) = delete;
    ArgumentScope &operator=(const ArgumentScope &) = delete;
};

// Address of the library object (as w->type), or nullptr with IndexError set
// for a stale view / nullptr without error for a deleted object.
void *object_address(WrappedObject *w);

// Conversions of library objects. `target` is the expected class; out may be
// null (a test). None gives a null pointer (code 0); the _not_none twin gives
// ERR_NULL_REFERENCE for None.
int convert_python_to_pointer(PyObject *o, TypeInfo *target, void **out);
int convert_python_to_pointer_not_none(PyObject *o, TypeInfo *target, void **out);
// Also clears the object's owns flag (the caller destroys the object).
int convert_python_to_pointer_disown(PyObject *o, TypeInfo *target, void **out);
// Shared classes: a shared_ptr<void> whose stored pointer is the object's
// address as `target` (sharing ownership with the Python object's holder).
int convert_python_to_shared(PyObject *o, TypeInfo *target, std::shared_ptr<void> *out);

// Results. For a shared type `ptr` is a heap std::shared_ptr<void>* holder.
PyObject *make_python_object_owned(void *ptr, TypeInfo *type);     // instance of the proxy class
PyObject *make_python_object_owned_raw(void *ptr, TypeInfo *type); // bare object (constructors)
// Never deletes; keeps `owner` (if any) alive while it lives, and looks it up
// on every use: once the owner is deleted the object raises IndexError, as a
// view of a deleted container does.
PyObject *make_python_object_borrowed(void *ptr, TypeInfo *type, PyObject *owner = nullptr);
// A T* or T& result that refers into `owner` (argument 1, may be null): for a
// plain class a borrowed object as above; for a shared class one that shares
// the owner's ownership when the owner is shared too (else it never deletes).
PyObject *make_python_object_into(void *ptr, TypeInfo *type, PyObject *owner);
PyObject *make_python_object_shared(std::shared_ptr<void> sp, TypeInfo *type);
PyObject *make_python_view(PyObject *owner, TypeInfo *owner_type, TypeInfo *item_type, ViewAccess access,
                           size_t index);
// A result of several values: the first alone, a list from the second on.
PyObject *append_output_value(PyObject *result, PyObject *value);

// ------------------------------------------------------- value conversions

int is_convertible_to_double(PyObject *o);
int convert_python_to_double(PyObject *o, double *out);
int convert_python_to_float(PyObject *o, float *out);
int convert_python_to_size(PyObject *o, size_t *out);
int convert_python_to_long(PyObject *o, long *out);
int convert_python_to_int(PyObject *o, int *out);
int convert_python_to_unsigned_int(PyObject *o, unsigned int *out);
int convert_python_to_bool(PyObject *o, bool *out);
// No copy: the text lives as long as the str. *size is the length plus one.
int convert_python_to_c_string(PyObject *o, const char **out, Py_ssize_t *size = nullptr);
// None gives ERR_NULL_REFERENCE.
int convert_python_to_std_string(PyObject *o, std::string *out);

PyObject *make_python_string(const std::string &s);
PyObject *make_python_string(const char *s);

// NumPy exchange (python/numpy_exchange.cpp)
bool is_numpy_array(PyObject *o);
int convert_python_to_matrix(PyObject *o, MatrixNd &m);
int convert_python_to_vector(PyObject *o, std::vector<double> &v);
int convert_python_to_vector(PyObject *o, VectorNd &v);
int convert_python_to_complex_vector(PyObject *o, std::vector<std::complex<double>> &v);
// Matrix test of overload dispatch: any array or any float.
bool matrix_argument_test(PyObject *o);
PyObject *make_python_array_from_matrix(const MatrixNd &m);
PyObject *make_python_array_from_matrices(const MatrixNd *m, size_t n);
PyObject *make_python_column(const double *values, size_t n);
PyObject *make_python_complex_column(const std::complex<double> *values, size_t n);
PyObject *make_python_flat_array(const double *values, size_t n);
PyObject *make_python_array(int ndim, const Py_ssize_t *shape, const double *values);
PyObject *make_python_complex_array(int ndim, const Py_ssize_t *shape, const std::complex<double> *values);
// Small vector argument: the first n values along the first axis of a 1-D or
// 2-D array; its overload test wants shape (n,) or (n, 1).
int convert_python_to_small_vector(PyObject *o, size_t n, double *out);
bool small_vector_test(PyObject *o, size_t n);
// Mesh arguments: an array of exactly `ndim` dimensions; dims[0..ndim) and the
// values in C order (node (i, j, k) at (i*L1 + j)*L2 + k).
int convert_python_to_real_mesh(PyObject *o, int ndim, size_t *dims, std::vector<double> &values);
int convert_python_to_complex_mesh(PyObject *o, int ndim, size_t *dims, std::vector<std::complex<double>> &values);
// Overload tests: floating (complex: floating or complex) element type that
// converts to `ndim` dimensions.
bool real_mesh_test(PyObject *o, int ndim);
bool complex_mesh_test(PyObject *o, int ndim);
// Reads an array as float64 (or complex128) with ndim_min..ndim_max
// dimensions, C order; returns a new reference or null with NumPy's error set.
PyObject *numpy_array_from_object(PyObject *o, bool complex, int ndim_min, int ndim_max);
int numpy_ndim(PyObject *array);
Py_ssize_t numpy_dim(PyObject *array, int i);
Py_ssize_t numpy_stride(PyObject *array, int i);
char *numpy_data(PyObject *array);
int numpy_type_number(PyObject *array);

// Values that methods written in Python return to the library.
// A force: read like a matrix argument; other than 3 columns writes
// "The force matrix must be a 3-column Numpy array.\n" on HVX::error() and
// leaves `force` empty. 0, or -1 with a Python error set.
int convert_python_force(PyObject *array, MatrixNd &force);
// A field pair (E, B): a tuple or list of two arrays, each read as exactly
// 1-D float64, first three values. Any other form writes "Return value must be
// a tuple (Numpy array, Numpy array).\n" on HVX::error() and gives zero fields.
void convert_python_field_pair(PyObject *result, double *E, double *B);
// compute_force: an array, or a tuple/list (array, bunch). `bunch_name` is the
// bunch class's name in the messages. 0, or -1 with a Python error set.
int split_force_result(PyObject *result, const char *bunch_name, PyObject **force, PyObject **bunch);
void raise_second_element_error(const char *bunch_name);

template <class Bunch>
int convert_compute_force_result(PyObject *result, const char *bunch_name, MatrixNd &force,
                                 std::optional<Bunch> &secondary) {
    PyObject *force_object = nullptr, *bunch_object = nullptr;
    if (split_force_result(result, bunch_name, &force_object, &bunch_object) < 0)
        return -1;
    const Bunch *bunch = nullptr;
    if (bunch_object) {
        void *p = nullptr;
        if (convert_python_to_pointer_not_none(bunch_object, &type_info_of<Bunch>(), &p) != OK || !p) {
            raise_second_element_error(bunch_name);
            return -1;
        }
        bunch = static_cast<const Bunch *>(p);
    }
    if (convert_python_force(force_object, force) < 0)
        return -1;
    if (bunch)
        secondary.emplace(*bunch);
    else
        secondary.reset();
    return 0;
}

// Holds the interpreter lock for a call into Python from any thread.
class InterpreterLock {
    PyGILState_STATE state;

public:
    InterpreterLock() : state(PyGILState_Ensure()) {}
    ~InterpreterLock() { PyGILState_Release(state); }
    InterpreterLock(const InterpreterLock &) = delete;
    InterpreterLock &operator=(const InterpreterLock &) = delete;
};

// ------------------------------------------------------- exception translation

// Thrown by code that has set a Python error (Python overrides, conversions).
struct python_error_already_set {};

// Turns the exception in flight into a Python error (a pending one is kept).
void translate_current_exception();

// RuntimeError whose single argument is an owning opaque handle of `e`
// (E registered with FunctionTable::opaque). Returns nullptr for the wrapper.
template <class E> PyObject *raise_wrapped_exception(const E &e) {
    PyObject *handle = make_python_object_owned(new E(e), &type_info_of<E>());
    if (handle) {
        PyErr_SetObject(PyExc_RuntimeError, handle);
        Py_DECREF(handle);
    }
    return nullptr;
}

// ------------------------------------------------------- parameter traits

// arg<P>: how a parameter declared as P is converted.
//   static std::string name()   its declared type for messages
//   static bool check(PyObject*) the overload test
//   int convert(PyObject*)      0 or an error code
//   get()                       the value passed to the library
// `optional` parameters may be missing.

template <class P> struct arg;

namespace detail {
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
} // namespace detail

template <class P> inline constexpr bool is_optional_parameter = detail::is_optional<std::remove_cvref_t<P>>::value;

#define HVXPY_NUMBER_ARG(TYPE, NAME, CONVERT)                                                                  \
    template <> struct arg<TYPE> {                                                                             \
        TYPE v{};                                                                                              \
        static std::string name() { return NAME; }                                                             \
        static bool check(PyObject *o) { return CONVERT(o, nullptr) == 0; }                                    \
        int convert(PyObject *o) { return CONVERT(o, &v); }                                                    \
        TYPE get() const { return v; }                                                                         \
    };                                                                                                         \
    template <> struct arg<const TYPE &> : arg<TYPE> {                                                         \
        static std::string name() { return NAME " const &"; }                                                  \
        const TYPE &get() const { return v; }                                                                  \
    };

HVXPY_NUMBER_ARG(double, "double", convert_python_to_double)
HVXPY_NUMBER_ARG(float, "float", convert_python_to_float)
HVXPY_NUMBER_ARG(size_t, "size_t", convert_python_to_size)
HVXPY_NUMBER_ARG(long, "long", convert_python_to_long)
HVXPY_NUMBER_ARG(int, "int", convert_python_to_int)
HVXPY_NUMBER_ARG(unsigned int, "unsigned int", convert_python_to_unsigned_int)
HVXPY_NUMBER_ARG(bool, "bool", convert_python_to_bool)
#undef HVXPY_NUMBER_ARG

// A parameter whose declared name differs from what its C++ type would give
// (size_t and unsigned long are one type): Named<unsigned long, "unsigned long">.
template <size_t N> struct FixedString {
    char text[N];
    constexpr FixedString(const char (&s)[N]) {
        for (size_t i = 0; i < N; ++i)
            text[i] = s[i];
    }
};

template <class T, FixedString Name> struct Named {
    T value;
    operator T() const { return value; }
};

template <class T, FixedString Name> struct arg<Named<T, Name>> : arg<T> {
    static std::string name() { return Name.text; }
    Named<T, Name> get() const { return {arg<T>::get()}; }
};

template <> struct arg<const char *> {
    const char *v = nullptr;
    static std::string name() { return "char const *"; }
    static bool check(PyObject *o) { return o == Py_None || PyUnicode_Check(o); }
    int convert(PyObject *o);
    const char *get() const { return v; }
};

template <> struct arg<std::string> {
    std::string v;
    static std::string name() { return "std::string"; }
    static bool check(PyObject *o) { return o == Py_None || PyUnicode_Check(o); }
    int convert(PyObject *o) { return convert_python_to_std_string(o, &v); }
    std::string get() const { return v; }
};
template <> struct arg<const std::string &> : arg<std::string> {
    static std::string name() { return "std::string const &"; }
    const std::string &get() const { return v; }
};

// A file name: refuses an embedded NUL with ValueError. Binds to
// `const std::string &` parameters.
struct FileName : std::string {};
template <> struct arg<const FileName &> {
    FileName v;
    static std::string name() { return "std::string const &"; }
    static bool check(PyObject *o) { return o == Py_None || PyUnicode_Check(o); }
    int convert(PyObject *o);
    const FileName &get() const { return v; }
};

template <class T> struct arg<std::optional<T>> : arg<T> {
    bool present = false;
    int convert(PyObject *o) {
        present = true;
        return arg<T>::convert(o);
    }
    std::optional<std::remove_cvref_t<T>> get() const {
        if (!present)
            return std::nullopt;
        return arg<T>::get();
    }
};

// Raw access for the rare wrapper that needs the Python object itself.
template <> struct arg<PyObject *> {
    PyObject *v = nullptr;
    static std::string name() { return "PyObject *"; }
    static bool check(PyObject *) { return true; }
    int convert(PyObject *o) {
        v = o;
        return 0;
    }
    PyObject *get() const { return v; }
};

// ---- NumPy values

template <> struct arg<const MatrixNd &> {
    MatrixNd v;
    static std::string name() { return "MatrixNd const &"; }
    static bool check(PyObject *o) { return matrix_argument_test(o); }
    int convert(PyObject *o) { return convert_python_to_matrix(o, v); }
    const MatrixNd &get() const { return v; }
};
template <> struct arg<MatrixNd> : arg<const MatrixNd &> {
    static std::string name() { return "MatrixNd"; }
    MatrixNd get() { return std::move(v); } // converted for this call only
};

template <> struct arg<const VectorNd &> {
    VectorNd v;
    static std::string name() { return "VectorNd const &"; }
    static bool check(PyObject *o) { return matrix_argument_test(o); }
    int convert(PyObject *o) { return convert_python_to_vector(o, v); }
    const VectorNd &get() const { return v; }
};

template <> struct arg<const std::vector<double> &> {
    std::vector<double> v;
    static std::string name() { return "std::vector< double > const &"; }
    static bool check(PyObject *o) { return matrix_argument_test(o); }
    int convert(PyObject *o) { return convert_python_to_vector(o, v); }
    const std::vector<double> &get() const { return v; }
};

template <> struct arg<const std::vector<std::complex<double>> &> {
    std::vector<std::complex<double>> v;
    static std::string name() { return "std::vector< std::complex< double > > const &"; }
    static bool check(PyObject *o) { return is_numpy_array(o); }
    int convert(PyObject *o) { return convert_python_to_complex_vector(o, v); }
    const std::vector<std::complex<double>> &get() const { return v; }
};

template <size_t N> struct arg<const StaticVector<N> &> {
    StaticVector<N> v;
    static std::string name() { return "StaticVector< " + std::to_string(N) + " > const &"; }
    static bool check(PyObject *o) { return small_vector_test(o, N); }
    int convert(PyObject *o) { return convert_python_to_small_vector(o, N, v.data()); }
    const StaticVector<N> &get() const { return v; }
};
template <size_t N> struct arg<StaticVector<N>> : arg<const StaticVector<N> &> {
    static std::string name() { return "StaticVector< " + std::to_string(N) + " >"; }
    StaticVector<N> get() const { return this->v; }
};

// Meshes: an array of exactly D dimensions (float64 or complex128 cast), node
// (i, j, k) = element [i, j, k].
template <class M, int D, FixedString Name> struct mesh_arg {
    using value_type = typename M::value_type;
    static constexpr bool complex = !std::is_same_v<value_type, double>;
    M v;
    static std::string name() { return std::string(Name.text) + " const &"; }
    static bool check(PyObject *o) { return complex ? complex_mesh_test(o, D) : real_mesh_test(o, D); }
    int convert(PyObject *o) {
        size_t dims[3] = {1, 1, 1};
        std::conditional_t<complex, std::vector<std::complex<double>>, std::vector<double>> values;
        int code;
        if constexpr (complex)
            code = convert_python_to_complex_mesh(o, D, dims, values);
        else
            code = convert_python_to_real_mesh(o, D, dims, values);
        if (code != OK)
            return code;
        if constexpr (D == 1)
            v = M(dims[0]);
        else if constexpr (D == 2)
            v = M(dims[0], dims[1]);
        else
            v = M(dims[0], dims[1], dims[2]);
        value_type *out = v.data();
        for (size_t i = 0; i < values.size(); ++i)
            if constexpr (complex)
                out[i] = value_type(values[i].real(), values[i].imag());
            else
                out[i] = values[i];
        return OK;
    }
    const M &get() const { return v; }
};
template <> struct arg<const Mesh1d &> : mesh_arg<Mesh1d, 1, "Mesh1d"> {};
template <> struct arg<const Mesh2d &> : mesh_arg<Mesh2d, 2, "Mesh2d"> {};
template <> struct arg<const Mesh3d &> : mesh_arg<Mesh3d, 3, "Mesh3d"> {};
template <> struct arg<const ComplexMesh1d &> : mesh_arg<ComplexMesh1d, 1, "ComplexMesh1d"> {};
template <> struct arg<const ComplexMesh2d &> : mesh_arg<ComplexMesh2d, 2, "ComplexMesh2d"> {};
template <> struct arg<const ComplexMesh3d &> : mesh_arg<ComplexMesh3d, 3, "ComplexMesh3d"> {};

// A parameter that refuses None with the parameter's TypeError (for library
// functions that need the value).
template <class T> struct NotNone {
    T value;
    operator T() const { return value; }
};
template <class T> struct arg<NotNone<T>> : arg<T> {
    int convert(PyObject *o) { return o == Py_None ? ERR_TYPE : arg<T>::convert(o); }
    NotNone<T> get() const { return {arg<T>::get()}; }
};

// ---- library objects

namespace detail {
template <class T> struct is_shared_ptr : std::false_type {};
template <class T> struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};
template <class T> std::string const_prefix_name() {
    return cpp_name_of<T>() + (std::is_const_v<T> ? " const" : "");
}
} // namespace detail

template <class T>
    requires std::is_class_v<T>
struct arg<T *> {
    T *v = nullptr;
    static std::string name() { return detail::const_prefix_name<T>() + " *"; }
    static bool check(PyObject *o) {
        return convert_python_to_pointer(o, &type_info_of<std::remove_cv_t<T>>(), nullptr) == 0;
    }
    int convert(PyObject *o) {
        void *p = nullptr;
        int code = convert_python_to_pointer(o, &type_info_of<std::remove_cv_t<T>>(), &p);
        v = static_cast<T *>(p);
        return code;
    }
    T *get() const { return v; }
};

template <class T>
    requires std::is_class_v<T>
struct arg<T &> {
    T *v = nullptr;
    static std::string name() { return detail::const_prefix_name<T>() + " &"; }
    static bool check(PyObject *o) {
        return convert_python_to_pointer_not_none(o, &type_info_of<std::remove_cv_t<T>>(), nullptr) == 0;
    }
    int convert(PyObject *o) {
        void *p = nullptr;
        int code = convert_python_to_pointer_not_none(o, &type_info_of<std::remove_cv_t<T>>(), &p);
        v = static_cast<T *>(p);
        return code;
    }
    T &get() const { return *v; }
};

template <class T> struct arg<std::shared_ptr<T>> {
    std::shared_ptr<T> v;
    static std::string name() { return "std::shared_ptr< " + detail::const_prefix_name<T>() + " >"; }
    static bool check(PyObject *o) {
        return convert_python_to_pointer(o, &type_info_of<std::remove_cv_t<T>>(), nullptr) == 0;
    }
    int convert(PyObject *o) {
        std::shared_ptr<void> sp;
        int code = convert_python_to_shared(o, &type_info_of<std::remove_cv_t<T>>(), &sp);
        if (code == 0)
            v = std::shared_ptr<T>(sp, static_cast<T *>(sp.get()));
        return code;
    }
    std::shared_ptr<T> get() const { return v; }
};
template <class T> struct arg<const std::shared_ptr<T> &> : arg<std::shared_ptr<T>> {
    static std::string name() { return arg<std::shared_ptr<T>>::name() + " const &"; }
    const std::shared_ptr<T> &get() const { return this->v; }
};

// A class by value: the library receives a copy.
template <class P> struct arg {
    static_assert(std::is_class_v<P>, "no conversion for this parameter type");
    P *v = nullptr;
    static std::string name() { return cpp_name_of<P>(); }
    static bool check(PyObject *o) { return convert_python_to_pointer_not_none(o, &type_info_of<P>(), nullptr) == 0; }
    int convert(PyObject *o) {
        void *p = nullptr;
        int code = convert_python_to_pointer_not_none(o, &type_info_of<P>(), &p);
        v = static_cast<P *>(p);
        return code;
    }
    P get() const { return *v; }
};

// The object of a method (argument 1): 'T *' or 'T const *', None refused.
template <class T> struct self_arg_base {
    T *v = nullptr;
    static std::string name() { return detail::const_prefix_name<T>() + " *"; }
    static bool check(PyObject *o) {
        return o != Py_None && convert_python_to_pointer(o, &type_info_of<std::remove_cv_t<T>>(), nullptr) == 0;
    }
    int convert(PyObject *o) {
        void *p = nullptr;
        int code = o == Py_None ? ERR_TYPE : convert_python_to_pointer(o, &type_info_of<std::remove_cv_t<T>>(), &p);
        if (code == 0 && !p && !PyErr_Occurred())
            code = ERR_TYPE; // a deleted object
        v = static_cast<T *>(p);
        return code;
    }
};
template <class T> struct self_arg : self_arg_base<T> { // by value: a copy
    static_assert(std::is_class_v<T>, "the object of a method is a class");
    T get() const { return *this->v; }
};
template <class T> struct self_arg<T &> : self_arg_base<T> {
    T &get() const { return *this->v; }
};
template <class T> struct self_arg<T *> : self_arg_base<T> {
    T *get() const { return this->v; }
};
template <class T> struct self_arg<std::shared_ptr<T>> {
    std::shared_ptr<T> v;
    static std::string name() { return detail::const_prefix_name<T>() + " *"; }
    static bool check(PyObject *o) { return self_arg_base<T>::check(o); }
    int convert(PyObject *o) {
        std::shared_ptr<void> sp;
        int code = o == Py_None ? ERR_TYPE : convert_python_to_shared(o, &type_info_of<std::remove_cv_t<T>>(), &sp);
        if (code == 0 && !sp && !PyErr_Occurred())
            code = ERR_TYPE;
        if (code == 0)
            v = std::shared_ptr<T>(sp, static_cast<T *>(sp.get()));
        return code;
    }
    std::shared_ptr<T> get() const { return v; }
};
template <class T> struct self_arg<const std::shared_ptr<T> &> : self_arg<std::shared_ptr<T>> {};

// The object of a data-member setter: None arrives as a null pointer, so that
// the value is still converted (and refused with its own message) but stored
// nowhere.
template <class T> struct MaybeNone {
    T *ptr;
};
template <class T> struct self_arg<MaybeNone<T>> : self_arg_base<T> {
    static bool check(PyObject *o) { return o == Py_None || self_arg_base<T>::check(o); }
    int convert(PyObject *o) {
        if (o == Py_None) {
            this->v = nullptr;
            return OK;
        }
        return self_arg_base<T>::convert(o);
    }
    MaybeNone<T> get() const { return {this->v}; }
};

// ------------------------------------------------------- result traits

// Item<C, I>{i}: item i of the method's object, as a view (see FunctionTable::items).
template <class C, class I> struct Item {
    size_t index;
};
template <class C, class I> inline I *(*item_access)(C &, size_t) = nullptr;

// Owned<T>{p}: a T* result that Python takes over.
template <class T> struct Owned {
    T *ptr;
};

struct CallContext {
    const char *function;
    PyObject *self; // argument 1 of a method, else null
};

template <class R> struct result;

// Class types converted by value (not wrapped objects) when returned by reference.
template <class T> struct is_value_result : std::false_type {};
template <> struct is_value_result<std::string> : std::true_type {};
template <> struct is_value_result<MatrixNd> : std::true_type {};
template <> struct is_value_result<VectorNd> : std::true_type {};
template <class T> struct is_value_result<std::vector<T>> : std::true_type {};
template <class... T> struct is_value_result<std::tuple<T...>> : std::true_type {};
template <class T> struct is_value_result<std::shared_ptr<T>> : std::true_type {};

template <class R> PyObject *to_python(R &&value, const CallContext &c) {
    return result<std::remove_cvref_t<R>>::make(std::forward<R>(value), c);
}

#define HVXPY_SIMPLE_RESULT(TYPE, EXPR)                                                                        \
    template <> struct result<TYPE> {                                                                          \
        static PyObject *make(TYPE v, const CallContext &) { return EXPR; }                                    \
    };
HVXPY_SIMPLE_RESULT(double, PyFloat_FromDouble(v))
HVXPY_SIMPLE_RESULT(float, PyFloat_FromDouble(v))
HVXPY_SIMPLE_RESULT(int, PyLong_FromLong(v))
HVXPY_SIMPLE_RESULT(long, PyLong_FromLong(v))
HVXPY_SIMPLE_RESULT(unsigned int, PyLong_FromUnsignedLong(v))
HVXPY_SIMPLE_RESULT(unsigned long, PyLong_FromUnsignedLong(v))
HVXPY_SIMPLE_RESULT(bool, PyBool_FromLong(v))
HVXPY_SIMPLE_RESULT(long long, PyLong_FromLongLong(v))
HVXPY_SIMPLE_RESULT(unsigned long long, PyLong_FromUnsignedLongLong(v))
HVXPY_SIMPLE_RESULT(const char *, make_python_string(v))
HVXPY_SIMPLE_RESULT(char *, make_python_string(v))
HVXPY_SIMPLE_RESULT(PyObject *, v)
#undef HVXPY_SIMPLE_RESULT

template <> struct result<std::string> {
    static PyObject *make(const std::string &v, const CallContext &) { return make_python_string(v); }
};
template <> struct result<MatrixNd> {
    static PyObject *make(const MatrixNd &v, const CallContext &) { return make_python_array_from_matrix(v); }
};
template <> struct result<std::vector<MatrixNd>> {
    static PyObject *make(const std::vector<MatrixNd> &v, const CallContext &) {
        return make_python_array_from_matrices(v.data(), v.size());
    }
};
template <> struct result<VectorNd> {
    static PyObject *make(const VectorNd &v, const CallContext &) {
        std::vector<double> values(v.size());
        for (size_t i = 0; i < v.size(); ++i)
            values[i] = v[i];
        return make_python_column(values.data(), values.size());
    }
};
template <> struct result<std::vector<double>> {
    static PyObject *make(const std::vector<double> &v, const CallContext &) {
        return make_python_column(v.data(), v.size());
    }
};
template <> struct result<std::vector<std::complex<double>>> {
    static PyObject *make(const std::vector<std::complex<double>> &v, const CallContext &) {
        return make_python_complex_column(v.data(), v.size());
    }
};

// A StaticVector is a column (n, 1); Flat<N> a one-dimensional (n,) array.
template <size_t N> struct result<StaticVector<N>> {
    static PyObject *make(const StaticVector<N> &v, const CallContext &) { return make_python_column(v.data(), N); }
};
template <size_t N> struct is_value_result<StaticVector<N>> : std::true_type {};
template <size_t N> struct Flat {
    StaticVector<N> v;
};
template <size_t N> struct result<Flat<N>> {
    static PyObject *make(const Flat<N> &f, const CallContext &) { return make_python_flat_array(f.v.data(), N); }
};
template <size_t R, size_t C> struct result<StaticMatrix<R, C>> {
    static PyObject *make(const StaticMatrix<R, C> &m, const CallContext &) {
        const Py_ssize_t shape[2] = {Py_ssize_t(R), Py_ssize_t(C)};
        return make_python_array(2, shape, m.data());
    }
};
template <size_t R, size_t C> struct is_value_result<StaticMatrix<R, C>> : std::true_type {};

// Meshes: a 1-D mesh is a column (n, 1); 2-D and 3-D meshes keep their shape.
template <class M> PyObject *make_mesh_result(const M &m) {
    Py_ssize_t shape[3] = {1, 1, 1};
    int ndim = 2;
    if constexpr (requires { m.size3(); }) {
        shape[0] = Py_ssize_t(m.size1()), shape[1] = Py_ssize_t(m.size2()), shape[2] = Py_ssize_t(m.size3());
        ndim = 3;
    } else if constexpr (requires { m.size2(); }) {
        shape[0] = Py_ssize_t(m.size1()), shape[1] = Py_ssize_t(m.size2());
    } else {
        shape[0] = Py_ssize_t(m.size());
    }
    if constexpr (std::is_same_v<typename M::value_type, double>)
        return make_python_array(ndim, shape, m.data());
    else
        return make_python_complex_array(ndim, shape, reinterpret_cast<const std::complex<double> *>(m.data()));
}
#define HVXPY_MESH_RESULT(TYPE)                                                                                \
    template <> struct result<TYPE> {                                                                          \
        static PyObject *make(const TYPE &m, const CallContext &) { return make_mesh_result(m); }              \
    };                                                                                                         \
    template <> struct is_value_result<TYPE> : std::true_type {};
HVXPY_MESH_RESULT(Mesh1d)
HVXPY_MESH_RESULT(Mesh2d)
HVXPY_MESH_RESULT(Mesh3d)
HVXPY_MESH_RESULT(ComplexMesh1d)
HVXPY_MESH_RESULT(ComplexMesh2d)
HVXPY_MESH_RESULT(ComplexMesh3d)
#undef HVXPY_MESH_RESULT

// Electric and magnetic field: a list of two (3,) arrays, electric first.
template <class T> struct FieldPair {
    StaticVector<3, T> E, B;
};
template <> struct result<FieldPair<double>> {
    static PyObject *make(const FieldPair<double> &f, const CallContext &) {
        PyObject *e = make_python_flat_array(f.E.data(), 3);
        PyObject *b = e ? make_python_flat_array(f.B.data(), 3) : nullptr;
        if (!b) {
            Py_XDECREF(e);
            return nullptr;
        }
        return Py_BuildValue("[NN]", e, b);
    }
};
template <class C>
    requires(sizeof(C) == sizeof(std::complex<double>))
struct result<FieldPair<C>> {
    static PyObject *make(const FieldPair<C> &f, const CallContext &) {
        const Py_ssize_t shape[1] = {3};
        PyObject *e = make_python_complex_array(1, shape, reinterpret_cast<const std::complex<double> *>(f.E.data()));
        PyObject *b =
            e ? make_python_complex_array(1, shape, reinterpret_cast<const std::complex<double> *>(f.B.data()))
              : nullptr;
        if (!b) {
            Py_XDECREF(e);
            return nullptr;
        }
        return Py_BuildValue("[NN]", e, b);
    }
};

template <class... T> struct result<std::tuple<T...>> {
    template <class Tup> static PyObject *make(Tup &&t, const CallContext &c) {
        PyObject *out = nullptr;
        bool failed = false;
        std::apply(
            [&](auto &&...item) {
                auto add = [&](auto &&x) {
                    if (failed)
                        return;
                    PyObject *v = to_python(std::forward<decltype(x)>(x), c);
                    if (!v) {
                        failed = true;
                        return;
                    }
                    out = append_output_value(out, v);
                };
                (add(std::forward<decltype(item)>(item)), ...);
            },
            std::forward<Tup>(t));
        if (failed) {
            Py_XDECREF(out);
            return nullptr;
        }
        if (!out)
            Py_RETURN_NONE;
        return out;
    }
};

template <class T> struct result<std::shared_ptr<T>> {
    static PyObject *make(const std::shared_ptr<T> &v, const CallContext &) {
        if (!v)
            Py_RETURN_NONE;
        using U = std::remove_cv_t<T>;
        return make_python_object_shared(std::shared_ptr<void>(v, const_cast<U *>(v.get())), &type_info_of<U>());
    }
};

template <class T> struct result<std::vector<std::shared_ptr<T>>> {
    static PyObject *make(const std::vector<std::shared_ptr<T>> &v, const CallContext &c) {
        PyObject *list = PyList_New(Py_ssize_t(v.size()));
        if (!list)
            return nullptr;
        for (size_t i = 0; i < v.size(); ++i) {
            PyObject *item = result<std::shared_ptr<T>>::make(v[i], c);
            if (!item) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, Py_ssize_t(i), item);
        }
        return list;
    }
};

// A pointer (or reference) into library storage: a non-owning object.
template <class T>
    requires std::is_class_v<T>
struct result<T *> {
    static PyObject *make(T *v, const CallContext &c) {
        using U = std::remove_cv_t<T>;
        if (!v)
            Py_RETURN_NONE;
        return make_python_object_into(const_cast<U *>(v), &type_info_of<U>(), c.self);
    }
};

template <class T> struct result<Owned<T>> {
    static PyObject *make(Owned<T> v, const CallContext &) {
        if (!v.ptr)
            Py_RETURN_NONE;
        TypeInfo *t = &type_info_of<T>();
        if (t->shared)
            return make_python_object_shared(std::shared_ptr<T>(v.ptr), t);
        return make_python_object_owned(v.ptr, t);
    }
};

template <class C, class I> struct result<Item<C, I>> {
    static PyObject *make(Item<C, I> v, const CallContext &c) {
        ViewAccess access = [](void *container, size_t index) -> void * {
            return item_access<C, I>(*static_cast<C *>(container), index);
        };
        return make_python_view(c.self, &type_info_of<C>(), &type_info_of<I>(), access, v.index);
    }
};

// A class by value: an owning heap copy.
template <class R> struct result {
    static_assert(std::is_class_v<R>, "no conversion for this result type");
    template <class V> static PyObject *make(V &&v, const CallContext &) {
        TypeInfo *t = &type_info_of<R>();
        if (t->shared)
            return make_python_object_shared(std::make_shared<R>(std::forward<V>(v)), t);
        return make_python_object_owned(new R(std::forward<V>(v)), t);
    }
};

// References returned by a library function: values of value types are
// copied; class objects become non-owning objects that keep the method's
// object (whose storage they usually point into) alive.
template <class R> PyObject *result_to_python(R &&value, const CallContext &c) {
    using D = std::remove_cvref_t<R>;
    if constexpr (std::is_lvalue_reference_v<R> && std::is_class_v<D> && !is_value_result<D>::value)
        return make_python_object_into(const_cast<D *>(&value), &type_info_of<D>(), c.self);
    else
        return to_python(std::forward<R>(value), c);
}

// ------------------------------------------------------- callables

namespace detail {
template <class F> struct callable_traits : callable_traits<decltype(&F::operator())> {};
template <class R, class... A> struct callable_traits<R (*)(A...)> {
    using result = R;
    using params = std::tuple<A...>;
};
template <class R, class... A> struct callable_traits<R (*)(A...) noexcept> : callable_traits<R (*)(A...)> {};
template <class R, class C, class... A> struct callable_traits<R (C::*)(A...) const> {
    using result = R;
    using params = std::tuple<A...>;
};
template <class R, class C, class... A> struct callable_traits<R (C::*)(A...)> {
    using result = R;
    using params = std::tuple<A...>;
};
template <class R, class C, class... A>
struct callable_traits<R (C::*)(A...) const noexcept> : callable_traits<R (C::*)(A...) const> {};
template <class R, class C, class... A>
struct callable_traits<R (C::*)(A...) noexcept> : callable_traits<R (C::*)(A...)> {};

// A member function pointer as a callable whose first parameter is the object.
template <class M> struct member_function;
#define HVXPY_MEMBER_FUNCTION(CV, NOEXCEPT)                                                                    \
    template <class R, class C, class... A> struct member_function<R (C::*)(A...) CV NOEXCEPT> {               \
        R (C::*pm)(A...) CV NOEXCEPT;                                                                          \
        R operator()(CV C &self, A... a) const { return (self.*pm)(std::forward<A>(a)...); }                   \
    };
HVXPY_MEMBER_FUNCTION(, )
HVXPY_MEMBER_FUNCTION(const, )
HVXPY_MEMBER_FUNCTION(, noexcept)
HVXPY_MEMBER_FUNCTION(const, noexcept)
#undef HVXPY_MEMBER_FUNCTION

template <class F> auto as_callable(F f) {
    if constexpr (std::is_member_function_pointer_v<F>)
        return member_function<F>{f};
    else
        return f;
}
} // namespace detail

// Candidate of an overloaded function: the library's prototype and a callable.
// The overload text lists candidates in declaration order; where a function is
// dispatched in another order, `tried_first()` moves a candidate ahead of the
// others of its argument count.
template <class F> struct Candidate {
    const char *prototype;
    F f;
    int order = 0;
    Candidate tried_first() const {
        Candidate c = *this;
        c.order = -1;
        return c;
    }
};
template <class F> Candidate<F> candidate(const char *prototype, F f) { return {prototype, f}; }

template <class... C> struct Overloads {
    std::tuple<C...> candidates;
};
template <class... C> Overloads<C...> overloads(C... c) { return {std::tuple<C...>(c...)}; }

// new T(args...) as a constructor candidate.
template <class T, class... A> auto ctor() {
    return [](A... a) -> T * { return new T(std::forward<A>(a)...); };
}

enum class Kind { function, method, constructor };

// One callable form of a Python function.
struct Invoker {
    virtual ~Invoker() = default;
    Py_ssize_t min_args = 0, max_args = 0;
    std::string prototype;
    int order = 0; // rank within its argument count; ties keep declaration order
    bool refers_into_object = false; // a method whose result is a T& or T* (into argument 1)
    virtual PyObject *call(const char *name, PyObject *const *args, Py_ssize_t n) = 0;
    virtual bool test(size_t position, PyObject *o) const = 0;
    virtual std::string parameter_name(size_t position) const = 0;
};

PyObject *finish_constructor(void *object, TypeInfo *type);

template <Kind K, class F, class R, class... P> class TypedInvoker final : public Invoker {
    F f;

    template <size_t I> using param = std::tuple_element_t<I, std::tuple<P...>>;
    template <size_t I>
    using conv = std::conditional_t<K == Kind::method && I == 0, self_arg<param<I>>, arg<param<I>>>;

    template <size_t... I> PyObject *invoke(const char *name, PyObject *const *args, Py_ssize_t n,
                                            std::index_sequence<I...>) {
        std::tuple<conv<I>...> cv;
        int failed_at = -1, code = 0;
        [[maybe_unused]] auto one = [&](auto &c, size_t i) {
            if (failed_at >= 0 || Py_ssize_t(i) >= n)
                return;
            code = c.convert(args[i]);
            if (code != 0)
                failed_at = int(i);
        };
        (one(std::get<I>(cv), I), ...);
        if (failed_at >= 0) {
            std::string type_name;
            ((I == size_t(failed_at) ? (void)(type_name = conv<I>::name()) : (void)0), ...);
            raise_argument_error(code, name, failed_at + 1, type_name);
            return nullptr;
        }
        CallContext ctx{name, K == Kind::method && n > 0 ? args[0] : nullptr};
        if constexpr (K == Kind::constructor) {
            using T = std::remove_cv_t<std::remove_pointer_t<R>>;
            static_assert(std::is_pointer_v<R>, "constructor candidates return T*");
            T *object = f(static_cast<P>(std::get<I>(cv).get())...);
            return finish_constructor(object, &type_info_of<T>());
        } else if constexpr (std::is_void_v<R>) {
            f(static_cast<P>(std::get<I>(cv).get())...);
            Py_RETURN_NONE;
        } else {
            return result_to_python<R>(f(static_cast<P>(std::get<I>(cv).get())...), ctx);
        }
    }

    template <size_t... I>
    bool test_at(size_t position, [[maybe_unused]] PyObject *o, std::index_sequence<I...>) const {
        bool ok = true;
        ((I == position ? (void)(ok = conv<I>::check(o)) : (void)0), ...);
        return ok;
    }
    template <size_t... I> std::string name_at(size_t position, std::index_sequence<I...>) const {
        std::string s;
        ((I == position ? (void)(s = conv<I>::name()) : (void)0), ...);
        return s;
    }

public:
    explicit TypedInvoker(F fn, std::string proto) : f(std::move(fn)) {
        prototype = std::move(proto);
        using D = std::remove_cvref_t<R>;
        if constexpr (K == Kind::method && std::is_lvalue_reference_v<R> && std::is_class_v<D>)
            refers_into_object = !is_value_result<D>::value;
        else if constexpr (K == Kind::method && std::is_pointer_v<R>)
            refers_into_object = std::is_class_v<std::remove_pointer_t<R>>;
        max_args = sizeof...(P);
        min_args = 0;
        bool optional_tail = true;
        constexpr bool opt[] = {is_optional_parameter<P>..., false};
        for (size_t i = sizeof...(P); i-- > 0;) {
            if (!(optional_tail && opt[i])) {
                optional_tail = false;
                ++min_args;
            }
        }
    }
    PyObject *call(const char *name, PyObject *const *args, Py_ssize_t n) override {
        return invoke(name, args, n, std::index_sequence_for<P...>{});
    }
    bool test(size_t position, PyObject *o) const override {
        return test_at(position, o, std::index_sequence_for<P...>{});
    }
    std::string parameter_name(size_t position) const override {
        return name_at(position, std::index_sequence_for<P...>{});
    }
};

template <Kind K, class F> std::unique_ptr<Invoker> make_invoker(F fn, std::string prototype) {
    auto c = detail::as_callable(fn);
    using C = decltype(c);
    using traits = detail::callable_traits<C>;
    return [&]<class... P>(std::tuple<P...> *) -> std::unique_ptr<Invoker> {
        return std::make_unique<TypedInvoker<K, C, typename traits::result, P...>>(c, std::move(prototype));
    }(static_cast<typename traits::params *>(nullptr));
}

// ------------------------------------------------------- function table

// A Python function: one or several candidates.
struct Entry {
    std::string name;
    std::vector<std::unique_ptr<Invoker>> candidates;
    bool overloaded = false;
    int flags = METH_VARARGS;
    Py_ssize_t min_args = 0, max_args = 0;
    std::string overload_text;
    PyCFunction raw = nullptr; // a hand-written C function
    // per argument count: (candidate, positions it tests)
    std::vector<std::vector<std::pair<size_t, std::vector<size_t>>>> plans;

    PyObject *call(PyObject *const *args, Py_ssize_t n);
    PyObject *call_tuple(PyObject *args);
    const std::vector<std::pair<size_t, std::vector<size_t>>> &plan(Py_ssize_t n);
};

class FunctionTable;

template <class T> class ClassBuilder {
    FunctionTable &table;
    template <class D> static TypeInfo *try_downcast(T *object, void **out) {
        D *d = dynamic_cast<D *>(object);
        if (!d)
            return nullptr;
        *out = d;
        return &type_info_of<D>();
    }

public:
    explicit ClassBuilder(FunctionTable &t) : table(t) {}
    // Shared results declared as T come back as the first of D... that the
    // object is (dynamic_cast, in this order), or None when none matches.
    template <class... D> ClassBuilder &downcasts() {
        type_info_of<T>().most_derived = [](void *address, void **derived_address) -> TypeInfo * {
            T *object = static_cast<T *>(address);
            TypeInfo *found = nullptr;
            (void)((!found && (found = try_downcast<D>(object, derived_address))) || ...);
            return found;
        };
        return *this;
    }
    template <class... B> ClassBuilder &bases() {
        (type_info_of<T>().bases.push_back(
             BaseLink{&type_info_of<B>(), [](void *p) -> void * { return static_cast<B *>(static_cast<T *>(p)); }}),
         ...);
        return *this;
    }
};

class FunctionTable {
    std::vector<std::unique_ptr<Entry>> entries_;

    Entry &add(const char *name);
    void add_class_functions(TypeInfo *type);

    template <Kind K, class F> void add_single(const char *name, F f) {
        Entry &e = add(name);
        e.candidates.push_back(make_invoker<K>(f, std::string()));
        finish(e);
    }
    template <Kind K, class... C> void add_overloads(const char *name, Overloads<C...> o) {
        Entry &e = add(name);
        e.overloaded = true;
        std::apply(
            [&](auto &...c) {
                ((e.candidates.push_back(make_invoker<K>(c.f, c.prototype)), e.candidates.back()->order = c.order),
                 ...);
            },
            o.candidates);
        finish(e);
    }
    void finish(Entry &e);

public:
    FunctionTable();
    ~FunctionTable();
    const std::vector<std::unique_ptr<Entry>> &entries() const { return entries_; }

    // Classes. python_name is the proxy class; cpp_name the type as messages
    // spell it (defaults to python_name).
    template <class T> ClassBuilder<T> plain_class(const char *python_name, const char *cpp_name = nullptr) {
        TypeInfo &t = type_info_of<T>();
        t.cpp_name = cpp_name ? cpp_name : python_name;
        t.python_name = python_name;
        t.shared = false;
        if constexpr (std::is_destructible_v<T>)
            t.destroy = [](void *p) { delete static_cast<T *>(p); };
        if constexpr (std::is_copy_constructible_v<T>)
            t.copy = [](const void *p) -> void * { return new T(*static_cast<const T *>(p)); };
        add_class_functions(&t);
        return ClassBuilder<T>(*this);
    }
    template <class T> ClassBuilder<T> shared_class(const char *python_name, const char *cpp_name = nullptr) {
        TypeInfo &t = type_info_of<T>();
        t.cpp_name = cpp_name ? cpp_name : python_name;
        t.python_name = python_name;
        t.shared = true;
        t.destroy = [](void *holder) { delete static_cast<std::shared_ptr<void> *>(holder); };
        t.adopt = [](void *p) -> std::shared_ptr<void> { return std::shared_ptr<T>(static_cast<T *>(p)); };
        add_class_functions(&t);
        return ClassBuilder<T>(*this);
    }
    // A type with no Python class: values travel as opaque handles.
    template <class T> void opaque(const char *cpp_name) {
        TypeInfo &t = type_info_of<T>();
        t.cpp_name = cpp_name;
        if constexpr (std::is_destructible_v<T> && !std::is_void_v<T>)
            t.destroy = [](void *p) { delete static_cast<T *>(p); };
    }
    // How item i of a container is found (nullptr when out of range).
    template <class C, class I> void items(I *(*access)(C &, size_t)) { item_access<C, I> = access; }

    template <class F> void function(const char *name, F f) { add_single<Kind::function>(name, f); }
    template <class... C> void function(const char *name, Overloads<C...> o) {
        add_overloads<Kind::function>(name, o);
    }
    template <class F> void method(const char *name, F f) { add_single<Kind::method>(name, f); }
    template <class... C> void method(const char *name, Overloads<C...> o) { add_overloads<Kind::method>(name, o); }
    template <class T, class F> void constructor(const char *name, F f) { add_single<Kind::constructor>(name, f); }
    template <class T, class... C> void constructor(const char *name, Overloads<C...> o) {
        add_overloads<Kind::constructor>(name, o);
    }
    // NAME_get / NAME_set for a data member; the getter names its object 'C *'
    // in messages, as the setter does.
    // The setter comes first in the function table.
    template <class C, class M> void member(const std::string &name, M C::*pm) {
        member_setter(name + "_set", pm);
        method((name + "_get").c_str(), [pm](C &self) -> const M & { return self.*pm; });
    }
    template <class C, class M> void readonly_member(const std::string &name, M C::*pm) {
        method((name + "_get").c_str(), [pm](C &self) -> const M & { return self.*pm; });
    }
    // A C function with its own argument handling.
    void raw(const char *name, PyCFunction f, int flags);

private:
    template <class C, class M> void member_setter(const std::string &name, M C::*pm) {
        using V = std::conditional_t<std::is_class_v<M>, const M &, M>;
        add_single<Kind::method>(name.c_str(), [pm](MaybeNone<C> self, V value) {
            if (self.ptr)
                self.ptr->*pm = value;
        });
    }
};

// Builds the module's functions (called once by module_exec).
int add_functions_to_module(PyObject *module, FunctionTable &table);

// Whether `function` (of a module built by add_functions_to_module) is a
// method with a candidate whose result refers into its object.
bool result_refers_into_object(PyObject *function);

// Creates the runtime's Python types; 0 or -1.
int init_runtime();

} // namespace hvxpy

#endif
