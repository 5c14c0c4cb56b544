/*
 * Makes the 3-D static magnetic map available to Python, built either from potentials (Ax, Ay, Az,
 * PhiM) or from sampled field components (Bx, By, Bz). Every potentials form goes through
 * from_potentials, which fills in missing meshes, and every field form through from_field; both
 * let C++ default arguments stand in for the numbers a call leaves out. The entry function lists
 * one candidate per argument count and kind, then the accessors, the field setter and the texts
 * that describe arguments and results.
 */
#include "elements/element_python.hpp"
#include "elements/fieldmaps/fieldmap_python.hpp"
#include "elements/fieldmaps/static_magnetic_fieldmap.hpp"
#include "python/registration.hpp"

using namespace hvxpy;
using namespace fieldmap_python;

namespace {

using Map = Static_Magnetic_FieldMap;
using M3 = const MeshIn<Mesh3d> &;
using P3 = const PotentialMesh &;

// The potentials form given fewer than four meshes: the missing ones are zero
// meshes of the first one's shape (all four default without any).
Map *from_potentials(const Mesh3d *given[4], int count, double x0 = 0.0, double y0 = 0.0, double hx = 1.0,
                     double hy = 1.0, double hz = 1.0, double length = -1.0) {
    // given[0] is read only when count is above 0, because the call without meshes passes null
    // pointers.
    const Mesh3d &first = count > 0 ? *given[0] : DefaultMesh3d;
    // Two given meshes of 4 x 5 x 6 nodes leave m[2] and m[3] pointing at this one mesh, also 4 x
    // 5 x 6, so that all four agree in shape. It ends with this function, so the map has to take
    // over its values and not its address.
    const Mesh3d zero(first.size1(), first.size2(), first.size3());
    const Mesh3d *m[4];
    // Entries of given from count on are never read, which is why callers may fill them with
    // nullptr.
    for (int i = 0; i < 4; i++)
        m[i] = i < count ? given[i] : count > 0 ? &zero : &DefaultMesh3d;
    return refusing_bad_meshes([&] { return new Map(*m[0], *m[1], *m[2], *m[3], x0, y0, hx, hy, hz, length); });
}

// The grid numbers x0 to hz have no defaults here, unlike in from_potentials: three meshes with
// fewer numbers have no field form. Only the length and the cutoff may be left out.
Map *from_field(M3 Bx, M3 By, M3 Bz, double x0, double y0, double hx, double hy, double hz, double length = -1.0,
                double cutoff = 1.0) {
    return refusing_bad_meshes([&] { return new Map(Bx.v, By.v, Bz.v, x0, y0, hx, hy, hz, length, cutoff); });
}

#define MESH3 "Mesh3d const &"
// The pieces are adjacent string literals that the compiler joins, so n must itself be a literal,
// and one that is not empty starts with its comma.
#define POT(n) "Static_Magnetic_FieldMap::Static_Magnetic_FieldMap(" MESH3 "," MESH3 "," MESH3 "," MESH3 n ")"
// With an empty n this spells the same text as the potentials form of three meshes, so as a full
// signature it belongs to that form; here it serves only as the start of the longer ones.
#define FIELD(n) "Static_Magnetic_FieldMap::Static_Magnetic_FieldMap(" MESH3 "," MESH3 "," MESH3 n ")"

} // namespace

