/*
 * Binds the broadband structure to Python: constructors, resizing, slice loading, accessors and
 * static fields are entered in a function table, followed by the argument texts. Python values
 * pass through the hvxpy::arg converters and then reach a member function or a thin lambda; the
 * six maps of a slice take a converter of their own, defined here. The three constructor overloads
 * meet in one helper, which refuses a single time slice before anything is built. Lengths cross
 * the boundary in m and times in c*t mm, just as the class's own methods take them, so no value is
 * rescaled here.
 */
#include "elements/element_python.hpp"
#include "elements/rf/broadband_dielectric_structure.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

namespace {

using BDS = BroadbandDielectricStructure;

// A slice map argument: an array that NumPy cannot make into three float64
// dimensions is the parameter's own TypeError, like any other wrong type.
struct SliceMap {
    // Not owned: taken from the reference held by the argument's converter, so it serves the call
    // and must not be stored.
    const Mesh3d *mesh;
};

} // namespace

// A specialisation has to stand in a namespace that encloses hvxpy, hence the break in the unnamed
// one. It must also come before the lambdas that take a SliceMap. All work is delegated to the
// plain mesh converter; a single result of convert differs.
template <> struct hvxpy::arg<SliceMap> {
    // Kept as a member because get() reads the converted mesh from it after convert() has
    // returned.
    arg<const Mesh3d &> a;
    static std::string name() { return arg<const Mesh3d &>::name(); }
    static bool check(PyObject *o) { return arg<const Mesh3d &>::check(o); }
    int convert(PyObject *o) {
        const int code = a.convert(o);
        // Success and the other error codes pass through as they are; the rest handles a
        // conversion that left a Python exception pending.
        if (code != ERR_PYTHON_SET)
            return code;
        // The pending exception must go before another code is returned: otherwise it would still
        // be set while the caller reports ERR_TYPE or makes further Python calls.
        PyErr_Clear();
        return ERR_TYPE;
    }
    SliceMap get() const { return {&a.get()}; }
};

namespace {

// Returns a new object that the caller owns. If the constructor throws, the language frees the
// memory and the exception travels on.
BDS *make_structure(double x0, double y0, double hx, double hy, double hz, double L, double t0, double t1, size_t N,
                    double P_map, double P_actual) {
    // N slices have N - 1 steps between them, so N = 1 would divide the time span by zero. N = 0
    // passes: such a structure has its static fields alone.
    if (N == 1) {
        PyErr_SetString(PyExc_ValueError, "a broadband structure needs 0 or at least 2 time slices");
        // The C++ exception carries no text; the message sits in Python's error state, which
        // therefore has to be set before the throw.
        throw python_error_already_set{};
    }
    return new BDS(x0, y0, hx, hy, hz, L, t0, t1, N, P_map, P_actual); // m, c*t mm
}

} // namespace

