/*
 * Exposes the two (z, r) RF maps to Python and settles which field layout a constructor call
 * means. Electric-only, magnetic-only and full forms share the argument counts 9, 10 and 11, so
 * the kinds of the first four arguments have to separate them. RZMesh and its arg specialisation
 * supply that test: check tells whether an object can serve as a mesh, convert builds the mesh,
 * and get hands it to the chosen lambda. The lambda creates the Map, whose constructor checks
 * shapes and numbers.
 */
#include "elements/element_python.hpp"
#include "elements/fieldmaps/fieldmap_python.hpp"
#include "elements/rf/rf_fieldmap_2d.hpp"
#include "elements/rf/rf_python_support.hpp"
#include "python/registration.hpp"

using namespace hvxpy;
using namespace fieldmap_python;

namespace {
// A (z, r) mesh argument: any 2-D array that NumPy casts safely to complex128
// (booleans and integers too), which the overload tests tell from a number.
struct RZMesh : MeshIn<ComplexMesh2d> {};
} // namespace

// Converter for RZMesh, which is a type of its own so that this check applies here and leaves
// MeshIn<ComplexMesh2d> as it is. The conversion proper is left to the inner mesh converter.
template <> struct hvxpy::arg<const RZMesh &> {
    arg<const MeshIn<ComplexMesh2d> &> mesh;
    RZMesh v;
    static std::string name() { return "ComplexMesh2d const &"; }
    // Tests by making a trial array of exactly two dimensions and dropping it. A (101, 21) array
    // passes, a (101,) array does not, and a number or a nested list fails at once because it is
    // no NumPy array.
    static bool check(PyObject *o) {
        if (!is_numpy_array(o))
            return false;
        PyObject *a = numpy_array_from_object(o, true, 2, 2);
        if (!a) {
            // The failed trial has set a Python exception. Left in place, it would surface even
            // when a later form matches.
            PyErr_Clear();
            return false;
        }
        // Only the outcome matters; without this release each successful test would leak the trial
        // array.
        Py_DECREF(a);
        return true;
    }
    // Passes on the inner converter's code. v is filled only on OK, so get has nothing useful to
    // return before a successful convert.
    int convert(PyObject *o) {
        const int code = mesh.convert(o);
        if (code == OK)
            v.v = mesh.get().v;
        return code;
    }
    const RZMesh &get() const { return v; }
};

