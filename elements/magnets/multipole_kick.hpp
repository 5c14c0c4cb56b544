#ifndef HALVEX_ELEMENTS_MAGNETS_MULTIPOLE_KICK_HPP
#define HALVEX_ELEMENTS_MAGNETS_MULTIPOLE_KICK_HPP

#include <complex>
#include <memory>
#include <vector>

#include "elements/collective_effect.hpp"

// The magnetic Lorentz force of a transverse multipole field, as a
// collective effect that any element can carry.
class MultipoleKick : public CollectiveEffect {
public:
    // Bn / 1000^n: T/mm^n, so that the series takes particle coordinates in mm.
    std::vector<std::complex<double>> Bn_mm;

    static constexpr const char *class_name = "MultipoleKick";

    explicit MultipoleKick(const std::vector<std::complex<double>> &Bn = {}) { set_Bn(Bn); }

    // A coefficient that is not finite is refused (std::invalid_argument)
    // before anything changes.
    void set_Bn(const std::vector<std::complex<double>> &Bn); // T/m^n
    std::vector<std::complex<double>> get_Bn() const;         // T/m^n

    std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<MultipoleKick>(*this); }

    using CollectiveEffect::compute_force;
    // One row per particle (MeV/m); S and dS are not used. No secondaries.
    Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S, double dS,
                          const ParticleSelector &selector = ParticleSelector()) override;
    Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt,
                           const ParticleSelector &selector = ParticleSelector()) override;
};

#endif
