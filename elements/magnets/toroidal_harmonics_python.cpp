/*
 * Exposes the toroidal-harmonics element to Python: its constructor, coefficients, focal radius
 * and static fields. Values are written through the element's own setters, so a non-finite
 * coefficient is refused from Python as it is from C++. Each coefficient matrix can be set under
 * two names, which differ in how the Python argument is converted but end in the same setter.
 */
#include "elements/element_python.hpp"
#include "elements/magnets/toroidal_harmonics.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

namespace {
// A wrapped MatrixNd object only: the member setters take no arrays.
struct WrappedMatrix {
    const MatrixNd *m;
};
} // namespace

// This specialization has to stand before add_matrix, whose lambda makes the binding code use it.
template <> struct hvxpy::arg<WrappedMatrix> {
    // Borrowed from the Python object and null until convert fills it; the setter's lambda
    // dereferences it, so convert must have succeeded first.
    const MatrixNd *v = nullptr;
    static std::string name() { return "MatrixNd"; }
    static bool check(PyObject *o) {
        // Passing no place for the pointer makes this a test alone; a code of 0 means the object
        // fits.
        return convert_python_to_pointer_not_none(o, &type_info_of<MatrixNd>(), nullptr) == 0;
    }
    int convert(PyObject *o) {
        void *p = nullptr;
        const int code = convert_python_to_pointer_not_none(o, &type_info_of<MatrixNd>(), &p);
        v = static_cast<const MatrixNd *>(p);
        return code;
    }
    WrappedMatrix get() const { return {v}; }
};

namespace {
void add_matrix(FunctionTable &t, const std::string &name, MatrixNd ToroidalHarmonics::*pm,
                void (ToroidalHarmonics::*set)(const MatrixNd &)) {
    // The member pointer is captured by value because the lambda outlives this call. The setter
    // copies the matrix into the element, so the borrowed pointer is not kept.
    t.method(("ToroidalHarmonics_" + name + "_set").c_str(),
             [set](ToroidalHarmonics &h, WrappedMatrix m) { (h.*set)(*m.m); });
    // Returns a copy: changing it in Python leaves the element as it was until the matrix is set
    // again, which repeats the finiteness check.
    t.method(("ToroidalHarmonics_" + name + "_get").c_str(), [pm](ToroidalHarmonics &h) { return MatrixNd(h.*pm); });
    // Registered as the plain member function, so its argument goes through the conversion for
    // const MatrixNd & instead of WrappedMatrix.
    t.method(("ToroidalHarmonics_set_" + name).c_str(), set);
}
} // namespace

void add_toroidal_harmonics_functions(FunctionTable &t) {
    t.shared_class<ToroidalHarmonics>("ToroidalHarmonics").bases<GenericField>();
    register_element_class<ToroidalHarmonics>(34);
    t.constructor<ToroidalHarmonics>("new_ToroidalHarmonics", ctor<ToroidalHarmonics, double, double>()); // m, m
    t.method("ToroidalHarmonics_M00_set", &ToroidalHarmonics::set_M00); // A
    t.method("ToroidalHarmonics_M00_get", [](const ToroidalHarmonics &h) { return h.M00; });
    add_matrix(t, "Mcc", &ToroidalHarmonics::Mcc, &ToroidalHarmonics::set_Mcc);
    add_matrix(t, "Mcs", &ToroidalHarmonics::Mcs, &ToroidalHarmonics::set_Mcs);
    add_matrix(t, "Msc", &ToroidalHarmonics::Msc, &ToroidalHarmonics::set_Msc);
    add_matrix(t, "Mss", &ToroidalHarmonics::Mss, &ToroidalHarmonics::set_Mss);
    // Converts back from the millimetres kept inside: R = 0.5 and r = 0.3 give 0.5 sqrt(1 - 0.36)
    // = 0.4 m.
    t.method("ToroidalHarmonics_get_a", &ToroidalHarmonics::get_a); // m
    // The lambda supplies the class name that the setter takes last, so Python passes just the
    // three components.
    t.method("ToroidalHarmonics_set_static_Efield", [](ToroidalHarmonics &h, double Ex, double Ey, double Ez) { h.set_static_Efield(Ex, Ey, Ez, "ToroidalHarmonics"); }); // V/m
    t.method("ToroidalHarmonics_set_static_Bfield", [](ToroidalHarmonics &h, double Bx, double By, double Bz) { h.set_static_Bfield(Bx, By, Bz, "ToroidalHarmonics"); }); // T
    t.method("ToroidalHarmonics_get_static_Efield", [](const ToroidalHarmonics &h) { return h.get_static_Efield(); });
    t.method("ToroidalHarmonics_get_static_Bfield", [](const ToroidalHarmonics &h) { return h.get_static_Bfield(); });
    t.argument_names({
        {"new_ToroidalHarmonics", "R [m; finite and above 0], r [m; finite and below R in magnitude]"},
        {"ToroidalHarmonics_get_a", "", "a [m]"},
        {"ToroidalHarmonics_M00_set", "M00 [A; finite]"},
        {"ToroidalHarmonics_Mcc_set", "Mcc [N x M: A; each finite]"},
        {"ToroidalHarmonics_Mcs_set", "Mcs [N x M: A; each finite]"},
        {"ToroidalHarmonics_Msc_set", "Msc [N x M: A; each finite]"},
        {"ToroidalHarmonics_Mss_set", "Mss [N x M: A; each finite]"},
        {"ToroidalHarmonics_set_Mcc", "Mcc [N x M: A; each finite]"},
        {"ToroidalHarmonics_set_Mcs", "Mcs [N x M: A; each finite]"},
        {"ToroidalHarmonics_set_Msc", "Msc [N x M: A; each finite]"},
        {"ToroidalHarmonics_set_Mss", "Mss [N x M: A; each finite]"},
        {"ToroidalHarmonics_set_static_Efield", argument_texts::static_E},
        {"ToroidalHarmonics_set_static_Bfield", argument_texts::static_B},
    });
}
