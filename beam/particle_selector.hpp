#ifndef HALVEX_BEAM_PARTICLE_SELECTOR_HPP
#define HALVEX_BEAM_PARTICLE_SELECTOR_HPP

#include <typeinfo>

struct Particle;
struct ParticleT;

// Decides which particles an operation sees. The base class accepts the alive
// ones; subclasses (elements, Python) narrow or widen that. Called concurrently
// from worker threads, so an implementation must not change state.
class ParticleSelector {
public:
    virtual bool operator()(const Particle &p) const;
    virtual bool operator()(const ParticleT &p) const;
    virtual ~ParticleSelector() = default;

    // True when the selector is exactly the base class: loops then test the
    // alive rule inline instead of calling through the virtual table per particle.
    bool is_alive_rule() const { return typeid(*this) == typeid(ParticleSelector); }
};

#endif
