/*
 * Computes the forces that the damped oscillating modes of a structure put on the particles of a
 * bunch or a train. The constructor checks the parameter matrices and turns each column into a
 * mesh; set_position reads those meshes at one place along the owner into the current A, Q and f1,
 * from which w_x, w_y and w_long are evaluated. A force call therefore changes what later wake
 * calls return. A lone bunch goes to the shared convolution grid, while a longer train is handled
 * here by summing centroid wakes on a time grid sized by set_nbins.
 */
#include "collective_effects/long_range_wakefield.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "collective_effects/table_domains.hpp"
#include "elements/element.hpp"

namespace {

constexpr double c_light = 299792458.0; // m/s
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Column m of M as a mesh of `rows` nodes; entries outside M read as NaN.
Mesh1d_LINT column_mesh(const MatrixNd &M, size_t m, size_t rows) {
    Mesh1d_LINT mesh(rows);
    for (size_t r = 0; r < rows; ++r)
        mesh.elem(r) = (r < M.size1() && m < M.size2()) ? M(r, m) : not_a_number;
    return mesh;
}

bool same_shape(const MatrixNd &a, const MatrixNd &b) { return a.size1() == b.size1() && a.size2() == b.size2(); }

// Entries a matrix does not hold read as NaN later and drop their mode, as a
// shape that differs from A's is told on the error stream: only the given
// ones are checked.
template <class Admits>
void check_given(const HVX::Domain &d, const MatrixNd &M, size_t rows, size_t modes, Admits &&admits) {
    for (size_t r = 0; r < std::min(rows, M.size1()); ++r)
        for (size_t m = 0; m < std::min(modes, M.size2()); ++m)
            if (!admits(M(r, m)))
                HVX::refuse_entry(d, LongRangeWakefield::class_name, r, m, M(r, m));
}

} // namespace

LongRangeWakefield::LongRangeWakefield(const MatrixNd &A_, const MatrixNd &f1_, const MatrixNd &Q_,
                                       const MatrixNd &polarization_) {
    // A mismatch is only reported. Construction goes on with the rows and modes of A: a mode
    // without its f1 or Q column is then left out by the NaN test in mode_sum, while one without a
    // polarization column counts as unpolarised.
    if (!same_shape(A_, f1_) || !same_shape(A_, Q_) || !same_shape(A_, polarization_))
        HVX::error() << "in LongRangeWakefield(), A, f1, Q, and polarization must be matrices with the same size\n";
    // A matrix without rows counts as having no modes, so the tables stay empty and the wake sums
    // are 0.
    const size_t rows = A_.size1(), modes = rows == 0 ? 0 : A_.size2();
    check_given(A_domain, A_, rows, modes, [](double v) { return A_domain.admits(v); });
    check_given(f1_domain, f1_, rows, modes, [](double v) { return f1_domain.admits(v); });
    check_given(Q_domain, Q_, rows, modes, [](double v) { return Q_domain.admits(v); });
    // NaN is let through before the domain is asked, because here it marks an unpolarised mode and
    // is not a bad entry.
    check_given(polarization_domain, polarization_, rows, modes,
                [](double v) { return std::isnan(v) || polarization_domain.admits(v); });
    // The peak wake where f1 is given: a missing f1 drops the mode anyway.
    for (size_t r = 0; r < std::min(rows, f1_.size1()); ++r)
        for (size_t m = 0; m < std::min(modes, f1_.size2()); ++m)
            if (!std::isfinite(c_light / f1_(r, m) / 1e9 * 1000.0 * A_(r, m) / (2.0 * M_PI)))
                HVX::refuse_entry(A_domain, class_name, r, m, A_(r, m),
                                  "small enough that the peak wake lambda 1000 A / (2 pi) is finite");
    for (size_t m = 0; m < modes; ++m) {
        A_table.push_back(column_mesh(A_, m, rows));
        f1_table.push_back(column_mesh(f1_, m, rows));
        Q_table.push_back(column_mesh(Q_, m, rows));
        polarization_table.push_back(column_mesh(polarization_, m, rows));
    }
    A.assign(modes, 0.0), f1.assign(modes, 0.0), Q.assign(modes, 0.0), polarization.assign(modes, 0.0);
    const double c0 = rows < 2 ? 0.0 : double(rows) * 0.5; // node coordinate
    for (size_t m = 0; m < modes; ++m) {
        A[m] = A_table[m](c0);
        Q[m] = Q_table[m](c0);
        f1[m] = f1_table[m](c0);
        polarization[m] = polarization_table[m](c0);
    }
    set_nbins(63);
}

