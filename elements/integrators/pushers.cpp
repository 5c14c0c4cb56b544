#include "elements/integrators/pushers.hpp"

#include <cmath>
#include <limits>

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

// phi_j(w) = sum over k of w^k / (2k + j)!, j = 1 to 5: phi_1 = sinh(x) / x and
// phi_2 = (cosh(x) - 1) / x^2 for x^2 = w (sin and cos where w < 0), and
// phi_j = 1/j! + w phi_{j+2}. Each is whole across w = 0, so the motion's
// coefficients below have no branch for a rate that vanishes.
struct Phi {
    double f1, f2, f3, f4, f5;
};

constexpr double inverse_factorial(int n) { return n == 0 ? 1.0 : inverse_factorial(n - 1) / n; }

Phi phi_of(double w) {
    Phi r;
    if (w == 0.0) // one of the two rates where E is across B (every TM mode's field)
        return {1.0, 0.5, 1.0 / 6.0, 1.0 / 24.0, 1.0 / 120.0};
    if (std::fabs(w) < 1.0) {
        // The terms that leave out less than 2^-54 of each sum: the first
        // 3, 4, 6 or all 9 below |w| of 2^-16, 2^-8, 2^-3 and 1.
        const double a = std::fabs(w);
        const int first = a < 0x1p-16 ? 6 : a < 0x1p-8 ? 5 : a < 0x1p-3 ? 3 : 0;
        double f4 = 0.0, f5 = 0.0;
        constexpr double c4[] = {inverse_factorial(20), inverse_factorial(18), inverse_factorial(16),
                                 inverse_factorial(14), inverse_factorial(12), inverse_factorial(10),
                                 inverse_factorial(8),  inverse_factorial(6),  inverse_factorial(4)};
        constexpr double c5[] = {inverse_factorial(21), inverse_factorial(19), inverse_factorial(17),
                                 inverse_factorial(15), inverse_factorial(13), inverse_factorial(11),
                                 inverse_factorial(9),  inverse_factorial(7),  inverse_factorial(5)};
        for (int k = first; k < 9; ++k) {
            f4 = f4 * w + c4[k];
            f5 = f5 * w + c5[k];
        }
        r.f4 = f4, r.f5 = f5;
        r.f3 = 1.0 / 6.0 + w * f5;
        r.f2 = 0.5 + w * f4;
        r.f1 = 1.0 + w * r.f3;
        return r;
    }
    if (w > 0.0) {
        const double x = std::sqrt(w), s = std::sinh(0.5 * x);
        r.f1 = std::sinh(x) / x;
        r.f2 = 2.0 * s * s / w;
    } else {
        const double y = std::sqrt(-w), s = std::sin(0.5 * y);
        r.f1 = std::sin(y) / y;
        r.f2 = -2.0 * s * s / w;
    }
    r.f3 = (r.f1 - 1.0) / w;
    r.f4 = (r.f2 - 0.5) / w;
    r.f5 = (r.f3 - 1.0 / 6.0) / w;
    return r;
}

using V4 = StaticVector<4>;

// The exact motion in uniform E and B, in any direction to each other. The
// four-velocity u = (gamma, gamma beta) obeys du/dtau = A u, with
// A u = (e . u, u_0 e + u x b) for e = (Q/m) E', b = (Q/m) cB' and tau the
// proper time (c*tau, mm). A's square has the eigenvalues p >= 0 >= q that
// the field's two invariants give, and satisfies (A^2 - p)(A^2 - q) = 0: a
// function of tau^2 A^2 is then its value at tau^2 q plus its divided
// difference times tau^2 (A^2 - q). The exponential and its integral (the
// path) so come out of five vectors taken once a call and the phi's of
// tau^2 p and tau^2 q: E along B (a hyperbola along them, a turn across),
// the drift frame and the null field alike, with no frame to change to.
class UniformOrbit {
  public:
    // One division by the mass: the orbit is a step's whole work, where each
    // division stands in the chain of the next.
    UniformOrbit(const ParticleT &p, const V3 &Ep, const V3 &cBp) {
        const double per_mass = 1.0 / p.mass, Qm = p.Q * per_mass;
        e = Qm * Ep, b = Qm * cBp;
        const double f1 = 0.5 * (dot(b, b) - dot(e, e)), f2 = dot(e, b), r = norm(StaticVector<2>(f1, f2));
        // p q = -f2^2; the smaller root from the product, free of cancellation
        if (f1 >= 0.0) {
            q = -(r + f1);
            P = q < 0.0 ? f2 * f2 / (r + f1) : 0.0;
        } else {
            P = r - f1;
            q = -f2 * f2 / P;
        }
        spread = P - q;
        u0 = per_mass * V4(norm(V4(p.mass, p.Px, p.Py, p.Pz)), p.Px, p.Py, p.Pz);
        a1 = times_A(u0);
        a2 = times_A(a1);
        bq = a2 - q * u0; // (A^2 - q) u0
        Abq = times_A(bq);
        pbq = P * bq; // A^2 (A^2 - q) u0
    }

