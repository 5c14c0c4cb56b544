/*
 * Builds the table of particle coordinates that a format string asks for. get_phase_space first
 * fixes a reference (momentum, Z and the bunch's time), then hands the particles, the identifier
 * table and two ways of reading a column to the shared HVX::phase_space. Columns that copy a
 * member are described by field; value computes any column from the particle, its Derived
 * quantities and the reference. The matrix form wraps the callback form, so both give the same
 * table.
 */
#include <cmath>

#include "beam/bunch6dT.hpp"
#include "beam/bunch_common.hpp"
#include "beam/format_string.hpp"
#include "beam/phase_space_table.hpp"
#include "core/hvx.hpp"

namespace {

// Case matters: PX is the momentum in MeV/c, while px is the same component relative to the
// reference momentum. A new code needs an entry in identifiers and a case in value, and one in
// field if it copies a double member.
enum Code {
    LIFETIME, LOST, DEG, VX, VY, VZ, PX, PY, PZ, px, py, pz, SX, SY, SZ, KX, KY, KZ, PC, PT, DT,
    XP, YP, ZP, TP, T0, ID, t, X, Y, Z, S, d, K, E, m, Q, N, P, V, a,
};

// The parser takes the longest name a text begins with, so the order is free.
// The lower-case positions do not exist in time coordinates.
const FormatIdentifier identifiers[] = {
    {"lifetime", LIFETIME, false}, {"lost", LOST, false}, {"deg@", DEG, true}, {"Vx", VX, false},
    {"Vy", VY, false}, {"Vz", VZ, false}, {"Px", PX, false}, {"Py", PY, false}, {"Pz", PZ, false},
    {"px", px, false}, {"py", py, false}, {"pz", pz, false}, {"Sx", SX, false}, {"Sy", SY, false},
    {"Sz", SZ, false}, {"Kx", KX, false}, {"Ky", KY, false}, {"Kz", KZ, false}, {"Pc", PC, false},
    {"pt", PT, false}, {"dt", DT, false}, {"xp", XP, false}, {"yp", YP, false}, {"zp", ZP, false},
    {"tp", TP, false}, {"t0", T0, false}, {"id", ID, false}, {"t", t, false}, {"X", X, false},
    {"Y", Y, false}, {"Z", Z, false}, {"S", S, false}, {"d", d, false}, {"K", K, false},
    {"E", E, false}, {"m", m, false}, {"Q", Q, false}, {"N", N, false}, {"P", P, false},
    {"V", V, false}, {"a", a, false},
};

struct Reference {
    double P, Z, t;
};

// Quantities of one particle that several identifiers share.
struct Derived {
    // E is in MeV and P in MeV/c, so the velocities are fractions of c, and D, a length in mm over
    // such a velocity, is in mm/c.
    double E, P, Vx, Vy, Vz, D;
    Derived(const ParticleT &p, const Reference &ref) {
        E = p.get_total_energy();
        P = p.get_Pc();
        Vx = p.Px / E;
        Vy = p.Py / E;
        Vz = p.Pz / E;
        D = -(p.Z - ref.Z) / Vz; // time to reach the reference particle's Z
    }
};

double value(const FormatItem &item, const ParticleT &p, const Derived &q, const Reference &ref) {
    switch (item.code) {
    case LIFETIME: return p.lifetime;
    case LOST: return p.t_lost;
    // D in mm/c becomes seconds, then turns of a wave of item.value MHz, then degrees. D =
    // 299.792458 mm/c is 1 ns, which at 250 MHz is a quarter turn, 90 degrees. fmod keeps the
    // sign, so a particle ahead of the reference gets a negative phase for Vz above 0.
    case DEG: return std::fmod(q.D / 1000.0 / 299792458.0 * item.value * 1e6 * 360.0, 360.0);
    case VX: return q.Vx;
    case VY: return q.Vy;
    case VZ: return q.Vz;
    case PX: return p.Px;
    case PY: return p.Py;
    case PZ: return p.Pz;
    case px: return 1000.0 * p.Px / ref.P;
    case py: return 1000.0 * p.Py / ref.P;
    case pz: return 1000.0 * p.Pz / ref.P;
    case SX: return p.Sx;
    case SY: return p.Sy;
    case SZ: return p.Sz;
    // Kinetic energy the particle would have with this momentum component alone; the three values
    // do not add up to K.
    case KX: return std::hypot(p.mass, p.Px) - p.mass;
    case KY: return std::hypot(p.mass, p.Py) - p.mass;
    case KZ: return std::hypot(p.mass, p.Pz) - p.mass;
    case PC: return q.P;
    // The reference energy is formed with this particle's own mass, so in a bunch of mixed species
    // each mass is compared with its own energy at the reference momentum.
    case PT: return 1000.0 * (q.E - std::hypot(p.mass, ref.P)) / ref.P;
    case DT: return q.D;
    case XP: return 1000.0 * p.Px / p.Pz;
    case YP: return 1000.0 * p.Py / p.Pz;
    // The slope of Z against itself is 1, which in mrad is 1000 for every particle.
    case ZP: return 1000.0;
    case TP: return 1000.0 / q.Vz;
    case T0: return p.t0;
    case ID: return double(p.id);
    case t: return ref.t;
    case X: return p.X;
    case Y: return p.Y;
    case Z: return p.Z;
    case S: return p.Z;
    // Per mille: P = 1010 against a reference of 1000 MeV/c gives 10.
    case d: return 1000.0 * (q.P - ref.P) / ref.P;
    case K: return q.E - p.mass;
    case E: return q.E;
    case m: return p.mass;
    case Q: return p.Q;
    case N: return p.N;
    case P: return q.P;
    case V: return norm(q.Vx, q.Vy, q.Vz);
    case a: return p.anomalous_magnetic_moment;
    }
    return 0.0;
}

// The member behind an identifier that reads a particle's field as it is.
double ParticleT::*field(int code) {
    // Each member here must agree with the matching case in value. The identifier id is absent
    // because it is converted to double on reading, which a pointer to a double member cannot
    // express.
    switch (code) {
    case LIFETIME: return &ParticleT::lifetime;
    case LOST: return &ParticleT::t_lost;
    case PX: return &ParticleT::Px;
    case PY: return &ParticleT::Py;
    case PZ: return &ParticleT::Pz;
    case SX: return &ParticleT::Sx;
    case SY: return &ParticleT::Sy;
    case SZ: return &ParticleT::Sz;
    case T0: return &ParticleT::t0;
    case X: return &ParticleT::X;
    case Y: return &ParticleT::Y;
    case Z: case S: return &ParticleT::Z;
    case m: return &ParticleT::mass;
    case Q: return &ParticleT::Q;
    case N: return &ParticleT::N;
    case a: return &ParticleT::anomalous_magnetic_moment;
    }
    return nullptr;
}

} // namespace

MatrixNd Bunch6dT::get_phase_space(const char *format, const char *selection) const {
    return HVX::phase_space_matrix([&](auto &&allocate) { get_phase_space(format, selection, allocate); });
}

void Bunch6dT::get_phase_space(const char *format, const char *selection,
                               const std::function<double *(size_t, size_t)> &allocate) const {
    if (particles.empty())
        return;
    ParticleT reference;
    if (!get_reference_particle(reference))
        HVX::warn_centroid_reference("Bunch6dT::get_phase_space");
    const Reference ref = {reference.get_Pc(), reference.Z, t};
    // Every identifier but the plain fields reads the derived quantities; they are cheap.
    HVX::phase_space(particles, format, selection, identifiers,
                     "modifier %deg requies to specify a frequency, in MHz, e.g. %deg@2998.5\n",
                     [](int) { return true; },
                     [&ref](const ParticleT &p, bool) {
                         // Derived is computed once per particle and kept inside the returned
                         // reader, so the columns of a row share it.
                         return [&p, q = Derived(p, ref), &ref](const FormatItem &item) {
                             return value(item, p, q, ref);
                         };
                     },
                     field, LOST, allocate);
}
