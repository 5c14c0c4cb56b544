#ifndef HALVEX_BEAM_CHECKED_MEMBER_PYTHON_HPP
#define HALVEX_BEAM_CHECKED_MEMBER_PYTHON_HPP

#include <cmath>
#include <string>

#include "beam/particle_domains.hpp"
#include "core/parameter_checks.hpp"
#include "python/runtime.hpp"

namespace hvxpy {

// NAME_set / NAME_get of a double data member whose setter refuses the values
// outside its domain in the name of `owner`, before anything changes (None as
// the object: the value is still checked, and stored nowhere). With
// `nan_means_none` a NaN is kept whatever the domain.
template <class C>
void checked_member(FunctionTable &t, const std::string &name, double C::*pm, const HVX::Domain &domain,
                    const char *owner, bool nan_means_none = false) {
    t.method((name + "_set").c_str(), [pm, &domain, owner, nan_means_none](MaybeNone<C> self, double value) {
        if (!(nan_means_none && std::isnan(value)))
            domain.check(owner, value);
        if (self.ptr)
            self.ptr->*pm = value;
    });
    t.readonly_member(name, pm);
}

// A particle's quantity relative to a reference momentum P0, P0 refused
// outside its domain in the name of `cls`.
template <class P, class R> auto relative_to_P0(const char *cls, R (P::*quantity)(double) const) {
    return [cls, quantity](const P &p, double P0) {
        HVX::reference_momentum_domain.check(cls, P0);
        return (p.*quantity)(P0);
    };
}

// The constructor of a particle from six numbers, each refused outside its
// domain in the name of `cls`.
template <class P> auto particle_from_six(const char *cls, const HVX::Domain (&domains)[6]) {
    return [cls, &domains](double a, double b, double c, double d, double e, double f) {
        HVX::check_six(cls, domains, {a, b, c, d, e, f});
        return new P(a, b, c, d, e, f);
    };
}

// The setters of the numbers that Particle and ParticleT share: the species,
// the six coordinates (`coordinates`, in the order of P::coordinate_domains),
// the lifetime, the spin and the moment, refused in the name of `cls`.
template <class P>
void particle_setters(FunctionTable &t, const char *cls, double P::*const (&coordinates)[6]) {
    const std::string prefix = std::string(cls) + "_";
    checked_member(t, prefix + "mass", &P::mass, HVX::mass_domain, cls);
    checked_member(t, prefix + "Q", &P::Q, HVX::charge_domain, cls);
    checked_member(t, prefix + "N", &P::N, HVX::count_domain, cls);
    for (size_t k = 0; k < 6; ++k)
        checked_member(t, prefix + P::coordinate_domains[k].parameter, coordinates[k], P::coordinate_domains[k], cls);
    checked_member(t, prefix + "lifetime", &P::lifetime, HVX::lifetime_domain, cls);
    double P::*const spin[3] = {&P::Sx, &P::Sy, &P::Sz};
    for (size_t k = 0; k < 3; ++k)
        checked_member(t, prefix + HVX::spin_domains[k].parameter, spin[k], HVX::spin_domains[k], cls);
    checked_member(t, prefix + "anomalous_magnetic_moment", &P::anomalous_magnetic_moment, HVX::moment_domain, cls,
                   true);
}

} // namespace hvxpy

#endif
