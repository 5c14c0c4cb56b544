/*
 * Exposes the two RF maps built from one on-axis complex mesh to Python, through a template that
 * runs once per map class. A run declares the class with RF_Field as its base, registers its
 * element rank, adds the constructor forms, then the accessors, and last the texts that describe
 * arguments and results. The constructor prototypes tie these steps together: the same string
 * identifies an overload and keys its argument text.
 */
#include "elements/element_python.hpp"
#include "elements/fieldmaps/fieldmap_python.hpp"
#include "elements/rf/rf_fieldmap_1d.hpp"
#include "elements/rf/rf_python_support.hpp"
#include "python/registration.hpp"

using namespace hvxpy;
using namespace fieldmap_python;

namespace {

// The linear and the cubic on-axis maps differ only in names.
template <class Map> void add_rf_on_axis_map(FunctionTable &t, const std::string &cls, const char *cpp, int rank) {
    using M1 = const MeshIn<ComplexMesh1d> &;
    // The result of shared_class<Map> depends on the template parameter, so bases needs the
    // template keyword to parse.
    t.shared_class<Map>(cls.c_str(), cpp).template bases<RF_Field>();
    register_element_class<Map>(rank);
    // The prototypes are static so that the c_str() pointers given to candidate stay valid after
    // this function returns. Each Map instantiation has its own set.
    const std::string ctor = std::string(cpp) + "::RF_FieldMap_1d(";
    static const std::string p7 = ctor + "ComplexMesh1d const &,double,double,double,double,double,double)";
    static const std::string p6 = ctor + "ComplexMesh1d const &,double,double,double,double,double)";
    static const std::string p5 = ctor + "ComplexMesh1d const &,double,double,double,double)";
    static const std::string p0 = ctor + ")";
    // The forms take 7, 6, 5 or 0 arguments, so the count alone tells them apart and no trial
    // order has to be set.
    t.constructor<Map>(("new_" + cls).c_str(), overloads(
        candidate(p7.c_str(), [](M1 Ez, double hz, double L, double f, double d, double Pm, double Pa) {
            return refusing_bad_meshes([&] { return new Map(Ez.v, hz, L, f, d, Pm, Pa); });
        }),
        candidate(p6.c_str(), [](M1 Ez, double hz, double L, double f, double d, double Pm) {
            // A left-out P_actual becomes 1.0, not a copy of Pm: with Pm = 2.0 the map gets the
            // powers 2.0 and 1.0.
            return refusing_bad_meshes([&] { return new Map(Ez.v, hz, L, f, d, Pm, 1.0); });
        }),
        candidate(p5.c_str(), [](M1 Ez, double hz, double L, double f, double d) {
            return refusing_bad_meshes([&] { return new Map(Ez.v, hz, L, f, d, 1.0, 1.0); });
        }),
        candidate(p0.c_str(), [] { return new Map(); })));
    auto m = [&](const char *name, auto f) { t.method((cls + name).c_str(), f); };
    m("_get_hz", [](const Map &x) { return x.get_hz(); });
    m("_get_nz", [](const Map &x) { return x.get_nz(); });
    m("_get_z0", [](const Map &x) { return x.get_z0(); });
    m("_get_z1", [](const Map &x) { return x.get_z1(); });
    m("_get_P_map", [](const Map &x) { return x.get_P_map(); });
    m("_get_P_actual", [](const Map &x) { return x.get_P_actual(); });
    m("_get_direction", [](const Map &x) { return x.get_direction(); });
    m("_get_Ez", [](const Map &x) { return ComplexMesh1d(x.get_Ez()); }); // V/m, (nz, 1)
    m("_get_static_Bfield", [](const Map &x) { return StaticVector<3>(x.get_static_Bfield()); });
    m("_set_static_Bfield", [](Map &x, double Bx, double By, double Bz) { x.set_static_Bfield(Bx, By, Bz); }); // T
    m("_set_smooth", [](Map &x, double w) { x.set_smooth(w); }); // node steps
    m("_set_hz", [](Map &x, double v) { x.set_hz(v); });         // m
    m("_set_z0", [](Map &x, double v) { x.set_z0(v); });         // m
    m("_set_z1", [](Map &x, double v) { x.set_z1(v); });         // m
    m("_set_direction", [](Map &x, double d) { x.set_direction(d); });
    namespace texts = rf_map_texts;
    // powers_map and power_actual are appended below without a separator, unlike the parts joined
    // here.
    const std::string fields = "Ez [nz: V/m], " + with_domain(fieldmap::hz_domain) + ", " + texts::length() + ", " +
                               texts::frequency + ", " + argument_texts::rf_direction;
    // Constructors are keyed by prototype, methods by their full name. A third string describes
    // the result; the argument string before it is then empty.
    t.argument_names({{p7, fields + texts::powers_map + texts::power_actual}, {p6, fields + texts::powers_map},
                      {p5, fields}, {cls + "_set_static_Bfield", "Bx [T; finite], By [T; finite], Bz [T; finite]"},
                      {cls + "_set_smooth", texts::smooth}, {cls + "_set_hz", with_domain(fieldmap::hz_domain)},
                      {cls + "_set_z0", with_domain(fieldmap::z0_domain)},
                      {cls + "_set_z1", with_domain(fieldmap::z1_domain)},
                      {cls + "_set_direction", argument_texts::rf_direction}, {cls + "_get_nz", "", "nz [nodes]"},
                      {cls + "_get_P_map", "", "P_map [W]"}, {cls + "_get_P_actual", "", "P_actual [W]"},
                      {cls + "_get_Ez", "", "Ez [nz x 1 complex: V/m]"}});
}

} // namespace

void add_rf_fieldmap_1d_functions(FunctionTable &t) {
    // The cubic class carries the suffix; the bare Python name RF_FieldMap_1d means the linear
    // one.
    add_rf_on_axis_map<RF_FieldMap_1d_CINT>(t, "RF_FieldMap_1d_CINT", "RF_FieldMap_1d< ComplexMesh1d_CINT >", 16);
    add_rf_on_axis_map<RF_FieldMap_1d_LINT>(t, "RF_FieldMap_1d", "RF_FieldMap_1d< ComplexMesh1d_LINT >", 17);
}
