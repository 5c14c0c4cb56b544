#include "tracking/bpm.hpp"

#include <iterator>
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
    // Every row holds one entry per bunch: the first bunch's is read as is,
    // unless no particle of it reached the middle.
    if (beam.size() > 0 && table.rows.size() > row) {
        const Bunch6d_info &info = std::next(table.rows.begin(), ptrdiff_t(row))->front();
        if (info.particles > 0)
            take_reading(StaticVector<3>(info.mean_x, info.mean_y, info.mean_t), beam[0].get_total_charge());
        else
            clear_reading();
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