void add_static_magnetic_fieldmap_functions(FunctionTable &t) {
    t.shared_class<Map>("Static_Magnetic_FieldMap").bases<GenericField>();
    register_element_class<Map>(25);
    // The four-mesh forms take 4 to 10 arguments and the field forms 8 to 10, so calls with 8, 9
    // or 10 arguments have one candidate of each kind; they differ in the fourth argument, a mesh
    // or a number.
    t.constructor<Map>("new_Static_Magnetic_FieldMap", overloads(
        candidate(POT(",double,double,double,double,double,double"),
                  [](M3 a, M3 b, M3 c, P3 d, double x0, double y0, double hx, double hy, double hz, double L) {
                      const Mesh3d *m[4] = {&a.v, &b.v, &c.v, &d.v};
                      return from_potentials(m, 4, x0, y0, hx, hy, hz, L);
                  }),
        candidate(POT(",double,double,double,double,double"),
                  [](M3 a, M3 b, M3 c, P3 d, double x0, double y0, double hx, double hy, double hz) {
                      const Mesh3d *m[4] = {&a.v, &b.v, &c.v, &d.v};
                      // The missing length becomes the -1 of from_potentials; each form below
                      // drops one more number from the end, until four meshes stand alone and the
                      // origin is 0 and every spacing 1.
                      return from_potentials(m, 4, x0, y0, hx, hy, hz);
                  }),
        candidate(POT(",double,double,double,double"),
                  [](M3 a, M3 b, M3 c, P3 d, double x0, double y0, double hx, double hy) {
                      const Mesh3d *m[4] = {&a.v, &b.v, &c.v, &d.v};
                      return from_potentials(m, 4, x0, y0, hx, hy);
                  }),
        candidate(POT(",double,double,double"), [](M3 a, M3 b, M3 c, P3 d, double x0, double y0, double hx) {
            const Mesh3d *m[4] = {&a.v, &b.v, &c.v, &d.v};
            return from_potentials(m, 4, x0, y0, hx);
        }),
        candidate(POT(",double,double"), [](M3 a, M3 b, M3 c, P3 d, double x0, double y0) {
            const Mesh3d *m[4] = {&a.v, &b.v, &c.v, &d.v};
            return from_potentials(m, 4, x0, y0);
        }),
        candidate(POT(",double"), [](M3 a, M3 b, M3 c, P3 d, double x0) {
            const Mesh3d *m[4] = {&a.v, &b.v, &c.v, &d.v};
            return from_potentials(m, 4, x0);
        }),
        candidate(POT(""), [](M3 a, M3 b, M3 c, P3 d) {
            const Mesh3d *m[4] = {&a.v, &b.v, &c.v, &d.v};
            return from_potentials(m, 4);
        }),
        candidate("Static_Magnetic_FieldMap::Static_Magnetic_FieldMap(" MESH3 "," MESH3 "," MESH3 ")",
                  [](M3 a, M3 b, M3 c) {
                      // Three meshes without numbers are read as Ax, Ay and Az, never as a field;
                      // PhiM is then a zero mesh of the shape of Ax.
                      const Mesh3d *m[4] = {&a.v, &b.v, &c.v, nullptr};
                      return from_potentials(m, 3);
                  }),
        candidate("Static_Magnetic_FieldMap::Static_Magnetic_FieldMap(" MESH3 "," MESH3 ")", [](M3 a, M3 b) {
            // Here Az and PhiM are both zero, and the two null entries lie beyond the count of 2.
            const Mesh3d *m[4] = {&a.v, &b.v, nullptr, nullptr};
            return from_potentials(m, 2);
        }),
        candidate("Static_Magnetic_FieldMap::Static_Magnetic_FieldMap(" MESH3 ")", [](M3 a) {
            const Mesh3d *m[4] = {&a.v, nullptr, nullptr, nullptr};
            return from_potentials(m, 1);
        }),
        candidate("Static_Magnetic_FieldMap::Static_Magnetic_FieldMap()", [] {
            // With a count of 0 all four potentials are DefaultMesh3d.
            const Mesh3d *m[4] = {nullptr, nullptr, nullptr, nullptr};
            return from_potentials(m, 0);
        }),
        candidate(FIELD(",double,double,double,double,double,double,double"),
                  [](M3 a, M3 b, M3 c, double x0, double y0, double hx, double hy, double hz, double L, double cut) {
                      // The cutoff comes last and can be given only together with the length.
                      return from_field(a, b, c, x0, y0, hx, hy, hz, L, cut);
                  }),
        // With nine arguments a number in place 4 means the field form.
        candidate(FIELD(",double,double,double,double,double,double"),
                  [](M3 a, M3 b, M3 c, double x0, double y0, double hx, double hy, double hz, double L) {
                      return from_field(a, b, c, x0, y0, hx, hy, hz, L);
                  }).tried_first(),
        candidate(FIELD(",double,double,double,double,double"),
                  [](M3 a, M3 b, M3 c, double x0, double y0, double hx, double hy, double hz) {
                      // Both defaults of from_field apply: length -1 and cutoff 1.
                      return from_field(a, b, c, x0, y0, hx, hy, hz);
                  })));
    add_grid_accessors<Map>(t, "Static_Magnetic_FieldMap");
    // Replaces the field of an existing map: the three components are passed together in one call,
    // and no origin, spacing or length is taken.
    t.method("Static_Magnetic_FieldMap_set_Bx_By_Bz", overloads(
        candidate("Static_Magnetic_FieldMap::set_Bx_By_Bz(Mesh3d,Mesh3d,Mesh3d,double)",
                  [](Map &m, const MeshByValue &Bx, const MeshByValue &By, const MeshByValue &Bz, double cutoff) {
                      refusing_bad_meshes([&] { m.set_Bx_By_Bz(Bx.v, By.v, Bz.v, cutoff); });
                  }),
        candidate("Static_Magnetic_FieldMap::set_Bx_By_Bz(Mesh3d,Mesh3d,Mesh3d)",
                  [](Map &m, const MeshByValue &Bx, const MeshByValue &By, const MeshByValue &Bz) {
                      // The same cutoff of 1 that from_field uses by default, so setting a field
                      // and building from it agree when none is named.
                      refusing_bad_meshes([&] { m.set_Bx_By_Bz(Bx.v, By.v, Bz.v, 1.0); });
                  })));
    t.method("Static_Magnetic_FieldMap_get_PhiM", [](const Map &m) { return m.get_PhiM(); }); // mT mm
    t.method("Static_Magnetic_FieldMap_get_Ax", [](const Map &m) { return m.get_Ax(); });
    t.method("Static_Magnetic_FieldMap_get_Ay", [](const Map &m) { return m.get_Ay(); });
    t.method("Static_Magnetic_FieldMap_get_Az", [](const Map &m) { return m.get_Az(); });
    t.method("Static_Magnetic_FieldMap_get_divB", &Map::get_divB); // mm -> T/mm
    // The texts grow with the number of meshes: A describes one potential, AA two and AAA three,
    // and PhiM is added where the four-mesh forms are named.
    const std::string A = "Ax [nx x ny x nz: mT mm]", B = "Bx [nx x ny x nz: T; finite, or NaN: unknown], By [nx x ny x nz: T; the same], "
                                                    "Bz [nx x ny x nz: T; the same]";
    const std::string AA = A + ", Ay [nx x ny x nz: mT mm]", AAA = AA + ", Az [nx x ny x nz: mT mm]";
    // One call covers the whole family of four-mesh forms, starting from the text their signatures
    // share; the shorter potentials forms have no numbers and are listed singly below.
    t.argument_names(geometry_form_names(with_tail(POT("")),
                                         AAA + ", PhiM [nx x ny x nz: mT mm]"));
    const std::string cutoff =
        "cutoff [share of the wavenumbers up to pi / h kept; finite; default 1; <= 0: no spectral solve, boundary sums]";
    t.argument_names(sample_form_names(with_tail(FIELD("")), B, cutoff));
    // These keys repeat the signatures given to candidate() and the method names character for
    // character, so a change to one has to be made in both places.
    t.argument_names({
        {"Static_Magnetic_FieldMap::Static_Magnetic_FieldMap(" MESH3 "," MESH3 "," MESH3 ")", AAA},
        {"Static_Magnetic_FieldMap::Static_Magnetic_FieldMap(" MESH3 "," MESH3 ")", AA},
        {"Static_Magnetic_FieldMap::Static_Magnetic_FieldMap(" MESH3 ")", A},
        {"Static_Magnetic_FieldMap::set_Bx_By_Bz(Mesh3d,Mesh3d,Mesh3d,double)", B + ", " + cutoff},
        {"Static_Magnetic_FieldMap::set_Bx_By_Bz(Mesh3d,Mesh3d,Mesh3d)", B},
        {"Static_Magnetic_FieldMap_get_divB", "x [mm], y [mm], z [mm]", "div B [T/mm]"},
        {"Static_Magnetic_FieldMap_get_PhiM", "", "PhiM [nx x ny x nz: mT mm]"},
        {"Static_Magnetic_FieldMap_get_Ax", "", "Ax [nx x ny x nz: mT mm]"},
        {"Static_Magnetic_FieldMap_get_Ay", "", "Ay [nx x ny x nz: mT mm]"},
        {"Static_Magnetic_FieldMap_get_Az", "", "Az [nx x ny x nz: mT mm]"},
    });
}
