// Calls of a table entry: the argument count, then the first candidate of
// that count whose tested arguments pass.
#include "python/runtime/function_table.hpp"


#include <algorithm>

#include "core/failure_reason.hpp"

namespace hvxpy {

// Takes over `object`. For a shared class `adopt` wraps the raw pointer, and a heap holder of that
// shared_ptr is stored, as shared and plain objects keep different things in `ptr`. A null pointer
// gives None.
PyObject *finish_constructor(void *object, TypeInfo *type) {
    if (!object)
        Py_RETURN_NONE;
    if (type->shared)
        return make_python_object_owned_raw(new std::shared_ptr<void>(type->adopt(object)), type);
    return make_python_object_owned_raw(object, type);
}

// The candidates for a call with n arguments, in the order to try them, each with the positions to
// test. The list is kept in `plans` under n; an empty one counts as not built, so a count that no
// candidate takes is worked out again on each call.
const std::vector<std::pair<size_t, std::vector<size_t>>> &Entry::plan(Py_ssize_t n) {
    if (plans.size() <= size_t(n))
        plans.resize(size_t(n) + 1);
    auto &p = plans[size_t(n)];
    if (!p.empty())
        return p;
    std::vector<size_t> group;
    for (size_t i = 0; i < candidates.size(); ++i)
        if (candidates[i]->min_args <= n && n <= candidates[i]->max_args)
            group.push_back(i);
    // Orders 0, -1, 0 give the sequence 1, 0, 2: the sort must be stable to keep declaration order
    // among equals.
    std::stable_sort(group.begin(), group.end(),
                     [&](size_t a, size_t b) { return candidates[a]->order < candidates[b]->order; });
    // Only a position where some later candidate names another type can decide between them. With
    // (double, int) ahead of (double, string), the first is tested at position 1 alone; the last
    // candidate gets no positions.
    for (size_t k = 0; k < group.size(); ++k) {
        std::vector<size_t> positions;
        if (k + 1 < group.size())
            for (size_t pos = 0; pos < size_t(n); ++pos) {
                const std::string mine = candidates[group[k]]->parameter_name(pos);
                for (size_t l = k + 1; l < group.size(); ++l)
                    if (candidates[group[l]]->parameter_name(pos) != mine) {
                        positions.push_back(pos);
                        break;
                    }
            }
        p.emplace_back(group[k], std::move(positions));
    }
    return p;
}

namespace {

// A call that returned normally while a Python error is pending (an upcall
// failed inside a loop that went on or stopped quietly) raises that error.
PyObject *result_unless_error_pending(PyObject *r) {
    run_taken_signals();
    // A result returned with an error set would become a SystemError in the interpreter, so the
    // result is dropped.
    if (r && PyErr_Occurred())
        Py_CLEAR(r);
    return r;
}

} // namespace

PyObject *Entry::call(PyObject *const *args, Py_ssize_t n) {
    ArgumentScope scope;
    // A reason that an earlier call set and no one reported must not explain this call's failure.
    HVX::coded_failure_reason.clear();
    try {
        // The count is not checked here: n must already lie within min_args and max_args.
        if (!overloaded)
            return result_unless_error_pending(candidates[0]->call(name.c_str(), args, n));
        const auto &p = plan(n);
        for (size_t k = 0; k < p.size(); ++k) {
            Invoker &c = *candidates[p[k].first];
            // The last candidate is called untested, so its own conversion reports which argument
            // is wrong.
            if (k + 1 < p.size()) {
                bool pass = true;
                for (size_t pos : p[k].second)
                    if (!c.test(pos, args[pos])) {
                        pass = false;
                        break;
                    }
                if (!pass)
                    continue;
            }
            // The choice is final: a failure here never moves on to the next candidate.
            PyObject *r = c.call(name.c_str(), args, n);
            if (!r && type_error_is_pending())
                raise_or_extend_type_error(overload_text);
            return result_unless_error_pending(r);
        }
        // Reached only with an empty plan, as for 2 arguments when the candidates take 1 or 3,
        // which call_tuple's range check lets through.
        raise_or_extend_type_error(overload_text);
        return nullptr;
    } catch (...) {
        // No C++ exception may cross into the interpreter.
        translate_current_exception();
        return nullptr;
    }
}

PyObject *Entry::call_tuple(PyObject *args) {
    if (!PyTuple_Check(args)) {
        PyErr_SetString(PyExc_SystemError, "UnpackTuple() argument list is not a tuple");
        return nullptr;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    // Applies to too many arguments only; too few still get the count message below.
    if (overloaded && !count_bounded && n > max_args) {
        PyErr_SetString(PyExc_TypeError, overload_text.c_str());
        return nullptr;
    }
    if (n < min_args || n > max_args) {
        const bool fixed = min_args == max_args;
        if (n < min_args)
            PyErr_Format(PyExc_TypeError, "%s expected %s%d arguments, got %d", name.c_str(),
                         fixed ? "" : "at least ", int(min_args), int(n));
        else
            PyErr_Format(PyExc_TypeError, "%s expected %s%d arguments, got %d", name.c_str(),
                         fixed ? "" : "at most ", int(max_args), int(n));
        if (overloaded)
            raise_or_extend_type_error(overload_text);
        return nullptr;
    }
    return call(&PyTuple_GET_ITEM(args, 0), n);
}

} // namespace hvxpy
