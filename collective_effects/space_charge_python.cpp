#include "collective_effects/space_charge.hpp"
#include "collective_effects/space_charge_field.hpp"
#include "collective_effects/space_charge_p2p.hpp"
#include "collective_effects/space_charge_pic.hpp"
#include "elements/element_python.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

namespace {

// The cubic mesh of the field element needs four nodes per axis; refused
// here as a Python ValueError before anything is solved.
SpaceCharge_Field *new_field(const Bunch6dT &bunch, size_t nx, size_t ny, size_t nz, size_t slices) {
    for (size_t n : {nx, ny, nz})
        if (SpaceCharge_Field::node_count(n) < 4) {
            PyErr_SetString(PyExc_ValueError, "SpaceCharge_Field needs at least 4 nodes per axis (0 means 16)");
            throw python_error_already_set{};
        }
    return new SpaceCharge_Field(bunch, nx, ny, nz, slices);
}

} // namespace

void add_space_charge_functions(FunctionTable &t) {
    using FreeSpace = SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>;
    using Engine = std::shared_ptr<SpaceCharge>; // a share held for the call
    t.shared_class<SpaceCharge>("SpaceCharge");
    t.shared_class<FreeSpace>("SpaceCharge_PIC_FreeSpace", "SpaceCharge_PIC< GreensFunction::IntegratedCoulomb >")
        .bases<SpaceCharge>();
    t.constructor<FreeSpace>(
        "new_SpaceCharge_PIC_FreeSpace",
        overloads(candidate("SpaceCharge_PIC< GreensFunction::IntegratedCoulomb >::SpaceCharge_PIC(size_t,size_t,size_t)",
                            ctor<FreeSpace, size_t, size_t, size_t>()),
                  candidate("SpaceCharge_PIC< GreensFunction::IntegratedCoulomb >::SpaceCharge_PIC()",
                            ctor<FreeSpace>())));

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

    t.shared_class<SpaceCharge_P2P>("SpaceCharge_P2P").bases<SpaceCharge>();
    t.constructor<SpaceCharge_P2P>("new_SpaceCharge_P2P", ctor<SpaceCharge_P2P>());
    t.method("SpaceCharge_P2P_set_Dmin", &SpaceCharge_P2P::set_Dmin); // mm
    t.method("SpaceCharge_P2P_get_Dmin", &SpaceCharge_P2P::get_Dmin); // mm

    t.shared_class<SpaceCharge_Field>("SpaceCharge_Field").bases<GenericField>();
    register_element_class<SpaceCharge_Field>(23);
    t.constructor<SpaceCharge_Field>("new_SpaceCharge_Field", overloads(
        candidate("SpaceCharge_Field::SpaceCharge_Field(Bunch6dT const &,size_t,size_t,size_t,size_t)", &new_field),
        candidate("SpaceCharge_Field::SpaceCharge_Field(Bunch6dT const &,size_t,size_t,size_t)",
                  [](const Bunch6dT &b, size_t nx, size_t ny, size_t nz) { return new_field(b, nx, ny, nz, 1); }),
        candidate("SpaceCharge_Field::SpaceCharge_Field()", ctor<SpaceCharge_Field>())));
    t.method("SpaceCharge_Field_get_Q", overloads(
        candidate("SpaceCharge_Field::get_Q(double,double,double) const",
                  [](const SpaceCharge_Field &f, double x, double y, double z) { return f.get_Q(x, y, z); }),
        candidate("SpaceCharge_Field::get_Q(VectorNd const &,VectorNd const &,VectorNd const &) const",
                  [](const SpaceCharge_Field &f, const VectorNd &x, const VectorNd &y, const VectorNd &z) {
                      return f.get_Q(x, y, z);
                  })));
    t.method("SpaceCharge_Field_get_V", overloads(
        candidate("SpaceCharge_Field::get_V(double,double,double) const",
                  [](const SpaceCharge_Field &f, double x, double y, double z) { return f.get_V(x, y, z); }),
        candidate("SpaceCharge_Field::get_V(VectorNd const &,VectorNd const &,VectorNd const &) const",
                  [](const SpaceCharge_Field &f, const VectorNd &x, const VectorNd &y, const VectorNd &z) {
                      return f.get_V(x, y, z);
                  })));
}
