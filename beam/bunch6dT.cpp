/*
 * Builds bunches of particles described at one time t, from matrices or by converting a
 * space-coordinate bunch, and provides their statistics, spins and displaced copies. A conversion
 * runs each particle through momentum_of and convert in parallel chunks, then takes t from the
 * earliest or latest arrival. The matrix constructor finds t in the same pass that fills the
 * particles, so the loss times that depend on it are written afterwards. A t_lost of NaN marks a
 * particle that has not been lost.
 */
#include "beam/bunch6dT.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "beam/bunch6d.hpp"
#include "beam/bunch_common.hpp"
#include "beam/bunch_species.hpp"
#include "beam/particle_loops.hpp"
#include "core/hvx.hpp"
#include "core/parallel.hpp"
#include "numerics/kahan_sum.hpp"
#include "numerics/rotation.hpp"

using HVX::parallel_accumulate;
using HVX::parallel_for;

namespace {

const double infinity = std::numeric_limits<double>::infinity();

// Particle q in time coordinates from p in space coordinates: positions and
// momentum (Px, Py, Pz) from the caller, the rest from p. A particle not
// alive in p is lost at its arrival time.
void convert(const Particle &p, ParticleT &q, const StaticVector<3> &position, const StaticVector<3> &momentum,
             const StaticVector<3> &spin) {
    q.mass = p.mass;
    q.Q = p.Q;
    q.N = p.N;
    q.X = position[0];
    q.Y = position[1];
    q.Z = position[2];
    q.Px = momentum[0];
    q.Py = momentum[1];
    q.Pz = momentum[2];
    // The arrival time becomes the creation time, so particles that cross the plane at different
    // times keep that difference in t0 although they share one t.
    q.t0 = p.t;
    if (!p.is_valid())
        q.t_lost = p.t;
    q.lifetime = p.lifetime;
    q.id = p.id;
    q.pdg_id = p.pdg_id;
    q.Sx = spin[0];
    q.Sy = spin[1];
    q.Sz = spin[2];
    q.anomalous_magnetic_moment = p.anomalous_magnetic_moment;
}

// The particles marked lost while their bunch was made take its time t as
// the time of their loss.
void lose_marked_at(std::vector<ParticleT> &particles, double t) {
    // The value found in t_lost is only a mark at this point; NaN entries are left alone because
    // they mean not lost.
    for (ParticleT &p : particles)
        if (!std::isnan(p.t_lost))
            p.t_lost = t;
}

// Momentum vector of p from its slopes and total momentum.
StaticVector<3> momentum_of(const Particle &p) {
    // The direction is (xp, yp, 1000) with slopes in mrad, scaled to length Pc. With zero slopes
    // and Pc = 100, k is 0.1 and Pz comes out as 100.
    const double k = p.Pc / p.get_direction_norm();
    return StaticVector<3>(p.xp * k, p.yp * k, k * 1000.0);
}

} // namespace

// Columns are six coordinates, mass, Q, then optionally N, t0 and id. An empty matrix gives an
// empty bunch; too few columns or an id out of range throws a string literal, so a handler must
// catch const char *.
Bunch6dT::Bunch6dT(const MatrixNd &M) {
    if (M.empty() || M.size1() == 0)
        return;
    const size_t columns = M.size2();
    if (columns < 8)
        throw "Bunch6dT::Bunch6dT() requires a 8-, 9-, 10-, or 11-column matrix as an input\n";
    if (columns >= 11 && !HVX::column_holds_int32(M, 10))
        throw "Bunch6dT::Bunch6dT() requires particle identifiers within the signed 32-bit range\n";
    // A particle whose coordinates are not all finite, or whose creation time
    // is not a number (it would never be created, nor leave a volume), is
    // lost where the bunch is made: at its t, the earliest creation time of
    // the others. Its species are not read.
    const auto alive = [columns](const double *row) {
        // The column count is tested first, so row[9] is not read from a shorter row. An infinite
        // t0 still counts as alive; only NaN does not.
        return HVX::finite_coordinates(row) && (columns < 10 || !std::isnan(row[9]));
    };
    const size_t stride = M.size1() > 1 ? size_t(M.row(1) - M.row(0)) : columns;
    HVX::check_species_rows("Bunch6dT", M.row(0), M.size1(), columns, stride, alive);
    HVX::resize_touched(particles, M.size1());
    // Each chunk writes its own particles and its own minimum, so the chunks need no locking; the
    // minima are merged after the loop.
    const auto earliest = parallel_accumulate<double>(M.size1(), [&](double &t_min, size_t first, size_t last) {
        // Infinity is the neutral start for a minimum. Starting from 0 would hide the earliest
        // time of a chunk whose times are all positive.
        t_min = infinity;
        for (size_t i = first; i < last; ++i) {
            const double *row = M.row(i);
            ParticleT &p = particles[i];
            p.set_phase_space(row);
            p.mass = row[6];
            p.Q = row[7];
            p.N = columns >= 9 ? row[8] : 1.0;
            if (columns >= 10)
                p.t0 = row[9];
            // Without an id column the row number serves as id, counted over the whole matrix and
            // not per chunk.
            p.id = columns >= 11 ? int32_t(row[10]) : int32_t(i);
            if (!alive(row))
                p.t_lost = 0.0; // marked now, set to the bunch's t below
            else if (p.t0 < t_min)
                t_min = p.t0;
        }
    });
    double t_min = infinity;
    for (double v : earliest)
        t_min = std::min(t_min, v);
    // The minimum is still infinite when no alive particle supplied a finite time, and the bunch
    // then starts at 0. For creation times 5, 2 and NaN, t is 2 and the third particle is lost at
    // 2.
    t = std::isinf(t_min) ? 0.0 : t_min;
    lose_marked_at(particles, t);
}

