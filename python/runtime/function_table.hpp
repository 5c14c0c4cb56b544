#ifndef HALVEX_PYTHON_RUNTIME_FUNCTION_TABLE_HPP
#define HALVEX_PYTHON_RUNTIME_FUNCTION_TABLE_HPP

// The table of a module's Python functions, the class registrations, and the
// module built from them.

#include <memory>
#include <string>
#include <vector>

#include "python/runtime/overloads.hpp"


namespace hvxpy {

// A Python function: one or several candidates.
struct Entry {
    std::string name;
    std::vector<std::unique_ptr<Invoker>> candidates;
    bool overloaded = false;
    bool count_bounded = true; // more arguments than max_args give the count message
    int flags = METH_VARARGS;
    Py_ssize_t min_args = 0, max_args = 0;
    std::string overload_text;
    std::string doc; // what help() shows: the prototypes, or the argument types of a single form
    // The argument list of each form as help() heads it, "(L [m], K1 [1/m^2])"
    // (the C++ types where no names are given, a method's object left out),
    // one per prototype: what a call given keywords lists.
    std::vector<std::string> forms;
    Kind kind = Kind::function;
    PyCFunction raw = nullptr; // a hand-written C function
    // per argument count: (candidate, positions it tests)
    std::vector<std::vector<std::pair<size_t, std::vector<size_t>>>> plans;

    PyObject *call(PyObject *const *args, Py_ssize_t n);
    PyObject *call_tuple(PyObject *args);
    const std::vector<std::pair<size_t, std::vector<size_t>>> &plan(Py_ssize_t n);
};

class FunctionTable;

// What help() says of one form of a function beside its C++ types: each
// argument's name and unit, "L [m], P/Q [MeV/c], K1 [1/m^2]" (a method's
// object left out), and what it returns, "angle [rad]" (empty: nothing worth
// a name). `form` is a prototype of an overloaded function or the Python name
// of a function with one form.
struct ArgumentNames {
    std::string form;
    std::string names;
    std::string result = {};
};

// A paragraph that help() shows below the forms of the function `name`.
struct FunctionNote {
    std::string name;
    std::string text;
};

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
    // The help of a class without a constructor: why it has none and which
    // classes to use instead.
    ClassBuilder &no_constructor(const std::string &text) {
        type_info_of<T>().doc = text;
        return *this;
    }
};

class FunctionTable {
    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<ArgumentNames> argument_names_;
    std::vector<FunctionNote> notes_;
    bool arguments_named_ = false; // a module built again keeps its help as it is
    std::vector<std::string> naming_problems_;

    Entry &add(const char *name);
    void add_class_functions(TypeInfo *type);

    template <Kind K, class F> void add_single(const char *name, F f) {
        Entry &e = add(name);
        e.kind = K;
        e.candidates.push_back(make_invoker<K>(f, std::string()));
        finish(e);
    }
    template <Kind K, class... C> void add_overloads(const char *name, Overloads<C...> o) {
        Entry &e = add(name);
        e.kind = K;
        e.overloaded = true;
        e.count_bounded = o.count_bounded;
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
    // in messages, as the setter does. The setter takes a V (by default the
    // member's own type), e.g. const FileName & for a file name.
    // The setter comes first in the function table.
    template <class V = void, class C, class M> void member(const std::string &name, M C::*pm) {
        member_setter<V>(name + "_set", pm);
        method((name + "_get").c_str(), [pm](C &self) -> const M & { return self.*pm; });
    }
    template <class C, class M> void readonly_member(const std::string &name, M C::*pm) {
        method((name + "_get").c_str(), [pm](C &self) -> const M & { return self.*pm; });
    }
    // A C function with its own argument handling; the prototypes of its
    // overload text, when it has one, are what help() shows.
    void raw(const char *name, PyCFunction f, int flags, const char *overload_text = nullptr);

    // The names and units of the arguments of a class's functions, one table
    // beside its bindings; help() shows them above the C++ types.
    void argument_names(const std::vector<ArgumentNames> &table);
    // What the names cannot say (a sign convention, the identifiers a format
    // takes), below the forms.
    void notes(const std::vector<FunctionNote> &table);
    // Adds the names and notes to the entries' help; what did not fit (a form
    // that no function has, a count of names unlike the form's, a form named
    // twice, a note for no function).
    std::vector<std::string> name_arguments();

private:
    template <class V, class C, class M> void member_setter(const std::string &name, M C::*pm) {
        using Own = std::conditional_t<std::is_class_v<M>, const M &, M>;
        using Value = std::conditional_t<std::is_void_v<V>, Own, V>;
        add_single<Kind::method>(name.c_str(), [pm](MaybeNone<C> self, Value value) {
            if (self.ptr)
                self.ptr->*pm = value;
        });
    }
};

// Builds the module's functions (called once by module_exec).
int add_functions_to_module(PyObject *module, FunctionTable &table);

// The entry behind `function` when a module built by add_functions_to_module
// has it, else nullptr.
Entry *entry_of(PyObject *function);

// Whether `function` (of a module built by add_functions_to_module) is a
// method with a candidate whose result refers into its object.
bool result_refers_into_object(PyObject *function);

// `_method(function, name)`, which every module built here has: the method
// descriptor through which the proxy classes call their flat functions.
extern PyMethodDef proxy_method_def;
extern PyMethodDef refuse_keywords_def;
int init_proxy_method_type();

// Creates the runtime's Python types; 0 or -1.
int init_runtime();

} // namespace hvxpy

#endif
