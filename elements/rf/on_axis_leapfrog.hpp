#ifndef HALVEX_ELEMENTS_RF_ON_AXIS_LEAPFROG_HPP
#define HALVEX_ELEMENTS_RF_ON_AXIS_LEAPFROG_HPP

#include "beam/particle.hpp"
#include "elements/aperture.hpp"
#include "numerics/static_vector.hpp"

// The on-axis field of an RF map at one step position: every particle of a
// step shares it, so a tracking call evaluates the map once per step. The
// map's amplitude factor (power scaling and phase) is folded in.
// Outside the map's window every number is 0: no field at all.
struct OnAxisSlice {
    double z = 0.0; // m from the entrance
    // Ez and its first three z derivatives, real and imaginary parts:
    // V/m, V/m per mm, per mm^2, per mm^3
    double E0[2] = {0, 0}, E1[2] = {0, 0}, E2[2] = {0, 0}, E3[2] = {0, 0};
    StaticVector<3> B; // T, the static field
};

// Particles the kernel moves together: a chunk of fewer costs as much.
constexpr size_t on_axis_lanes = 64;

// What the kernel needs of the map for one tracking call.
struct OnAxisLeapfrog {
    const OnAxisSlice *slices; // step positions 0 .. N; null: each made as a block reaches it
    // Makes the slice of step position k, where there is no table (too many
    // steps to hold): a block of lanes shares each.
    void (*slice_at)(const void *source, int k, OnAxisSlice &out);
    const void *source;
    int N;                     // steps of the element
    double L;                  // m, its length
    double omega_t;            // rad per mm of c*t, times the direction of the time dependence
    double t0;                 // c*t, mm
    double k2;                 // 1/mm^2, 0 for a static field
    double B_per_E;            // T/mm per V/m: -direction omega / c
    bool static_B;             // the map adds a static magnetic field
    bool end_shares;           // the field integration's trapezoid end shares are taken off
    Aperture aperture;
};

// Particles the kernel leaves to the element's own integration (spin
// tracked, coordinates not finite, Pz not or no longer positive, a phase
// beyond the kernel's sine, a NaN field): tracked from their state at the
// call's start.
struct ParticleFallback {
    void (*call)(const void *context, Particle &);
    const void *context;
};

// Moves the alive particles of [first, last) from step `from` to step `to`
// by the leapfrog scheme of the field integration (a half kick at both
// ends), with the paraxial field of the on-axis profile; losses and the
// magnetic-only rule as there.
void track_on_axis_leapfrog(const OnAxisLeapfrog &map, Particle *first, Particle *last, int from, int to,
                            ParticleFallback fallback);

#endif
