/*
 * Turns a C++ callable into an object that can be called with an array of Python arguments.
 * make_invoker reads the parameter and result types off the callable's signature and builds a
 * TypedInvoker, seen by the dispatcher only as an Invoker. A call converts the arguments from left
 * to right, stops at the first failure, runs the callable and converts its result. Dispatch first
 * uses parameter_name to find the positions where candidates differ, then test to pick one, then
 * call. Candidate and Overloads only carry the descriptions from which a function is set up.
 */
#ifndef HALVEX_PYTHON_RUNTIME_OVERLOADS_HPP
#define HALVEX_PYTHON_RUNTIME_OVERLOADS_HPP

// Callables as Python functions: candidates of an overloaded function, and
// the invoker that converts a candidate's arguments, calls it and converts its
// result.

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/runtime/arguments.hpp"
#include "python/runtime/errors.hpp"
#include "python/runtime/messages.hpp"
#include "python/runtime/results.hpp"


namespace hvxpy {

namespace detail {
// Lambdas and other functors are read through their operator(), which must be neither a template
// nor overloaded, or its address cannot be taken here.
template <class F> struct callable_traits : callable_traits<decltype(&F::operator())> {};
template <class R, class... A> struct callable_traits<R (*)(A...)> {
    using result = R;
    using params = std::tuple<A...>;
};
// noexcept is part of a function's type, so without this form such a function would match no
// specialization.
template <class R, class... A> struct callable_traits<R (*)(A...) noexcept> : callable_traits<R (*)(A...)> {};
// The form a lambda's operator() has unless it is `mutable`. The class C is left out of `params`,
// as a closure is not a Python argument.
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
// CV lands on both the pointer and `self`, so a const method takes a const object. C is the class
// that declares the method: for an inherited one, argument 1 is converted as the base class.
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

// A converter whose failure ends the call of an overloaded function as it is.
template <class C> constexpr bool failure_is_final = requires { C::failure_is_final; };

template <class C> std::string refusal_note() {
    if constexpr (requires { C::note(); })
        return C::note();
    else
        return {};
}

// Wrapping a member pointer makes the object an ordinary first parameter, so the counts and
// positions of a method include it.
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
    // Lower goes first; -1 from tried_first() beats the default 0, and equals stay in declaration
    // order.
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
    // Matters only for a call with too many arguments; see Entry::call_tuple.
    bool count_bounded = true;
    // A count above every candidate's is then just a count no candidate has:
    // the overload text alone, with no count message before it.
    Overloads any_count() const {
        Overloads o = *this;
        o.count_bounded = false;
        return o;
    }
};
template <class... C> Overloads<C...> overloads(C... c) { return {std::tuple<C...>(c...)}; }

// new T(args...) as a constructor candidate.
template <class T, class... A> auto ctor() {
    // The caller owns the new object; TypedInvoker passes it to finish_constructor.
    return [](A... a) -> T * { return new T(std::forward<A>(a)...); };
}

// Selects the converter of argument 1 (method) and the handling of the result (constructor).
enum class Kind { function, method, constructor };

// One callable form of a Python function.
struct Invoker {
    virtual ~Invoker() = default;
    // Inclusive bounds on the number of Python arguments, the object of a method included.
    Py_ssize_t min_args = 0, max_args = 0;
    std::string prototype;
    int order = 0; // rank within its argument count; ties keep declaration order
    bool refers_into_object = false; // a method whose result is a T& or T* (into argument 1)
    // Returns a new reference, or null with a Python error set; it may also throw, which
    // Entry::call translates. n is not checked against the bounds.
    virtual PyObject *call(const char *name, PyObject *const *args, Py_ssize_t n) = 0;
    virtual bool test(size_t position, PyObject *o) const = 0;
    // Dispatch compares these as strings: candidates with equal names at a position are never told
    // apart there.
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
        // The converters live until the result is converted, so what get() hands out may point
        // into them. One at or past n is never given an argument, yet its get() still supplies the
        // parameter: with 3 parameters and n = 2, the last comes from an untouched converter.
        std::tuple<conv<I>...> cv;
        int failed_at = -1, code = 0;
        bool final_failure = false;
        [[maybe_unused]] auto one = [&](auto &c, size_t i) {
            // The fold runs left to right, so the error names the first bad argument.
            if (failed_at >= 0 || Py_ssize_t(i) >= n)
                return;
            code = c.convert(args[i]);
            if (code != 0) {
                failed_at = int(i);
                final_failure = detail::failure_is_final<std::remove_cvref_t<decltype(c)>>;
            }
        };
        (one(std::get<I>(cv), I), ...);
        if (failed_at >= 0) {
            // failed_at is known only at run time, so the fold visits each converter type and
            // takes the texts from the matching one.
            std::string type_name, note;
            ((I == size_t(failed_at) ? (void)(type_name = conv<I>::name(), note = detail::refusal_note<conv<I>>())
                                     : (void)0), ...);
            raise_argument_error(code, name, failed_at + 1, type_name, note);
            // Returning null would let Entry::call add the overload text to a TypeError; the throw
            // goes to its catch block instead.
            if (final_failure) // past the caller's overload text
                throw python_error_already_set{};
            return nullptr;
        }
        CallContext ctx{name, K == Kind::method && n > 0 ? args[0] : nullptr};
        if constexpr (K == Kind::constructor) {
            using T = std::remove_cv_t<std::remove_pointer_t<R>>;
            static_assert(std::is_pointer_v<R>, "constructor candidates return T*");
            // The cast restores the declared parameter type, so references and rvalues reach the
            // callable as its signature asks.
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
        // A position beyond the parameters matches no converter and passes.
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
        // True for a reference to a class not returned as a value, or a pointer to a class.
        // PyObject is a struct too and must be excluded by name.
        if constexpr (K == Kind::method && std::is_lvalue_reference_v<R> && std::is_class_v<D>)
            refers_into_object = !is_value_result<D>::value;
        else if constexpr (K == Kind::method && std::is_pointer_v<R>)
            refers_into_object = std::is_class_v<std::remove_pointer_t<R>> &&
                                 !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<R>>, PyObject>;
        max_args = sizeof...(P);
        min_args = 0;
        bool optional_tail = true;
        // The extra false keeps the array from having size zero when there are no parameters.
        constexpr bool opt[] = {is_optional_parameter<P>..., false};
        // Only an unbroken run of optional parameters at the end may be left out. For (required,
        // optional, required, optional) the walk from the back skips the last and counts the other
        // three: min_args 3, max_args 4.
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
    // The null tuple pointer serves only to deduce P... from its type and is never dereferenced.
    return [&]<class... P>(std::tuple<P...> *) -> std::unique_ptr<Invoker> {
        return std::make_unique<TypedInvoker<K, C, typename traits::result, P...>>(c, std::move(prototype));
    }(static_cast<typename traits::params *>(nullptr));
}

} // namespace hvxpy

#endif
