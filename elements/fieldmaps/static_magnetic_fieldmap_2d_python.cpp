/*
 * Puts the cylindrical (z, r) magnetic maps into the table of functions that Python sees. One
 * template handles both interpolations: it names the class, offers constructors with and without a
 * length and an empty one, and then adds getters, setters and argument texts. The signature
 * strings are shared between the constructors and their texts, and the entry function at the end
 * supplies the mesh type, the names and the rank.
 */
#include "elements/element_python.hpp"
#include "elements/fieldmaps/fieldmap_python.hpp"
#include "elements/fieldmaps/static_magnetic_fieldmap_2d.hpp"
#include "python/registration.hpp"

using namespace hvxpy;
using namespace fieldmap_python;

namespace {

// The bilinear and the bicubic (z, r) maps differ only in names.
template <class Map> void add_cylindrical_map(FunctionTable &t, const std::string &cls, const char *cpp, int rank) {
    using M2 = const MeshIn<Mesh2d> &;
    t.shared_class<Map>(cls.c_str(), cpp).template bases<GenericField>();
    register_element_class<Map>(rank);
    static const std::string p5 =
        std::string(cpp) + "::Static_Magnetic_FieldMap_2d(Mesh2d const &,Mesh2d const &,double,double,double)";
    static const std::string p4 =
        std::string(cpp) + "::Static_Magnetic_FieldMap_2d(Mesh2d const &,Mesh2d const &,double,double)";
    static const std::string p0 = std::string(cpp) + "::Static_Magnetic_FieldMap_2d()";
    // Python passes Br before Bz, though the map stores its pairs as (Bz, Br); swapping them here
    // would compile without complaint, as both have the same type.
    t.constructor<Map>(("new_" + cls).c_str(), overloads(
        candidate(p5.c_str(), [](M2 Br, M2 Bz, double hr, double hz, double L) {
            // The mesh checks sit in the Map constructor, so the new itself has to run inside the
            // wrapper; the form without meshes goes without it.
            return refusing_bad_meshes([&] { return new Map(Br.v, Bz.v, hr, hz, L); });
        }),
        candidate(p4.c_str(), [](M2 Br, M2 Bz, double hr, double hz) {
            return refusing_bad_meshes([&] { return new Map(Br.v, Bz.v, hr, hz); });
        }),
        candidate(p0.c_str(), [] { return new Map(); })));
    add_length_getters<Map>(t, cls, {{"hr", &Map::hr}, {"hz", &Map::hz}});
    t.method((cls + "_get_nr").c_str(), [](const Map &m) { return m.get_nr(); });
    t.method((cls + "_get_nz").c_str(), [](const Map &m) { return m.get_nz(); });
    add_length_getters<Map>(t, cls, {{"z0", &Map::z0}, {"z1", &Map::z1}});
    add_static_Bfield<Map>(t, cls);
    add_length_setters<Map>(t, cls, {{&Map::set_hr, fieldmap::hr_domain}, {&Map::set_hz, fieldmap::hz_domain},
                                     {&Map::set_z0, fieldmap::z0_domain}, {&Map::set_z1, fieldmap::z1_domain}});
    // Written in the order of the constructor's parameters and shared by both forms; the
    // five-argument one appends the length.
    const std::string fields = "Br [nz x nr: T; finite, or NaN where no field is known], Bz [nz x nr: T; the same], " +
                               with_domain(fieldmap::hr_domain) + ", " + with_domain(fieldmap::hz_domain);
    const std::string length = with_domain(fieldmap::length_domain, "below 0: to the last node plane");
    t.argument_names({{cls + "_get_nr", "", "nr [nodes]"}, {cls + "_get_nz", "", "nz [nodes]"},
                      {p5, fields + ", " + length}, {p4, fields}});
}

} // namespace

void add_static_magnetic_fieldmap_2d_functions(FunctionTable &t) {
    // The ranks 28 and 29 follow the 26 and 27 of the on-axis maps, and the cubic mesh again takes
    // the lower one.
    add_cylindrical_map<Static_Magnetic_FieldMap_2d<TMesh2d_CINT<StaticVector<2>>>>(
        t, "Static_Magnetic_FieldMap_2d_CINT", "Static_Magnetic_FieldMap_2d< TMesh2d_CINT< StaticVector< 2 > > >", 28);
    add_cylindrical_map<Static_Magnetic_FieldMap_2d<TMesh2d_LINT<StaticVector<2>>>>(
        t, "Static_Magnetic_FieldMap_2d", "Static_Magnetic_FieldMap_2d< TMesh2d_LINT< StaticVector< 2 > > >", 29);
}
