#include "collective_effects/space_charge.hpp"
#include "collective_effects/space_charge_pic.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

void add_space_charge_functions(FunctionTable &t) {
    using FreeSpace = SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>;
    t.shared_class<SpaceCharge>("SpaceCharge");
    t.shared_class<FreeSpace>("SpaceCharge_PIC_FreeSpace", "SpaceCharge_PIC< GreensFunction::IntegratedCoulomb >")
        .bases<SpaceCharge>();
    t.constructor<FreeSpace>(
        "new_SpaceCharge_PIC_FreeSpace",
        overloads(candidate("SpaceCharge_PIC< GreensFunction::IntegratedCoulomb >::SpaceCharge_PIC(size_t,size_t,size_t)",
                            ctor<FreeSpace, size_t, size_t, size_t>()),
                  candidate("SpaceCharge_PIC< GreensFunction::IntegratedCoulomb >::SpaceCharge_PIC()",
                            ctor<FreeSpace>())));
}
