#ifndef HALVEX_TRACKING_VOLUME_LEAPFROG_HPP
#define HALVEX_TRACKING_VOLUME_LEAPFROG_HPP

#include <cstddef>
#include <cstdint>

struct ParticleT;

// Particles that the volume's leapfrog steps together, held in columns. One
// particle's steps form a chain of roots and divisions; the particles of a
// block take each step together, so their chains run side by side in vector
// lanes. Every step runs over whole groups of lanes: the lanes past n are
// idle (lost, no charge, unit mass), and a particle gets the same bits
// whichever block and lane it is in.
struct LeapfrogBlock {
    static constexpr size_t lanes = 64;
    ParticleT *p[lanes];
    size_t n = 0;
    double X[lanes], Y[lanes], Z[lanes];    // mm
    double Px[lanes], Py[lanes], Pz[lanes]; // MeV/c
    double S[3][lanes];                     // spin
    double life[lanes];                     // mm/c, change of the lifetime
    double lifetime[lanes];                 // mm/c, at the load
    double t0[lanes];                       // mm/c, birth
    double E[lanes], inv_E[lanes];          // MeV, 1/MeV
    double m[lanes], k[lanes];              // MeV/c^2; Q * 1e-9, MeV/c per mm/c per V/m
    double Q[lanes];                        // e
    double Ef[3][lanes], cB[3][lanes];      // V/m, the field at the step's start
    double s[lanes], I[lanes], w[lanes];    // mm/c: start, drift and kick of the step, 0 when idle
    double t_lost[lanes];                   // mm/c
    int64_t lost[lanes];                    // 0 or 1; a lane-wide integer keeps the step's loops in vectors
    bool spin = false;                      // a particle of the block carries spin
    // The lanes a step runs over: the particles' and the idle ones up to a
    // whole group, so that a small bunch does not step 64 lanes.
    static constexpr size_t group = 8;
    size_t width() const { return (n + group - 1) / group * group; }
};

// The kick by w and the drift by I of one step for every lane; a lane whose
// lifetime runs out in it is lost at the step's start s.
void leapfrog_kick_drift(LeapfrogBlock &b);

// The time grid of a chunk: step i runs from G = t0 + i dt to F, G + dt held
// within [t_min, t_max]; the chunk stops at the first empty step.
struct LeapfrogGrid {
    double t0, dt, t_min, t_max; // mm/c
    size_t chunk;
    bool backward;
    size_t first = 0; // the step to start from, so a chunk can run in pieces
};

// Every step of the chunk for a block whose particles meet nothing but their
// birth and their lifetime: fields fixed in the block's columns, no
// aperture, no spin. The same bits as gating each step apart and calling
// leapfrog_kick_drift.
void leapfrog_fixed_field_chunk(LeapfrogBlock &b, const LeapfrogGrid &grid);

#endif
