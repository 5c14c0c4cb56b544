/*
 * Makes TW_Field callable from Python: it registers the class, its constructor forms, its field
 * and length reads, and the help texts for them. A constructor call is matched to one of the
 * candidate signatures, whose lambda unwraps each mesh argument and builds the object inside
 * refusing_bad_meshes. The same signature strings serve again as keys of the argument texts, so a
 * changed constructor has to be edited in both places.
 */
#include "elements/element_python.hpp"
#include "elements/fieldmaps/fieldmap_python.hpp"
#include "elements/rf/tw_field.hpp"
#include "python/registration.hpp"

using namespace hvxpy;
using namespace fieldmap_python;

void add_tw_field_functions(FunctionTable &t) {
    using P = const MeshIn<Mesh1d> &;
    // A kind of the cubic on-axis map, so lattices and volumes take it.
    t.shared_class<TW_Field>("TW_Field").bases<RF_FieldMap_1d_CINT>();
    register_element_class<TW_Field>(15);
    // The forms take 8, 7, 9 and 0 arguments, so the count alone tells them apart.
    t.constructor<TW_Field>("new_TW_Field", overloads(
        candidate("TW_Field::TW_Field(double,Mesh1d const &,Mesh1d const &,Mesh1d const &,double,double,double,double)",
                  [](double P0, P Q, P RQ, P vg, double f, double phase_advance, double ncells, double ramp) {
                      // The object is built inside the wrapper so that an exception from the
                      // constructor passes through it; new frees the storage when a constructor
                      // throws, so a refusal leaks nothing.
                      return refusing_bad_meshes(
                          [&] { return new TW_Field(P0, Q.v, RQ.v, vg.v, f, phase_advance, ncells, ramp); });
                  }),
        candidate("TW_Field::TW_Field(double,Mesh1d const &,Mesh1d const &,Mesh1d const &,double,double,double)",
                  [](double P0, P Q, P RQ, P vg, double f, double phase_advance, double ncells) {
                      // A lambda carries no default arguments, so the form without ramps passes
                      // the header's default of 0 itself.
                      return refusing_bad_meshes(
                          [&] { return new TW_Field(P0, Q.v, RQ.v, vg.v, f, phase_advance, ncells, 0.0); });
                  }),
        candidate("TW_Field::TW_Field(Mesh1d const &,double,double,Mesh1d const &,Mesh1d const &,Mesh1d const &,"
                  "double,double,double)",
                  [](P power, double dt, double t_offset, P Q, P RQ, P vg, double f, double phase_advance,
                     double ncells) {
                      // Here dt and t_offset are times multiplied by c, in mm: samples 1 ns apart
                      // need dt of about 299.79.
                      return refusing_bad_meshes([&] {
                          return new TW_Field(power.v, dt, t_offset, Q.v, RQ.v, vg.v, f, phase_advance, ncells);
                      });
                  }),
        candidate("TW_Field::TW_Field()", [] { return new TW_Field(); })));
    t.method("TW_Field_get_field", [](const TW_Field &w, double x, double y, double z, double ct) {
        // The leading :: is needed: with hvxpy's names also in view, a bare FieldPair would be
        // ambiguous between the C++ type and the Python one.
        const ::FieldPair F = w.get_field(x, y, z, ct); // mm, c*t mm -> V/m, T
        return hvxpy::FieldPair<double>{F.first, F.second};
    });
    t.method("TW_Field_get_field_complex", [](const TW_Field &w, double x, double y, double z, double ct) {
        const ComplexFieldPair F = w.get_field_complex(x, y, z, ct);
        return hvxpy::FieldPair<Complex>{F.first, F.second};
    });
    // Metres here, while the field reads take z in mm: a structure of length 0.5 ends 500 mm from
    // its entrance.
    t.method("TW_Field_get_length", [](const TW_Field &w) { return w.get_length(); }); // m
    // Shared by the steady and transient texts, each putting its own power arguments in front. For
    // a cell's length, take 2 pi / 3 per cell at 3 GHz: a third of the 99.93 mm wavelength, about
    // 33.3 mm.
    const std::string structure =
        "Q [profile, see below: 1], R_over_Q [profile: Ohm/m], vg_over_c [profile], freq [Hz; finite and above 0], "
        "phase_advance [rad per cell; finite and above 0], ncells [cells, each phase_advance / (2 pi) RF wavelengths long, 100 nodes "
        "a cell; fractions count, fewer than 2 nodes are refused]";
    t.argument_names({
        {"TW_Field::TW_Field(double,Mesh1d const &,Mesh1d const &,Mesh1d const &,double,double,double,double)",
         "P0 [W; finite and above 0], " + structure + ", ramp_cells [cells: a linear rise from 0 before the entrance and a fall to 0 "
         "after the exit, each this long, added to the element; left out: 0, none]"},
        {"TW_Field::TW_Field(double,Mesh1d const &,Mesh1d const &,Mesh1d const &,double,double,double)",
         "P0 [W; finite and above 0], " + structure},
        {"TW_Field::TW_Field(Mesh1d const &,double,double,Mesh1d const &,Mesh1d const &,Mesh1d const &,double,double,"
         "double)",
         "P_samples [W, one per dt; finite and not below 0, or NaN where not known], dt [mm/c; finite and above 0], "
         "t_offset [mm/c; finite], " + structure},
        {"TW_Field_get_field", "x [mm], y [mm], z [mm], t [mm/c]", "[E [3: V/m], B [3: T]]"},
        {"TW_Field_get_field_complex", "x [mm], y [mm], z [mm], t [mm/c]", "[E [3 complex: V/m], B [3 complex: T]]"},
        {"TW_Field_get_length", "", "L [m]"},
    });
    // In a profile of 5 values, value 2 lies at 2 / 4, the middle of the structure. A single value
    // would give 0 / 0, hence its reading as a constant.
    t.notes({{"new_TW_Field", "Q, R_over_Q and vg_over_c are profiles along the structure: value j of a\n"
                              "profile of n values lies j / (n - 1) of the structure's length from its\n"
                              "entrance, read by cubic interpolation (one value: a constant). In the\n"
                              "steady forms each Q and vg_over_c value must be finite and above 0, each\n"
                              "R_over_Q value finite and not below 0; the transient march takes a group\n"
                              "velocity not above 0 as no wave."}});
}
