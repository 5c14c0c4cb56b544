/*
 * Builds bunches of particles that share one longitudinal position S, from matrices or raw tables,
 * and computes means, time extremes, population and charge over them. A lost particle stays in the
 * vector with S_lost set, so the statistics have to select the alive ones until
 * remove_lost_particles takes the others out. Most of the work is done by templates shared with
 * the time-coordinate bunch; what is passed to them here are the members and the rule for being
 * alive.
 */
#include "beam/bunch6d.hpp"

#include <cmath>

#include "beam/bunch_common.hpp"
#include "beam/bunch_species.hpp"
#include "beam/particle_loops.hpp"
#include "core/hvx.hpp"
#include "core/parallel.hpp"
#include "numerics/kahan_sum.hpp"

using HVX::parallel_for;


// Columns are six coordinates, mass, Q, then optionally N and id. A refused matrix is reported
// through the error stream, not thrown, and leaves a bunch without particles but with S set.
Bunch6d::Bunch6d(const MatrixNd &M, double S_) : S(S_) {
    S_domain.check("Bunch6d", S_);
    if (M.empty() || M.size1() == 0)
        return;
    const size_t columns = M.size2();
    if (columns < 8) {
        HVX::error() << "Bunch6d() requires an 8-. 9- or 10-column matrix as an input\n";
        return;
    }
    // Checked over the whole column before the loop below casts to int32_t, since casting a double
    // outside that range is undefined.
    if (columns >= 10 && !HVX::column_holds_int32(M, 9)) {
        HVX::error() << "Bunch6d() requires particle identifiers within the signed 32-bit range\n";
        return;
    }
    // The distance between rows is measured from the storage; a single row has no neighbour to
    // measure from, so its column count stands in.
    const size_t stride = M.size1() > 1 ? size_t(M.row(1) - M.row(0)) : columns;
    HVX::check_species_rows("Bunch6d", M.row(0), M.size1(), columns, stride, HVX::finite_coordinates);
    HVX::resize_touched(particles, M.size1());
    parallel_for(M.size1(), [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            const double *row = M.row(i);
            Particle &p = particles[i];
            p = Particle(row[0], row[1], row[2], row[3], row[4], row[5]);
            // The row is kept rather than dropped, so that particle i still corresponds to row i
            // of the matrix.
            if (!HVX::finite_coordinates(row))
                p.S_lost = S; // lost where the bunch is made
            p.mass = row[6];
            p.Q = row[7];
            p.N = columns >= 9 ? row[8] : 1.0;
            p.id = columns >= 10 ? int32_t(row[9]) : int32_t(i);
        }
    });
}

// An empty matrix has no columns, so it is refused by the column check, while a table with 6
// columns and no rows gives an empty bunch.
Bunch6d::Bunch6d(double mass, double population, double Q, const MatrixNd &M)
    : Bunch6d(mass, population, Q, M.empty() ? nullptr : M.row(0), M.size1(), M.size2(), M.size2()) {}

Bunch6d::Bunch6d(double mass, double population, double Q, const double *data, size_t rows, size_t columns,
                 size_t row_stride) {
    HVX::require_species("Bunch6d", mass, population, Q);
    if (columns != 6 && columns != 7)
        throw "Bunch6d() requires a 6- or 7-column matrix for its initialization\n";
    if (rows == 0) // set_phase_space would take a table without rows for a missing one
        return;
    set_phase_space(data, rows, columns, row_stride);
    // Follows set_phase_space because it works on the particles already in place. The population
    // is split evenly: 1e10 over 1000 rows is 1e7 each. The return above also keeps rows = 0 out
    // of this division.
    HVX::set_species(particles, mass, Q, population / double(rows));
}

Particle Bunch6d::get_average_particle(const ParticleSelector &sel) const {
    Particle average(0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
    // The constructor above takes only the six coordinates, so these three are zeroed by hand.
    average.mass = average.Q = average.N = 0.0;
    HVX::set_means<&Particle::x, &Particle::xp, &Particle::y, &Particle::yp, &Particle::t, &Particle::Pc,
                   &Particle::mass, &Particle::Q, &Particle::N>(particles, sel, average);
    return average;
}

bool Bunch6d::get_reference_particle(Particle &out) const {
    const ParticleSelector alive;
    // The average is passed as a callable, so its pass over the particles is made only if
    // reference_particle asks for it.
    return HVX::reference_particle(particles, alive, out, [this] { return get_average_particle(); });
}

double Bunch6d::get_t_mean() const {
    // Mean weighted by N: alive particles with N = 1 at t = 2 and N = 3 at t = 6 give (2 + 18) / 4
    // = 5. A zero total weight, as in an empty bunch, gives 0 instead of a division by zero.
    const HVX::WeightedSums s = HVX::alive_weighted_sums(
        particles, [](const Particle &p) { return p.N; }, [](const Particle &p) { return p.t; });
    return s.weight == 0.0 ? 0.0 : s.weighted / s.weight;
}

double Bunch6d::get_t_min() const { return HVX::alive_extreme(particles, &Particle::t, false); }

double Bunch6d::get_t_max() const { return HVX::alive_extreme(particles, &Particle::t, true); }

double Bunch6d::get_population(const ParticleSelector &sel) const { return HVX::population(particles, sel); }

size_t Bunch6d::get_ngood(const ParticleSelector &sel) const { return HVX::count_selected(particles, sel); }

double Bunch6d::get_total_charge(const ParticleSelector &sel) const { return HVX::total_charge(particles, sel); }

// S is also a public member, so a caller that wants the domain check has to come through here.
void Bunch6d::set_S(double s) {
    S_domain.check("Bunch6d", s);
    S = s;
}

void Bunch6d::set_lifetime(double tau) {
    HVX::mean_lifetime_domain.check("Bunch6d", tau);
    HVX::set_lifetimes(particles, tau, [](const Particle &p) { return std::isnan(p.S_lost); });
}

void Bunch6d::set_polarization(double amm, const MatrixNd &M) {
    HVX::check_moment("Bunch6d", amm);
    if (!HVX::set_spins(particles, amm, M))
        HVX::error() << "Bunch6d::set_polarization() requires a 3-column matrix with as many rows as "
                        "particles in the bunch as an input\n";
}

const std::vector<Particle> &Bunch6d::remove_lost_particles(std::vector<size_t> *index) {
    return HVX::remove_lost(particles, lost_particles, index);
}

const std::vector<Particle> &Bunch6d::remove_lost_particles(const std::vector<size_t> &holes) {
    // No index is asked back, since the caller already holds the positions.
    return HVX::remove_lost_at(particles, lost_particles, holes, nullptr);
}

void Bunch6d::append(const std::vector<Particle> &v) { HVX::append_particles(particles, v); }

// The temporary bunch applies the matrix constructor's column rules; a refused matrix leaves it
// empty and nothing is added. Without an id column the new ids count from 0 again.
void Bunch6d::append(const MatrixNd &M) { append(Bunch6d(M, 0.0).particles); }
