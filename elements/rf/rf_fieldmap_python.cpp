/*
 * Exposes the linear and the cubic three-dimensional RF maps to Python. A constructor call may
 * give electric arrays, magnetic arrays or both, and the three layouts share the argument counts
 * 14, 15 and 16; type tests on the magnetic positions and a set trial order pick the form. The
 * chosen form then passes its arrays through check_field_arrays, which raises a Python ValueError
 * before a map is built, and left-out powers are filled with 1.0. Accessors come from tables of
 * member pointers, so both classes offer the same methods under different prefixes.
 */
#include <sstream>
#include <string>

#include "core/hvx.hpp"
#include "elements/element_python.hpp"
#include "elements/fieldmaps/fieldmap_python.hpp"
#include "elements/rf/rf_fieldmap.hpp"
#include "elements/rf/rf_python_support.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;
using fieldmap_python::MeshIn;

namespace {

// A field-array position that the form choice tests: NumPy array of a
// floating or complex type (else, when Loud, the message) that NumPy casts to
// a 3-D complex128 array.
template <bool Loud> struct TestedMesh : MeshIn<ComplexMesh3d> {};

// Tells whether an object can stand at a tested array position. It returns false without leaving a
// Python exception, so the search can go on to the next form. The message is written for a wrong
// type only; an array of a fitting type but with, say, two dimensions fails silently.
bool field_array_test(PyObject *o, bool loud) {
    const int t = is_numpy_array(o) ? numpy_type_number(o) : -1;
    // An object that is no array gets -1 and falls out of the range like a wrong type. Integer and
    // boolean arrays have numbers below 11 and are refused here, although the cast to complex128
    // below could take them.
    if (t < 11 || t > 16) { // float32, float64, long double and their complex types
        if (loud)
            HVX::error() << "input data should be a Float or a Complex array." << std::endl;
        return false;
    }
    PyObject *a = numpy_array_from_object(o, true, 3, 3);
    if (!a) {
        // Clears the exception of the failed cast, which would otherwise remain pending while
        // other forms are tried.
        PyErr_Clear();
        return false;
    }
    Py_DECREF(a);
    return true;
}

} // namespace

namespace hvxpy {
// Joins the type test with the ordinary mesh conversion. Loud is part of the type, so one
// constructor can use a quiet and a loud test for different forms.
template <bool Loud> struct arg<const TestedMesh<Loud> &> {
    arg<const MeshIn<ComplexMesh3d> &> mesh;
    TestedMesh<Loud> v;
    static std::string name() { return "ComplexMesh3d const &"; }
    static bool check(PyObject *o) { return field_array_test(o, Loud); }
    int convert(PyObject *o) {
        const int code = mesh.convert(o);
        // Moves the mesh out of the inner converter to spare a copy of a whole 3-D array. After
        // this the inner mesh must not be read; get returns v instead.
        if (code == OK)
            v.v = std::move(const_cast<MeshIn<ComplexMesh3d> &>(mesh.get()).v);
        return code;
    }
    const TestedMesh<Loud> &get() const { return v; }
};
} // namespace hvxpy

