#ifndef HALVEX_TESTS_MAGNET_TEST_SUPPORT_HPP
#define HALVEX_TESTS_MAGNET_TEST_SUPPORT_HPP

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "beam/beam.hpp"
#include "elements/element.hpp"

constexpr double PROTON_MASS = 938.272088; // MeV/c^2
constexpr double MUON_MASS = 105.6583755;  // MeV/c^2
constexpr double MUON_G = 0.00116592059;

// A proton-like particle of charge +1 with the given momentum and transverse coordinates.
inline Particle particle(double Pc, double x = 0.0, double xp = 0.0, double y = 0.0, double yp = 0.0,
                         double mass = PROTON_MASS) {
    Particle p(x, xp, y, yp, 0.0, Pc);
    p.mass = mass;
    p.Q = 1.0;
    p.N = 1.0;
    return p;
}

// The particle after one pass through e (backward: the reverse pass).
inline Particle tracked(Element &e, const Particle &p, bool backward = false) {
    Bunch6d bunch(1);
    bunch.get_particle(0) = p;
    Beam beam(bunch);
    e.track_beam(beam, backward);
    return beam[0].get_particle(0);
}

using Coordinates = std::array<double, 4>; // x mm, xp mrad, y mm, yp mrad
inline Coordinates coordinates(const Particle &p) { return {p.x, p.xp, p.y, p.yp}; }

// Transverse transfer matrix (mm, mrad) of one pass at momentum Pc by
// central differences of tracking around the axis.
using Matrix4 = std::array<std::array<double, 4>, 4>;
inline Matrix4 transfer_matrix(Element &e, double Pc, double h = 1e-3) {
    Matrix4 M{};
    for (int j = 0; j < 4; ++j) {
        Coordinates plus{}, minus{};
        plus[j] = h, minus[j] = -h;
        const Coordinates a = coordinates(tracked(e, particle(Pc, plus[0], plus[1], plus[2], plus[3])));
        const Coordinates b = coordinates(tracked(e, particle(Pc, minus[0], minus[1], minus[2], minus[3])));
        for (int i = 0; i < 4; ++i)
            M[i][j] = (a[i] - b[i]) / (2 * h);
    }
    return M;
}

// M^T J M = J, J the symplectic form of (x, xp, y, yp).
inline void expect_symplectic(const Matrix4 &M, double tol) {
    const double J[4][4] = {{0, 1, 0, 0}, {-1, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, -1, 0}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            double s = 0.0;
            for (int k = 0; k < 4; ++k)
                for (int l = 0; l < 4; ++l)
                    s += M[k][i] * J[k][l] * M[l][j];
            EXPECT_NEAR(s, J[i][j], tol) << "(" << i << ", " << j << ")";
        }
}

// The transverse coordinates, t, lifetime and spin of a and b agree.
inline void expect_same_particle(const Particle &a, const Particle &b, double tol) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.xp, b.xp, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.yp, b.yp, tol);
    EXPECT_NEAR(a.t, b.t, tol);
    if (std::isfinite(a.lifetime) || std::isfinite(b.lifetime))
        EXPECT_NEAR(a.lifetime, b.lifetime, tol);
    EXPECT_NEAR(a.Sx, b.Sx, tol);
    EXPECT_NEAR(a.Sy, b.Sy, tol);
    EXPECT_NEAR(a.Sz, b.Sz, tol);
}

#endif
