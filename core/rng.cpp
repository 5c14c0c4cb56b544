/*
 * Keeps one GSL generator for the whole process in HVX::rng and lets callers replace, name or seed
 * it. A replacement is a new object that starts from GSL's default seed, so a seed must be set
 * after the switch to have effect.
 */
#include "core/hvx.hpp"

#include <cstring>

namespace HVX {

void rng_set(const char *name) {
    static const struct {
        const char *name;
        const gsl_rng_type *const *type;
    } table[] = {
        {"taus2", &gsl_rng_taus2},       {"mt19937", &gsl_rng_mt19937},
        {"gfsr4", &gsl_rng_gfsr4},       {"ranlxs0", &gsl_rng_ranlxs0},
        {"ranlxs1", &gsl_rng_ranlxs1},   {"ranlxs2", &gsl_rng_ranlxs2},
        {"mrg", &gsl_rng_mrg},           {"ranlux", &gsl_rng_ranlux},
        {"ranlux389", &gsl_rng_ranlux389}, {"ranlxd1", &gsl_rng_ranlxd1},
        {"ranlxd2", &gsl_rng_ranlxd2},
    };
    for (const auto &entry : table) {
        if (std::strcmp(name, entry.name) == 0) {
            // Allocated before the old one is freed: a failure throws with rng still usable.
            gsl_rng *fresh = gsl_rng_alloc(*entry.type);
            if (!fresh)
                throw std::bad_alloc();
            if (rng)
                gsl_rng_free(rng);
            rng = fresh;
            return;
        }
    }
    error() << "unknown random number generator '" << name << "'\n";
}

const char *rng_get() { return rng ? gsl_rng_name(rng) : nullptr; }

void rng_set_seed(unsigned long seed) {
    if (rng)
        gsl_rng_set(rng, seed);
}

} // namespace HVX
