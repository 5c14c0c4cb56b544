#ifndef HALVEX_ELEMENTS_FIELDMAPS_FIELDMAP_PYTHON_HPP
#define HALVEX_ELEMENTS_FIELDMAPS_FIELDMAP_PYTHON_HPP

// Argument kinds and accessor tables shared by the Python functions of the
// static field maps.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "core/hvx.hpp"
#include "core/parameter_checks.hpp"
#include "elements/fieldmaps/map_window.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

namespace fieldmap_python {

// A mesh argument of a map: a NumPy array of D dimensions (float64 after
// NumPy's safe casts). Anything that yields no mesh is refused with the
// parameter's TypeError, so no map is ever built on a missing mesh.
template <class M> struct MeshIn {
    M v;
};
// Argument 4 of the potentials form: a number there selects the field form,
// a call that works and so says nothing.
struct PotentialMesh : MeshIn<Mesh3d> {};
// A mesh taken by value: arrays too, as Python cannot build a Mesh3d.
struct MeshByValue : MeshIn<Mesh3d> {};

// Runs a library call whose refusal of mismatched meshes (or of meshes too
// large for the FFT) is a ValueError for Python.
template <class F> auto refusing_bad_meshes(F &&f) {
    try {
        return f();
    } catch (const std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        throw hvxpy::python_error_already_set{};
    }
}

} // namespace fieldmap_python

namespace hvxpy {

template <class M> struct arg<const fieldmap_python::MeshIn<M> &> {
    arg<const M &> mesh;
    fieldmap_python::MeshIn<M> v;
    static std::string name() { return arg<const M &>::name(); }
    static bool check(PyObject *o) { return arg<const M &>::check(o); }
    int convert(PyObject *o) {
        int code = mesh.convert(o);
        if (code == ERR_PYTHON_SET && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
            PyErr_Clear(); // NumPy's own refusal (dimensions, element type)
            code = ERR_TYPE;
        }
        if (code == OK)
            v.v = std::move(mesh.v);
        return code;
    }
    const fieldmap_python::MeshIn<M> &get() const { return v; }
};

template <> struct arg<const fieldmap_python::PotentialMesh &> {
    arg<const fieldmap_python::MeshIn<Mesh3d> &> mesh;
    fieldmap_python::PotentialMesh v;
    static std::string name() { return "Mesh3d const &"; }
    // An array of floating type converts as a 3-D mesh; any other argument
    // selects the field form.
    static bool check(PyObject *o) {
        if (!is_numpy_array(o) || !real_mesh_test(o, numpy_ndim(o))) // float32, float64, long double
            return false;
        PyObject *a = numpy_array_from_object(o, false, 3, 3);
        if (!a) {
            PyErr_Clear();
            return false;
        }
        Py_DECREF(a);
        return true;
    }
    int convert(PyObject *o) {
        const int code = mesh.convert(o);
        if (code == OK)
            v.v = mesh.get().v;
        return code;
    }
    const fieldmap_python::PotentialMesh &get() const { return v; }
};

template <> struct arg<const fieldmap_python::MeshByValue &> {
    arg<const fieldmap_python::MeshIn<Mesh3d> &> mesh;
    fieldmap_python::MeshByValue v;
    static std::string name() { return "Mesh3d"; }
    static bool check(PyObject *o) { return real_mesh_test(o, 3); }
    int convert(PyObject *o) {
        const int code = mesh.convert(o);
        if (code == OK)
            v.v = mesh.get().v;
        return code;
    }
    const fieldmap_python::MeshByValue &get() const { return v; }
};

} // namespace hvxpy

