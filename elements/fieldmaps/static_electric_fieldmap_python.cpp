/*
 * Exposes the electrostatic grid map to Python: the class with its base, the constructor
 * overloads, the sample setter, the potential getter and the argument descriptions. Meshes arrive
 * in MeshIn wrappers, whose v member goes to one of two factory helpers, one for a potential and
 * one for field samples. Each overload pairs a C++ signature text with a lambda, and the signature
 * macros also feed the argument descriptions, so the two have to change together.
 */
#include "elements/element_python.hpp"
#include "elements/fieldmaps/fieldmap_python.hpp"
#include "elements/fieldmaps/static_electric_fieldmap.hpp"
#include "python/registration.hpp"

using namespace hvxpy;
using namespace fieldmap_python;

namespace {

using Map = Static_Electric_FieldMap;
using M3 = const MeshIn<Mesh3d> &;

// The defaults repeat those of the class constructor. The shorter overloads below rely on them, so
// a change there has to be made here too.
Map *from_potential(const Mesh3d &Phi, double x0 = 0.0, double y0 = 0.0, double hx = 1.0, double hy = 1.0,
                    double hz = 1.0, double length = -1.0) {
    return new Map(Phi, x0, y0, hx, hy, hz, length);
}

// As in the class constructor, only length and cutoff may be left out. The map is built inside
// refusing_bad_meshes, the wrapper the sample setter uses as well.
Map *from_field(M3 Ex, M3 Ey, M3 Ez, double x0, double y0, double hx, double hy, double hz, double length = -1.0,
                double cutoff = 1.0) {
    return refusing_bad_meshes([&] { return new Map(Ex.v, Ey.v, Ez.v, x0, y0, hx, hy, hz, length, cutoff); });
}

#define MESH3 "Mesh3d const &"
// Adjacent literals join, so n has to bring its own leading comma: PHI(",double") ends in "(Mesh3d
// const &,double)".
#define PHI(n) "Static_Electric_FieldMap::Static_Electric_FieldMap(" MESH3 n ")"
#define FIELD(n) "Static_Electric_FieldMap::Static_Electric_FieldMap(" MESH3 "," MESH3 "," MESH3 n ")"

} // namespace

void add_static_electric_fieldmap_functions(FunctionTable &t) {
    t.shared_class<Map>("Static_Electric_FieldMap").bases<GenericField>();
    register_element_class<Map>(24);
    // Each lambda takes as many doubles as its text names and passes them on in the same order;
    // those left out fall to the defaults of the helper. The potential form accepts zero to six
    // doubles, the sample form five to seven.
    t.constructor<Map>("new_Static_Electric_FieldMap", overloads(
        candidate(PHI(",double,double,double,double,double,double"),
                  [](M3 p, double x0, double y0, double hx, double hy, double hz, double L) {
                      return from_potential(p.v, x0, y0, hx, hy, hz, L);
                  }),
        candidate(PHI(",double,double,double,double,double"),
                  [](M3 p, double x0, double y0, double hx, double hy, double hz) {
                      return from_potential(p.v, x0, y0, hx, hy, hz);
                  }),
        candidate(PHI(",double,double,double,double"), [](M3 p, double x0, double y0, double hx, double hy) {
            return from_potential(p.v, x0, y0, hx, hy);
        }),
        candidate(PHI(",double,double,double"),
                  [](M3 p, double x0, double y0, double hx) { return from_potential(p.v, x0, y0, hx); }),
        candidate(PHI(",double,double"), [](M3 p, double x0, double y0) { return from_potential(p.v, x0, y0); }),
        candidate(PHI(",double"), [](M3 p, double x0) { return from_potential(p.v, x0); }),
        candidate(PHI(""), [](M3 p) { return from_potential(p.v); }),
        candidate("Static_Electric_FieldMap::Static_Electric_FieldMap()", [] { return from_potential(DefaultMesh3d); }),
        candidate(FIELD(",double,double,double,double,double,double,double"),
                  [](M3 a, M3 b, M3 c, double x0, double y0, double hx, double hy, double hz, double L, double cut) {
                      return from_field(a, b, c, x0, y0, hx, hy, hz, L, cut);
                  }),
        candidate(FIELD(",double,double,double,double,double,double"),
                  [](M3 a, M3 b, M3 c, double x0, double y0, double hx, double hy, double hz, double L) {
                      return from_field(a, b, c, x0, y0, hx, hy, hz, L);
                  }),
        candidate(FIELD(",double,double,double,double,double"),
                  [](M3 a, M3 b, M3 c, double x0, double y0, double hx, double hy, double hz) {
                      return from_field(a, b, c, x0, y0, hx, hy, hz);
                  })));
    add_grid_accessors<Map>(t, "Static_Electric_FieldMap");
    t.method("Static_Electric_FieldMap_set_Ex_Ey_Ez", overloads(
        candidate("Static_Electric_FieldMap::set_Ex_Ey_Ez(" MESH3 "," MESH3 "," MESH3 ",double)",
                  [](Map &m, M3 Ex, M3 Ey, M3 Ez, double cutoff) {
                      refusing_bad_meshes([&] { m.set_Ex_Ey_Ez(Ex.v, Ey.v, Ez.v, cutoff); });
                  }),
        candidate("Static_Electric_FieldMap::set_Ex_Ey_Ez(" MESH3 "," MESH3 "," MESH3 ")",
                  [](Map &m, M3 Ex, M3 Ey, M3 Ez) {
                      // 1.0 repeats the default cutoff of the class.
                      refusing_bad_meshes([&] { m.set_Ex_Ey_Ez(Ex.v, Ey.v, Ez.v, 1.0); });
                  })).any_count());
    t.method("Static_Electric_FieldMap_get_Phi", [](const Map &m) { return m.get_Phi(); }); // V
    // Shared by the constructor and both setter forms. Samples are described as finite, whereas
    // the potential below may hold NaN.
    const std::string E = "Ex [nx x ny x nz: V/m; finite], Ey [nx x ny x nz: V/m; finite], Ez [nx x ny x nz: V/m; finite]";
    t.argument_names(geometry_form_names(with_tail(PHI("")),
                                         "Phi [nx x ny x nz: V; finite, or NaN where no field is known]"));
    const std::string cutoff = "cutoff [share of the wavenumbers up to pi / h kept; finite; default 1]";
    t.argument_names(sample_form_names(with_tail(FIELD("")), E, cutoff));
    // The two setter keys repeat the candidate texts above, spaces included.
    t.argument_names({
        {"Static_Electric_FieldMap_get_Phi", "", "Phi [nx x ny x nz: V]"},
        {"Static_Electric_FieldMap::set_Ex_Ey_Ez(" MESH3 "," MESH3 "," MESH3 ",double)", E + ", " + cutoff},
        {"Static_Electric_FieldMap::set_Ex_Ey_Ez(" MESH3 "," MESH3 "," MESH3 ")", E},
    });
}
