/*
 * Builds a table of numbers from a bunch, its columns picked by a format text of %-identifiers.
 * The reference particle is reduced to a few numbers once per call; a closure then binds one
 * particle, its derived momenta and velocities and that reference, and answers one format item at
 * a time. The identifier table, uses_derived(), field() and value() share the same codes, so a new
 * identifier has to be considered in all four.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "beam/bunch6d.hpp"
#include "beam/format_string.hpp"
#include "beam/phase_space_table.hpp"
#include "beam/bunch_common.hpp"
#include "core/hvx.hpp"

namespace {

enum Code {
    LIFETIME, LOST, DEG, VX, VY, VZ, PX, PY, PZ, px, py, pz, SX, SY, SZ, KX, KY, KZ, PC, PT, TP, DT,
    XP, YP, ZP, ID, x, y, z, t, X, Y, Z, d, K, E, S, m, Q, N, P, V, a,
};

// The parser takes the longest name a text begins with, so the order is free.
const FormatIdentifier identifiers[] = {
    {"lifetime", LIFETIME, false}, {"lost", LOST, false}, {"deg@", DEG, true}, {"Vx", VX, false},
    {"Vy", VY, false}, {"Vz", VZ, false}, {"Px", PX, false}, {"Py", PY, false}, {"Pz", PZ, false},
    {"px", px, false}, {"py", py, false}, {"pz", pz, false}, {"Sx", SX, false}, {"Sy", SY, false},
    {"Sz", SZ, false}, {"Kx", KX, false}, {"Ky", KY, false}, {"Kz", KZ, false}, {"Pc", PC, false},
    {"pt", PT, false}, {"tp", TP, false}, {"dt", DT, false}, {"xp", XP, false}, {"yp", YP, false},
    {"zp", ZP, false}, {"id", ID, false}, {"x", x, false}, {"y", y, false}, {"z", z, false},
    {"t", t, false}, {"X", X, false}, {"Y", Y, false}, {"Z", Z, false}, {"d", d, false},
    {"K", K, false}, {"E", E, false}, {"S", S, false}, {"m", m, false}, {"Q", Q, false},
    {"N", N, false}, {"P", P, false}, {"V", V, false}, {"a", a, false},
};

struct Reference {
    double P, E, Pz, t, S;
};

// Whether an identifier reads the derived quantities below.
bool uses_derived(int code) {
    // A code whose case in value() reads q has to be listed here; otherwise q may be a default
    // Derived and the column is computed from zeros. d and S are absent because they need only the
    // particle and the reference.
    switch (code) {
    case VX: case VY: case VZ: case PX: case PY: case PZ: case px: case py: case pz: case KX: case KY: case KZ:
    case PT: case TP: case DT: case X: case Y: case Z: case K: case E: case V:
        return true;
    }
    return false;
}

// Quantities of one particle that several identifiers share.
struct Derived {
    double E = 0.0, Px = 0.0, Py = 0.0, Pz = 0.0, Vx = 0.0, Vy = 0.0, Vz = 0.0, dt = 0.0;
    Derived() = default;
    Derived(const Particle &p, const Reference &ref) {
        E = std::hypot(p.mass, p.Pc);
        const double n = p.get_direction_norm();
        // xp and yp are in mrad against a longitudinal 1000, hence the factor here and none for Px
        // and Py.
        Pz = 1000.0 * p.Pc / n;
        Px = p.xp * p.Pc / n;
        Py = p.yp * p.Pc / n;
        Vx = Px / E;
        Vy = Py / E;
        Vz = Pz / E;
        dt = p.t - ref.t;
    }
};

double value(const FormatItem &item, const Particle &p, const Derived &q, const Reference &ref) {
    switch (item.code) {
    case LIFETIME: return p.lifetime;
    case LOST: return p.S_lost;
    // With t in mm/c and the frequency in MHz, f * t * 1000 / 299792458 counts periods: at
    // 299.792458 MHz, t = 250 is a quarter period, 90 degrees. fmod keeps the sign, so t = -250
    // gives -90, not 270.
    case DEG: return std::fmod(item.value * p.t * 1000.0 * 360.0 / 299792458.0, 360.0);
    case VX: return q.Vx;
    case VY: return q.Vy;
    case VZ: return q.Vz;
    case PX: return q.Px;
    case PY: return q.Py;
    case PZ: return q.Pz;
    case px: return 1000.0 * q.Px / ref.P;
    case py: return 1000.0 * q.Py / ref.P;
    case pz: return 1000.0 * q.Pz / ref.P;
    case SX: return p.Sx;
    case SY: return p.Sy;
    case SZ: return p.Sz;
    case KX: return std::hypot(p.mass, q.Px) - p.mass;
    case KY: return std::hypot(p.mass, q.Py) - p.mass;
    case KZ: return std::hypot(p.mass, q.Pz) - p.mass;
    case PC: return p.Pc;
    // The reference momentum is combined with the particle's own mass, so a particle of another
    // species at the reference momentum still gives 0.
    case PT: return 1000.0 * (q.E - std::hypot(p.mass, ref.P)) / ref.P;
    // This is E/Pz of the particle minus that of the reference, over a common denominator: the
    // extra time per metre of path.
    case TP: return 1000.0 * (q.E * ref.Pz - ref.E * q.Pz) / (q.Pz * ref.Pz);
    case DT: return q.dt;
    case XP: return p.xp;
    case YP: return p.yp;
    case ZP: return 1000.0;
    case ID: return double(p.id);
    case x: return p.x;
    case y: return p.y;
    case z: return 0.0;
    case t: return p.t;
    // X, Y and Z move the particle in a straight line to the reference's time. One that arrives
    // late has dt > 0 and lies behind: Vz = 0.5 and dt = 2 give Z = -1 mm.
    case X: return p.x - q.Vx * q.dt;
    case Y: return p.y - q.Vy * q.dt;
    case Z: return -q.Vz * q.dt;
    case d: return 1000.0 * (p.Pc - ref.P) / ref.P;
    case K: return q.E - p.mass;
    case E: return q.E;
    case S: return 1000.0 * ref.S;
    case m: return p.mass;
    case Q: return p.Q;
    case N: return p.N;
    case P: return p.Pc;
    case V: return norm(q.Vx, q.Vy, q.Vz);
    case a: return p.anomalous_magnetic_moment;
    }
    return 0.0;
}

// The member behind an identifier that reads a particle's field as it is.
double Particle::*field(int code) {
    // Each field named here must be the one value() returns for the same code. ID is left to
    // value(), which converts it to double; computed quantities give null.
    switch (code) {
    case LIFETIME: return &Particle::lifetime;
    case LOST: return &Particle::S_lost;
    case SX: return &Particle::Sx;
    case SY: return &Particle::Sy;
    case SZ: return &Particle::Sz;
    case PC: case P: return &Particle::Pc;
    case XP: return &Particle::xp;
    case YP: return &Particle::yp;
    case x: return &Particle::x;
    case y: return &Particle::y;
    case t: return &Particle::t;
    case m: return &Particle::mass;
    case Q: return &Particle::Q;
    case N: return &Particle::N;
    case a: return &Particle::anomalous_magnetic_moment;
    }
    return nullptr;
}

} // namespace

MatrixNd Bunch6d::get_phase_space(const char *format, const char *selection) const {
    return HVX::phase_space_matrix([&](auto &&allocate) { get_phase_space(format, selection, allocate); });
}

void Bunch6d::get_phase_space(const char *format, const char *selection,
                              const std::function<double *(size_t, size_t)> &allocate) const {
    // An empty bunch returns before the format is looked at, and allocate is not called.
    if (particles.empty())
        return;
    Particle reference;
    if (!get_reference_particle(reference))
        HVX::warn_centroid_reference("Bunch6d::get_phase_space");
    const double P_ref = reference.Pc;
    const Reference ref = {P_ref, std::hypot(reference.mass, P_ref),
                           1000.0 * P_ref / reference.get_direction_norm(), reference.t, S};
    HVX::phase_space(particles, format, selection, identifiers,
                     "modifier %deg requires to specify a frequency, in MHz, e.g. %deg@2998.5\n", uses_derived,
                     [&ref](const Particle &p, bool derived) {
                         // The derived quantities are computed once per particle and kept in the
                         // closure; p and ref are held by reference and must outlive it.
                         return [&p, q = derived ? Derived(p, ref) : Derived(), &ref](const FormatItem &item) {
                             return value(item, p, q, ref);
                         };
                     },
                     field, LOST, allocate);
}