namespace fieldmap_python {

// One accessor of the table: a length member (m at the interface, mm
// stored) read and written as member / 1000 and 1000 * value.
template <class T> struct Length {
    const char *name;
    double T::*member;
};

template <class T> void add_length_getters(hvxpy::FunctionTable &t, const std::string &cls,
                                           std::initializer_list<Length<T>> rows) {
    for (const Length<T> &r : rows)
        t.method((cls + "_get_" + r.name).c_str(), [pm = r.member](const T &m) { return m.*pm / 1000.0; });
}
// A parameter's help: "hz [m; finite and above 0]", from its domain.
inline std::string with_domain(const HVX::Domain &d, const std::string &note = {}) {
    std::string text = std::string(d.parameter) + " [";
    if (*d.unit)
        text += std::string(d.unit) + "; ";
    text += d.condition ? d.condition : HVX::range_condition(d.range);
    return text + (note.empty() ? "" : "; " + note) + "]";
}

// One checked setter of the table: a length in m at the interface, refused
// outside its domain before anything changes. The setter is called on the
// part of the map that declares it (a window base, say): a member of a base
// called through the map's own type would be made on the base's address as
// if it were the map.
template <class T> struct LengthSetter {
    std::function<void(T &, double)> set;
    const HVX::Domain &domain; // names the setter: set_<parameter>

    template <class C>
        requires std::is_base_of_v<C, T>
    LengthSetter(void (C::*setter)(double), const HVX::Domain &d)
        : set([setter](T &m, double v) { (static_cast<C &>(m).*setter)(v); }), domain(d) {}
};
template <class T> void add_length_setters(hvxpy::FunctionTable &t, const std::string &cls,
                                           std::initializer_list<LengthSetter<T>> rows) {
    for (const LengthSetter<T> &r : rows) {
        const std::string name = cls + "_set_" + r.domain.parameter;
        t.method(name.c_str(), [set = r.set](T &m, double v) { set(m, v); });
        t.argument_names({{name, with_domain(r.domain)}});
    }
}

// The uniform field of the on-axis and cylindrical maps, in T.
template <class T> void add_static_Bfield(hvxpy::FunctionTable &t, const std::string &cls) {
    t.method((cls + "_get_static_Bfield").c_str(), [](const T &m) { return StaticVector<3>(m.static_Bfield); });
    t.method((cls + "_set_static_Bfield").c_str(),
             [](T &m, double Bx, double By, double Bz) { m.set_static_Bfield(Bx, By, Bz); });
    t.argument_names({{cls + "_set_static_Bfield", "Bx [T; finite], By [T; finite], Bz [T; finite]"}});
}

// The geometry accessors of the 3-D maps, in their table order.
template <class T> void add_grid_accessors(hvxpy::FunctionTable &t, const std::string &cls) {
    add_length_getters<T>(t, cls, {{"hx", &T::hx}, {"hy", &T::hy}, {"hz", &T::hz}});
    t.method((cls + "_get_nx").c_str(), [](const T &m) { return double(m.nx()); });
    t.method((cls + "_get_ny").c_str(), [](const T &m) { return double(m.ny()); });
    t.method((cls + "_get_nz").c_str(), [](const T &m) { return double(m.nz()); });
    add_length_getters<T>(t, cls, {{"x0", &T::x0}, {"y0", &T::y0}, {"z0", &T::z0}});
    // The last node; with no node on the axis, the first node's place.
    t.method((cls + "_get_x1").c_str(), [](const T &m) {
        return m.nx() == 0 ? m.x0 / 1000.0 : (double(uint64_t(m.nx()) - 1) * m.hx + m.x0) / 1000.0;
    });
    t.method((cls + "_get_y1").c_str(), [](const T &m) {
        return m.ny() == 0 ? m.y0 / 1000.0 : (double(uint64_t(m.ny()) - 1) * m.hy + m.y0) / 1000.0;
    });
    add_length_getters<T>(t, cls, {{"z1", &T::z1}});
    using fieldmap::hx_domain, fieldmap::hy_domain, fieldmap::hz_domain, fieldmap::x0_domain, fieldmap::y0_domain,
        fieldmap::z0_domain, fieldmap::z1_domain;
    add_length_setters<T>(t, cls,
                          {{&T::set_hx, hx_domain}, {&T::set_hy, hy_domain}, {&T::set_hz, hz_domain},
                           {&T::set_x0, x0_domain}, {&T::set_y0, y0_domain}, {&T::set_z0, z0_domain},
                           {&T::set_z1, z1_domain}});
    t.argument_names({{cls + "_get_nx", "", "nx [nodes]"},
                      {cls + "_get_ny", "", "ny [nodes]"},
                      {cls + "_get_nz", "", "nz [nodes]"},
                      {cls + "_get_x1", "", "x1 [m, the last node]"},
                      {cls + "_get_y1", "", "y1 [m, the last node]"}});
}

// form(tail): the prototype `closed` ("C::C(Mesh3d const &)") with its
// parameters followed by `tail`.
inline auto with_tail(std::string closed) {
    closed.pop_back();
    return [open = std::move(closed)](const std::string &tail) { return open + tail + ")"; };
}

// x0, y0, hx, hy, hz, L of a 3-D map, with what each must be.
inline std::vector<std::string> geometry_numbers() {
    using namespace fieldmap;
    return {with_domain(x0_domain), with_domain(y0_domain), with_domain(hx_domain), with_domain(hy_domain),
            with_domain(hz_domain), with_domain(length_domain, "below 0: to the last node plane")};
}

// The argument names of a 3-D map's forms from meshes, whose numbers x0, y0,
// hx, hy, hz, L may stop after any of them; form(tail) is the prototype whose
// parameters end in `tail`.
template <class Form> std::vector<hvxpy::ArgumentNames> geometry_form_names(Form form, const std::string &meshes) {
    std::vector<hvxpy::ArgumentNames> names{{form(""), meshes}};
    std::string tail, listed = meshes;
    for (const std::string &number : geometry_numbers())
        names.push_back({form(tail += ",double"), (listed += ", ") += number});
    return names;
}
// The forms from field samples: the numbers up to hz are needed.
template <class Form>
std::vector<hvxpy::ArgumentNames> sample_form_names(Form form, const std::string &samples, const std::string &cutoff) {
    const std::vector<std::string> numbers = geometry_numbers();
    std::string grid = samples;
    for (size_t i = 0; i < 5; i++)
        (grid += ", ") += numbers[i];
    const std::string five = ",double,double,double,double,double";
    return {{form(five), grid}, {form(five + ",double"), grid + ", " + numbers[5]},
            {form(five + ",double,double"), grid + ", " + numbers[5] + ", " + cutoff}};
}

} // namespace fieldmap_python

#endif
