/*
 * Binds the phase, frequency, power and field queries of the RF elements once, on their common
 * base, which Python cannot construct. Phase and frequency are checked before they are stored, and
 * the virtual setters let an element answer with its own override. Positions and times are in mm,
 * time as c*t.
 */
#include "elements/element_python.hpp"
#include "elements/rf/rf_field.hpp"
#include "elements/rf/rf_python_support.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

void add_rf_field_functions(FunctionTable &t) {
    // Comes back from a lattice as a TimeDependent_Field: it has no row of its own.
    t.shared_class<RF_Field>("RF_Field").bases<TimeDependent_Field>().no_constructor(
        "No constructor: the abstract base of the RF elements, whose methods set the\n"
        "phase, the frequency and the power of each. Use Pillbox_Cavity, SW_Structure,\n"
        "TW_Structure, TW_Field, RF_FieldMap, RF_FieldMap_1d, RF_FieldMap_2d or their\n"
        "_CINT twins.");
    // The leading :: picks the global pair type, because hvxpy has a FieldPair template of its own
    // that the using directive makes visible here too.
    t.opaque<::FieldPair>("std::pair< StaticVector< 3 >,StaticVector< 3 > >");
    // The base versions of both power setters are empty, so on an element that does not override
    // them the call changes nothing.
    t.method("RF_Field_set_P_map", [](RF_Field &f, double P) { f.set_P_map(P); });       // W
    t.method("RF_Field_set_P_actual", [](RF_Field &f, double P) { f.set_P_actual(P); }); // W
    t.method("RF_Field_get_phi", &RF_Field::get_phi);       // rad
    t.method("RF_Field_get_phid", &RF_Field::get_phid);     // degrees
    t.method("RF_Field_get_period", &RF_Field::get_period); // c*t, mm
    // The phase enters psi = omega (t - t0) + phi, so a NaN stored here would make every later
    // phasor NaN.
    t.method("RF_Field_set_phi", [](RF_Field &f, double phi) { // rad
        require_finite_rf(f, phi, "phase", "rad");
        f.set_phi(phi);
    });
    t.method("RF_Field_set_phid", [](RF_Field &f, double deg) { // degrees
        require_finite_rf(f, deg, "phase", "degrees");
        f.set_phid(deg);
    });
    t.method("RF_Field_get_frequency", &RF_Field::get_frequency); // Hz
    // Both checks come before the store, so a refused value leaves omega as it was. At 3 GHz omega
    // becomes 0.06288 rad/mm, and get_period gives 99.93 mm.
    t.method("RF_Field_set_frequency", [](RF_Field &f, double freq) { // Hz; 0 stops a field map's oscillation
        f.check_new_frequency(freq);
        require_finite_rf(f, freq, "frequency", "Hz");
        f.set_frequency(freq);
    });
    t.method("RF_Field_get_field_abs", [](const RF_Field &f, double x, double y, double z, double ct) {
        return f.get_field_abs(x, y, z, ct); // mm, c*t mm -> opaque (E V/m, B T)
    });
    // The pair is repacked into hvxpy's own FieldPair, which goes to Python as two complex
    // vectors, unlike the opaque pair of get_field_abs.
    t.method("RF_Field_get_field_complex", [](const RF_Field &f, double x, double y, double z, double ct) {
        const ComplexFieldPair F = f.get_field_complex(x, y, z, ct);
        return hvxpy::FieldPair<Complex>{F.first, F.second};
    });
    t.argument_names({
        {"RF_Field_set_P_map", "P_map [W; a field map's: finite and above 0; a structure keeps no power]"},
        {"RF_Field_set_P_actual", "P_actual [W; a field map's: finite and not below 0, 0 the field off]"},
        {"RF_Field_set_phi", "phi [rad]"},
        {"RF_Field_set_phid", "phid [deg]"},
        {"RF_Field_set_frequency",
         "freq [Hz, finite; above 0 for Pillbox_Cavity, SW_Structure, TW_Structure and TW_Field, "
         "whose constructors refuse the others; a map's 0 stops its oscillation]"},
        {"RF_Field_get_field_abs", "x [mm], y [mm], z [mm], t [mm/c]", "[|E| [3: V/m], |B| [3: T]]"},
        {"RF_Field_get_field_complex", "x [mm], y [mm], z [mm], t [mm/c]", "[E [3 complex: V/m], B [3 complex: T]]"},
        {"RF_Field_get_period", "", "period [mm/c]"},
    });
}
