#include "elements/integrators/pushers.hpp"

#include <cmath>

#include "numerics/rotation.hpp"

namespace {

using V3 = StaticVector<3>;

// E' = E / 1e9 and cB' = c B / 1e9, both MV/mm: Q E' is a force in MeV/c per mm of c*t.
constexpr double E_SCALE = 1e-9;
constexpr double CB_SCALE = 299792458.0 * 1e-9;

bool is_zero(const V3 &v) { return v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0; }

struct Kinematics {
    V3 P;        // MeV/c
    double Etot; // MeV
    V3 beta;
    double gamma;
};

Kinematics kinematics_of(const ParticleT &p) {
    Kinematics k;
    k.P = V3(p.Px, p.Py, p.Pz);
    k.Etot = norm(StaticVector<4>(p.mass, p.Px, p.Py, p.Pz));
    k.beta = k.P / k.Etot;
    k.gamma = k.Etot / p.mass;
    return k;
}

// asinh by its series where its argument is small, as within most steps it
// is: the library's call was a tenth of a step through an electric map.
// Below 2^-7 the first term left out is under 2^-60 of the sum.
double asinh_of_small(double u) {
    if (!(std::fabs(u) < 0x1p-7))
        return std::asinh(u);
    const double u2 = u * u;
    return u * (1.0 + u2 * (-1.0 / 6.0 + u2 * (3.0 / 40.0 + u2 * (-5.0 / 112.0))));
}

void spend_lifetime(ParticleT &p, double Etot, double dt) { p.lifetime -= p.mass * dt / Etot; }

// Thomas-BMT: the spin turns about Omega by -(Q/m) |Omega| dt. Ep, cBp in MV/mm.
void turn_spin(ParticleT &p, const Kinematics &k, const V3 &Ep, const V3 &cBp, double dt) {
    const double a = p.anomalous_magnetic_moment;
    if (std::isnan(a))
        return;
    const V3 Omega = (a + 1.0 / k.gamma) * cBp - (a * k.gamma / (1.0 + k.gamma)) * dot(k.beta, cBp) * k.beta -
                     (a + 1.0 / (1.0 + k.gamma)) * cross(k.beta, Ep);
    const Rotation R(Omega * (-(p.Q / p.mass) * dt));
    const V3 S = R * V3(p.Sx, p.Sy, p.Sz);
    p.Sx = S[0], p.Sy = S[1], p.Sz = S[2];
}

void free_flight(ParticleT &p, const Kinematics &k, double dt) {
    p.X += dt * k.beta[0];
    p.Y += dt * k.beta[1];
    p.Z += dt * k.beta[2];
    spend_lifetime(p, k.Etot, dt);
}

void add_to_position(ParticleT &p, const V3 &d) {
    p.X += d[0];
    p.Y += d[1];
    p.Z += d[2];
}
void set_momentum(ParticleT &p, const V3 &P) {
    p.Px = P[0];
    p.Py = P[1];
    p.Pz = P[2];
}

// The space form's passes: in a frozen field a particle that reaches the
// step's end does so in one or a few; one that turns round (Pz <= 0) never does.
constexpr int max_passes = 64;
double arrival_tolerance(double dz) { return std::fabs(dz) * 0x1p-20; } // mm

// v turned by the unit quaternion (c; q): v + 2c (q x v) + 2 q x (q x v),
// returned as the change of v, which keeps small turns free of cancellation.
V3 turn_change(double c, const V3 &q, const V3 &v) {
    const V3 u = cross(q, v);
    return 2.0 * (c * u + cross(q, u));
}

// The space form's passes in a pure magnetic field (B non-zero, Q non-zero):
// the time-form helix of move_particle_through_Bfield with what a step keeps
// (Etot, omega, the velocity along B) worked out once per step.
bool helix_over_dz(ParticleT &p, const V3 &B, double dz, double &T) {
    const double tol = arrival_tolerance(dz);
    const double Etot = p.get_total_energy();
    const Kinematics k0 = kinematics_of(p);
    const V3 cBp = B * CB_SCALE;
    const V3 omega = p.Q * cBp / Etot; // rad per mm of c*t
    const double w = norm(omega);
    const V3 axis = omega / w;
    const V3 beta_par = dot(k0.beta, B) * B / dot(B, B); // kept by the turn about B
    const bool spin = !std::isnan(p.anomalous_magnetic_moment);
    T = 0.0;
    for (int pass = 0; std::fabs(dz - p.Z) > tol; ++pass) {
        if (!(p.Pz > 0.0) || pass == max_passes)
            return false;
        const double dt = (dz - p.Z) / (p.Pz / Etot);
        const V3 P(p.Px, p.Py, p.Pz);
        const V3 rho = cross(axis, P / Etot) / w; // guiding centre to particle, mm
        const double half = -0.5 * w * dt;        // turn by -|omega| dt about omega
        const double c = std::cos(half);
        const V3 q = std::sin(half) * axis;
        if (spin) // with the kinematics of the pass's start, as the time form
            turn_spin(p, kinematics_of(p), V3(), cBp, dt);
        add_to_position(p, turn_change(c, q, rho) + beta_par * dt);
        set_momentum(p, P + turn_change(c, q, P));
        spend_lifetime(p, Etot, dt);
        T += dt;
    }
    if (!(p.Pz > 0.0))
        return false;
    // What the passes leave of dz (within the tolerance) is crossed along
    // the helix's tangent: left out, it would add up over the steps, which
    // are each exact.
    const double rest = (dz - p.Z) / (p.Pz / Etot);
    const V3 P(p.Px, p.Py, p.Pz);
    add_to_position(p, P * (rest / Etot));
    set_momentum(p, P + cross(P, omega) * rest);
    spend_lifetime(p, Etot, rest);
    T += rest;
    return true;
}

// The moves for a charged particle whose kinematics k the caller has (the
// space form's passes have them from the last pass): E and B non-zero where
// they are taken.
void electric_move(ParticleT &p, const Kinematics &k, const V3 &E, double dt) {
    const V3 Ep = E * E_SCALE;
    const V3 F = p.Q * Ep;
    // The exact motion: P along F grows by F dt, P across it stays, and the
    // path follows from the energy's growth (along F) and an asinh (across).
    // Both are written as differences free of cancellation, so that a step
    // of any length keeps its digits.
    const double f = norm(F);
    const V3 n = F / f;
    const double P0 = dot(k.P, n), P1 = P0 + f * dt;
    const V3 Pt = k.P - P0 * n;
    const double E1 = std::sqrt(p.mass * p.mass + dot(Pt, Pt) + P1 * P1);
    const double grow = f * dt * (P0 + P1); // P1^2 - P0^2
    const double u = P0 != 0.0 && (P0 > 0.0) == (P1 >= 0.0) ? grow / (P1 * k.Etot + P0 * E1)
                                                : (P1 * k.Etot - P0 * E1) / (k.Etot * k.Etot - P0 * P0);
    add_to_position(p, n * (grow / (f * (k.Etot + E1))) + Pt * (asinh_of_small(u) / f));
    set_momentum(p, k.P + F * dt);
    spend_lifetime(p, k.Etot, dt);
    turn_spin(p, k, Ep, V3(), dt);
}

void crossed_move(ParticleT &p, const Kinematics &k, const V3 &E, const V3 &B, double dt) {
    const V3 Ep = E * E_SCALE, cBp = B * CB_SCALE;
    const double D = dot(cBp, cBp);
    const V3 beta_d = cross(Ep, cBp) / D; // E x B drift velocity
    const V3 omega = p.Q * cBp / k.Etot;
    const V3 Ep_par = dot(Ep, cBp) * cBp / D;
    const V3 F_par = p.Q * Ep_par;
    if (D >= dot(Ep, Ep)) {
        // Magnetic field dominates: a helix in the frame drifting with beta_d,
        // plus the acceleration along B.
        const double w = norm(omega);
        const V3 axis = omega / w;
        const double half = -0.5 * w * dt, c = std::cos(half);
        const V3 q = std::sin(half) * axis;
        const V3 beta_r = k.beta - beta_d;
        const V3 rho = cross(axis, beta_r) / w;
        const V3 beta_par = dot(k.beta, cBp) * cBp / D;
        add_to_position(p, beta_d * dt + turn_change(c, q, rho) +
                               dt * (beta_par + (dt / 2) * (F_par - dot(F_par, k.beta) * k.beta) / k.Etot));
        set_momentum(p, k.Etot * (beta_d + beta_r + turn_change(c, q, beta_r)) + F_par * dt);
    } else {
        // Electric field dominates: second-order Taylor step. E' + beta x cB'
        // equals E'par + (beta - beta_d) x cB', since beta_d x cB' = E'par - E'.
        // The second-order momentum term is the magnetic turn of the velocity
        // change: d^2P/dt^2 = Q (dbeta/dt) x cB', dbeta/dt = (F - (F.beta) beta) / Etot.
        const double W = p.Q * dot(Ep, k.beta);
        add_to_position(p, dt * (k.beta + (dt / 2) * ((p.Q * Ep - W * k.beta) / k.Etot + cross(k.beta, omega))));
        const V3 F = p.Q * (Ep_par + cross(k.beta - beta_d, cBp));
        const V3 dbeta = (F - dot(F, k.beta) * k.beta) / k.Etot;
        set_momentum(p, k.P + F * dt + (dt * dt / 2) * p.Q * cross(dbeta, cBp));
    }
    spend_lifetime(p, k.Etot, dt);
    turn_spin(p, k, Ep, cBp, dt);
}

} // namespace

