/*
 * Turns a C++ return value into a Python object by picking a specialization of result at compile
 * time and calling its make. A call wrapper hands the value to result_to_python, which wraps a
 * reference to a class object in place and sends other values through to_python to the matching
 * result. Tuples and sequences convert item by item through the same route, passing the
 * CallContext along, and a null from a nested conversion makes them drop what they built and
 * return null. The TypeInfo entry of a class decides whether its new object is held by a
 * shared_ptr or a plain pointer.
 */
#ifndef HALVEX_PYTHON_RUNTIME_RESULTS_HPP
#define HALVEX_PYTHON_RUNTIME_RESULTS_HPP

// result<R>: how a library result of type R becomes a Python object.

#include <complex>
#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "numerics/fftw_types.hpp"
#include "numerics/matrixnd.hpp"
#include "numerics/mesh.hpp"
#include "numerics/static_vector.hpp"
#include "numerics/vectornd.hpp"
#include "python/runtime/arrays.hpp"
#include "python/runtime/objects.hpp"
#include "python/runtime/values.hpp"


namespace hvxpy {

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

// Only declared here, so that to_python can name it. The general definition stands after the
// specializations and takes the class types that none of them matches.
template <class R> struct result;

// Class types converted by value (not wrapped objects) when returned by reference.
template <class T> struct is_value_result : std::false_type {};
// A true entry has two effects: result_to_python copies a referenced value instead of wrapping it,
// and std::vector<T> is kept out of the list conversion for objects. A std::vector<std::string>,
// for instance, matches no sequence conversion here and becomes one wrapped object. StaticVector,
// StaticMatrix and the meshes add their entries further down.
template <> struct is_value_result<std::string> : std::true_type {};
template <> struct is_value_result<MatrixNd> : std::true_type {};
template <> struct is_value_result<VectorNd> : std::true_type {};
template <class T> struct is_value_result<std::vector<T>> : std::true_type {};
template <class... T> struct is_value_result<std::tuple<T...>> : std::true_type {};
template <class T> struct is_value_result<std::shared_ptr<T>> : std::true_type {};

// Reference and cv are stripped only to choose the specialization. The value itself is forwarded,
// so an rvalue can be moved into its new object.
template <class R> PyObject *to_python(R &&value, const CallContext &c) {
    return result<std::remove_cvref_t<R>>::make(std::forward<R>(value), c);
}

// EXPR is written in terms of the parameter v, which is taken by value.
#define HVXPY_SIMPLE_RESULT(TYPE, EXPR)                                                                        \
    template <> struct result<TYPE> {                                                                          \
        static PyObject *make(TYPE v, const CallContext &) { return EXPR; }                                    \
    };
// A float is widened to double without rounding, so 0.1f shows in Python as 0.10000000149011612. A
// PyObject * passes through unchanged, with whatever reference it carries; its explicit
// specialization wins over the one for class pointers, which would also fit since PyObject is a
// struct.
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
        // Copied through size() and operator[], so nothing is assumed about how VectorNd stores
        // its elements. The buffer ends with this call, so make_python_column must copy from it
        // and not keep the pointer.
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
    // The ones supply the second axis of a 1-D mesh: 5 points give ndim 2 and shape (5, 1). A 2 x
    // 3 x 4 mesh sets the three entries and ndim 3.
    Py_ssize_t shape[3] = {1, 1, 1};
    int ndim = 2;
    // size3 is tested first because a 3-D mesh has size2 as well and would otherwise be taken for
    // a 2-D one.
    if constexpr (requires { m.size3(); }) {
        shape[0] = Py_ssize_t(m.size1()), shape[1] = Py_ssize_t(m.size2()), shape[2] = Py_ssize_t(m.size3());
        ndim = 3;
    } else if constexpr (requires { m.size2(); }) {
        shape[0] = Py_ssize_t(m.size1()), shape[1] = Py_ssize_t(m.size2());
    } else {
        shape[0] = Py_ssize_t(m.size());
    }
    // A value type other than double is read as std::complex<double>, so its elements must be two
    // doubles, real part first. A mesh of another element type needs its own branch here.
    if constexpr (std::is_same_v<typename M::value_type, double>)
        return make_python_array(ndim, shape, m.data());
    else
        return make_python_complex_array(ndim, shape, reinterpret_cast<const std::complex<double> *>(m.data()));
}
// The is_value_result entry belongs to the conversion: without it a mesh returned by reference
// would become a wrapped object instead of an array.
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
        // The second array is not tried when the first fails, so the one test of b covers both
        // failures, and Py_XDECREF accepts a null e.
        PyObject *b = e ? make_python_flat_array(f.B.data(), 3) : nullptr;
        if (!b) {
            Py_XDECREF(e);
            return nullptr;
        }
        // "N" hands both references to the list, so they are not released here.
        return Py_BuildValue("[NN]", e, b);
    }
};
// The size test admits element types as large as std::complex<double> (16 bytes with 8-byte
// doubles), because the casts below read the three elements as such. A plain double has its own
// specialization above.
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

