// Functions of the module that belong to no class: the global random
// generator and relativistic kinematics.
#include "collective_effects/plasma_cell.hpp"
#include "core/hvx.hpp"
#include "numerics/lorentz.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"

using namespace hvxpy;

void add_module_functions(FunctionTable &t) {
    // Types that travel only as opaque handles.
    t.opaque<char>("char");
    t.opaque<std::string>("std::string");
    t.opaque<FourVector>("FourVector");
    t.opaque<Plasma::Cell>("Plasma::Cell");
    t.opaque<MatrixNd>("MatrixNd");

    t.function("rng_set", [](NotNone<const char *> name) { HVX::rng_set(name); });
    t.function("rng_get", [] { return HVX::rng_get(); });
    t.function("rng_set_seed", [](Named<unsigned long, "unsigned long"> seed) { HVX::rng_set_seed(seed); });

    t.function("lorentz_boost_matrix", [](const StaticVector<3> &beta) { return HVX::lorentz_boost_matrix(beta); });
    t.function("relativistic_velocity_addition", [](const StaticVector<3> &u, const StaticVector<3> &v) {
        return HVX::relativistic_velocity_addition(u, v);
    });
    t.function("lorentz_boost",
               overloads(candidate("HVX::lorentz_boost(StaticVector< 3 > const &,StaticVector< 4 > const &)",
                                   [](const StaticVector<3> &beta, const StaticVector<4> &x) {
                                       return HVX::lorentz_boost(beta, x);
                                   }),
                         candidate("HVX::lorentz_boost(StaticVector< 3 > const &,FourVector const &)",
                                   [](const StaticVector<3> &beta, const FourVector &x) {
                                       return HVX::lorentz_boost(beta, x);
                                   })));

    t.argument_names({
        {"rng_set", "name [taus2, mt19937, gfsr4, ranlxs0, ranlxs1, ranlxs2, mrg, ranlux, ranlux389, ranlxd1 or "
                    "ranlxd2]"},
        {"rng_get", "", "name [of the global generator's GSL type]"},
        {"rng_set_seed", "seed [restarts the global generator's sequence]"},
        {"lorentz_boost_matrix", "beta [c]"},
        {"relativistic_velocity_addition", "u [c], v [c]"},
        {"HVX::lorentz_boost(StaticVector< 3 > const &,StaticVector< 4 > const &)", "beta [c], X [ct, x, y, z]"},
        {"HVX::lorentz_boost(StaticVector< 3 > const &,FourVector const &)", "beta [c], X [ct, x, y, z]"},
    });
    t.notes({{"rng_set", "Replaces the global random generator, which the library's random draws\n"
                         "start from, by a new one of that GSL type at its default seed. Names are\n"
                         "compared exactly; another name prints an error and keeps the generator."}});
}
