/*
 * Fills the function table through which Python reaches the space-charge engines and the field
 * element. For each class it records the base classes, the constructors and the methods, then adds
 * help texts that find their function again by the same prototype string or name. The template
 * engines share one registration routine, which builds its names at run time and therefore has to
 * store them for good. A later call from Python lands in one of the recorded candidates, which
 * supplies left-out arguments and hands over to the C++ object. The two argument checks made here
 * set a Python error first and then throw to leave the C++ code.
 */
#include <deque>
#include <string>

#include "collective_effects/space_charge.hpp"
#include "collective_effects/space_charge_field.hpp"
#include "collective_effects/space_charge_p2p.hpp"
#include "collective_effects/space_charge_pic.hpp"
#include "elements/element_python.hpp"
#include "python/directors.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

namespace {

// The cubic mesh of the field element needs four nodes per axis; refused
// here as a Python ValueError before anything is solved.
SpaceCharge_Field *new_field(const Bunch6dT &bunch, size_t nx, size_t ny, size_t nz, size_t slices) {
    // The limit applies to node_count(n), not to n itself, so that a size of 0, which stands for
    // 16 nodes, is not refused as too small. The first axis below four ends the loop.
    for (size_t n : {nx, ny, nz})
        if (SpaceCharge_Field::node_count(n) < 4) {
            PyErr_SetString(PyExc_ValueError, "SpaceCharge_Field needs at least 4 nodes per axis (0 means 16)");
            // The exception carries no text of its own: the ValueError set just before it is what
            // the Python caller gets, so the two statements must stay in this order.
            throw python_error_already_set{};
        }
    // Reached only when all three axes have passed. The new object is returned as a bare pointer,
    // as from the constructor lambdas below, so whoever receives it has to take ownership.
    return new SpaceCharge_Field(bunch, nx, ny, nz, slices);
}

// Prototype texts made from the class name live as long as the module.
const char *keep(std::string s) {
    // A deque, because adding at its end leaves the existing strings where they are. A vector
    // would move them when it grows, and a pointer handed out earlier to a short text, stored
    // inside the string object itself, would then dangle. For the same reason nothing may be
    // erased from it.
    static std::deque<std::string> texts;
    // The pointer is taken from the stored string that emplace_back returns, not from the
    // parameter s, which is gone when the function returns.
    return texts.emplace_back(std::move(s)).c_str();
}

// The matrix form needs one value or seven; anything else would leave the
// mirror silently as it was.
template <class E> void set_mirror_matrix(PythonSelf<E> e, const MatrixNd &M) {
    // Only the number of values counts here, not the shape: 1 x 7 and 7 x 1 both give 7, and an
    // empty matrix counts as 0 without its sizes being asked for.
    const size_t n = M.empty() ? 0 : M.size1() * M.size2();
    // An empty matrix and counts from 2 to 6 are refused: a 2 x 3 matrix gives 6 values, enough
    // for a position but not for the whole quaternion.
    if (n != 1 && n < 7) {
        PyErr_SetString(PyExc_ValueError,
                        "set_mirror needs one value (z in m) or seven (x, y, z in mm, quaternion w, x, y, z)");
        // Thrown before set_mirror is reached, so a refused matrix leaves the engine's mirror
        // untouched.
        throw python_error_already_set{};
    }
    // The name comes from the Python object, so an error raised for a derived engine shows the
    // derived class. The temporary string lives until the end of this statement, which covers the
    // whole call.
    e.object.set_mirror(M, python_class_of(e.python).c_str());
}

// One template instance of the particle-in-cell engine under its Python name.
template <class GF> void add_pic_engine(FunctionTable &t, const char *py, const std::string &cpp) {
    using E = SpaceCharge_PIC<GF>;
    // Prefix of every function name below: with py as SpaceCharge_PIC_FreeSpace the table gets
    // new_SpaceCharge_PIC_FreeSpace, SpaceCharge_PIC_FreeSpace_set_mirror and so on. It is a
    // std::string so that + joins texts.
    const std::string P = py;
    // The Python name is passed on without keep because the callers give string literals, which
    // last for the whole program; the C++ name arrives as a std::string and needs storing.
    t.shared_class<E>(py, keep(cpp)).template bases<SpaceCharge>();
    // The shorter forms pass on only the sizes they were given and leave the others to the
    // defaults of the C++ constructor. The copying form is marked to be tried ahead of the ones
    // that take sizes.
    t.constructor<E>(
        keep("new_" + P),
        overloads(candidate(keep(cpp + "::SpaceCharge_PIC(size_t,size_t,size_t)"), ctor<E, size_t, size_t, size_t>()),
                  candidate(keep(cpp + "::SpaceCharge_PIC(size_t,size_t)"),
                            [](size_t nx, size_t ny) { return new E(nx, ny); }),
                  candidate(keep(cpp + "::SpaceCharge_PIC(size_t)"), [](size_t nx) { return new E(nx); }),
                  candidate(keep(cpp + "::SpaceCharge_PIC()"), ctor<E>()),
                  candidate(keep(cpp + "::SpaceCharge_PIC(" + cpp + " const &)"),
                            [](RefOrNone<const E> other) { return new E(other); })
                      .tried_first()));
    // The result shares the engine: a handle that did not would dangle once
    // the other owners let go.
    t.method(keep(P + "___assign__"), [](std::shared_ptr<E> self, const E &other) {
        *self = other;
        return self;
    });
    // The derived engines take these too: refusals name the object's own class.
    using Self = PythonSelf<E>;
    // The lambdas below capture this helper by value, since they are called long after this
    // function has returned and a reference to a local would dangle.
    auto name = [](const Self &e) { return python_class_of(e.python); };
    // Two of the forms take a single argument, a matrix or a number, so the argument's type has to
    // tell them apart; the other two differ by their count of six or three.
    t.method(keep(P + "_set_mirror"),
             overloads(candidate(keep(cpp + "::set_mirror(MatrixNd const &)"), &set_mirror_matrix<E>),
                       candidate(keep(cpp + "::set_mirror(double)"),
                                 [name](Self e, double z) { e.object.set_mirror(z, name(e).c_str()); }),
                       candidate(keep(cpp + "::set_mirror(double,double,double,double,double,double)"),
                                 [name](Self e, double x, double y, double z, double a, double b, double c) {
                                     // Lengths are in m here, while the seven-value matrix form
                                     // takes its position in mm: a mirror 0.5 m along z is 0.5 in
                                     // this call and 500 in the third place of the matrix. The
                                     // rotation is three angles in rad instead of a quaternion.
                                     e.object.set_mirror(x, y, z, a, b, c, name(e).c_str());
                                 }),
                       candidate(keep(cpp + "::set_mirror(double,double,double)"),
                                 [name](Self e, double x, double y, double z) {
                                     // Position alone, in m as in the six-argument form; no
                                     // rotation is passed.
                                     e.object.set_mirror(x, y, z, name(e).c_str());
                                 })));
    t.method(keep(P + "_set_smooth"), // mesh cells
             [name](Self e, double w) { e.object.set_smooth(w, name(e).c_str()); });
    t.method(keep(P + "_set_velocity_slices"),
             [name](Self e, size_t n) { e.object.set_velocity_slices(n, name(e).c_str()); }); // 0 stores 1
    // The row has the layout and units of the seven-value matrix form of set_mirror, not those of
    // the forms that take separate numbers in m.
    t.method(keep(P + "_get_mirror"), &E::get_mirror);                   // 1 x 7: mm, quaternion
    t.method(keep(P + "_get_smooth"), &E::get_smooth);
    t.method(keep(P + "_get_velocity_slices"), &E::get_velocity_slices);
    // For these template classes a size left out means 16, the same as 0. The derived classes have
    // their own texts further down, where a size left out means 1.
    const std::string mesh[3] = {"Nx [mesh size along x; 0 or left out: 16]", "Ny [along y; 0 or left out: 16]",
                                 "Nz [along z; 0 or left out: 16]"};
    // Each key repeats the prototype text given to candidate above, or the function's name where
    // there is only one form, so a changed prototype has to be changed here as well. The second
    // text describes the arguments, empty for none, and the third the result.
    t.argument_names({
        {cpp + "::SpaceCharge_PIC(size_t,size_t,size_t)", mesh[0] + ", " + mesh[1] + ", " + mesh[2]},
        {cpp + "::SpaceCharge_PIC(size_t,size_t)", mesh[0] + ", " + mesh[1]},
        {cpp + "::SpaceCharge_PIC(size_t)", mesh[0]},
        {cpp + "::SpaceCharge_PIC(" + cpp + " const &)", "engine [copied]"},
        {P + "___assign__", "engine [copied into this one]", "engine [this one]"},
        {cpp + "::set_mirror(MatrixNd const &)",
         "M [z m, or 1 x 7: x mm, y mm, z mm, quaternion w, x, y, z; finite, x NaN: no mirror, "
         "quaternion other than 0]"},
        {cpp + "::set_mirror(double)", "z [m; finite]"},
        {cpp + "::set_mirror(double,double,double,double,double,double)",
         "x [m; finite, NaN: no mirror], y [m; finite], z [m; finite], a [rad; finite], b [rad; finite], "
         "c [rad; finite]"},
        {cpp + "::set_mirror(double,double,double)", "x [m; finite, NaN: no mirror], y [m; finite], z [m; finite]"},
        {P + "_set_smooth", "w [mesh cells; finite, 0: none, below 0: as its absolute value]"},
        {P + "_set_velocity_slices", "n [slices of the bunch by velocity; 0 stores 1; at most 2^53]"},
        {P + "_get_velocity_slices", "", "n [slices]"},
        {P + "_get_mirror", "", "[1 x 7: x mm, y mm, z mm, quaternion w, x, y, z]"},
    });
    // Notes go by function name, not by prototype, so the one on set_mirror speaks for all four of
    // its forms.
    t.notes({{P + "_set_smooth", "A width that is not finite raises ValueError and changes nothing."},
             {P + "_set_mirror", "With x a number, a position or angle that is not finite (or a position\n"
                                 "beyond what mm can hold) raises ValueError and leaves the mirror as it\n"
                                 "was; x NaN switches the mirror off."}});
}

} // namespace