Bunch6dT::Bunch6dT(double mass, double population, double Q, const MatrixNd &M)
    : Bunch6dT(mass, population, Q, M.empty() ? nullptr : M.row(0), M.size1(), M.size2(), M.size2()) {}

Bunch6dT::Bunch6dT(double mass, double population, double Q, const double *data, size_t rows, size_t columns,
                   size_t row_stride) {
    HVX::require_species("Bunch6dT", mass, population, Q);
    if (columns != 6 && columns != 7)
        throw "Bunch6dT() requires a 6- or 7-column matrix for its initialization\n";
    // Also keeps the division by rows below from seeing zero.
    if (rows == 0) // set_phase_space would take a table without rows for a missing one
        return;
    set_phase_space(data, rows, columns, row_stride);
    HVX::set_species(particles, mass, Q, population / double(rows));
}

Bunch6dT::Bunch6dT(const Bunch6d &b, double S, bool t_from_latest) {
    // NaN for S stands for the bunch's own S, so it must be set apart before the domain check,
    // which demands a finite value.
    if (!std::isnan(S)) {
        plane_domain.check("Bunch6dT", S);
        // A finite S can still overflow in mm: 1e306 m passes the domain check, but 1000 times
        // that exceeds the largest double and becomes infinite.
        if (!std::isfinite(1000.0 * S)) // the particles' Z, in mm
            HVX::refuse_parameter("Bunch6dT", "S", S, "m", "finite in mm too");
    }
    HVX::resize_touched(particles, b.size());
    const double Z = 1000.0 * (std::isnan(S) ? b.get_S() : S);
    const std::vector<Particle> &from = b.get_particles();
    parallel_for(from.size(), [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            const Particle &p = from[i];
            // No particle is drifted to a common time: all are placed on the plane Z with their
            // own x and y.
            convert(p, particles[i], StaticVector<3>(p.x, p.y, Z), momentum_of(p), p.get_Sx_Sy_Sz());
        }
    });
    // Read from b, whose t members are the arrival times; the new particles hold the same values
    // as t0.
    t = t_from_latest ? b.get_t_max() : b.get_t_min();
}

Bunch6dT::Bunch6dT(const Bunch6d &b, const Frame &F, bool t_from_latest) {
    HVX::resize_touched(particles, b.size());
    const std::vector<Particle> &from = b.get_particles();
    parallel_for(from.size(), [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            const Particle &p = from[i];
            // The point is taken on the frame's plane z = 0, so b's own S plays no part. Momentum
            // and spin are directions, so they get the rotation alone; the frame's origin must not
            // shift them.
            convert(p, particles[i], F * StaticVector<3>(p.x, p.y, 0.0), F.rotation * momentum_of(p),
                    F.rotation * p.get_Sx_Sy_Sz());
        }
    });
    t = t_from_latest ? b.get_t_max() : b.get_t_min();
}

ParticleT Bunch6dT::get_average_particle(const ParticleSelector &sel) const {
    ParticleT average;
    HVX::set_means<&ParticleT::t0, &ParticleT::X, &ParticleT::Y, &ParticleT::Px, &ParticleT::Py, &ParticleT::Z,
                   &ParticleT::Pz, &ParticleT::mass, &ParticleT::Q, &ParticleT::N>(particles, sel, average);
    return average;
}

bool Bunch6dT::get_reference_particle(ParticleT &out, const ParticleSelector &sel) const {
    // The selection is passed on to the average as well, so a fallback to it covers the same
    // particles as the search.
    return HVX::reference_particle(particles, sel, out, [&] { return get_average_particle(sel); });
}