namespace {

using Mesh3 = const MeshIn<ComplexMesh3d> &;

// Refuses, before anything is built, arrays that would leave the map reading
// outside a mesh or a cubic map without the nodes its spline needs.
void check_field_arrays(const char *function, bool cubic, std::initializer_list<std::pair<int, const ComplexMesh3d *>> meshes) {
    // The first mesh is the reference for the shape of the others, so the list must not be empty.
    // The int beside each mesh is its argument position as the Python caller counts it, from 1.
    const ComplexMesh3d &first = *meshes.begin()->second;
    const int first_position = meshes.begin()->first;
    // Never returns. The text lives in the Python error state, not in the exception, so
    // PyErr_SetString has to come before the throw.
    auto fail = [&](int position, const std::string &why) {
        std::ostringstream s;
        s << "in method '" << function << "', argument " << position << ": " << why;
        PyErr_SetString(PyExc_ValueError, s.str().c_str());
        throw python_error_already_set{};
    };
    auto shape = [](const ComplexMesh3d &m) {
        return "(" + std::to_string(m.size1()) + ", " + std::to_string(m.size2()) + ", " + std::to_string(m.size3()) + ")";
    };
    // Meshes are checked in list order and the first failure ends the call. The first mesh
    // compared with itself passes, so it can fail only as empty or as too small for the cubic map.
    for (auto [position, m] : meshes) {
        if (m->size1() == 0 || m->size2() == 0 || m->size3() == 0)
            fail(position, "the array is empty");
        // In the magnetic form, Bx of shape (5, 5, 9) and By of shape (5, 5, 8) give an error for
        // argument 5 that names argument 4 as the reference.
        if (m->size1() != first.size1() || m->size2() != first.size2() || m->size3() != first.size3())
            fail(position, "the array's shape " + shape(*m) + " differs from the shape " + shape(first) + " of argument " +
                               std::to_string(first_position));
        // A (4, 4, 3) array is refused for the cubic class and passes for the linear one.
        if (cubic && (m->size1() < 4 || m->size2() < 4 || m->size3() < 4))
            fail(position, "cubic interpolation needs at least 4 nodes along every axis, the array's shape is " + shape(*m));
    }
}

// A macro, not a constant, so that the compiler joins it with the neighbouring string literals
// before the + is applied.
#define M3 "ComplexMesh3d const &"
// Stands for xa, ya, hx, hy, hz, L, f and d. It begins with a comma and therefore follows an
// argument directly.
#define NUMS8 ",double,double,double,double,double,double,double,double"

// The ten forms of both constructors, listed in declaration order and tried
// magnetic, electric, full with 14 or 15 arguments and magnetic, full,
// electric with 16. LoudFullForm: the 16-argument full form's array test
// writes its message (the linear class's constructor).
template <class Map, bool LoudFullForm>
void add_constructor(FunctionTable &t, const char *name, const std::string &cls) {
    // Here cls is the C++ type name that opens the prototypes, not the Python prefix add_accessors
    // expects. The strings are static so that the pointers given to candidate outlive this call.
    static const std::string prefix = cls + "::RF_FieldMap(";
    static const std::string eb = prefix + M3 "," M3 "," M3 "," M3 "," M3 "," M3 NUMS8;
    static const std::string b = prefix + "double,double,double," M3 "," M3 "," M3 NUMS8;
    static const std::string e = prefix + M3 "," M3 "," M3 ",double,double,double" NUMS8;
    // The digits count the doubles after the last mesh. The electric forms reach 13, 12 and 11
    // because their three unused numbers also follow the meshes: 3 + 8 + 2 = 13.
    static const std::string eb10 = eb + ",double,double)", eb9 = eb + ",double)", eb8 = eb + ")";
    static const std::string b10 = b + ",double,double)", b9 = b + ",double)", b8 = b + ")";
    static const std::string e13 = e + ",double,double)", e12 = e + ",double)", e11 = e + ")";
    static const std::string none = prefix + ")";
    constexpr bool cubic = std::is_same_v<Map, RF_FieldMap_CINT_t>;
    using BMesh = const TestedMesh<true> &;
    using EBMesh = const TestedMesh<LoudFullForm> &;

    // Shared by the three full forms. Only positions 4 to 6 have the tested type, as these hold
    // arrays here and numbers in the electric form. The lambda keeps the pointer name for its
    // error messages, so name must point to storage that lasts as long as the constructor can be
    // called, such as a literal.
    auto full = [name](Mesh3 Ex, Mesh3 Ey, Mesh3 Ez, EBMesh Bx, EBMesh By, EBMesh Bz, double xa, double ya, double hx,
                       double hy, double hz, double L, double f, double d, double Pm, double Pa) -> Map * {
        // Ex is the reference, so the magnetic arrays must have the shape of the electric ones
        // too.
        check_field_arrays(name, cubic, {{1, &Ex.v}, {2, &Ey.v}, {3, &Ez.v}, {4, &Bx.v}, {5, &By.v}, {6, &Bz.v}});
        return new Map(Ex.v, Ey.v, Ez.v, Bx.v, By.v, Bz.v, xa, ya, hx, hy, hz, L, f, d, Pm, Pa);
    };
    auto magnetic = [name](double a, double b_, double c, BMesh Bx, BMesh By, BMesh Bz, double xa, double ya,
                           double hx, double hy, double hz, double L, double f, double d, double Pm,
                           double Pa) -> Map * {
        // Positions start at 4 because three numbers come first.
        check_field_arrays(name, cubic, {{4, &Bx.v}, {5, &By.v}, {6, &Bz.v}});
        return new Map(a, b_, c, Bx.v, By.v, Bz.v, xa, ya, hx, hy, hz, L, f, d, Pm, Pa);
    };
    auto electric = [name](Mesh3 Ex, Mesh3 Ey, Mesh3 Ez, double a, double b_, double c, double xa, double ya,
                           double hx, double hy, double hz, double L, double f, double d, double Pm,
                           double Pa) -> Map * {
        check_field_arrays(name, cubic, {{1, &Ex.v}, {2, &Ey.v}, {3, &Ez.v}});
        return new Map(Ex.v, Ey.v, Ez.v, a, b_, c, xa, ya, hx, hy, hz, L, f, d, Pm, Pa);
    };
    using M = Mesh3;
    using D = double;
    // tried_first puts a candidate ahead of the unmarked ones; among the marked ones the order of
    // this list holds. Reordering the list can therefore change which form a call reaches. The
    // lambdas capture full, magnetic and electric by value, because they run after this function
    // has returned.
    t.constructor<Map>(name, overloads(
        candidate(eb10.c_str(), [full](M a, M b_, M c, EBMesh d4, EBMesh d5, EBMesh d6, D xa, D ya, D hx, D hy, D hz,
                                       D L, D f, D dir, D Pm, D Pa) {
            return full(a, b_, c, d4, d5, d6, xa, ya, hx, hy, hz, L, f, dir, Pm, Pa);
        }),
        candidate(eb9.c_str(), [full](M a, M b_, M c, EBMesh d4, EBMesh d5, EBMesh d6, D xa, D ya, D hx, D hy, D hz,
                                      D L, D f, D dir, D Pm) {
            // Fifteen arguments give P_map only; P_actual is then 1.0 whatever Pm is.
            return full(a, b_, c, d4, d5, d6, xa, ya, hx, hy, hz, L, f, dir, Pm, 1.0);
        }),
        candidate(eb8.c_str(), [full](M a, M b_, M c, EBMesh d4, EBMesh d5, EBMesh d6, D xa, D ya, D hx, D hy, D hz,
                                      D L, D f, D dir) {
            return full(a, b_, c, d4, d5, d6, xa, ya, hx, hy, hz, L, f, dir, 1.0, 1.0);
        }),
        candidate(b10.c_str(), [magnetic](D a, D b_, D c, BMesh d4, BMesh d5, BMesh d6, D xa, D ya, D hx, D hy, D hz,
                                          D L, D f, D dir, D Pm, D Pa) {
            return magnetic(a, b_, c, d4, d5, d6, xa, ya, hx, hy, hz, L, f, dir, Pm, Pa);
        }).tried_first(),
        candidate(b9.c_str(), [magnetic](D a, D b_, D c, BMesh d4, BMesh d5, BMesh d6, D xa, D ya, D hx, D hy, D hz,
                                         D L, D f, D dir, D Pm) {
            return magnetic(a, b_, c, d4, d5, d6, xa, ya, hx, hy, hz, L, f, dir, Pm, 1.0);
        }).tried_first(),
        candidate(b8.c_str(), [magnetic](D a, D b_, D c, BMesh d4, BMesh d5, BMesh d6, D xa, D ya, D hx, D hy, D hz,
                                         D L, D f, D dir) {
            return magnetic(a, b_, c, d4, d5, d6, xa, ya, hx, hy, hz, L, f, dir, 1.0, 1.0);
        }).tried_first(),
        candidate(e13.c_str(), [electric](M a, M b_, M c, D d4, D d5, D d6, D xa, D ya, D hx, D hy, D hz, D L, D f,
                                          D dir, D Pm, D Pa) {
            // Unlike the two shorter electric forms this one is not marked tried_first, so with 16
            // arguments the full form, listed earlier, is tested before it.
            return electric(a, b_, c, d4, d5, d6, xa, ya, hx, hy, hz, L, f, dir, Pm, Pa);
        }),
        candidate(e12.c_str(), [electric](M a, M b_, M c, D d4, D d5, D d6, D xa, D ya, D hx, D hy, D hz, D L, D f,
                                          D dir, D Pm) {
            return electric(a, b_, c, d4, d5, d6, xa, ya, hx, hy, hz, L, f, dir, Pm, 1.0);
        }).tried_first(),
        candidate(e11.c_str(), [electric](M a, M b_, M c, D d4, D d5, D d6, D xa, D ya, D hx, D hy, D hz, D L, D f,
                                          D dir) {
            return electric(a, b_, c, d4, d5, d6, xa, ya, hx, hy, hz, L, f, dir, 1.0, 1.0);
        }).tried_first(),
        candidate(none.c_str(), [] { return new Map(); })));
    // These pieces end in a comma and a space and can be put together in any form's argument
    // order; grid has no trailing separator.
    const std::string E = "Ex [nx x ny x nz: V/m], Ey [nx x ny x nz: V/m], Ez [nx x ny x nz: V/m], ";
    const std::string B = "Bx [nx x ny x nz: T], By [nx x ny x nz: T], Bz [nx x ny x nz: T], ";
    const std::string unused = "unused [a number], unused [a number], unused [a number], ";
    using fieldmap_python::with_domain;
    const std::string grid = with_domain(Map::xa_domain) + ", " + with_domain(Map::ya_domain) + ", " +
                             with_domain(fieldmap::hx_domain) + ", " + with_domain(Map::hy_domain) + ", " +
                             with_domain(fieldmap::hz_domain) + ", " + rf_map_texts::length() + ", " +
                             rf_map_texts::frequency + ", " + argument_texts::rf_direction;
    const std::string Pm = rf_map_texts::powers_map, Pa = rf_map_texts::power_actual;
    // Keys are the same prototype strings the candidates use, so a change to a prototype carries
    // over to its text.
    t.argument_names({{eb10, E + B + grid + Pm + Pa}, {eb9, E + B + grid + Pm}, {eb8, E + B + grid},
                      {b10, unused + B + grid + Pm + Pa}, {b9, unused + B + grid + Pm}, {b8, unused + B + grid},
                      {e13, E + unused + grid + Pm + Pa}, {e12, E + unused + grid + Pm}, {e11, E + unused + grid}});
}

// The accessors of one class under its prefix; both classes use this one table.
template <class Map> void add_accessors(FunctionTable &t, const std::string &cls) {
    // Here cls is the Python prefix: "RF_FieldMap" and "set_hx" give "RF_FieldMap_set_hx".
    auto name = [&](const char *op) { return cls + "_" + op; };
    using Setter = void (Map::*)(double);
    // The common pointer type admits methods taking one double, including ones inherited from a
    // base of Map. set_static_Bfield and set_cylindrical have other signatures and are added by
    // hand below.
    const std::pair<const char *, Setter> setters[] = {
        {"set_hx", &Map::set_hx}, {"set_hy", &Map::set_hy}, {"set_hz", &Map::set_hz},
        {"set_xa", &Map::set_xa}, {"set_ya", &Map::set_ya}, {"set_z0", &Map::set_z0},
        {"set_z1", &Map::set_z1}, {"set_direction", &Map::set_direction}, {"set_smooth", &Map::set_smooth}};
    // pm is captured by value, since the method is called long after this loop has ended.
    for (auto [op, pm] : setters)
        t.method(name(op).c_str(), [pm](Map &m, double v) { (m.*pm)(v); });
    t.method(name("set_static_Bfield").c_str(),
             [](Map &m, double Bx, double By, double Bz) { m.set_static_Bfield(Bx, By, Bz); }); // T
    t.method(name("set_cylindrical").c_str(), [](Map &m, bool flag) { m.set_cylindrical(flag); });
    using fieldmap_python::with_domain;
    // Entries go by method name; the getters named here are registered further down. The unit of
    // y0 and y1 depends on set_cylindrical: radians when the flag is on, metres otherwise.
    t.argument_names({{name("set_hx"), with_domain(fieldmap::hx_domain)}, {name("set_hy"), with_domain(Map::hy_domain)},
                      {name("set_hz"), with_domain(fieldmap::hz_domain)}, {name("set_xa"), with_domain(Map::xa_domain)},
                      {name("set_ya"), with_domain(Map::ya_domain)}, {name("set_z0"), with_domain(fieldmap::z0_domain)},
                      {name("set_z1"), with_domain(fieldmap::z1_domain)},
                      {name("set_static_Bfield"), "Bx [T; finite], By [T; finite], Bz [T; finite]"},
                      {name("set_smooth"), rf_map_texts::smooth}, {name("set_direction"), argument_texts::rf_direction},
                      {name("set_cylindrical"), "cylindrical [bool: x, y are r [m], theta [rad]]"},
                      {name("is_cylindrical"), "", "cylindrical [bool]"},
                      {name("get_x0"), "", "x0 [m]"}, {name("get_y0"), "", "y0 [m or rad]"},
                      {name("get_x1"), "", "x1 [m]"}, {name("get_y1"), "", "y1 [m or rad]"},
                      {name("get_nx"), "", "nx [nodes]"}, {name("get_ny"), "", "ny [nodes]"},
                      {name("get_nz"), "", "nz [nodes]"}, {name("get_P_map"), "", "P_map [W]"},
                      {name("get_P_actual"), "", "P_actual [W]"}});
    using Getter = double (Map::*)() const;
    // Getters must be const and return double, so the node counts nx, ny and nz also come back as
    // floating-point numbers.
    const std::pair<const char *, Getter> getters[] = {
        {"get_hx", &Map::get_hx}, {"get_hy", &Map::get_hy}, {"get_hz", &Map::get_hz},
        {"get_xa", &Map::get_xa}, {"get_ya", &Map::get_ya}, {"get_x0", &Map::get_x0},
        {"get_y0", &Map::get_y0}, {"get_x1", &Map::get_x1}, {"get_y1", &Map::get_y1},
        {"get_z0", &Map::get_z0}, {"get_z1", &Map::get_z1}, {"get_nx", &Map::get_nx},
        {"get_ny", &Map::get_ny}, {"get_nz", &Map::get_nz}, {"get_P_map", &Map::get_P_map},
        {"get_P_actual", &Map::get_P_actual}, {"get_direction", &Map::get_direction}};
    for (auto [op, pm] : getters)
        t.method(name(op).c_str(), [pm](const Map &m) { return (m.*pm)(); });
    // Returns a bool and therefore does not fit the getter table.
    t.method(name("is_cylindrical").c_str(), [](const Map &m) { return m.is_cylindrical(); });
    t.method(name("get_static_Bfield").c_str(), [](const Map &m) { return StaticVector<3>(m.get_static_Bfield()); });
}

} // namespace

