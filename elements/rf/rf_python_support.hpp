#ifndef HALVEX_ELEMENTS_RF_RF_PYTHON_SUPPORT_HPP
#define HALVEX_ELEMENTS_RF_RF_PYTHON_SUPPORT_HPP

#include <cmath>
#include <sstream>

#include "python/runtime.hpp"

namespace hvxpy {

// A phase or frequency that is not finite makes every phasor NaN: an RF
// field would be NaN wherever it reaches, and tracking would only find the
// particles lost. `what` names the value, `unit` its unit.
inline void require_finite_rf(double v, const char *what, const char *unit) {
    if (std::isfinite(v))
        return;
    std::ostringstream s;
    s << "the RF " << what << " (" << v << " " << unit << ") must be finite";
    PyErr_SetString(PyExc_ValueError, s.str().c_str());
    throw python_error_already_set{};
}

} // namespace hvxpy

#endif
