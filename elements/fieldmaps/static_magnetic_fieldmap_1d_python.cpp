/*
 * Puts the on-axis static magnetic maps into the table of functions that Python sees, once for
 * each interpolation. One template writes the class, its constructors, accessors and argument
 * texts, and the entry function at the end instantiates it for the cubic and the linear mesh. Each
 * constructor signature is a single string that serves both as the candidate's name and as the key
 * of its argument text, so the two cannot drift apart.
 */
#include "elements/element_python.hpp"
#include "elements/fieldmaps/fieldmap_python.hpp"
#include "elements/fieldmaps/static_magnetic_fieldmap_1d.hpp"
#include "python/registration.hpp"

using namespace hvxpy;
using namespace fieldmap_python;

namespace {

// The linear and the cubic on-axis maps differ only in names.
template <class Map> void add_on_axis_map(FunctionTable &t, const std::string &cls, const char *cpp, int rank) {
    using M1 = const MeshIn<Mesh1d> &;
    t.shared_class<Map>(cls.c_str(), cpp).template bases<GenericField>();
    register_element_class<Map>(rank);
    // Static, so that the characters handed to candidate() through c_str() outlive this call; each
    // Map has its own set, filled from cpp on the first call for that Map.
    static const std::string p3 = std::string(cpp) + "::Static_Magnetic_FieldMap_1d(Mesh1d const &,double,double)";
    static const std::string p2 = std::string(cpp) + "::Static_Magnetic_FieldMap_1d(Mesh1d const &,double)";
    static const std::string p0 = std::string(cpp) + "::Static_Magnetic_FieldMap_1d()";
    t.constructor<Map>(("new_" + cls).c_str(), overloads(
        candidate(p3.c_str(), [](M1 Bz, double hz, double L) { return new Map(Bz.v, hz, L); }),
        candidate(p2.c_str(), [](M1 Bz, double hz) { return new Map(Bz.v, hz); }),
        candidate(p0.c_str(), [] { return new Map(); })));
    add_length_getters<Map>(t, cls, {{"hz", &Map::hz}});
    t.method((cls + "_get_nz").c_str(), [](const Map &m) { return m.get_nz(); });
    add_length_getters<Map>(t, cls, {{"z0", &Map::z0}, {"z1", &Map::z1}});
    add_static_Bfield<Map>(t, cls);
    t.method((cls + "_set_smooth").c_str(), [](Map &m, double w) { m.set_smooth(w); }); // node steps
    add_length_setters<Map>(t, cls, {{&Map::set_hz, fieldmap::hz_domain}, {&Map::set_z0, fieldmap::z0_domain},
                                     {&Map::set_z1, fieldmap::z1_domain}});
    const std::string fields = "Bz [nz: T; finite, or NaN where no field is known], " + with_domain(fieldmap::hz_domain);
    const std::string length = with_domain(fieldmap::length_domain, "below 0: to the last node plane");
    // The third text of an entry describes the result, so a getter leaves the second empty; the
    // constructors and the setter describe arguments alone.
    t.argument_names({{cls + "_get_nz", "", "nz [nodes]"}, {p3, fields + ", " + length}, {p2, fields},
                      {cls + "_set_smooth", with_domain(fieldmap::smooth_domain, "0: none; the sign does not matter")}});
}

} // namespace

void add_static_magnetic_fieldmap_1d_functions(FunctionTable &t) {
    // The ranks differ from class to class; the name without a suffix belongs to the linear mesh.
    add_on_axis_map<Static_Magnetic_FieldMap_1d<Mesh1d_CINT>>(t, "Static_Magnetic_FieldMap_1d_CINT",
                                                              "Static_Magnetic_FieldMap_1d< Mesh1d_CINT >", 26);
    add_on_axis_map<Static_Magnetic_FieldMap_1d<Mesh1d_LINT>>(t, "Static_Magnetic_FieldMap_1d",
                                                              "Static_Magnetic_FieldMap_1d< Mesh1d_LINT >", 27);
}