void move_particle_through_Efield(ParticleT &p, const StaticVector<3> &E, double dt) {
    const Kinematics k = kinematics_of(p);
    if (p.Q == 0.0 || is_zero(E))
        free_flight(p, k, dt);
    else
        electric_move(p, k, E, dt);
}

void move_particle_through_Bfield(ParticleT &p, const StaticVector<3> &B, double dt) {
    const Kinematics k = kinematics_of(p);
    if (p.Q == 0.0 || is_zero(B)) {
        free_flight(p, k, dt);
        return;
    }
    const V3 cBp = B * CB_SCALE;
    const V3 omega = p.Q * cBp / k.Etot; // rad per mm of c*t
    const double w = norm(omega);
    if (!(w > 0.0)) { // a field too weak to turn it at all
        free_flight(p, k, dt);
        return;
    }
    // Turned by -|omega| dt about omega, as the change of each vector: the
    // guiding centre is far off in a weak field, and the difference of the
    // turned and unturned radii would lose every digit of the step.
    const V3 axis = omega / w;
    const double half = -0.5 * w * dt, c = std::cos(half);
    const V3 q = std::sin(half) * axis;
    const V3 rho = cross(axis, k.beta) / w; // guiding centre to particle, mm
    const V3 beta_par = dot(k.beta, B) * B / dot(B, B);
    add_to_position(p, turn_change(c, q, rho) + beta_par * dt);
    set_momentum(p, k.P + turn_change(c, q, k.P));
    spend_lifetime(p, k.Etot, dt);
    turn_spin(p, k, V3(), cBp, dt);
}

