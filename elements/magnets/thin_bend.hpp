#ifndef HALVEX_ELEMENTS_MAGNETS_THIN_BEND_HPP
#define HALVEX_ELEMENTS_MAGNETS_THIN_BEND_HPP

#include "elements/magnets/multipole.hpp"

// A thin slice of a bend, as thin-lens tables write one: a multipole of
// length 0 whose order-0 strengths are the slice's angles, at which the
// reference path turns. The reference particle thus leaves on axis; any
// other keeps what its own deflection differs from the turn by, the field
// over the curved slice of length `lrad` focuses by angle^2 / lrad, and its
// path grows by angle times its offset. The other orders kick as a
// multipole's. Python sees it as the Multipole it extends.
class ThinBend : public Multipole {
public:
    double angle_x = 0.0; // rad, K0L: the path turns towards -x
    double angle_y = 0.0; // rad, K0SL: the path turns towards +y
    double lrad = 0.0;    // m, the slice's length; 0: no focusing by the curved path
    double P_over_Q;      // MeV/c, the rigidity the path turns for

    // P/Q MeV/c and K (1/m^n) as Multipole's set_KnL takes them, K[0] the
    // conjugate of (angle_x + i angle_y).
    ThinBend(double P_over_Q, const Coefficients &K, double lrad);

    std::shared_ptr<Element> clone() const override { return std::make_shared<ThinBend>(*this); }
    void track0(Particle &p, int step_from, int step_to, int nsteps_total, size_t thread) const override;
    void track0_chunk(Particle *first, Particle *last, int step_from, int step_to, int nsteps_total,
                      size_t thread) const override;
    void track0_steady_chunk(Particle *first, Particle *last, int step_from, int step_to, int nsteps_total,
                             size_t thread, const SteadyKinematics &steady) const override;
    bool moves_columns() const override { return false; }

private:
    std::complex<double> bend_field; // T m, the field integral that turns the reference particle, BnL[0] as built
    void kick(Particle &p, int from, int to, int N) const;
};

#endif