LongRangeWakefield::LongRangeWakefield(const MatrixNd &A_, const MatrixNd &f1_, const MatrixNd &Q_)
    : LongRangeWakefield(A_, f1_, Q_, MatrixNd(A_.size1(), A_.size2(), not_a_number)) {}

// Adds term(m, lambda, damping) over the modes that can be evaluated. The callers shut out s > 0,
// where the exponential would grow. For f1 = 10 GHz lambda is 0.02998 m, and with Q = 1000 a
// distance s = -1 m gives exp(-0.1048), about 0.90; an infinite Q gives 1.
template <class Term> double LongRangeWakefield::mode_sum(double s, Term &&term) const {
    double sum = 0.0;
    for (size_t m = 0; m < A.size(); ++m) {
        if (std::isnan(A[m]) || std::isnan(Q[m]) || std::isnan(f1[m]))
            continue;
        const double lambda = c_light / f1[m] / 1e9; // m
        // set_position writes Q = 0 to switch a mode off, so this test must stay ahead of the
        // division by Q * lambda.
        if (lambda == 0.0 || Q[m] == 0.0)
            continue;
        sum += term(m, lambda, std::exp(M_PI * s / (Q[m] * lambda)));
    }
    return sum;
}

double LongRangeWakefield::w_long(double s) const {
    if (s > 0.0)
        return 0.0;
    const double w = mode_sum(s, [&](size_t m, double lambda, double damping) {
        // The factor 1000 takes lambda to mm and cancels the per mm of A: A = 1 with lambda = 0.03
        // m peaks at 30 / (2 pi), about 4.77 V/pC/m.
        return lambda * 1000.0 * A[m] * damping * std::cos(2.0 * M_PI * s / lambda) / (2.0 * M_PI);
    });
    return s == 0.0 ? w * 0.5 : w;
}

// The transverse sum of one plane: share(pol) of each polarised mode, all of
// an unpolarised one.
template <class Share> double LongRangeWakefield::w_transverse(double s, Share &&share) const {
    if (s >= 0.0)
        return 0.0;
    return mode_sum(s, [&](size_t m, double lambda, double damping) {
        const double p = std::isnan(polarization[m]) ? 1.0 : share(polarization[m] * M_PI / 180.0);
        return A[m] * damping * std::sin(-2.0 * M_PI * s / lambda) * p;
    });
}

double LongRangeWakefield::w_x(double s) const {
    return w_transverse(s, [](double pol) { return std::cos(pol); });
}

double LongRangeWakefield::w_y(double s) const {
    return w_transverse(s, [](double pol) { return std::sin(pol); });
}