// Within this function a class is registered ahead of those that name it as a base: SpaceCharge
// first, then the template instances, then the classes derived from them. Keep to that order when
// adding an engine.
void add_space_charge_functions(FunctionTable &t) {
    using Engine = std::shared_ptr<SpaceCharge>; // a share held for the call
    // Registered although Python cannot create one, because the engines name it as their base and
    // compute_force takes its object under this type.
    t.shared_class<SpaceCharge>("SpaceCharge").no_constructor(
        "No constructor: the abstract base of the space-charge solvers, one of which\n"
        "tracking uses when set as cvar.SC_engine. Use SpaceCharge_P2P,\n"
        "SpaceCharge_PIC_FreeSpace, SpaceCharge_PIC_LongCylinder or\n"
        "SpaceCharge_PIC_HorizontalPlates (or the _T classes that the last two derive\n"
        "from).");
    using Cylinder = SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_LongCylinder>;
    using Plates = SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_HorizontalPlates>;
    // The free-space engine has no derived class here, so the template instance itself takes the
    // plain Python name.
    add_pic_engine<GreensFunction::IntegratedCoulomb>(t, "SpaceCharge_PIC_FreeSpace",
                                                      "SpaceCharge_PIC< GreensFunction::IntegratedCoulomb >");
    // The suffix _T leaves the plain name free for the derived class registered below, which adds
    // the aperture.
    add_pic_engine<GreensFunction::IntegratedCoulomb_LongCylinder>(
        t, "SpaceCharge_PIC_LongCylinder_T", "SpaceCharge_PIC< GreensFunction::IntegratedCoulomb_LongCylinder >");
    add_pic_engine<GreensFunction::IntegratedCoulomb_HorizontalPlates>(
        t, "SpaceCharge_PIC_HorizontalPlates_T",
        "SpaceCharge_PIC< GreensFunction::IntegratedCoulomb_HorizontalPlates >");

    // The derived classes also pass as their template instance and as SpaceCharge.
    using LC = SpaceCharge_PIC_LongCylinder;
    // Only the constructors and the aperture are registered for this class. Mirror, smoothing and
    // velocity slices come from the functions of the _T class, which accept it through the base
    // named here.
    t.shared_class<LC>("SpaceCharge_PIC_LongCylinder").bases<Cylinder, SpaceCharge>();
    // The fourth argument is the radius R in m; the shorter forms leave it to the C++ default.
    t.constructor<LC>("new_SpaceCharge_PIC_LongCylinder", overloads(
        candidate("SpaceCharge_PIC_LongCylinder::SpaceCharge_PIC_LongCylinder(size_t,size_t,size_t,double)",
                  ctor<LC, size_t, size_t, size_t, double>()),
        candidate("SpaceCharge_PIC_LongCylinder::SpaceCharge_PIC_LongCylinder(size_t,size_t,size_t)",
                  ctor<LC, size_t, size_t, size_t>()),
        candidate("SpaceCharge_PIC_LongCylinder::SpaceCharge_PIC_LongCylinder(size_t,size_t)",
                  [](size_t nx, size_t ny) { return new LC(nx, ny); }),
        candidate("SpaceCharge_PIC_LongCylinder::SpaceCharge_PIC_LongCylinder(size_t)",
                  [](size_t nx) { return new LC(nx); }),
        candidate("SpaceCharge_PIC_LongCylinder::SpaceCharge_PIC_LongCylinder()", ctor<LC>())));
    t.method("SpaceCharge_PIC_LongCylinder_set_aperture", &LC::set_aperture); // m
    t.method("SpaceCharge_PIC_LongCylinder_get_aperture", &LC::get_aperture); // m

    using HP = SpaceCharge_PIC_HorizontalPlates;
    // Built like the cylinder above, with the half gap in place of the aperture; a change to one
    // of the two blocks probably belongs in the other.
    t.shared_class<HP>("SpaceCharge_PIC_HorizontalPlates").bases<Plates, SpaceCharge>();
    // The fourth argument is half the distance between the plates, in m: plates 20 mm apart need
    // 0.01, not 0.02.
    t.constructor<HP>("new_SpaceCharge_PIC_HorizontalPlates", overloads(
        candidate("SpaceCharge_PIC_HorizontalPlates::SpaceCharge_PIC_HorizontalPlates(size_t,size_t,size_t,double)",
                  ctor<HP, size_t, size_t, size_t, double>()),
        candidate("SpaceCharge_PIC_HorizontalPlates::SpaceCharge_PIC_HorizontalPlates(size_t,size_t,size_t)",
                  ctor<HP, size_t, size_t, size_t>()),
        candidate("SpaceCharge_PIC_HorizontalPlates::SpaceCharge_PIC_HorizontalPlates(size_t,size_t)",
                  [](size_t nx, size_t ny) { return new HP(nx, ny); }),
        candidate("SpaceCharge_PIC_HorizontalPlates::SpaceCharge_PIC_HorizontalPlates(size_t)",
                  [](size_t nx) { return new HP(nx); }),
        candidate("SpaceCharge_PIC_HorizontalPlates::SpaceCharge_PIC_HorizontalPlates()", ctor<HP>())));
    t.method("SpaceCharge_PIC_HorizontalPlates_set_half_gap", &HP::set_half_gap); // m
    t.method("SpaceCharge_PIC_HorizontalPlates_get_half_gap", &HP::get_half_gap); // m

    // Every engine converts to SpaceCharge, so this one function serves them all.
    t.method("SpaceCharge_compute_force", overloads(
        candidate("SpaceCharge::compute_force(Bunch6d const &,double)",
                  [](Engine e, const Bunch6d &b, double d) { return e->compute_force(b, d); }),
        candidate("SpaceCharge::compute_force(Bunch6d const &)",
                  [](Engine e, const Bunch6d &b) { return e->compute_force(b, 0.0); }),
        candidate("SpaceCharge::compute_force(Bunch6dT const &,double)",
                  [](Engine e, const Bunch6dT &b, double d) { return e->compute_force(b, d); })
            .tried_first(),
        candidate("SpaceCharge::compute_force(Bunch6dT const &)",
                  [](Engine e, const Bunch6dT &b) { return e->compute_force(b, 0.0); })));

    // This engine sums over pairs and has no mesh, so its constructor takes no sizes. Its forces
    // are asked for through SpaceCharge_compute_force, like those of the mesh engines.
    t.shared_class<SpaceCharge_P2P>("SpaceCharge_P2P").bases<SpaceCharge>();
    t.constructor<SpaceCharge_P2P>("new_SpaceCharge_P2P", ctor<SpaceCharge_P2P>());
    // In mm, unlike the aperture and the half gap, which are in m: a smallest distance of one
    // micrometre is 0.001 here.
    t.method("SpaceCharge_P2P_set_Dmin", &SpaceCharge_P2P::set_Dmin); // mm
    t.method("SpaceCharge_P2P_get_Dmin", &SpaceCharge_P2P::get_Dmin); // mm

    // Its registered base is GenericField, not SpaceCharge: it is an element holding a field, and
    // compute_force is not offered for it.
    t.shared_class<SpaceCharge_Field>("SpaceCharge_Field").bases<GenericField>();
    register_element_class<SpaceCharge_Field>(23);
    // Both forms that take a bunch go through new_field, so the check for four nodes per axis
    // covers them; the shorter one asks for a single velocity slice. The form without arguments
    // skips that check, having no mesh sizes to test.
    t.constructor<SpaceCharge_Field>("new_SpaceCharge_Field", overloads(
        candidate("SpaceCharge_Field::SpaceCharge_Field(Bunch6dT const &,size_t,size_t,size_t,size_t)", &new_field),
        candidate("SpaceCharge_Field::SpaceCharge_Field(Bunch6dT const &,size_t,size_t,size_t)",
                  [](const Bunch6dT &b, size_t nx, size_t ny, size_t nz) { return new_field(b, nx, ny, nz, 1); }),
        candidate("SpaceCharge_Field::SpaceCharge_Field()", ctor<SpaceCharge_Field>())));
    // Lambdas with spelled-out argument types pick the C++ overload, for one point or for vectors
    // of coordinates; the bare name get_Q would not say which one is meant.
    t.method("SpaceCharge_Field_get_Q", overloads(
        candidate("SpaceCharge_Field::get_Q(double,double,double) const",
                  [](const SpaceCharge_Field &f, double x, double y, double z) { return f.get_Q(x, y, z); }),
        candidate("SpaceCharge_Field::get_Q(VectorNd const &,VectorNd const &,VectorNd const &) const",
                  [](const SpaceCharge_Field &f, const VectorNd &x, const VectorNd &y, const VectorNd &z) {
                      return f.get_Q(x, y, z);
                  })));
    // Paired like get_Q, but with three values per point, the velocity components in c.
    t.method("SpaceCharge_Field_get_V", overloads(
        candidate("SpaceCharge_Field::get_V(double,double,double) const",
                  [](const SpaceCharge_Field &f, double x, double y, double z) { return f.get_V(x, y, z); }),
        candidate("SpaceCharge_Field::get_V(VectorNd const &,VectorNd const &,VectorNd const &) const",
                  [](const SpaceCharge_Field &f, const VectorNd &x, const VectorNd &y, const VectorNd &z) {
                      return f.get_V(x, y, z);
                  })));
    // These texts are for the derived classes and differ from those in add_pic_engine: a size left
    // out is 1 here. So SpaceCharge_PIC_LongCylinder(32) has a mesh of 32 x 1 x 1, while the _T
    // class given 32 has 32 x 16 x 16; a 0 written out means 16 in both.
    const std::string mesh[3] = {"Nx [mesh size along x; 0: 16, left out: 1]", "Ny [along y; 0: 16, left out: 1]",
                                 "Nz [along z; 0: 16, left out: 1]"};
    const std::string force = "[n x 3: Fx, Fy, Fz MeV/m]";
    // No wording for left-out sizes is needed here, because both forms that take a bunch require
    // all three.
    const std::string frozen = "bunch [Bunch6dT whose field the element holds, frozen]",
                      field_mesh = "Nx [mesh size along x; 0: 16], Ny [along y; 0: 16], Nz [along z; 0: 16]";
    // The keys have to match the prototypes registered above letter for letter, including the
    // trailing const of the field's getters. SpaceCharge_P2P has a single constructor without a
    // prototype text, so its entry goes by function name.
    t.argument_names({
        {"SpaceCharge_PIC_LongCylinder::SpaceCharge_PIC_LongCylinder(size_t,size_t,size_t,double)",
         mesh[0] + ", " + mesh[1] + ", " + mesh[2] + ", R [m; above 0, infinite: no wall; left out: 1]"},
        {"SpaceCharge_PIC_LongCylinder::SpaceCharge_PIC_LongCylinder(size_t,size_t,size_t)",
         mesh[0] + ", " + mesh[1] + ", " + mesh[2]},
        {"SpaceCharge_PIC_LongCylinder::SpaceCharge_PIC_LongCylinder(size_t,size_t)", mesh[0] + ", " + mesh[1]},
        {"SpaceCharge_PIC_LongCylinder::SpaceCharge_PIC_LongCylinder(size_t)", mesh[0]},
        {"SpaceCharge_PIC_LongCylinder_set_aperture", "R [m]"},
        {"SpaceCharge_PIC_HorizontalPlates::SpaceCharge_PIC_HorizontalPlates(size_t,size_t,size_t,double)",
         mesh[0] + ", " + mesh[1] + ", " + mesh[2] +
             ", g [m, the half gap; above 0, infinite: no plates; left out: 1]"},
        {"SpaceCharge_PIC_HorizontalPlates::SpaceCharge_PIC_HorizontalPlates(size_t,size_t,size_t)",
         mesh[0] + ", " + mesh[1] + ", " + mesh[2]},
        {"SpaceCharge_PIC_HorizontalPlates::SpaceCharge_PIC_HorizontalPlates(size_t,size_t)", mesh[0] + ", " + mesh[1]},
        {"SpaceCharge_PIC_HorizontalPlates::SpaceCharge_PIC_HorizontalPlates(size_t)", mesh[0]},
        {"SpaceCharge_PIC_HorizontalPlates_set_half_gap", "g [m; above 0, infinite: no plates]"},
        {"SpaceCharge::compute_force(Bunch6d const &,double)", "bunch, unused [ignored]", force},
        {"SpaceCharge::compute_force(Bunch6d const &)", "bunch [its alive particles feel and make the force]", force},
        {"SpaceCharge::compute_force(Bunch6dT const &,double)", "bunch, unused [ignored]", force},
        {"SpaceCharge::compute_force(Bunch6dT const &)", "bunch [its alive particles feel and make the force]", force},
        {"SpaceCharge_P2P_set_Dmin", "Dmin [mm; finite, above 0]"},
        {"SpaceCharge_Field::SpaceCharge_Field(Bunch6dT const &,size_t,size_t,size_t,size_t)",
         frozen + ", " + field_mesh + ", velocity_slices [left out: 1]"},
        {"SpaceCharge_Field::SpaceCharge_Field(Bunch6dT const &,size_t,size_t,size_t)", frozen + ", " + field_mesh},
        {"new_SpaceCharge_P2P", ""},
        {"SpaceCharge_Field::get_Q(double,double,double) const", "x [mm], y [mm], z [mm]", "rho [e/mm^3]"},
        {"SpaceCharge_Field::get_Q(VectorNd const &,VectorNd const &,VectorNd const &) const",
         "x [mm], y [mm], z [mm]", "rho [n x 1: e/mm^3]"},
        {"SpaceCharge_Field::get_V(double,double,double) const", "x [mm], y [mm], z [mm]", "[3: Vx, Vy, Vz c]"},
        {"SpaceCharge_Field::get_V(VectorNd const &,VectorNd const &,VectorNd const &) const",
         "x [mm], y [mm], z [mm]", "[n x 3: Vx, Vy, Vz c]"},
    });
    t.notes({{"new_SpaceCharge_P2P", "Space charge summed over every pair of particles (its work grows as the\n"
                                     "square of their number); pairs closer than Dmin (set_Dmin) count as Dmin\n"
                                     "apart."},
             {"SpaceCharge_P2P_set_Dmin",
              "A Dmin that is not finite and above 0 raises ValueError and changes\nnothing."},
             {"SpaceCharge_PIC_HorizontalPlates_set_half_gap",
              "A half gap that is not a number above 0 raises ValueError and changes\nnothing; an infinite one "
              "is free space."}});
}
