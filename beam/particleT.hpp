#ifndef HALVEX_BEAM_PARTICLET_HPP
#define HALVEX_BEAM_PARTICLET_HPP

#include <cmath>
#include <cstdint>
#include <limits>

#include "numerics/static_vector.hpp"

// One macro-particle at the common time of its bunch: position and momentum
// vectors. Only the record itself lives here so far.
struct ParticleT {
    double mass; // MeV/c^2
    double Q;    // e
    double N;
    double X;  // mm
    double Px; // MeV/c
    double Y;
    double Py;
    double Z;
    double Pz;
    double t0 = -std::numeric_limits<double>::infinity(); // c*t of creation, mm
    double t_lost = std::numeric_limits<double>::quiet_NaN();
    double lifetime = std::numeric_limits<double>::infinity();
    int32_t id = 0;
    int32_t pdg_id = 0;
    double Sx = 0.0;
    double Sy = 0.0;
    double Sz = 0.0;
    double anomalous_magnetic_moment = std::numeric_limits<double>::quiet_NaN();

    ParticleT() = default;
    ParticleT(double X_, double xp, double Y_, double yp, double Z_, double Pc) : X(X_), Y(Y_), Z(Z_) {
        const double k = Pc / norm(xp, yp, 1000.0);
        Px = xp * k;
        Py = yp * k;
        Pz = k * 1000.0;
    }

    bool is_valid() const { return std::isnan(t_lost) && lifetime > 0.0; }
};

#endif