void add_broadband_dielectric_structure_functions(FunctionTable &t) {
    using D = double;
    // No row in the element table: a lattice gives it back as None.
    t.shared_class<BDS>("BroadbandDielectricStructure").bases<GenericField>();
    // A lambda has no default arguments, so each permitted count (11, 10 or 9) is a candidate of
    // its own and fills in the missing powers.
    t.constructor<BDS>("new_BroadbandDielectricStructure", overloads(
        candidate("BroadbandDielectricStructure::BroadbandDielectricStructure(double,double,double,double,double,double,double,double,size_t,double,double)",
                  [](D x0, D y0, D hx, D hy, D hz, D L, D t0, D t1, size_t N, D Pm, D Pa) {
                      return make_structure(x0, y0, hx, hy, hz, L, t0, t1, N, Pm, Pa);
                  }),
        candidate("BroadbandDielectricStructure::BroadbandDielectricStructure(double,double,double,double,double,double,double,double,size_t,double)",
                  [](D x0, D y0, D hx, D hy, D hz, D L, D t0, D t1, size_t N, D Pm) {
                      // P_actual stays 1: a P_map of 4 alone scales the maps by sqrt(1 / 4) = 0.5.
                      return make_structure(x0, y0, hx, hy, hz, L, t0, t1, N, Pm, 1.0);
                  }),
        candidate("BroadbandDielectricStructure::BroadbandDielectricStructure(double,double,double,double,double,double,double,double,size_t)",
                  [](D x0, D y0, D hx, D hy, D hz, D L, D t0, D t1, size_t N) {
                      return make_structure(x0, y0, hx, hy, hz, L, t0, t1, N, 1.0, 1.0);
                  })).any_count());
    // N = 1 is left to resize() itself to refuse, unlike at construction.
    t.method("BroadbandDielectricStructure_resize", [](BDS &s, size_t N) { s.resize(N); });
    t.method("BroadbandDielectricStructure_set_field_n",
             [](BDS &s, size_t n, SliceMap Ex, SliceMap Ey, SliceMap Ez, SliceMap Bx, SliceMap By, SliceMap Bz) {
                 // The bool is dropped, as set_field_n has already given its message when slice n
                 // does not exist. Passing SliceMap by value copies a pointer, not the map.
                 s.set_field_n(n, *Ex.mesh, *Ey.mesh, *Ez.mesh, *Bx.mesh, *By.mesh, *Bz.mesh); // V/m, T
             });
    t.method("BroadbandDielectricStructure_get_x0", &BDS::get_x0); // m
    t.method("BroadbandDielectricStructure_get_y0", &BDS::get_y0);
    t.method("BroadbandDielectricStructure_get_z0", &BDS::get_z0);
    t.method("BroadbandDielectricStructure_get_z1", &BDS::get_z1);
    t.method("BroadbandDielectricStructure_get_hx", &BDS::get_hx);
    t.method("BroadbandDielectricStructure_get_hy", &BDS::get_hy);
    t.method("BroadbandDielectricStructure_get_hz", &BDS::get_hz);
    // Setters check the value in m before they store it in mm: 0.0025 is kept as 2.5.
    t.method("BroadbandDielectricStructure_set_x0", &BDS::set_x0); // m
    t.method("BroadbandDielectricStructure_set_y0", &BDS::set_y0);
    // The length is z1 - z0, so moving one end alone changes it: with z1 at 0.5 m, raising z0 from
    // 0 to 0.1 m leaves 0.4 m.
    t.method("BroadbandDielectricStructure_set_z0", &BDS::set_z0);
    t.method("BroadbandDielectricStructure_set_z1", &BDS::set_z1);
    t.method("BroadbandDielectricStructure_set_hx", &BDS::set_hx);
    t.method("BroadbandDielectricStructure_set_hy", &BDS::set_hy);
    t.method("BroadbandDielectricStructure_set_hz", &BDS::set_hz);
    t.method("BroadbandDielectricStructure_get_t0", &BDS::get_t0); // c*t mm
    t.method("BroadbandDielectricStructure_get_t1", &BDS::get_t1);
    t.method("BroadbandDielectricStructure_get_dt", &BDS::get_dt);
    t.method("BroadbandDielectricStructure_set_t0", &BDS::set_t0);
    t.method("BroadbandDielectricStructure_set_dt", &BDS::set_dt);
    t.method("BroadbandDielectricStructure_get_P_map", &BDS::get_P_map);
    t.method("BroadbandDielectricStructure_get_P_actual", &BDS::get_P_actual);
    // Either setter recomputes the scale from both powers, so their order does not matter: P_map =
    // 4 and P_actual = 9 give 1.5. P_actual = 0 switches the maps off, while P_map is a divisor
    // and must be above 0.
    t.method("BroadbandDielectricStructure_set_P_map", &BDS::set_P_map);
    t.method("BroadbandDielectricStructure_set_P_actual", &BDS::set_P_actual);
    // The static field methods are inherited, and a pointer to one would name the base class as
    // its object type; the lambdas fix it to BDS.
    t.method("BroadbandDielectricStructure_get_static_Efield", [](const BDS &s) { return s.get_static_Efield(); }); // V/m
    t.method("BroadbandDielectricStructure_get_static_Bfield", [](const BDS &s) { return s.get_static_Bfield(); }); // T
    t.method("BroadbandDielectricStructure_set_static_Efield", [](BDS &s, D Ex, D Ey, D Ez) { s.set_static_Efield(Ex, Ey, Ez, "BroadbandDielectricStructure"); });
    t.method("BroadbandDielectricStructure_set_static_Bfield", [](BDS &s, D Bx, D By, D Bz) { s.set_static_Bfield(Bx, By, Bz, "BroadbandDielectricStructure"); });
    const std::string structure = "x0 [m; finite], y0 [m; finite], hx [m; finite and above 0], "
                                  "hy [m; finite and above 0], hz [m; finite and above 0], "
                                  "L [m; finite; below 0: the whole grid], t0 [mm/c; finite], t1 [mm/c; finite], "
                                  "N [time slices at equal steps from t0 to t1: 0 or at least 2; zero fields "
                                  "until set_field_n]";
    // The keys repeat the names and signatures registered above and must change with them. The
    // ranges likewise restate the checks of the class. Example for the slice times: t0 = 10, t1 =
    // 30 and N = 5 put slice 3 at 10 + 3 * 20 / 4 = 25.
    t.argument_names({
        {"BroadbandDielectricStructure_get_t1", "", "t1 [mm/c]"},
        {"BroadbandDielectricStructure::BroadbandDielectricStructure(double,double,double,double,double,double,double,double,size_t,double,double)",
         structure + ", P_map [W; finite and above 0], P_actual [W; finite and not below 0]"},
        {"BroadbandDielectricStructure::BroadbandDielectricStructure(double,double,double,double,double,double,double,double,size_t,double)",
         structure + ", P_map [W; finite and above 0]"},
        {"BroadbandDielectricStructure::BroadbandDielectricStructure(double,double,double,double,double,double,double,double,size_t)",
         structure},
        {"BroadbandDielectricStructure_resize",
         "N [time slices from t0 to t1; new ones hold zero fields, the others keep theirs]"},
        {"BroadbandDielectricStructure_set_field_n",
         "n [slice 0 to N - 1, at t0 + n (t1 - t0) / (N - 1)], Ex [nx x ny x nz: V/m], Ey [nx x ny x nz: V/m], "
         "Ez [nx x ny x nz: V/m], Bx [nx x ny x nz: T], "
         "By [nx x ny x nz: T], Bz [nx x ny x nz: T]"},
        {"BroadbandDielectricStructure_set_x0", "x0 [m; finite]"},
        {"BroadbandDielectricStructure_set_y0", "y0 [m; finite]"},
        {"BroadbandDielectricStructure_set_z0", "z0 [m; finite]"},
        {"BroadbandDielectricStructure_set_z1", "z1 [m; finite]"},
        {"BroadbandDielectricStructure_set_hx", "hx [m; finite and above 0]"},
        {"BroadbandDielectricStructure_set_hy", "hy [m; finite and above 0]"},
        {"BroadbandDielectricStructure_set_hz", "hz [m; finite and above 0]"},
        {"BroadbandDielectricStructure_set_t0", "t0 [mm/c; finite]"},
        {"BroadbandDielectricStructure_set_dt", "dt [mm/c; finite and other than 0]"},
        {"BroadbandDielectricStructure_set_P_map", "P_map [W; finite and above 0]"},
        {"BroadbandDielectricStructure_set_P_actual", "P_actual [W; finite and not below 0]"},
        {"BroadbandDielectricStructure_set_static_Efield", argument_texts::static_E},
        {"BroadbandDielectricStructure_set_static_Bfield", argument_texts::static_B},
    });
}
