#ifndef HALVEX_TRACKING_VOLUME_TRACKING_HPP
#define HALVEX_TRACKING_VOLUME_TRACKING_HPP

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "beam/beamT.hpp"
#include "beam/bunch6dT.hpp"
#include "beam/particle_selector.hpp"
#include "beam/particleT.hpp"
#include "numerics/rotation.hpp"

class Volume;

// The energy of a particle is hypot4(mass, Px, Py, Pz).
inline double hypot4(double a, double b, double c, double d) { return norm(StaticVector<4>(a, b, c, d)); }
// The same sum for two: std::hypot's care costs a step's bounds a tenth of their time.
inline double hypot2(double a, double b) { return norm(StaticVector<2>(a, b)); }
inline double dot3(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// What the equations of motion need besides the state: one record per worker,
// the first three fields written from the particle being integrated. Each on
// lines of its own: `electric` is written at every evaluation, and records
// side by side had eight threads' rk4 at 2.3 times one thread's speed.
struct alignas(64) VolumeOdeParams {
    double mass = 0.0; // MeV/c^2
    double Q = 0.0;    // e
    double anomalous_magnetic_moment = 0.0; // NaN: no spin
    Frame s0, s1;
    const Volume *volume = nullptr;
    double origin = 0.0; // mm/c: the integrators count time from here, the fields are asked at origin + t
    bool walls = true;   // false: the apertures stop nothing (a lost particle's path traced back)
    // Set where the equations of motion meet an electric field; cleared by
    // whoever reads it.
    mutable bool electric = false;
};

// State y: X, Y, Z (mm), Px, Py, Pz (MeV/c), lifetime (mm/c), Sx, Sy, Sz; t in
// mm/c. GSL_SUCCESS, or GSL_EBADFUNC when the particle is lost here.
int volume_equations_of_motion(double t, const double y[10], double dydt[10], void *params);

// Position (mm) in the volume between the planes s0 and s1.
inline bool is_between_planes(const StaticVector<3> &X, const Frame &s0, const Frame &s1) {
    return (X / s0)[2] >= 0.0 && (X / s1)[2] <= 0.0;
}

// The selectors of time tracking: alive, and created at time t (mm/c), and/or
// between the volume's planes.
class ParticleSelector_exists_fwd : public ParticleSelector {
public:
    double t = 0.0;
    using ParticleSelector::operator();
    bool operator()(const ParticleT &p) const override { return p.is_valid() && t >= p.t0; }
};
class ParticleSelector_exists_bwd : public ParticleSelector {
public:
    double t = 0.0;
    using ParticleSelector::operator();
    bool operator()(const ParticleT &p) const override { return p.is_valid() && p.t0 >= t; }
};
class ParticleSelector_is_inside_volume : public ParticleSelector {
public:
    Frame s0, s1;
    using ParticleSelector::operator();
    bool operator()(const ParticleT &p) const override {
        return p.is_valid() && is_between_planes(StaticVector<3>(p.X, p.Y, p.Z), s0, s1);
    }
};
class ParticleSelector_exists_in_volume_fwd : public ParticleSelector_is_inside_volume {
public:
    double t = 0.0;
    using ParticleSelector::operator();
    bool operator()(const ParticleT &p) const override {
        return t >= p.t0 && ParticleSelector_is_inside_volume::operator()(p);
    }
};
class ParticleSelector_exists_in_volume_bwd : public ParticleSelector_is_inside_volume {
public:
    double t = 0.0;
    using ParticleSelector::operator();
    bool operator()(const ParticleT &p) const override {
        return p.t0 >= t && ParticleSelector_is_inside_volume::operator()(p);
    }
};

// A bunch of one particle standing for b: its average particle carrying b's
// total charge, at b's time.
Bunch6dT make_average_particle_bunch(const Bunch6dT &b);

// Writes the watch-point file numbered `counter` (then advanced) of the
// particles the selector accepts; the name and compression come from the
// volume's options. A file that cannot be written gives an error line.
void write_watch_point(const Volume &volume, size_t &counter, const BeamT &beam, const ParticleSelector &selector,
                       size_t nbunches);

#endif
