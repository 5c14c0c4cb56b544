#ifndef HALVEX_PYTHON_RUNTIME_OVERRIDE_VALUES_HPP
#define HALVEX_PYTHON_RUNTIME_OVERRIDE_VALUES_HPP

// Values that methods written in Python hand back to the library, and the
// interpreter lock for calls into Python from any thread.

#include <optional>

#include "numerics/matrixnd.hpp"
#include "python/runtime/errors.hpp"
#include "python/runtime/objects.hpp"


namespace hvxpy {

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
// The number of dimensions of `object` as a float64 array, or -1 with
// NumPy's error set when it cannot be made one.
int python_array_dimensions(PyObject *object);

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

} // namespace hvxpy

#endif
