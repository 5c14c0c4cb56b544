#ifndef HALVEX_PYTHON_REGISTRATION_HPP
#define HALVEX_PYTHON_REGISTRATION_HPP

#include <string>

// One call per subsystem; python/module.cpp makes them in this order.
namespace hvxpy {
class FunctionTable;

// Argument names that many classes' help shares.
namespace argument_texts {
inline const std::string static_E = "Ex [V/m], Ey [V/m], Ez [V/m]", static_B = "Bx [T], By [T], Bz [T]";
inline const std::string bunch_force = "force [n x 3: Fx MeV/m, Fy MeV/m, Fz MeV/m], bunch";
inline const std::string beam_forces = "forces [per bunch, n x 3: Fx MeV/m, Fy MeV/m, Fz MeV/m], beam";
// The cells of a structure sampled from its harmonics or modes.
inline const std::string rf_cells =
    "ncells [cells: the length is |ncells| cells, a fraction ending within a cell; < 0: the cells shifted by "
    "half a cell]";
// What the end fields that the RF structures start with do, and where.
inline const std::string rf_end_fields =
    "Along S the structure starts with its end fields on: a thin radial kick where\n"
    "its longitudinal field starts and where it ends, standing for the fringe that a\n"
    "field cut at the ends leaves out; the kick grows as the longitudinal momentum\n"
    "falls. A Volume sums the fields as they are, with no such kick, so the exit\n"
    "along S differs from that in a volume, most for a slow beam. For a gun cell\n"
    "that starts at a cathode, where the field does not end, call\n"
    "disable_end_fields() (or track in a Volume).";
// The sign of an RF map's time dependence.
inline const std::string rf_direction = "direction [+1 or -1; 0: a static field]";
// The module has no class that makes a selector: Python leaves it out.
inline const std::string selector = "selector [ParticleSelector: the particles taken; left out: the alive ones]";
inline const std::string over_dS = ", S [mm], dS [mm]", over_dt = ", dt [mm/c]", with_selector = ", " + selector;
// The bins of a bunch's longitudinal profile that a wake or beam-loading
// force takes, with the count used when the argument is left out.
inline std::string bin_count(const std::string &left_out = {}) {
    return "nbins [bins of the bunch's longitudinal profile, raised to the next 2^k - 1 (100: 127)" +
           (left_out.empty() ? std::string() : "; left out: " + left_out) + "]";
}
// A bunch's common species, a generated bunch and its spins; the bunch
// constructors refuse what the brackets rule out.
inline const std::string species = "mass [MeV/c^2; finite, not below 0; 0: photons], population [real particles, "
                                   "shared by the macro-particles; finite, not below 0], Q [e; finite]";
inline std::string generated_bunch(const std::string &twiss_class) {
    return species + ", P_ref [MeV/c; finite, above 0], twiss [" + twiss_class +
           "; every field finite, emittances and betas not below 0], n [macro-particles]";
}
inline const std::string twiss_cut = "cut [sigmas; a number; 0 or below: no cut]";
inline const std::string amm = "amm [anomalous magnetic moment a, 1; finite; NaN: no spin tracking]";
inline const std::string polarisation = "P [0..1; a number, clamped into 0..1], Sx [its direction: x], "
                                        "Sy [its direction: y], Sz [its direction: z; of any length]";
// How a format's names end (phase spaces and statistics alike).
inline const std::string format_names =
    "The longest name the text begins with is read, ended by a blank, a digit, a\n"
    "comma or the next '%'; followed by a letter\n"
    "or '_' it is an unknown name (\"%xpp\", \"%rmax99p9\", \"%mean_x\" in a phase\n"
    "space): no column, and the message unknown identifier, once a call.";
// The matrices of the bunches: a row whose coordinates are not all finite
// (saved lost particles are all NaN) is a particle lost where the bunch is
// made; the species of the others are refused by row.
inline const std::string matrix_rows =
    "A row whose six coordinates are not all finite numbers (a lost particle is\n"
    "saved as a row of NaN) is a particle lost where the bunch is made. The mass\n"
    "(finite, not below 0), Q (finite) and N (finite, not below 0) of every other\n"
    "row are refused by row, with the bunch unchanged.";
// Where a placement's reference point is, and what it does.
inline const std::string reference_point =
    "reference point, the argument reference: \"entrance\" (the default), \"center\"\n"
    "or \"exit\" of its axis, the one point of the element that the angles leave\nin place";
// What a statistics format takes (Bunch6d_info and Bunch6dT_info rows), for
// the note of each function that reads one with this default.
std::string statistics_format(const std::string &default_format);
// A file or folder name, with what it names: "filename [str, bytes or
// os.PathLike; <what>]".
inline std::string file_name(const std::string &name = "filename", const std::string &what = {}) {
    return name + " [str, bytes or os.PathLike" + (what.empty() ? "" : "; " + what) + "]";
}
// What every save and export does with the file it writes.
inline const std::string file_replacement =
    "A save writes only a file that it could write in place. The file is replaced\n"
    "only once the new one is whole, so that a failed save keeps the old file, and\n"
    "is written in place where a new file could not take its place unchanged (a\n"
    "file with more than one link, an owner, group or extended attribute that a\n"
    "new file cannot be given, a directory that cannot take a new file, a\n"
    "bind-mounted file, a pipe or a device); a full disk, a quota or an I/O error\n"
    "never makes a save write in place. A save in place over a file (a pipe or a\n"
    "device takes the output as it comes) first makes room for the whole new file\n"
    "in the old one (an SDDS export first makes it whole in memory), and fails,\n"
    "keeping the old file, where memory, the disk, a quota or the file-size limit\n"
    "lacks it; an I/O error while it then writes, or a kill or a crash before it\n"
    "ends, can leave the old file part new, part old, which load may refuse. A\n"
    "save that replaces its file leaves the old one whole when it is killed. A\n"
    "file replaced by an ordinary user's save loses the attributes that only root\n"
    "can see (trusted.*).";
std::string statistics_format_in_time(const std::string &default_format);
// What the magnets refuse, and what they take: a constructor's note, then a
// setter's.
inline const std::string finite_parameters =
    "Lengths, strengths, angles and fields must be finite: NaN or an infinity\n"
    "raises ValueError and leaves the element as it was. Negative values and 0\n"
    "are taken: a negative length overlaps the elements around it, a length of 0\n"
    "makes a thin element.";
inline const std::string finite_value = "A value that is not finite raises ValueError and changes nothing.";
// What a placement and a random one take.
inline const std::string finite_offsets =
    "x, y, z, roll, pitch and yaw must be finite; of M, x0, y0 and z0 must be\n"
    "finite and the quaternion finite and other than 0: anything else raises\n"
    "ValueError and leaves every placement as it was.";
inline const std::string finite_spreads =
    "The standard deviations must be finite (a negative one draws as its size\n"
    "does): anything else raises ValueError before any draw.";
inline const std::string aperture_half_widths =
    "A NaN half-width raises ValueError and changes nothing; an infinite one is\n"
    "no wall on that side; a negative one is squared by the ellipse, and the\n"
    "rectangle then holds no point.";
inline const std::string rigidity_from_beam = "P/Q may be NaN: the beam's own, taken at its first track.";
// What an assignment does with the links to the lattice or volume that holds
// the element.
inline const std::string parents_assigned =
    "The element also takes over the links to the lattice and the volume that hold\n"
    "the one assigned from (get_S, remove, ... reach them), except a link to this\n"
    "element itself or to a lattice or volume inside it, at any depth: that link\n"
    "stays as it was, so that no element is ever placed inside itself.";
} // namespace argument_texts
} // namespace hvxpy

