#ifndef HALVEX_ELEMENTS_RF_RF_PYTHON_SUPPORT_HPP
#define HALVEX_ELEMENTS_RF_RF_PYTHON_SUPPORT_HPP

#include <cmath>
#include <string>

#include "core/table_bounds.hpp"
#include "elements/fieldmaps/fieldmap_python.hpp"
#include "elements/rf/rf_field.hpp"
#include "python/runtime.hpp"

namespace hvxpy {

// A phase or frequency that is not finite makes every phasor NaN: an RF
// field would be NaN wherever it reaches, and tracking would only find the
// particles lost. `what` names the value, `unit` its unit; the refusal
// starts with the Python class of `field`, as the structures' own do.
inline void require_finite_rf(const RF_Field &field, double v, const char *what, const char *unit) {
    if (std::isfinite(v))
        return;
    Element *element = const_cast<RF_Field *>(&field);
    void *derived = nullptr;
    const auto most_derived = type_info_of<Element>().most_derived;
    const TypeInfo *type = most_derived ? most_derived(element, &derived) : nullptr;
    const std::string class_name = type ? type->python_name : "RF_Field";
    fieldmap_python::refusing_bad_meshes(
        [&] { HVX::refuse_argument(class_name.c_str(), "the RF ", what, " (", v, " ", unit, ") must be finite"); });
}

// What the RF field maps' numbers must be, for their help.
namespace rf_map_texts {
inline std::string length() {
    return fieldmap_python::with_domain(fieldmap::length_domain, "below 0: to the last node");
}
inline const std::string frequency = "freq [Hz; finite; 0: a static field]";
inline const std::string powers_map = ", P_map [W; finite and above 0]", power_actual = ", P_actual [W; finite and not below 0]";
inline const std::string smooth = "sigma [node steps; finite; 0: none; the sign does not matter]";
} // namespace rf_map_texts

} // namespace hvxpy

#endif
