// Python exceptions for error codes and for C++ exceptions.
#include "python/runtime/errors.hpp"


#include <csignal>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/failure_reason.hpp"
#include "core/hvx.hpp"
#include "core/table_bounds.hpp"

namespace hvxpy {

PyObject *python_exception_for_error_code(int code) {
    switch (code) {
    case ERR_MEMORY: return PyExc_MemoryError;
    case ERR_IO: return PyExc_IOError;
    case ERR_INDEX: return PyExc_IndexError;
    case ERR_TYPE:
    case ERR_NULL_REFERENCE: return PyExc_TypeError;
    case ERR_DIVISION_BY_ZERO: return PyExc_ZeroDivisionError;
    case ERR_OVERFLOW: return PyExc_OverflowError;
    case ERR_SYNTAX: return PyExc_SyntaxError;
    case ERR_VALUE:
    case ERR_EMBEDDED_NUL: return PyExc_ValueError;
    case ERR_SYSTEM: return PyExc_SystemError;
    case ERR_ATTRIBUTE: return PyExc_AttributeError;
    default: return PyExc_RuntimeError;
    }
}

namespace {
// An allocation that no check foresaw failed: never the standard library's
// text, never none.
constexpr const char *out_of_memory = "the call needs more memory than the machine can give";
} // namespace

void translate_current_exception() {
    run_taken_signals(); // a stop is why the call failed, whatever it threw
    const bool pending = PyErr_Occurred() != nullptr;
    try {
        throw;
    } catch (const python_error_already_set &) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "an error occurred in Python code called by the library");
    } catch (const HVX::BeyondMemory &e) { // names what was asked, and its bytes
        if (!pending)
            PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::invalid_argument &e) { // a refused argument or parameter
        if (!pending)
            PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::bad_alloc &) {
        if (!pending)
            PyErr_SetString(PyExc_MemoryError, out_of_memory);
    } catch (const std::length_error &) { // a container asked for more than it can index
        if (!pending)
            PyErr_SetString(PyExc_MemoryError, out_of_memory);
    } catch (const std::exception &e) {
        if (!pending)
            PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const char *s) {
        if (!pending)
            PyErr_SetString(PyExc_RuntimeError, s ? s : "");
    } catch (const std::string &s) {
        if (!pending)
            PyErr_SetString(PyExc_RuntimeError, s.c_str());
    } catch (const HVX::Interrupted &) {
        if (!pending)
            PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (HVX::EXCEPTION e) {
        const std::string reason = std::exchange(HVX::coded_failure_reason, std::string());
        if (!pending) {
            static const char *what[] = {"integration error", "failure inside an element", "failed autophase"};
            const int k = static_cast<int>(e);
            PyErr_Format(PyExc_RuntimeError, "tracking error %d (%s)%s%s", k, k >= 0 && k < 3 ? what[k] : "unknown",
                         reason.empty() ? "" : ": ", reason.c_str());
        }
    } catch (...) {
        if (!pending)
            PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

namespace {
// A Ctrl-C that stop_pending answered without running its handler: the
// handler runs once the call is back on one thread (run_taken_signals).
bool stop_taken = false;
} // namespace

// Any pending error ends the call in a Python exception, so once a handler
// has raised, every later question gets yes and the call winds up quickly.
// A thread without the interpreter lock may not ask Python anything.
bool python_stop_requested() {
    if (!PyGILState_Check())
        return false;
    return PyErr_Occurred() != nullptr || PyErr_CheckSignals() != 0 || stop_taken;
}

// Only SIGINT can be seen without running a handler, which is all a stop
// needs: its flag is read and set again, so that its handler still runs.
// Other signals wait for their handlers until the next stop_requested.
bool python_stop_pending() {
    if (!PyGILState_Check())
        return false;
    if (PyErr_Occurred() != nullptr || stop_taken)
        return true;
    if (!PyOS_InterruptOccurred())
        return false;
    PyErr_SetInterruptEx(SIGINT);
    stop_taken = true;
    return true;
}

// A handler that raises nothing still leaves a call that stopped short: it
// raises KeyboardInterrupt, as Ctrl-C without a handler of the script's would.
void run_taken_signals() {
    if (!stop_taken)
        return;
    stop_taken = false;
    if (PyErr_Occurred() == nullptr && PyErr_CheckSignals() == 0)
        PyErr_SetNone(PyExc_KeyboardInterrupt);
}

} // namespace hvxpy
