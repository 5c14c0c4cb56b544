#ifndef HALVEX_ELEMENTS_RF_RF_PYTHON_SUPPORT_HPP
#define HALVEX_ELEMENTS_RF_RF_PYTHON_SUPPORT_HPP

#include <cmath>

#include "python/runtime.hpp"

namespace hvxpy {

// The RF constructors refuse a frequency without a period: the radius, the
// cell length and every mesh coordinate would be infinite or NaN.
inline void require_rf_frequency(double f) { // Hz
    if (f == 0.0 || !std::isfinite(f)) {
        PyErr_SetString(PyExc_ValueError, "the RF frequency must be finite and not 0");
        throw python_error_already_set{};
    }
}

} // namespace hvxpy

#endif