double Bunch6dT::get_S_mean(double x) const {
    S_offset_domain.check("Bunch6dT", x);
    // Z weighted by the inverse longitudinal velocity: where the bunch is on average
    // as it crosses a plane.
    const HVX::WeightedSums s = HVX::alive_weighted_sums(
        particles, [](const ParticleT &p) { return 1.0 / (p.Pz / p.get_total_energy()); },
        [](const ParticleT &p) { return p.Z; });
    // The weight is zero when no particle is alive or when forward and backward ones cancel, and
    // not finite when one has Pz = 0. Each case returns 0 instead of a meaningless quotient.
    if (s.weight == 0.0 || !std::isfinite(s.weight))
        return 0.0;
    return (s.weighted - x) / s.weight / 1000.0;
}

double Bunch6dT::get_S_min() const { return HVX::alive_extreme(particles, &ParticleT::Z, false) / 1000.0; }

double Bunch6dT::get_S_max() const { return HVX::alive_extreme(particles, &ParticleT::Z, true) / 1000.0; }

double Bunch6dT::get_population(const ParticleSelector &sel) const { return HVX::population(particles, sel); }

size_t Bunch6dT::get_ngood(const ParticleSelector &sel) const { return HVX::count_selected(particles, sel); }

double Bunch6dT::get_total_charge(const ParticleSelector &sel) const { return HVX::total_charge(particles, sel); }

void Bunch6dT::set_lifetime(double tau) {
    HVX::mean_lifetime_domain.check("Bunch6dT", tau);
    // The predicate picks out the particles whose t_lost is still NaN, so the lost ones can be
    // told apart.
    HVX::set_lifetimes(particles, tau, [](const ParticleT &p) { return std::isnan(p.t_lost); });
}

void Bunch6dT::set_polarization(double amm, double P, double x, double y, double z) {
    HVX::check_moment("Bunch6dT", amm);
    HVX::polarization_domain.check("Bunch6dT", P);
    // A direction of zero length cannot be normalised; it is reported through the error stream and
    // does not throw.
    if (!HVX::set_random_spins(particles, amm, P, x, y, z))
        HVX::error() << "Bunch6dT::set_polarization() requires a polarization direction of non-zero length\n";
}

void Bunch6dT::set_polarization(double amm, const MatrixNd &M) {
    HVX::check_moment("Bunch6dT", amm);
    if (!HVX::set_spins(particles, amm, M))
        HVX::error() << "Bunch6dT::set_polarization() requires a 3-column matrix with as many rows as "
                        "particles in the bunch as an input\n";
}

Bunch6dT Bunch6dT::displaced(double dx, double dy, double dz, double a_z, double a_x, double a_y) const {
    HVX::check_displacement("Bunch6dT", dx, dy, dz, a_z, a_x, a_y);
    // Rz(a_z) Ry(a_y) Rx(a_x), angles in mrad, about the origin of the coordinates.
    const Rotation R(a_z / 1000.0, a_y / 1000.0, a_x / 1000.0);
    const StaticVector<3> offset(dx, dy, dz);
    Bunch6dT result;
    result.coasting_length = coasting_length;
    result.t = t;
    // Only valid particles are copied, so the good count is enough to avoid regrowing the vector
    // during the loop.
    result.particles.reserve(get_ngood());
    for (const ParticleT &p : particles) {
        if (!p.is_valid())
            continue;
        ParticleT &q = result.particles.emplace_back(p);
        // The rotation comes first and the offset second, so dx, dy and dz are measured along the
        // unrotated axes. In the other order the offset itself would be turned.
        const StaticVector<3> position = R * StaticVector<3>(p.X, p.Y, p.Z) + offset;
        const StaticVector<3> momentum = R * p.get_Px_Py_Pz();
        q.X = position[0];
        q.Y = position[1];
        q.Z = position[2];
        q.Px = momentum[0];
        q.Py = momentum[1];
        q.Pz = momentum[2];
    }
    return result;
}

const std::vector<ParticleT> &Bunch6dT::remove_lost_particles(std::vector<size_t> *index) {
    return HVX::remove_lost(particles, lost_particles, index);
}

// Only the particle vector is passed on, so this bunch's t stays as it is even if v holds earlier
// creation times.
void Bunch6dT::append(const std::vector<ParticleT> &v) { HVX::append_particles(particles, v); }

// The temporary is built in full before anything is added, so a matrix that makes its constructor
// throw leaves this bunch unchanged.
void Bunch6dT::append(const MatrixNd &M) { append(Bunch6dT(M).particles); }

StaticVector<3> Bunch6dT::get_bunch_temperature() const { return HVX::bunch_temperature(particles); }