namespace {

// The bilinear and the bicubic (z, r) maps differ only in names. Per count
// the magnetic-only form is tried first (its leading numbers and meshes are
// tested); with eleven arguments the full form precedes the electric-only one.
template <class Map> void add_rf_rz_map(FunctionTable &t, const std::string &cls, const char *cpp, int rank) {
    using M2 = const RZMesh &;
    t.shared_class<Map>(cls.c_str(), cpp).template bases<RF_Field>();
    register_element_class<Map>(rank);
    // Indices 0 to 2 are the electric forms, 3 to 5 the magnetic, 6 to 8 the full ones, and 9 is
    // the empty form; candidates and texts below rely on this layout. Fill the vector completely
    // before taking a c_str(), since growth can move the strings.
    static std::vector<std::string> p; // prototypes, in declaration order
    const std::string ctor = std::string(cpp) + "::RF_FieldMap_2d(";
    const std::string mesh = "ComplexMesh2d const &,";
    // The trailing numbers are hr, hz, L, f, d, then Pm and Pa where given. hr comes before hz
    // although the first axis of the arrays is z.
    const std::string tail7 = "double,double,double,double,double,double,double)";
    const std::string tail6 = "double,double,double,double,double,double)";
    const std::string tail5 = "double,double,double,double,double)";
    for (const std::string &head : {mesh + mesh + "double,double,", "double,double," + mesh + mesh, mesh + mesh + mesh + mesh})
        for (const std::string &tail : {tail7, tail6, tail5})
            p.push_back(ctor + head + tail);
    p.push_back(ctor + ")");
    // The Map constructor throws std::invalid_argument for a mesh without nodes or, in the bicubic
    // class, with fewer than 4 along an axis, so the forms that take meshes are built through this
    // wrapper.
    auto build = [](auto make) { return refusing_bad_meshes(make); };
    // Lower values are tried earlier: -2 comes before the -1 of full11, and both come before
    // candidates that keep their default order.
    auto magnetic_first = [](auto c) {
        c.order = -2;
        return c;
    };
    auto full11 = [](auto c) {
        c.order = -1;
        return c;
    };
    t.constructor<Map>(("new_" + cls).c_str(), overloads(
        candidate(p[0].c_str(), [build](M2 Er, M2 Ez, double a, double b, double hr, double hz, double L, double f,
                                         double d, double Pm, double Pa) {
            // a and b only hold the places of Btheta and Bz; the Map constructor ignores their
            // values.
            return build([&] { return new Map(Er.v, Ez.v, a, b, hr, hz, L, f, d, Pm, Pa); });
        }),
        candidate(p[1].c_str(), [build](M2 Er, M2 Ez, double a, double b, double hr, double hz, double L, double f,
                                         double d, double Pm) {
            return build([&] { return new Map(Er.v, Ez.v, a, b, hr, hz, L, f, d, Pm, 1.0); });
        }),
        candidate(p[2].c_str(), [build](M2 Er, M2 Ez, double a, double b, double hr, double hz, double L, double f,
                                         double d) {
            // A negative L selects the whole map: 101 nodes along z with hz = 0.01 m put the exit
            // at 1000 mm, a length of 1 m.
            return build([&] { return new Map(Er.v, Ez.v, a, b, hr, hz, L, f, d, 1.0, 1.0); });
        }),
        magnetic_first(candidate(p[3].c_str(), [build](double a, double b, M2 Bt, M2 Bz, double hr, double hz,
                                                        double L, double f, double d, double Pm, double Pa) {
            // Real arrays keep their phase in this form: a node of 1 T stays 1 T.
            return build([&] { return new Map(a, b, Bt.v, Bz.v, hr, hz, L, f, d, Pm, Pa); });
        })),
        magnetic_first(candidate(p[4].c_str(), [build](double a, double b, M2 Bt, M2 Bz, double hr, double hz,
                                                        double L, double f, double d, double Pm) {
            return build([&] { return new Map(a, b, Bt.v, Bz.v, hr, hz, L, f, d, Pm, 1.0); });
        })),
        magnetic_first(candidate(p[5].c_str(), [build](double a, double b, M2 Bt, M2 Bz, double hr, double hz,
                                                        double L, double f, double d) {
            return build([&] { return new Map(a, b, Bt.v, Bz.v, hr, hz, L, f, d, 1.0, 1.0); });
        })),
        full11(candidate(p[6].c_str(), [build](M2 Er, M2 Ez, M2 Bt, M2 Bz, double hr, double hz, double L, double f,
                                                double d, double Pm, double Pa) {
            // With four purely real arrays the constructor turns B by a quarter period, so a node
            // of 1 T is stored as -i T. One nonzero imaginary part in any of the four leaves B as
            // given.
            return build([&] { return new Map(Er.v, Ez.v, Bt.v, Bz.v, hr, hz, L, f, d, Pm, Pa); });
        })),
        candidate(p[7].c_str(), [build](M2 Er, M2 Ez, M2 Bt, M2 Bz, double hr, double hz, double L, double f,
                                         double d, double Pm) {
            return build([&] { return new Map(Er.v, Ez.v, Bt.v, Bz.v, hr, hz, L, f, d, Pm, 1.0); });
        }),
        candidate(p[8].c_str(), [build](M2 Er, M2 Ez, M2 Bt, M2 Bz, double hr, double hz, double L, double f,
                                         double d) {
            return build([&] { return new Map(Er.v, Ez.v, Bt.v, Bz.v, hr, hz, L, f, d, 1.0, 1.0); });
        }),
        candidate(p[9].c_str(), [] { return new Map(); })));
    auto m = [&](const char *name, auto f) { t.method((cls + name).c_str(), f); };
    m("_get_hr", [](const Map &x) { return x.get_hr(); });
    m("_get_hz", [](const Map &x) { return x.get_hz(); });
    m("_get_nr", [](const Map &x) { return x.get_nr(); });
    m("_get_nz", [](const Map &x) { return x.get_nz(); });
    m("_get_P_map", [](const Map &x) { return x.get_P_map(); });
    m("_get_P_actual", [](const Map &x) { return x.get_P_actual(); });
    m("_get_direction", [](const Map &x) { return x.get_direction(); });
    m("_get_static_Bfield", [](const Map &x) { return StaticVector<3>(x.get_static_Bfield()); });
    m("_set_static_Bfield", [](Map &x, double Bx, double By, double Bz) { x.set_static_Bfield(Bx, By, Bz); }); // T
    m("_set_hr", [](Map &x, double v) { x.set_hr(v); }); // m
    // Changes the node spacing but not z0 or z1, so the element keeps its length while the map is
    // stretched or squeezed beneath it.
    m("_set_hz", [](Map &x, double v) { x.set_hz(v); }); // m
    // Moving z0 or z1 changes the element's length: z0 = 0.1 m and z1 = 0.5 m are kept as 100 and
    // 500 mm and give 0.4 m.
    m("_set_z0", [](Map &x, double v) { x.set_z0(v); }); // m
    m("_set_z1", [](Map &x, double v) { x.set_z1(v); }); // m
    m("_set_direction", [](Map &x, double d) { x.set_direction(d); });
    const std::string E = "Er [nz x nr: V/m], Ez [nz x nr: V/m], ", B = "Btheta [nz x nr: T], Bz [nz x nr: T], ";
    // The two unused numbers follow E in the electric forms and precede B in the magnetic ones,
    // matching the argument positions.
    const std::string unused = "unused [a number], unused [a number], ",
                      grid = with_domain(fieldmap::hr_domain) + ", " + with_domain(fieldmap::hz_domain) + ", " +
                             rf_map_texts::length() + ", " + rf_map_texts::frequency + ", " +
                             argument_texts::rf_direction;
    const std::string Pm = rf_map_texts::powers_map, Pa = rf_map_texts::power_actual;
    t.argument_names({{p[0], E + unused + grid + Pm + Pa}, {p[1], E + unused + grid + Pm}, {p[2], E + unused + grid},
                      {p[3], unused + B + grid + Pm + Pa}, {p[4], unused + B + grid + Pm}, {p[5], unused + B + grid},
                      {p[6], E + B + grid + Pm + Pa}, {p[7], E + B + grid + Pm}, {p[8], E + B + grid},
                      {cls + "_set_static_Bfield", "Bx [T; finite], By [T; finite], Bz [T; finite]"},
                      {cls + "_set_hr", with_domain(fieldmap::hr_domain)},
                      {cls + "_set_hz", with_domain(fieldmap::hz_domain)},
                      {cls + "_set_z0", with_domain(fieldmap::z0_domain)},
                      {cls + "_set_z1", with_domain(fieldmap::z1_domain)},
                      {cls + "_set_direction", argument_texts::rf_direction}, {cls + "_get_nr", "", "nr [nodes]"},
                      {cls + "_get_nz", "", "nz [nodes]"}, {cls + "_get_P_map", "", "P_map [W]"},
                      {cls + "_get_P_actual", "", "P_actual [W]"}});
}

} // namespace

void add_rf_fieldmap_2d_functions(FunctionTable &t) {
    // The two calls must differ in Map, name and rank. The bare Python name goes to the bilinear
    // class.
    add_rf_rz_map<RF_FieldMap_2d_CINT>(t, "RF_FieldMap_2d_CINT",
                                       "RF_FieldMap_2d< TMesh2d_CINT< StaticVector< 2,fftwComplex< double > > > >", 18);
    add_rf_rz_map<RF_FieldMap_2d_LINT>(t, "RF_FieldMap_2d",
                                       "RF_FieldMap_2d< TMesh2d_LINT< StaticVector< 2,fftwComplex< double > > > >", 19);
}