    // The change of position (ct, X, Y, Z in mm) and of u at proper time tau.
    struct Change {
        V4 x, u;
    };
    Change at(double tau) const {
        const double wp = tau * tau * P, wq = tau * tau * q, d = wp - wq;
        const Phi fp = phi_of(wp), fq = phi_of(wq);
        // divided differences of phi_2, phi_1 and phi_3 over (wq, wp), which
        // from a rate of nothing are the phi's of the other (w phi_{j+2} = phi_j - 1/j!)
        double dg = 1.0 / 24.0, ds = 1.0 / 6.0, ds1 = 1.0 / 120.0;
        if (wq == 0.0) {
            dg = fp.f4, ds = fp.f3, ds1 = fp.f5;
        } else if (wp == 0.0) {
            dg = fq.f4, ds = fq.f3, ds1 = fq.f5;
        } else if (d > 0.0) {
            const double over = 1.0 / d;
            dg = (wp * fp.f4 - wq * fq.f4) * over;
            ds = (wp * fp.f3 - wq * fq.f3) * over;
            ds1 = (wp * fp.f5 - wq * fq.f5) * over;
        }
        const double t2 = tau * tau, t3 = t2 * tau, t4 = t2 * t2;
        Change c;
        c.x = tau * u0 + (t2 * fq.f2) * a1 + (t4 * dg) * Abq + (t3 * fq.f3) * a2 + (t4 * tau * ds1) * pbq;
        c.u = (tau * fq.f1) * a1 + (t3 * ds) * Abq + (t2 * fq.f2) * a2 + (t4 * dg) * pbq;
        return c;
    }

    // The proper time at which component i of the position has changed by
    // d, by Newton's steps from the second-order guess (component 0, the
    // time, only grows). The last small step is taken along the tangent.
    // False when the component's rate does not stay positive (i > 0) or no
    // root is found.
    bool solve(int i, double d, double &tau, Change &c) const {
        const double v0 = u0[i], a = a1[i];
        if (!(v0 > 0.0))
            return false;
        // The root of v0 tau + a tau^2 / 2 = d, by its series in k = a d / v0^2
        // where the rate changes little over the step (a short step's, whose
        // chain of roots and divisions was a third of its cost), else whole.
        const double r0 = 1.0 / v0, s = d * r0, k = a * s * r0, disc = v0 * v0 + 2.0 * a * d;
        tau = std::fabs(k) < 0x1p-4 ? s * (1.0 - 0.5 * k * (1.0 - k))
              : disc > 0.0          ? 2.0 * d / (v0 + std::sqrt(disc))
                                    : s;
        // One Newton step on the path's Taylor polynomial to the fifth order
        // leaves a short step's first full pass within its last correction.
        // What rounds in the guess is Newton's to remove: its factorials are
        // products, and the rate's inverse is 1 / v0's, refined once (off by
        // the square of the rate's change, k^2).
        const double c2 = 0.5 * a2[i], c3 = (Abq[i] + q * a1[i]) * (1.0 / 6.0),
                     c4 = (P * bq[i] + q * a2[i]) * (1.0 / 24.0);
        const double x = tau * (v0 + tau * (0.5 * a + tau * (c2 * (1.0 / 3.0) +
                                                             tau * (0.25 * c3 + tau * c4 * 0.2))));
        const double v = v0 + tau * (a + tau * (c2 + tau * (c3 + tau * c4)));
        const double per_v = std::fabs(k) < 0x1p-4 ? r0 * (2.0 - v * r0) : 1.0 / v;
        if (const double next = tau - (x - d) * per_v; v > 0.0 && std::fabs(next - tau) < 0.5 * std::fabs(tau))
            tau = next;
        double lo = std::min(0.0, d), hi = std::max(0.0, d); // |tau| <= |ct| as gamma >= 1
        for (int pass = 0; pass < 64; ++pass) {
            c = at(tau);
            const double f = c.x[i] - d, v = v0 + c.u[i];
            if (!(v > 0.0))
                return false;
            if (f == 0.0)
                return true;
            double step = f / v;
            if (i == 0) { // bracketed: a non-finite value from too long a guess halves it
                (f > 0.0 || (!(f <= 0.0) && tau > 0.0) ? hi : lo) = tau;
                if (!(tau - step > lo && tau - step < hi))
                    step = tau - 0.5 * (lo + hi);
            }
            if (!std::isfinite(step))
                return false;
            // Newton's error squares each pass: a step this small leaves
            // what lies below the last digit.
            if (step * step * (1.0 + spread * tau * tau) <= 0x1p-55 * tau * tau) {
                const V4 u = u0 + c.u;
                c.x -= step * u;
                c.u -= step * times_A(u);
                tau -= step;
                return true;
            }
            tau -= step;
        }
        return false;
    }