// Resizes the bunch grid and the train arrays together or not at all. At least 2 train points are
// kept even for n = 0 or 1, since the train grid divides by its point count less one.
void LongRangeWakefield::set_nbins(size_t n) {
    const size_t points = std::max<size_t>(n, 2);
    if (n < (size_t(1) << 62) && grid.resize(n)) {
        try {
            // The growth is done on copies, so an allocation that throws leaves the members as
            // they were; only when all six have succeeded are they moved in and nbins updated.
            Mesh1d_LINT px = train_potential_x, py = train_potential_y, pl = train_potential_long;
            std::vector<double> wx = train_wake_x, wy = train_wake_y, wl = train_wake_long;
            px.resize(points), py.resize(points), pl.resize(points);
            wx.resize(points), wy.resize(points), wl.resize(points);
            train_potential_x = std::move(px), train_potential_y = std::move(py), train_potential_long = std::move(pl);
            train_wake_x = std::move(wx), train_wake_y = std::move(wy), train_wake_long = std::move(wl);
            nbins = n;
            return;
        } catch (const std::exception &) {
            grid.resize(nbins); // back to the previous, smaller size
        }
    }
    HVX::error() << "in LongRangeWakefield::set_nbins(), " << n << " bins do not fit in memory; keeping " << nbins
                 << "\n";
}

// Turns S into a row coordinate: with 5 rows, a 2 m owner and S = 500 mm, g = 4 * 500 / 2000 = 1,
// the second row. A single row is used at g = 0 whatever S is.
void LongRangeWakefield::set_position(double S) {
    const size_t rows = A_table.empty() ? 0 : A_table[0].size();
    const double length = owner ? owner->get_length() : 0.0; // m
    // Without an owner of some length the kick is taken at the entrance.
    const double g = (rows < 2 || length == 0.0) ? 0.0 : (double(rows - 1) * S) / (1000.0 * length);
    for (size_t m = 0; m < A.size(); ++m) {
        // Ahead of the entrance the modes are switched off; the zero Q makes mode_sum pass over
        // them.
        if (g < 0.0) {
            A[m] = Q[m] = f1[m] = 0.0;
            continue;
        }
        A[m] = A_table[m](g);
        Q[m] = Q_table[m](g);
        f1[m] = f1_table[m](g);
    }
}

Bunch6d LongRangeWakefield::compute_force(MatrixNd &F, const Bunch6d &bunch, double S, double,
                                          const ParticleSelector &selector) {
    // With fewer than two particles the current parameters stay where the last call left them.
    if (bunch.size() >= 2)
        set_position(S);
    grid.bunch_forces(
        F, wake::View<Particle>(bunch.get_particles(), selector), [this](double s) { return w_x(s); },
        [this](double s) { return w_y(s); }, [this](double s) { return w_long(s); }, true);
    return Bunch6d(0);
}

Bunch6dT LongRangeWakefield::compute_force(MatrixNd &F, const Bunch6dT &bunch, double, const ParticleSelector &) {
    // The matrix is shaped and zeroed before the message, so a caller that goes on to use F reads
    // zeros and not old forces.
    if (wake::shape_force(F, bunch.size()))
        wake::zero_rows(F);
    HVX::error() << "Long-range wakefields cannot be used with Bunch6dT\n";
    return Bunch6dT(0);
}

