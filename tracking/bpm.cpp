#include "tracking/bpm.hpp"

#include <limits>

#include <gsl/gsl_randist.h>

TransportTable Bpm::track_beam(Beam &beam, bool backward) {
    const size_t s = tt_nsteps;
    // The user's count comes back on every path, a failing track included.
    struct Restore {
        Bpm &bpm;
        size_t s;
        ~Restore() { bpm.set_tt_nsteps(s); }
    } restore{*this, s};
    if (s < 2)
        set_tt_nsteps(2);
    TransportTable table = ConstantField::track_beam(beam, backward);
    // The driver writes rows at steps 1..n (none at the entrance): the row at
    // step n/2 is the middle for even n.
    const size_t n = tt_nsteps, row = n / 2 - 1;
    const std::vector<MatrixNd> M = table.get_transport_table("%mean_x %mean_y %mean_t");
    if (!M.empty() && M[0].size1() > row && M[0].size2() == 3 && beam.size() > 0) {
        reading_x = M[0](row, 0);
        reading_y = M[0](row, 1);
        reading_t = M[0](row, 2);
        total_charge = beam[0].get_total_charge();
    } else {
        reading_x = reading_y = reading_t = total_charge = std::numeric_limits<double>::quiet_NaN();
    }
    if (s == 0)
        table.clear();
    return table;
}

StaticVector<3> Bpm::get_reading() const {
    const double nx = gsl_ran_gaussian(HVX::rng, resolution);
    const double ny = gsl_ran_gaussian(HVX::rng, resolution);
    const double nt = gsl_ran_gaussian(HVX::rng, resolution_t);
    return StaticVector<3>((reading_x + nx) * scaling_x, (reading_y + ny) * scaling_y, reading_t + nt);
}

double Bpm::get_reading_t() const { return reading_t + gsl_ran_gaussian(HVX::rng, resolution_t); }
