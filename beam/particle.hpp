#ifndef HALVEX_BEAM_PARTICLE_HPP
#define HALVEX_BEAM_PARTICLE_HPP

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/parameter_checks.hpp"
#include "numerics/static_vector.hpp"

// One macro-particle at the common S of its bunch. A plain record: bunches
// hold it by value and the tracking code reads and writes its fields directly.
struct Particle {
    double mass; // MeV/c^2
    double Q;    // e, per real particle
    double N;    // real particles represented
    double x;    // mm
    double xp;   // mrad
    double y;    // mm
    double yp;   // mrad
    double t;    // c*t, mm
    double Pc;   // MeV/c, signed
    // Of a particle's own setters (the bunches lose a particle given a
    // coordinate that is not a finite number); S_lost takes any value (NaN:
    // alive), the species and the rest are in particle_domains.hpp.
    static constexpr HVX::Domain coordinate_domains[6] = {
        {"x", "mm", HVX::Range::finite},       {"xp", "mrad", HVX::Range::finite},
        {"y", "mm", HVX::Range::finite},       {"yp", "mrad", HVX::Range::finite},
        {"t", "mm/c", HVX::Range::finite},     {"Pc", "MeV/c", HVX::Range::finite},
    };
    double S_lost = std::numeric_limits<double>::quiet_NaN(); // m; NaN while not lost
    double lifetime = std::numeric_limits<double>::infinity(); // c*tau, mm
    int32_t id = 0;
    int32_t pdg_id = 0;
    double Sx = 0.0;
    double Sy = 0.0;
    double Sz = 0.0;
    double anomalous_magnetic_moment = std::numeric_limits<double>::quiet_NaN();

    Particle() = default;
    Particle(double x_, double xp_, double y_, double yp_, double t_, double Pc_)
        : x(x_), xp(xp_), y(y_), yp(yp_), t(t_), Pc(Pc_) {}

    bool is_valid() const { return std::isnan(S_lost) && lifetime > 0.0; }

    double get_Pc() const { return Pc; }
    double get_Pc_sqr() const { return Pc * Pc; }
    double get_total_energy_sqr() const { return mass * mass + Pc * Pc; }
    double get_total_energy() const { return std::hypot(mass, Pc); }
    double get_kinetic_energy() const { return get_total_energy() - mass; }
    double get_beta_sqr() const { return Pc * Pc / (mass * mass + Pc * Pc); }
    double get_beta() const { return std::fabs(Pc) / get_total_energy(); }
    double get_gamma_sqr() const { return (Pc * Pc + mass * mass) / (mass * mass); }
    double get_gamma() const { return get_total_energy() / mass; }
    // Length of the direction (xp, yp, 1000), scaled so large slopes cannot overflow.
    double get_direction_norm() const { return norm(xp, yp, 1000.0); }

    StaticVector<3> get_xp_yp_zp() const { return StaticVector<3>(xp, yp, 1000.0); }
    // The speed follows |Pc|, the direction the slopes: a negative Pc still moves along +z.
    // The energy by the common norm, not hypot, and inline: every space-charge
    // kick asks this of every particle.
    StaticVector<3> get_Vx_Vy_Vz() const {
        const double k = (std::fabs(Pc) / norm(StaticVector<2>(mass, Pc))) / get_direction_norm();
        return StaticVector<3>(k * xp, k * yp, k * 1000.0);
    }
    StaticVector<3> get_Px_Py_Pz() const {
        const double k = Pc / get_direction_norm();
        return StaticVector<3>(k * xp, k * yp, k * 1000.0);
    }
    StaticVector<3> get_Sx_Sy_Sz() const { return StaticVector<3>(Sx, Sy, Sz); }
    StaticVector<4> get_four_momentum() const {
        const StaticVector<3> P = get_Px_Py_Pz();
        return StaticVector<4>(get_total_energy(), P[0], P[1], P[2]);
    }
    StaticVector<4> get_four_velocity() const {
        const StaticVector<3> V = get_Vx_Vy_Vz();
        const double g = get_total_energy() / mass;
        return StaticVector<4>(g, g * V[0], g * V[1], g * V[2]);
    }

    int32_t get_id() const { return id; }
    int32_t get_pdg_id() const { return pdg_id; }
    double get_delta(double P0) const { return (Pc - P0) / P0; }
    double get_delta_plus_1(double P0) const { return Pc / P0; }
    double get_pt(double P0) const { return (get_total_energy() - std::hypot(mass, P0)) * 1000.0 / P0; }
    StaticVector<3> get_px_py_pz(double P0) const {
        const double k = Pc / get_direction_norm();
        return StaticVector<3>(k * xp * 1000.0 / P0, k * yp * 1000.0 / P0, k * 1000.0 * 1000.0 / P0);
    }

    void lost_at(double S) { S_lost = S; }
    // Straight flight over L (m, signed) with slopes and momentum unchanged:
    // t grows by the path over beta, the lifetime by the proper time.
    void drift(double L) {
        const double E = norm(StaticVector<2>(mass, Pc)); // one root where hypot takes several steps
        drift(L, E, std::fabs(Pc) / E);
    }
    // The same, given the energy E (MeV) as drift(L) takes it and beta = |Pc| / E.
    void drift(double L, double E, double beta) {
        const double path = L * get_direction_norm(); // mm
        x += xp * L;
        y += yp * L;
        t += path / beta;
        lifetime -= (path / beta) * mass / E;
    }
    void set_id(int32_t i) { id = i; }
    void set_pdg_id(int32_t i) { pdg_id = i; }
};

#endif
