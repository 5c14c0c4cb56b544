#ifndef HALVEX_PYTHON_RUNTIME_ARGUMENTS_HPP
#define HALVEX_PYTHON_RUNTIME_ARGUMENTS_HPP

// arg<P>: how a parameter declared as P is converted and named in messages;
// self_arg<P>: the same for the object of a method.

#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "numerics/fftw_types.hpp"
#include "numerics/matrixnd.hpp"
#include "numerics/mesh.hpp"
#include "numerics/static_vector.hpp"
#include "numerics/vectornd.hpp"
#include "python/runtime/arrays.hpp"
#include "python/runtime/errors.hpp"
#include "python/runtime/objects.hpp"
#include "python/runtime/values.hpp"


namespace hvxpy {

// arg<P>: how a parameter declared as P is converted.
//   static std::string name()   its declared type for messages
//   static std::string note()   (optional) what the type takes, said after
//                               the declared type when a value is refused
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

// A file or folder name, taken as open() takes it (convert_python_to_file_name).
// FileName binds to `const std::string &` parameters (None refused),
// CFileName to `const char *` ones (None: a null name); a wrong type is
// refused with the message of the declared type.
struct FileName : std::string {};
template <> struct arg<const FileName &> {
    FileName v;
    static std::string name() { return "std::string const &"; }
    static bool check(PyObject *o) { return o == Py_None || is_file_name(o); }
    int convert(PyObject *o);
    const FileName &get() const { return v; }
};

struct CFileName {
    const char *name;
    operator const char *() const { return name; }
};
template <> struct arg<CFileName> {
    std::string text;
    const char *v = nullptr; // null, or an opaque character pointer's
    bool converted = false;  // the name is `text`
    static std::string name() { return "char const *"; }
    static bool check(PyObject *o) { return o == Py_None || is_file_name(o); }
    int convert(PyObject *o);
    CFileName get() const { return {converted ? text.c_str() : v}; }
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
    // A list or tuple of coefficients reads as such to a newcomer.
    static std::string note() {
        return "takes a 1-D NumPy array (real or complex), such as np.array([0.0, 1.2]), not a list or tuple";
    }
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
    static bool check(PyObject *o) { return o != Py_None && arg<T>::check(o); }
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

// A reference parameter of an overloaded function whose overload test lets
// None through: None picks this candidate and fails there with the
// null-reference text alone, without the list of the other forms.
template <class T> struct RefOrNone {
    T *value;
    operator T &() const { return *value; }
};
template <class T> struct arg<RefOrNone<T>> : arg<T &> {
    static constexpr bool failure_is_final = true;
    static bool check(PyObject *o) { return o == Py_None || arg<T &>::check(o); }
    RefOrNone<T> get() const { return {this->v}; }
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

} // namespace hvxpy

#endif