// Declares both classes with their base and rank, then adds constructors and accessors. The ranks
// do not follow the order of the calls: the linear class comes first with 14, the cubic one second
// with 13.
void add_rf_fieldmap_functions(FunctionTable &t) {
    static const std::string lint = "RF_FieldMap< TMesh3d_LINT< StaticVector< 3,fftwComplex< double > > > >";
    static const std::string cint = "RF_FieldMap< TMesh3d_CINT< StaticVector< 3,fftwComplex< double > > > >";
    t.shared_class<RF_FieldMap_LINT_t>("RF_FieldMap", lint.c_str()).bases<RF_Field>();
    register_element_class<RF_FieldMap_LINT_t>(14);
    t.shared_class<RF_FieldMap_CINT_t>("RF_FieldMap_CINT", cint.c_str()).bases<RF_Field>();
    register_element_class<RF_FieldMap_CINT_t>(13);
    // The names of the new_ functions are literals, as the constructor lambdas keep the pointer.
    // The second template argument makes the full form's array test write its message for the
    // linear class and stay quiet for the cubic one.
    add_constructor<RF_FieldMap_LINT_t, true>(t, "new_RF_FieldMap", lint);
    add_constructor<RF_FieldMap_CINT_t, false>(t, "new_RF_FieldMap_CINT", cint);
    add_accessors<RF_FieldMap_LINT_t>(t, "RF_FieldMap");
    add_accessors<RF_FieldMap_CINT_t>(t, "RF_FieldMap_CINT");
}
