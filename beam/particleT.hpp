#ifndef HALVEX_BEAM_PARTICLET_HPP
#define HALVEX_BEAM_PARTICLET_HPP

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/parameter_checks.hpp"
#include "numerics/static_vector.hpp"

// One macro-particle at the common time t of its bunch: position and momentum
// vectors. A plain record held by value in bunches; the volume integrators and
// the bunch loops read and write its fields directly.
struct ParticleT {
    // Zero rather than indeterminate: every creator sets them, but Python may
    // look at a fresh particle first.
    double mass = 0.0; // MeV/c^2
    double Q = 0.0;    // e, per real particle
    double N = 0.0;    // real particles represented
    double X = 0.0;    // mm
    double Px = 0.0;   // MeV/c
    double Y = 0.0;
    double Py = 0.0;
    double Z = 0.0;
    double Pz = 0.0;
    // Of a particle's own setters, as Particle's.
    static constexpr HVX::Domain coordinate_domains[6] = {
        {"X", "mm", HVX::Range::finite},       {"Px", "MeV/c", HVX::Range::finite},
        {"Y", "mm", HVX::Range::finite},       {"Py", "MeV/c", HVX::Range::finite},
        {"Z", "mm", HVX::Range::finite},       {"Pz", "MeV/c", HVX::Range::finite},
    };
    // Of its constructor from slopes and the total momentum.
    static constexpr HVX::Domain slope_form_domains[6] = {
        {"X", "mm", HVX::Range::finite},       {"xp", "mrad", HVX::Range::finite},
        {"Y", "mm", HVX::Range::finite},       {"yp", "mrad", HVX::Range::finite},
        {"Z", "mm", HVX::Range::finite},       {"P", "MeV/c", HVX::Range::finite},
    };
    double t0 = -std::numeric_limits<double>::infinity();     // c*t of creation, mm
    // -infinity: present from the start; +infinity: never, forwards (from the
    // start, backwards). NaN would never be created nor leave a volume.
    static constexpr HVX::Domain t0_domain{"t0", "mm/c", HVX::Range::number};
    double t_lost = std::numeric_limits<double>::quiet_NaN(); // c*t of the loss, mm; NaN while alive
    double lifetime = std::numeric_limits<double>::infinity(); // c*tau left, mm
    int32_t id = 0;
    int32_t pdg_id = 0;
    double Sx = 0.0;
    double Sy = 0.0;
    double Sz = 0.0;
    double anomalous_magnetic_moment = std::numeric_limits<double>::quiet_NaN();

    ParticleT() = default;
    // Slopes xp, yp [mrad] and total momentum Pc [MeV/c] become a momentum vector.
    ParticleT(double X_, double xp, double Y_, double yp, double Z_, double Pc) : X(X_), Y(Y_), Z(Z_) {
        const double k = Pc / norm(xp, yp, 1000.0);
        Px = xp * k;
        Py = yp * k;
        Pz = k * 1000.0;
    }

    bool is_valid() const { return std::isnan(t_lost) && lifetime > 0.0; }

    // X, Px, Y, Py, Z, Pz from a row of a phase-space table.
    void set_phase_space(const double *row) {
        X = row[0];
        Px = row[1];
        Y = row[2];
        Py = row[3];
        Z = row[4];
        Pz = row[5];
    }

    double get_Pc() const { return norm(Px, Py, Pz); }
    double get_Pc_sqr() const { return Px * Px + Py * Py + Pz * Pz; }
    double get_total_energy_sqr() const { return Px * Px + Py * Py + Pz * Pz + mass * mass; }
    double get_total_energy() const { return norm(StaticVector<4>(mass, Px, Py, Pz)); }
    double get_kinetic_energy() const { return get_total_energy() - mass; }
    double get_beta_sqr() const {
        const double p2 = get_Pc_sqr();
        return p2 / (mass * mass + p2);
    }
    double get_beta() const { return std::sqrt(get_beta_sqr()); }
    double get_gamma_sqr() const { return (get_Pc_sqr() + mass * mass) / (mass * mass); }
    double get_gamma() const { return get_total_energy() / mass; }

    StaticVector<3> get_xp_yp_zp() const { return StaticVector<3>(Px / Pz * 1000.0, Py / Pz * 1000.0, 1000.0); }
    StaticVector<3> get_Vx_Vy_Vz() const;
    StaticVector<3> get_Px_Py_Pz() const { return StaticVector<3>(Px, Py, Pz); }
    StaticVector<3> get_Sx_Sy_Sz() const { return StaticVector<3>(Sx, Sy, Sz); }
    StaticVector<4> get_four_momentum() const { return StaticVector<4>(get_total_energy(), Px, Py, Pz); }
    StaticVector<4> get_four_velocity() const {
        const double E = get_total_energy();
        return StaticVector<4>(1.0, Px / E, Py / E, Pz / E) * (E / mass);
    }

    int32_t get_id() const { return id; }
    int32_t get_pdg_id() const { return pdg_id; }
    double get_delta(double P0) const { return (get_Pc() - P0) / P0; }
    double get_delta_plus_1(double P0) const { return get_Pc() / P0; }
    double get_pt(double P0) const { return (get_total_energy() - std::hypot(mass, P0)) * 1000.0 / P0; }
    StaticVector<3> get_px_py_pz(double P0) const {
        return StaticVector<3>(Px * 1000.0 / P0, Py * 1000.0 / P0, 1000.0 * Pz / P0);
    }

    void lost_at(double t) { t_lost = t; }
    void set_id(int32_t i) { id = i; }
    void set_pdg_id(int32_t i) { pdg_id = i; }

    // Free motion over dt [mm/c]; the caller tests the alive rule.
    void drift(double dt) {
        const double E = get_total_energy();
        X += Px / E * dt;
        Y += Py / E * dt;
        Z += Pz / E * dt;
        lifetime -= dt * mass / E;
    }

    // Second-order push by the force F [MeV/m] over dt [mm/c]: the position
    // uses the velocity and acceleration before the momentum change. False,
    // with nothing changed, when F[0] is NaN (the caller marks the loss).
    bool apply_force(const double *F, double dt) {
        if (std::isnan(F[0]))
            return false;
        const double E = get_total_energy();
        const double Vx = Px / E, Vy = Py / E, Vz = Pz / E;
        const double w = Vy * F[1] + F[0] * Vx + Vz * F[2]; // V . F
        Px += F[0] * dt / 1000.0;
        Py += F[1] * dt / 1000.0;
        Pz += F[2] * dt / 1000.0;
        const double ax = (F[0] - Vx * w) / (1000.0 * E), ay = (F[1] - Vy * w) / (1000.0 * E),
                     az = (F[2] - Vz * w) / (1000.0 * E);
        X += (Vx + 0.5 * ax * dt) * dt;
        Y += (Vy + 0.5 * ay * dt) * dt;
        Z += (Vz + 0.5 * az * dt) * dt;
        lifetime -= dt * mass / E;
        return true;
    }
};

#endif
