#ifndef HALVEX_ELEMENTS_CHANGE_COORDINATES_HPP
#define HALVEX_ELEMENTS_CHANGE_COORDINATES_HPP

#include <cmath>
#include <limits>
#include <vector>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dT.hpp"
#include "beam/particle_loops.hpp"
#include "beam/particle_selector.hpp"
#include "core/parallel.hpp"
#include "numerics/lorentz.hpp"
#include "numerics/static_vector.hpp"

// The selected particles of a bunch as seen from a frame moving with the
// bunch, for forces computed in that frame (space charge, intra-beam
// scattering). One entry per particle of the bunch, in bunch order; entries of
// rejected particles carry no meaning. The arrays keep their storage from
// call to call so that bunches of one size allocate nothing.
class ChangeCoordinates {
public:
    std::vector<StaticVector<3>> boosted_positions;  // mm
    std::vector<StaticVector<3>> boosted_velocities; // units of c

    // beta: velocity of the moving frame, units of c. Positions of a Bunch6d
    // are taken at its mean arrival time, z from the plane the bunch sits on.
    void change_reference_frame(const Bunch6d &bunch, const StaticVector<3> &beta, const ParticleSelector &selector);
    void change_reference_frame(const Bunch6dT &bunch, const StaticVector<3> &beta,
                                const ParticleSelector &selector);

    // lab_motion(particle, r, v) gives a selected particle's lab position r
    // (mm) and velocity v (units of c). A frame moving at or above the speed
    // of light (or NaN) has no boost: the selected entries become NaN.
    template <class Bunch, class LabMotion>
    void change_reference_frame(const Bunch &bunch, const StaticVector<3> &beta, const ParticleSelector &selector,
                                LabMotion &&lab_motion);

    // The same boost over entries 0 .. n - 1 of anything: take(i) tells the
    // entries to boost, lab_motion(i, r, v) gives their lab motion, and
    // boosted(chunk, i) runs on the worker right after entry i is boosted, so
    // that a caller can fold its own per-chunk work into the pass. z (mm) is
    // folded into the period `coasting` (mm, 0 none). Without `velocities`
    // only the positions are boosted (a caller whose entries share one
    // velocity boosts it once).
    template <class Take, class LabMotion, class Boosted>
    void boost_entries(size_t n, const StaticVector<3> &beta, double coasting, Take &&take, LabMotion &&lab_motion,
                       Boosted &&boosted, bool velocities = true);

    // Where a particle of a Bunch6d moving with velocity v (c) is at the lab
    // time tc (mm/c), from x, y (mm) and its arrival time t (mm/c).
    static StaticVector<3> at_time(double x, double y, double t, const StaticVector<3> &v, double tc) {
        const double D = tc - t; // mm/c
        return StaticVector<3>(x + D * v[0], y + D * v[1], D * v[2]);
    }

private:
    // z into the period of length c (mm) centred on 0.
    static double fold_coasting(double z, double c) {
        z = std::fmod(z + c / 2, c);
        if (z < 0.0)
            z += c;
        return z - c / 2;
    }
};

template <class Bunch, class LabMotion>
void ChangeCoordinates::change_reference_frame(const Bunch &bunch, const StaticVector<3> &beta,
                                               const ParticleSelector &selector, LabMotion &&lab_motion) {
    const HVX::Selection selected(selector);
    boost_entries(
        bunch.size(), beta, bunch.coasting(), [&](size_t i) { return selected(bunch.get_particle(i)); },
        [&](size_t i, StaticVector<3> &r, StaticVector<3> &v) { lab_motion(bunch.get_particle(i), r, v); },
        [](size_t, size_t) {});
}

template <class Take, class LabMotion, class Boosted>
void ChangeCoordinates::boost_entries(size_t n, const StaticVector<3> &beta, double coasting, Take &&take,
                                      LabMotion &&lab_motion, Boosted &&boosted, bool velocities) {
    boosted_positions.resize(n);
    boosted_velocities.resize(n);
    const double beta2 = dot(beta, beta);
    if (!(beta2 < 1.0)) {
        constexpr double nan = std::numeric_limits<double>::quiet_NaN();
        HVX::parallel_for(n, [&](size_t chunk, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i)
                if (take(i)) {
                    boosted_positions[i] = StaticVector<3>(nan, nan, nan);
                    if (velocities)
                        boosted_velocities[i] = boosted_positions[i];
                    boosted(chunk, i);
                }
        });
        return;
    }
    const double gamma = 1.0 / std::sqrt(1.0 - beta2);
    const StaticVector<3> e = gamma > 1.0 ? beta / norm(beta) : StaticVector<3>(); // boost direction
    const StaticVector<3> minus_beta = -beta;
    const double c = coasting;
    HVX::parallel_for(n, [&](size_t chunk, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            if (!take(i))
                continue;
            StaticVector<3> r, v;
            lab_motion(i, r, v);
            if (c != 0.0)
                r[2] = fold_coasting(r[2], c);
            // Lengths along beta stretch by gamma; no time shift.
            boosted_positions[i] = r + e * ((gamma - 1.0) * dot(e, r));
            if (velocities)
                boosted_velocities[i] = HVX::relativistic_velocity_addition(minus_beta, v);
            boosted(chunk, i);
        }
    });
}

#endif