  private:
    V4 times_A(const V4 &v) const {
        const V3 s(v[1], v[2], v[3]);
        const V3 w = v[0] * e + cross(s, b);
        return V4(dot(e, s), w[0], w[1], w[2]);
    }
    V3 e, b;
    double P, q, spread; // spread = p - q: the square of the fastest rate
    V4 u0, a1, a2, bq, Abq, pbq;
};

void crossed_move(ParticleT &p, const V3 &E, const V3 &B, double dt) {
    const V3 Ep = E * E_SCALE, cBp = B * CB_SCALE;
    // The spin turns with the kinematics where the step starts.
    const Kinematics k = std::isnan(p.anomalous_magnetic_moment) ? Kinematics() : kinematics_of(p);
    const UniformOrbit orbit(p, Ep, cBp);
    double tau;
    UniformOrbit::Change c;
    if (!orbit.solve(0, dt, tau, c)) { // only a field that is not a number: the caller sees it
        constexpr double nan = std::numeric_limits<double>::quiet_NaN();
        c.x = c.u = V4(nan, nan, nan, nan);
        tau = nan;
    }
    add_to_position(p, V3(c.x[1], c.x[2], c.x[3]));
    set_momentum(p, V3(p.Px, p.Py, p.Pz) + p.mass * V3(c.u[1], c.u[2], c.u[3]));
    p.lifetime -= tau;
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
    crossed_move(p, E, B, dt);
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
    } else if (kind == CROSSED) {
        // The proper time at which Z reaches dz, straight from the orbit:
        // it turns round (Pz reaching 0) before it gets there, it is lost.
        const Kinematics k = kinematics_of(p);
        const V3 Ep = E * E_SCALE, cBp = B * CB_SCALE;
        const UniformOrbit orbit(p, Ep, cBp);
        double tau;
        UniformOrbit::Change c;
        if (!orbit.solve(3, dz, tau, c))
            return false;
        p.X += c.x[1], p.Y += c.x[2], p.Z = dz;
        set_momentum(p, k.P + p.mass * V3(c.u[1], c.u[2], c.u[3]));
        p.lifetime -= tau;
        turn_spin(p, k, Ep, cBp, c.x[0]);
        T = c.x[0];
    } else {
        const double tol = arrival_tolerance(dz);
        Kinematics k = kinematics_of(p);
        for (int pass = 0; std::fabs(dz - p.Z) > tol; ++pass) {
            if (!(p.Pz > 0.0) || pass == max_passes)
                return false;
            const double dt = (dz - p.Z) / k.beta[2];
            electric_move(p, k, E, dt);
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
    if (!(p.Pz > 0.0 && std::isfinite(T)))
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
