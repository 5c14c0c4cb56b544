#ifndef HALVEX_COLLECTIVE_EFFECTS_SPACE_CHARGE_PIC_TRANSFER_HPP
#define HALVEX_COLLECTIVE_EFFECTS_SPACE_CHARGE_PIC_TRANSFER_HPP

#include <cstddef>

#include "numerics/rotation.hpp"
#include "numerics/static_vector.hpp"

// The transfers between the particles and the mesh of the particle-in-cell
// engine: the cloud-in-cell deposit of charge and currents, and the gather
// of the forces from the cubic spline of the potentials. They are most of a
// kick's work, so they are built for AVX-512 and AVX2 next to the plain
// build and chosen when loaded: results can differ by rounding between
// machines, never between thread counts.
namespace pic_transfer {

// What the deposit of one slice reads; rows behind a mirror are marked in F.
struct Deposit {
    const char *accepted;
    const size_t *slice;             // each particle's velocity slice; null: one slice
    size_t which;                    // the slice deposited
    const double *Q, *N;             // e, real particles
    const StaticVector<3> *position; // mm, slice frame
    const StaticVector<3> *current;  // c, velocity in the slice frame
    double *F;                       // MeV/m, rows tda apart
    size_t tda;
    size_t n[3];
    StaticVector<3> lo_box, L, scale; // mm, mm, 1/mm: the mesh's box
    bool images;                      // images behind z = 0 of the mirror frame
    double z_top;                     // mm, the bunch's top in z
};

// Particles first .. last - 1 onto a mesh of one component per node
// (charge) or four (charge, then the currents along x, y, z).
void deposit_charge(const Deposit &job, size_t first, size_t last, double *mesh);
void deposit_currents(const Deposit &job, size_t first, size_t last, double *mesh);

// What the field gather of one slice reads and writes.
struct Gather {
    const char *accepted;
    const StaticVector<3> *position; // mm, slice frame
    const StaticVector<3> *velocity; // c, laboratory (mirror axes with a mirror)
    const double *Q;                 // e
    const Rotation *mirror;          // null: none
    double *F;                       // MeV/m, rows tda apart
    size_t tda;
    const double *potential; // phi, Ax, Ay, Az per node
    const double *phi;       // phi alone per node
    size_t n[3];
    StaticVector<3> lo, L, scale; // mm, mm, 1/mm: the mesh's box
    StaticVector<3> beta, u;      // c: the slice frame, the common velocity in it
    double gamma;
    bool uniform; // the currents are u times the charge: phi alone is read
};

// A particle that the gather reaches, copied out of bunch order so that
// the gather can visit the mesh plane by plane.
struct GatherEntry {
    StaticVector<3> position; // mm, slice frame
    StaticVector<3> velocity; // c, laboratory
    double Q;                 // e
    size_t row;               // of F
};

// Forces of the slice's fields added to the rows of F: of the particles
// first .. last - 1, or of entries first .. last - 1. Each particle's force
// has the same bits either way.
void gather_forces(const Gather &job, size_t first, size_t last);
void gather_entries(const Gather &job, const GatherEntry *entries, size_t first, size_t last);

} // namespace pic_transfer

#endif
