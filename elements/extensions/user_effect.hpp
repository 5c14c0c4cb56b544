#ifndef HALVEX_ELEMENTS_EXTENSIONS_USER_EFFECT_HPP
#define HALVEX_ELEMENTS_EXTENSIONS_USER_EFFECT_HPP

#include <string>
#include <vector>

#include "elements/collective_effect.hpp"

// A collective effect whose force a Python subclass computes (the two
// convenience forms are its extension points). The per-bunch forms hand the
// selected particles over as a scratch bunch and spread the returned rows
// back. Called on the thread that tracks, between the particle loops.
class UserEffect : public CollectiveEffect {
public:
    std::vector<Bunch6d> bunch_buffer;   // the scratch bunch of the last call, kept between calls
    std::vector<Bunch6dT> bunchT_buffer;

    std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<UserEffect>(*this); }
    using CollectiveEffect::compute_force;
    Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double S, double dS,
                          const ParticleSelector &selector = ParticleSelector()) override;
    Bunch6dT compute_force(MatrixNd &force, const Bunch6dT &bunch, double dt,
                           const ParticleSelector &selector) override;
    // S, dS mm; rows MeV/m of the scratch bunch's particles
    std::pair<MatrixNd, Bunch6d> compute_force(const Bunch6d &bunch, double S = 0.0, double dS = 0.0) override;
    std::pair<MatrixNd, Bunch6dT> compute_force(const Bunch6dT &bunch, double dt = 0.0) override;
    // How messages name this effect: a Python subclass by its class name.
    virtual std::string name_in_messages() const { return "UserEffect"; }
};

#endif
