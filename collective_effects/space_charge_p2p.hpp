#ifndef HALVEX_COLLECTIVE_EFFECTS_SPACE_CHARGE_P2P_HPP
#define HALVEX_COLLECTIVE_EFFECTS_SPACE_CHARGE_P2P_HPP

#include <cstdint>
#include <vector>

#include "collective_effects/space_charge.hpp"
#include "core/parameter_checks.hpp"
#include "numerics/kahan_sum.hpp"
#include "numerics/static_vector.hpp"

// Direct space charge: every pair of selected macro-particles interacts by
// Coulomb's law in the rest frame of the bunch's mean particle, with the
// magnetic factor (1 - u_j . u_k) of their rest-frame velocities. Each worker
// keeps its own compensated sums; they are merged after the join.
// Along S the particles sit on one plane at their own times: the force on a
// particle comes from the others where they are at its time, not at the
// bunch's mean time, so that a close pair off the mean time is never carried
// past itself.
class SpaceCharge_P2P : public SpaceCharge {
public:
    static constexpr const char *class_name = "SpaceCharge_P2P";
    // At 0 or below, two particles at one place divide 0 by 0; NaN compares
    // false with every distance.
    static constexpr HVX::Domain Dmin_domain{"Dmin", "mm", HVX::Range::finite_positive};

    std::vector<std::vector<CumulativeKahanSum<StaticVector<3>>>> thread_sums; // per worker, per particle
    double Dmin = 1e-9; // mm: closer pairs feel a force falling linearly to zero

    SpaceCharge_P2P() = default;
    ~SpaceCharge_P2P() override = default;

    void compute_force(MatrixNd &F, const Bunch6d &bunch, const ParticleSelector &selector) override {
        compute_force_(F, bunch, selector);
    }
    void compute_force(MatrixNd &F, const Bunch6dT &bunch, const ParticleSelector &selector) override {
        compute_force_(F, bunch, selector);
    }
    using SpaceCharge::compute_force;

    void set_Dmin(double d) { // mm
        Dmin_domain.check(class_name, d);
        Dmin = d;
    }
    double get_Dmin() const { return Dmin; } // mm

    template <class Bunch> void compute_force_(MatrixNd &F, const Bunch &bunch, const ParticleSelector &selector);

    // The pair (j, k), j < k, with number p in the order j = 0, 1, ...,
    // k = j + 1, ..., N - 1: found in closed form, not by walking the pairs.
    static void pair_of_number(uint64_t p, uint64_t N, uint64_t &j, uint64_t &k);

private:
    // One selected particle as the pair loop reads it: rest frame, packed.
    struct Source {
        StaticVector<3> r; // mm
        StaticVector<3> u; // units of c
        double Q;          // e
        double N;          // real particles
        bool selected;
    };
    std::vector<Source> sources;
    // Along S: how a selected particle moves between its own time and the
    // mean time, in the rest frame's lengths.
    struct Motion {
        StaticVector<3> w; // lab velocity, stretched like the positions; units of c
        double D;          // mm/c, the mean time minus the particle's time
    };
    std::vector<Motion> motions;
};

extern template void SpaceCharge_P2P::compute_force_<Bunch6d>(MatrixNd &, const Bunch6d &, const ParticleSelector &);
extern template void SpaceCharge_P2P::compute_force_<Bunch6dT>(MatrixNd &, const Bunch6dT &,
                                                               const ParticleSelector &);

#endif