void add_module_functions(hvxpy::FunctionTable &t);
void add_space_charge_functions(hvxpy::FunctionTable &t);
void add_bunch6d_functions(hvxpy::FunctionTable &t);
void add_bunch6d_file_functions(hvxpy::FunctionTable &t);
void add_beam_functions(hvxpy::FunctionTable &t);
void add_generator_functions(hvxpy::FunctionTable &t);
void add_bunch6dT_functions(hvxpy::FunctionTable &t);
// The quantities that Particle and ParticleT both compute, under the class `cls`.
void name_particle_quantities(hvxpy::FunctionTable &t, const std::string &cls);
// The counts, sums and records that Bunch6d and Bunch6dT both give.
void name_bunch_queries(hvxpy::FunctionTable &t, const std::string &cls);
// save and load of the class `cls` (a bunch or a beam) in the own binary
// format, whose file holds `content` (shown on lines of its own).
void name_own_file_functions(hvxpy::FunctionTable &t, const std::string &cls, const std::string &content);
void add_element_functions(hvxpy::FunctionTable &t);
void add_transport_table_functions(hvxpy::FunctionTable &t);
void add_lattice_functions(hvxpy::FunctionTable &t);
void add_bpm_functions(hvxpy::FunctionTable &t);
void add_screen_functions(hvxpy::FunctionTable &t);
void add_parallel_ode_solver_functions(hvxpy::FunctionTable &t);
void add_generic_field_functions(hvxpy::FunctionTable &t);
void add_time_dependent_field_functions(hvxpy::FunctionTable &t);
void add_constant_field_functions(hvxpy::FunctionTable &t);
void add_drift_functions(hvxpy::FunctionTable &t);
void add_quadrupole_functions(hvxpy::FunctionTable &t);
void add_sbend_functions(hvxpy::FunctionTable &t);
void add_multipole_kick_functions(hvxpy::FunctionTable &t);
void add_multipole_functions(hvxpy::FunctionTable &t);
void add_corrector_functions(hvxpy::FunctionTable &t);
void add_sextupole_functions(hvxpy::FunctionTable &t);
void add_tracking_options_functions(hvxpy::FunctionTable &t);
void add_volume_functions(hvxpy::FunctionTable &t);
void add_collective_effect_functions(hvxpy::FunctionTable &t);
void add_user_effect_functions(hvxpy::FunctionTable &t);
void add_user_element_functions(hvxpy::FunctionTable &t);
void add_user_field_functions(hvxpy::FunctionTable &t);
void add_user_visitor_functions(hvxpy::FunctionTable &t);
void add_director_functions(hvxpy::FunctionTable &t);
void add_solenoid_functions(hvxpy::FunctionTable &t);
void add_coil_functions(hvxpy::FunctionTable &t);
void add_toroidal_harmonics_functions(hvxpy::FunctionTable &t);
void add_undulator_functions(hvxpy::FunctionTable &t);
void add_static_electric_fieldmap_functions(hvxpy::FunctionTable &t);
void add_static_magnetic_fieldmap_functions(hvxpy::FunctionTable &t);
void add_static_magnetic_fieldmap_1d_functions(hvxpy::FunctionTable &t);
void add_static_magnetic_fieldmap_2d_functions(hvxpy::FunctionTable &t);
void add_lattice_correction_functions(hvxpy::FunctionTable &t);
void add_transfer_line_functions(hvxpy::FunctionTable &t);
void add_absorber_functions(hvxpy::FunctionTable &t);
void add_electron_cooler_functions(hvxpy::FunctionTable &t);
void add_laser_beam_functions(hvxpy::FunctionTable &t);
void add_wakefield_1d_functions(hvxpy::FunctionTable &t);
void add_short_range_wakefield_functions(hvxpy::FunctionTable &t);
void add_long_range_wakefield_functions(hvxpy::FunctionTable &t);
void add_rf_field_functions(hvxpy::FunctionTable &t);
void add_pillbox_cavity_functions(hvxpy::FunctionTable &t);
void add_sw_structure_functions(hvxpy::FunctionTable &t);
void add_tw_structure_functions(hvxpy::FunctionTable &t);
void add_rf_fieldmap_1d_functions(hvxpy::FunctionTable &t);
void add_rf_fieldmap_2d_functions(hvxpy::FunctionTable &t);
void add_tw_field_functions(hvxpy::FunctionTable &t);
void add_rf_fieldmap_functions(hvxpy::FunctionTable &t);
void add_broadband_dielectric_structure_functions(hvxpy::FunctionTable &t);
void add_adiabatic_matching_device_functions(hvxpy::FunctionTable &t);
void add_volume_tracking_functions(hvxpy::FunctionTable &t);
void add_beam_loading_functions(hvxpy::FunctionTable &t);
void add_beam_loading_sw_functions(hvxpy::FunctionTable &t);

#endif
