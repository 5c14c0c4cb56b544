#ifndef HALVEX_PYTHON_RUNTIME_TYPE_TABLE_HPP
#define HALVEX_PYTHON_RUNTIME_TYPE_TABLE_HPP

// One entry per wrapped C++ type: its names in messages and in Python, how it
// is held, deleted and copied, and its casts to its base classes.

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>


namespace Swig {
class Director;
}

namespace hvxpy {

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
    // Classes extensible from Python: the director behind an object, or null.
    Swig::Director *(*director)(void *address) = nullptr;
    // What help() of a class without a constructor says in its place.
    std::string doc;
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

// The walk of upcast_address through the bases of `from` (not `to` itself).
bool upcast_through_bases(TypeInfo *from, void *address, TypeInfo *to, void **out);

// Address of an object of type `from` seen as `to`, following the base casts;
// false when `to` is not `from` or one of its bases. Inline: nearly every
// object a call takes is of the very type asked for.
inline bool upcast_address(TypeInfo *from, void *address, TypeInfo *to, void **out) {
    if (from == to) {
        *out = address;
        return true;
    }
    return upcast_through_bases(from, address, to, out);
}

} // namespace hvxpy

#endif
