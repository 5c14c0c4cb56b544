#ifndef HALVEX_PYTHON_RUNTIME_ERRORS_HPP
#define HALVEX_PYTHON_RUNTIME_ERRORS_HPP

// Error codes of the conversions, the Python exception of each, and the
// translation of C++ exceptions into Python errors.

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>


namespace hvxpy {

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

// Thrown by code that has set a Python error (Python overrides, conversions).
struct python_error_already_set {};

// Turns the exception in flight into a Python error (a pending one is kept).
void translate_current_exception();

// The library's HVX::stop_requested: a signal handler has raised (Ctrl-C),
// now or earlier in the call.
bool python_stop_requested();
// The library's HVX::stop_pending: the same question, without running any
// Python code (the handlers could change what worker threads are reading).
bool python_stop_pending();
// Runs the handlers of the signals that python_stop_pending saw, once the
// call is back on one thread; a call that stopped for Ctrl-C raises.
void run_taken_signals();

} // namespace hvxpy

#endif