Beam LongRangeWakefield::compute_force(std::valarray<MatrixNd> &forces, const Beam &beam, double S, double dS,
                                       const ParticleSelector &selector) {
    // Each entry starts again as a default matrix, so no force from an earlier step survives.
    forces.resize(0);
    forces.resize(beam.size());
    if (beam.size() == 0)
        return Beam();
    if (beam.size() == 1) {
        compute_force(forces[0], beam[0], S, dS, selector);
        return Beam();
    }
    // Centroids and the window they span. A bunch with nothing accepted
    // carries no charge and takes no part: its zero centroid would stretch
    // the window to t = 0.
    const HVX::Selection accepted(selector);
    std::vector<Particle> centroids;
    double t_min = std::numeric_limits<double>::infinity(), t_max = -t_min;
    for (size_t b = 0; b < beam.size(); ++b) {
        const auto &particles = beam[b].get_particles();
        if (std::none_of(particles.begin(), particles.end(), [&](const Particle &p) { return accepted(p); }))
            continue;
        Particle c = beam[b].get_average_particle(selector);
        c.N = beam[b].get_population(selector);
        // The centroid has to pass the selection as well. A bunch whose centroid is refused makes
        // no wake, yet its accepted particles still receive a force below.
        if (!accepted(c))
            continue;
        if (c.t < t_min)
            t_min = beam[b].get_t_min();
        if (c.t > t_max)
            t_max = beam[b].get_t_max();
        centroids.push_back(c);
    }
    // With no centroid kept this is minus infinity, and with all times equal it is 0; both leave
    // spread false and give zero forces without dividing by range.
    const double range = t_max - t_min; // mm
    set_position(S);
    const size_t M = std::max<size_t>(nbins, 2); // train grid points
    train_potential_x.set_all(0.0), train_potential_y.set_all(0.0), train_potential_long.set_all(0.0);
    const bool spread = range > 0.0;
    // Grid coordinate of an arrival time. The window's own ends land on its
    // end points: (t - t_min) (M - 1) / range can round a few ulps past a
    // whole number, which would move a centroid's wake one point ahead or
    // drop the last particle off the grid.
    auto grid_coordinate = [&](double t) {
        const double g = ((t - t_min) * double(M - 1)) / range;
        const double whole = std::round(g);
        // For M = 63 the tolerance is about 1.1e-13 of a grid step, wide enough for rounding and
        // far too small to shift a real arrival time.
        return std::fabs(g - whole) <= 8.0 * std::numeric_limits<double>::epsilon() * double(M) ? whole : g;
    };
    if (spread) {
        for (size_t k = 0; k < M; ++k) {
            // Point k lies k steps behind a source. Times are in mm and the wakes take metres,
            // hence the 1000. Sampling once per point means the modes are not summed again for
            // each pair of bunches.
            const double s = -(((double(k) * range) / double(M - 1)) / 1000.0);
            train_wake_long[k] = w_long(s);
            train_wake_x[k] = w_x(s);
            train_wake_y[k] = w_y(s);
        }
        double *Px = train_potential_x.data(), *Py = train_potential_y.data(), *Pl = train_potential_long.data();
        for (const Particle &c : centroids) {
            const double d = grid_coordinate(c.t);
            // Written as a negated comparison so that a NaN coordinate is skipped too.
            if (!(d > -1.0) || d >= double(M))
                continue;
            const long k0 = long(d); // toward zero
            const double q = c.Q * c.N / HVX::pC;
            // A later arrival is farther behind, so a centroid only adds to points from its own
            // onwards. With d = 3.6, k0 is 3 and point 5 receives wake sample 2.
            for (long k = std::max(k0, 0L); k < long(M) && k - k0 < long(M); ++k) {
                Pl[k] += train_wake_long[k - k0] * q;
                Px[k] += c.x * q * train_wake_x[k - k0];
                Py[k] += c.y * q * train_wake_y[k - k0];
            }
        }
    }
    for (size_t b = 0; b < beam.size(); ++b) {
        MatrixNd &F = forces[b];
        if (!wake::shape_force(F, beam[b].size()))
            continue;
        if (!spread) {
            wake::zero_rows(F);
            continue;
        }
        const Particle *particles = beam[b].get_particles().data();
        // Each thread writes only the rows of its own range, and the potentials are complete by
        // now and just read.
        HVX::parallel_for(beam[b].size(), [&](size_t, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i) {
                double *row = F.row(i);
                const Particle &p = particles[i];
                if (!accepted(p)) {
                    row[0] = row[1] = row[2] = 0.0;
                    continue;
                }
                // behind the window: the potential of its last point
                const double g = std::min(grid_coordinate(p.t), double(M - 1));
                // The potentials are in V/m, as charge in pC times the wake (times mm of offset in
                // x and y); 1e6 brings them to MV/m.
                row[0] = (-p.Q * train_potential_x(g)) / 1e6;
                row[1] = (-p.Q * train_potential_y(g)) / 1e6;
                row[2] = (-p.Q * train_potential_long(g)) / 1e6;
            }
        });
    }
    return Beam();
}