// Items go through to_python, not result_to_python, so a class object held by reference in the
// tuple is copied rather than wrapped in place.
template <class... T> struct result<std::tuple<T...>> {
    template <class Tup> static PyObject *make(Tup &&t, const CallContext &c) {
        PyObject *out = nullptr;
        bool failed = false;
        // The fold over the comma operator runs add from left to right, which fixes the order of
        // the Python values. After a failure the remaining calls return at once, so no conversion
        // runs with an error pending.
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
                    // out is null for the first item; after that it is whatever the previous call
                    // returned, so the return value has to be stored each time.
                    out = append_output_value(out, v);
                };
                (add(std::forward<decltype(item)>(item)), ...);
            },
            std::forward<Tup>(t));
        if (failed) {
            Py_XDECREF(out);
            return nullptr;
        }
        // An empty tuple adds nothing and becomes None.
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
        // The aliasing constructor shares the ownership count of v while pointing at the object
        // without const, so the object lives as long as either the C++ or the Python side holds
        // it.
        return make_python_object_shared(std::shared_ptr<void>(v, const_cast<U *>(v.get())), &type_info_of<U>());
    }
};

// A null pointer in the vector becomes None, so list positions match vector positions.
template <class T> struct result<std::vector<std::shared_ptr<T>>> {
    static PyObject *make(const std::vector<std::shared_ptr<T>> &v, const CallContext &c) {
        PyObject *list = PyList_New(Py_ssize_t(v.size()));
        if (!list)
            return nullptr;
        for (size_t i = 0; i < v.size(); ++i) {
            PyObject *item = result<std::shared_ptr<T>>::make(v[i], c);
            if (!item) {
                // Releasing the list also releases the items already stored; slots not yet filled
                // are null and are skipped.
                Py_DECREF(list);
                return nullptr;
            }
            // PyList_SET_ITEM takes over the reference to item, so it is not released here.
            PyList_SET_ITEM(list, Py_ssize_t(i), item);
        }
        return list;
    }
};

// A sequence of library objects by value: a list of new objects, each owning
// its copy.
template <class T>
    requires(std::is_class_v<T> && !is_value_result<T>::value)
struct result<std::vector<T>> {
    static PyObject *make(const std::vector<T> &v, const CallContext &c) {
        PyObject *list = PyList_New(Py_ssize_t(v.size()));
        if (!list)
            return nullptr;
        for (size_t i = 0; i < v.size(); ++i) {
            // The explicit copy is a temporary, which to_python can move into the new object; the
            // vector keeps its own element.
            PyObject *item = to_python(T(v[i]), c);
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
        // const is dropped because type entries exist per type without cv. c.self goes along as
        // the object to keep alive, and is null for a plain function.
        return make_python_object_into(const_cast<U *>(v), &type_info_of<U>(), c.self);
    }
};

template <class T> struct result<Owned<T>> {
    static PyObject *make(Owned<T> v, const CallContext &) {
        if (!v.ptr)
            Py_RETURN_NONE;
        TypeInfo *t = &type_info_of<T>();
        // The new shared_ptr starts its own ownership count, so the pointer must not already
        // belong to another shared_ptr or owner.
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
    // Reached, for example, by double *, since the pointer specialization takes only pointers to
    // classes; such a type stops the build here.
    static_assert(std::is_class_v<R>, "no conversion for this result type");
    // V is deduced anew, so an rvalue is moved to the heap and an lvalue is copied.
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
    // Pass the call expression itself: a by-value result first stored in a named variable would
    // arrive as an lvalue and be wrapped at the address of that local. A const MatrixNd & is
    // copied to an array, while a reference to a wrapped class keeps pointing at the library's
    // object. Flat, FieldPair, Owned and Item have no is_value_result entry, so they reach their
    // own conversion only as rvalues.
    if constexpr (std::is_lvalue_reference_v<R> && std::is_class_v<D> && !is_value_result<D>::value)
        return make_python_object_into(const_cast<D *>(&value), &type_info_of<D>(), c.self);
    else
        return to_python(std::forward<R>(value), c);
}

} // namespace hvxpy

#endif