void move_particle_through_EBfield(ParticleT &p, const StaticVector<3> &E, const StaticVector<3> &B, double dt) {
    if (p.Q == 0.0) {
        free_flight(p, kinematics_of(p), dt);
        return;
    }
    if (is_zero(E)) {
        move_particle_through_Bfield(p, B, dt);
        return;
    }
    if (is_zero(B)) {
        move_particle_through_Efield(p, E, dt);
        return;
    }
    crossed_move(p, kinematics_of(p), E, B, dt);
}

bool move_particle_through_EBfield(Particle &particle, const StaticVector<3> &E, const StaticVector<3> &B, double dz) {
    const double n = particle.get_direction_norm();
    if (particle.Q == 0.0 || (is_zero(E) && is_zero(B))) {
        const double s = n * dz / 1000.0; // path, mm
        const double Etot = std::hypot(particle.mass, particle.Pc);
        const double beta = std::fabs(particle.Pc) / Etot;
        particle.x += particle.xp * dz / 1000.0;
        particle.y += particle.yp * dz / 1000.0;
        particle.t += s / beta;
        particle.lifetime -= (s / beta) * particle.mass / Etot;
        return true;
    }
    ParticleT p;
    p.mass = particle.mass;
    p.Q = particle.Q;
    p.lifetime = particle.lifetime;
    p.Sx = particle.Sx, p.Sy = particle.Sy, p.Sz = particle.Sz;
    p.anomalous_magnetic_moment = particle.anomalous_magnetic_moment;
    p.X = particle.x, p.Y = particle.y, p.Z = 0.0;
    p.Px = particle.Pc * particle.xp / n;
    p.Py = particle.Pc * particle.yp / n;
    p.Pz = 1000.0 * particle.Pc / n;

    enum { MAGNETIC, ELECTRIC, CROSSED } kind = is_zero(E) ? MAGNETIC : is_zero(B) ? ELECTRIC : CROSSED;
    double T = 0.0;
    if (kind == MAGNETIC) {
        if (!helix_over_dz(p, B, dz, T))
            return false;
    } else {
        const double tol = arrival_tolerance(dz);
        Kinematics k = kinematics_of(p);
        for (int pass = 0; std::fabs(dz - p.Z) > tol; ++pass) {
            if (!(p.Pz > 0.0) || pass == max_passes)
                return false;
            const double dt = (dz - p.Z) / k.beta[2];
            if (kind == ELECTRIC)
                electric_move(p, k, E, dt);
            else
                crossed_move(p, k, E, B, dt);
            T += dt;
            k = kinematics_of(p);
        }
        if (!(p.Pz > 0.0))
            return false;
        // The rest of dz along the tangent, as in a magnetic field.
        const double rest = (dz - p.Z) / k.beta[2];
        add_to_position(p, k.beta * rest);
        set_momentum(p, k.P + p.Q * (E * E_SCALE + cross(k.beta, B * CB_SCALE)) * rest);
        spend_lifetime(p, k.Etot, rest);
        T += rest;
    }
    if (!(p.Pz > 0.0))
        return false;
    particle.x = p.X;
    particle.y = p.Y;
    particle.t += T;
    particle.xp = 1000.0 * p.Px / p.Pz;
    particle.yp = 1000.0 * p.Py / p.Pz;
    particle.lifetime = p.lifetime;
    particle.Sx = p.Sx, particle.Sy = p.Sy, particle.Sz = p.Sz;
    if (kind != MAGNETIC)
        particle.Pc = p.get_Pc();
    return true;
}
