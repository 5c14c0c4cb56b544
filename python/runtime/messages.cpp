/*
 * Turns failed conversions and wrong argument counts into pending Python exceptions. The raisers
 * for arguments and variables pick the exception class from an error code and build the sentence
 * around it. raise_or_extend_type_error instead adds text to a TypeError already pending, and
 * unpack_argument_tuple checks the count before it fills the caller's array. They all work on the
 * interpreter's error indicator, so the caller must hold the GIL.
 */
#include "python/runtime/messages.hpp"


#include "python/runtime/errors.hpp"

namespace hvxpy {

void raise_argument_error(int code, const char *function, int position, const std::string &type_name,
                          const std::string &note) {
    // The conversion has raised its own exception, which stands unchanged; the RuntimeError covers
    // the case where none is pending.
    if (code == ERR_PYTHON_SET) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "argument conversion failed");
        return;
    }
    PyErr_Clear();
    if (code == ERR_UNKNOWN)
        code = ERR_TYPE;
    const char *prefix = code == ERR_NULL_REFERENCE ? "invalid null reference "
                         : code == ERR_EMBEDDED_NUL ? "embedded null character "
                                                    : "";
    // Tested after ERR_UNKNOWN has become ERR_TYPE, so both carry the note and other codes drop
    // it.
    const std::string said = code == ERR_TYPE && !note.empty() ? ": " + note : std::string();
    PyErr_Format(python_exception_for_error_code(code), "%sin method '%s', argument %d of type '%s'%s", prefix,
                 function, position, type_name.c_str(), said.c_str());
}

void raise_variable_error(int code, const char *variable, const char *type_name) {
    // Unlike for arguments, ERR_PYTHON_SET with nothing pending goes on and is reported as
    // ERR_TYPE.
    if (code == ERR_PYTHON_SET && PyErr_Occurred())
        return;
    PyErr_Clear();
    if (code == ERR_UNKNOWN || code == ERR_PYTHON_SET)
        code = ERR_TYPE;
    const char *prefix = code == ERR_NULL_REFERENCE ? "invalid null reference " : "";
    PyErr_Format(python_exception_for_error_code(code), "%sin variable '%s' of type '%s'", prefix, variable,
                 type_name);
}

bool type_error_is_pending() {
    PyObject *e = PyErr_Occurred();
    return e && PyErr_GivenExceptionMatches(e, PyExc_TypeError);
}

void raise_or_extend_type_error(const std::string &text) {
    if (!type_error_is_pending()) {
        PyErr_SetString(PyExc_TypeError, text.c_str());
        return;
    }
    PyObject *type, *value, *traceback;
    // Fetching clears the indicator and hands over the references; normalizing makes value an
    // exception instance, whose str() becomes the first line.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject *message = PyUnicode_FromFormat("%S\nAdditional information:\n%s", value, text.c_str());
    PyObject *extended = message ? PyObject_CallOneArg(type, message) : nullptr;
    Py_XDECREF(message);
    if (!extended) { // keep the original error
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return;
    }
    if (traceback)
        PyException_SetTraceback(extended, traceback);
    // PyErr_Restore takes over type, extended and traceback, which leaves only the old value to
    // release.
    Py_XDECREF(value);
    PyErr_Restore(type, extended, traceback);
}

Py_ssize_t unpack_argument_tuple(PyObject *args, const char *name, Py_ssize_t min, Py_ssize_t max,
                                 PyObject **objs) {
    // Three arguments for min 1, max 2 give "expected at most 2 arguments, got 3"; for min = max =
    // 2, "expected 2 arguments, got 3".
    const char *at_least = min == max ? "" : "at least ";
    const char *at_most = min == max ? "" : "at most ";
    if (!args) {
        if (min == 0) {
            for (Py_ssize_t i = 0; i < max; ++i)
                objs[i] = nullptr;
            return 1;
        }
        PyErr_Format(PyExc_TypeError, "%s expected %s%d arguments, got none", name, at_least, int(min));
        return 0;
    }
    if (!PyTuple_Check(args)) {
        // A bare object counts as one argument, hence the result 2.
        if (min <= 1 && max >= 1) {
            objs[0] = args;
            for (Py_ssize_t i = 1; i < max; ++i)
                objs[i] = nullptr;
            return 2;
        }
        PyErr_SetString(PyExc_SystemError, "UnpackTuple() argument list is not a tuple");
        return 0;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < min) {
        PyErr_Format(PyExc_TypeError, "%s expected %s%d arguments, got %d", name, at_least, int(min), int(n));
        return 0;
    }
    if (n > max) {
        PyErr_Format(PyExc_TypeError, "%s expected %s%d arguments, got %d", name, at_most, int(max), int(n));
        return 0;
    }
    // These references are borrowed, valid while the tuple keeps its items.
    for (Py_ssize_t i = 0; i < n; ++i)
        objs[i] = PyTuple_GET_ITEM(args, i);
    for (Py_ssize_t i = n; i < max; ++i)
        objs[i] = nullptr;
    // The extra one tells an empty tuple (1) from a failure (0).
    return n + 1;
}

} // namespace hvxpy
