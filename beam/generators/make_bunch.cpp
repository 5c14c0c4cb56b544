/*
 * Builds a particle bunch as a matrix with one row per particle, drawing every coordinate from a
 * shared table of uniform deviates in which columns 0 to 2 feed positions and 3 to 6 feed momenta.
 * The order of stages matters: positions come first, their measured spreads replace the requested
 * ones, the momentum widths follow from those, and correlations, dispersion and offsets are
 * applied last. Momenta are held in units 1000 times smaller than the output's until the final
 * pass. The samplers write only the columns they own and return false on failure, which make_bunch
 * turns into an empty matrix.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "beam/generators/blocked_sums.hpp"
#include "beam/generators/bunch6dT_generator.hpp"
#include "beam/generators/distributions.hpp"
#include "core/hvx.hpp"
#include "core/parallel.hpp"
#include "numerics/static_vector.hpp"

namespace {

constexpr size_t table_points = 1001;
constexpr double two_pi = 2.0 * M_PI;
const double sqrt3 = std::sqrt(3.0);

// Output columns.
enum Column : size_t { X = 0, PX = 1, Y = 2, PY = 3, Z = 4, PZ = 5, MASS = 6, CHARGE = 7, NREAL = 8, T = 9 };

// Means of K columns.
template <size_t K> std::array<double, K> column_means(const MatrixNd &M, const std::array<size_t, K> &columns) {
    // The lambda gives one row's K values and blocked_sums adds them up over the rows. An empty
    // matrix would give 0/0, so at least one row is needed.
    std::array<double, K> means = blocked_sums<K>(M.size1(), [&](size_t i) {
        std::array<double, K> v;
        for (size_t k = 0; k < K; ++k)
            v[k] = M(i, columns[k]);
        return v;
    });
    for (double &m : means)
        m /= double(M.size1());
    return means;
}

// Sample standard deviations (division by n - 1) of K columns.
template <size_t K> std::array<double, K> column_spreads(const MatrixNd &M, const std::array<size_t, K> &columns) {
    // A first pass finds the means and a second sums squared deviations from them. For the values
    // 1 and 3 the mean is 2, the sum is 2, and the spread is sqrt(2 / 1) = 1.414.
    const std::array<double, K> means = column_means(M, columns);
    std::array<double, K> spreads = blocked_sums<K>(M.size1(), [&](size_t i) {
        std::array<double, K> v;
        for (size_t k = 0; k < K; ++k) {
            const double d = M(i, columns[k]) - means[k];
            v[k] = d * d;
        }
        return v;
    });
    // Needs two rows or more: a single row gives 0/0, hence NaN, which is why make_bunch calls
    // this only for n >= 2.
    for (double &s : spreads)
        s = std::sqrt(s / double(M.size1() - 1));
    return spreads;
}

// Writes scale * (sample of `table` from uniform column `from`) into column `to`.
bool sample_column(const MatrixNd &table, const MatrixNd &U, size_t from, double scale, MatrixNd &M, size_t to) {
    // Without rows there is no element (0, to) whose address could be taken below.
    if (M.size1() == 0)
        return true;
    // The matrix is stored by rows, so stepping by tda from the first element of the column puts
    // sample i into M(i, to).
    return randPDF_into(table, U, from, &M(0, to), M.get_gsl_matrix()->tda, scale);
}

// Polar pairs: radius R sqrt(s) with s sampled from `table` (uniform column
// `from`) and azimuth 2 pi U(i, azimuth_column).
bool sample_disk(const MatrixNd &table, const MatrixNd &U, size_t from, size_t azimuth_column, double R, MatrixNd &M,
                 size_t to_x, size_t to_y) {
    const std::vector<double> s = randPDF(table, U, from);
    // A length other than the row count means that no usable samples came back, and the loop below
    // would read past the end.
    if (s.size() != M.size1())
        return false;
    HVX::parallel_for(M.size1(), [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            // The square root turns a uniform s into a uniform density over the disk area: s =
            // 0.25 gives rho = R / 2, the circle that holds a quarter of the area.
            const double rho = R * std::sqrt(s[i]), phi = two_pi * U(i, azimuth_column);
            M(i, to_x) = rho * std::cos(phi);
            M(i, to_y) = rho * std::sin(phi);
        }
    });
    return true;
}

// One axis with a one-dimensional distribution; `unit` scales the samples.
struct Plane {
    // Held by reference, so a Plane must not outlive the generator whose string it names.
    const std::string &dist;
    double sigma, cut, shape, length, rise;
    size_t from, to;
    double unit;
};

// The table of a one-dimensional distribution and the factor on its samples.
// Positions sample a unit uniform table and the generalized Gaussian; momenta
// a uniform table of their own width and the plain Gaussian.
MatrixNd line_table(const std::string &dist, double sigma, double cut, double shape, double length, double rise,
                    bool momentum, double &scale) {
    // A uniform law of rms sigma has the half-width sqrt(3) sigma, e.g. 3.46 for sigma = 2. For
    // positions that width goes into scale; in all other cases scale stays 1 because the table
    // carries the width itself.
    scale = 1.0;
    if (dist == "uniform") {
        if (momentum)
            return uniform(sqrt3 * sigma, table_points);
        scale = sqrt3 * sigma;
        return uniform(1.0, table_points);
    }
    if (dist == "gaussian")
        return momentum ? gauss(sigma, cut, table_points) : generalized_gauss(sigma, cut, shape, table_points);
    if (dist == "plateau")
        return plateau(length, rise, table_points);
    if (dist == "parabola")
        return parabola(sigma, table_points);
    // The empty table tells callers that the name is not a one-dimensional law, so they leave the
    // axis to the joint distributions.
    return MatrixNd();
}

// Samples the axis when its distribution is one-dimensional; true otherwise.
bool sample_plane(const Plane &p, bool momentum, const MatrixNd &U, MatrixNd &M) {
    double scale;
    const MatrixNd table = line_table(p.dist, p.sigma, p.cut, p.shape, p.length, p.rise, momentum, scale);
    // An empty table counts as success and leaves the column untouched, which preserves what an
    // ellipsoid or disk wrote there before.
    return table.empty() || sample_column(table, U, p.from, scale * p.unit, M, p.to);
}

// Returns false for any name that is not a known radial law, leaving table and R unchanged;
// callers then skip the disk. R is the radius that sample_disk multiplies by sqrt(s).
bool radial_table(const std::string &kind, double sigma, double cut, double shape, double length, double rise,
                  bool momentum, MatrixNd &table, double &R) {
    if (kind == "radial-uniform") {
        table = huniform(1.0, table_points);
        // A uniform disk of radius R has an rms of R / 2 along each axis, so sigma = 1.5 needs R =
        // 3.
        R = 2.0 * sigma;
    } else if (kind == "radial-gaussian") {
        // The factor makes the rms of each Cartesian coordinate close to sigma.
        table = momentum ? hgauss(1.0, cut, table_points) : generalized_hgauss(1.0, cut, shape, table_points);
        R = 1.584237628312214 * sigma;
    } else if (kind == "radial-parabola") {
        table = hparabola(1.0, table_points);
        R = 1.5448 * sigma;
    } else if (kind == "radial-plateau") {
        // The table is built for unit length, so the rise enters as a fraction of the length (0.5
        // on 2 gives 0.25) and R restores the size.
        table = hplateau(1.0, rise / length, table_points);
        R = length;
    } else {
        return false;
    }
    return true;
}

} // namespace

// Fills X, Y and one longitudinal column: T for a cathode, Z otherwise. The widths of the other
// longitudinal axis are set to zero in g, so later stages see them as zero too. Joint
// distributions run before the single-axis ones, which overwrite only the axes with a
// one-dimensional law.
bool generate_positions(Bunch6dT_Generator &g, MatrixNd &M, const MatrixNd &U) {
    const size_t n = M.size1();
    if (g.cathode)
        g.sig_z = g.lz = g.rz = 0.0;
    else
        g.sig_t = g.lt = g.rt = 0.0;
    // Columns that no distribution writes must read as zero, since make_bunch takes spreads and
    // means over them.
    HVX::parallel_for(n, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i)
            M(i, X) = M(i, Y) = M(i, Z) = M(i, T) = 0.0;
    });

    // One axis naming the ellipsoid is enough to fill all three columns, because the coordinates
    // of a point share one radius.
    if (g.dist_x == "uniform-ellipsoid" || g.dist_y == "uniform-ellipsoid" || g.dist_z == "uniform-ellipsoid") {
        const MatrixNd table = huniform(1.0, table_points);
        const std::vector<double> a0 = randPDF(table, U, 0), a1 = randPDF(table, U, 1), a2 = randPDF(table, U, 2);
        if (a0.size() != n || a1.size() != n || a2.size() != n)
            return false;
        // A uniform ellipsoid of rms s has the semi-axis sqrt(5) s; in emission
        // time the cathode ellipsoid takes sqrt(3) s.
        const double A = std::sqrt(5.0) * g.sig_x, B = std::sqrt(5.0) * g.sig_y;
        const double C = g.cathode ? sqrt3 * g.sig_t : std::sqrt(5.0) * g.sig_z;
        const size_t to = g.cathode ? T : Z;
        const double unit = g.cathode ? HVX::ns : 1.0;
        HVX::parallel_for(n, [&](size_t, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i) {
                // The cube root makes the density uniform in volume (a0 = 0.125 gives r = 0.5),
                // and a uniform cos(theta) spreads the directions evenly over the sphere.
                const double r = std::cbrt(a0[i]), phi = two_pi * a1[i], theta = std::acos(2.0 * a2[i] - 1.0);
                M(i, X) = A * r * std::sin(theta) * std::cos(phi);
                M(i, Y) = B * r * std::sin(theta) * std::sin(phi);
                M(i, to) = C * r * std::cos(theta) * unit;
            }
        });
    }

    // dist_z names the longitudinal law in both modes; for a cathode it is applied to the time
    // widths, with HVX::ns converting the samples for column T.
    if (g.cathode) {
        if (!sample_plane(Plane{g.dist_z, g.sig_t, g.c_sig_t, g.shape_t, g.lt, g.rt, 2, T, HVX::ns}, false, U, M))
            return false;
    } else if (!sample_plane(Plane{g.dist_z, g.sig_z, g.c_sig_z, g.shape_z, g.lz, g.rz, 2, Z, 1.0}, false, U, M)) {
        return false;
    }

    // Either transverse name can ask for a disk. If neither is radial, radial_table returns false
    // and the disk is skipped. The single radius is taken from the x widths in both cases.
    const std::string &radial = g.dist_x.rfind("radial-", 0) == 0 ? g.dist_x : g.dist_y;
    MatrixNd table;
    double R = 0.0;
    if (radial_table(radial, g.sig_x, g.c_sig_x, g.shape_x, g.lx, g.rx, false, table, R) &&
        !sample_disk(table, U, 0, 1, R, M, X, Y))
        return false;

    for (const Plane &p : {Plane{g.dist_x, g.sig_x, g.c_sig_x, g.shape_x, g.lx, g.rx, 0, X, 1.0},
                           Plane{g.dist_y, g.sig_y, g.c_sig_y, g.shape_y, g.ly, g.ry, 1, Y, 1.0}})
        if (!sample_plane(p, false, U, M))
            return false;
    return true;
}

// Fills PX, PY and PZ from uniform columns 3 to 6. The transverse components must be complete
// before the energy step, which solves for PZ from the total momentum and whatever PX and PY then
// hold.
bool generate_momenta(Bunch6dT_Generator &g, MatrixNd &M, const MatrixNd &U) {
    const size_t n = M.size1();
    const double mc = 1000.0 * g.mass, E0 = 1000.0 * g.ref_ekin, p_ref = g.p_ref;
    // Column PZ holds the longitudinal deviation d until the end.
    HVX::parallel_for(n, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i)
            M(i, PX) = M(i, PY) = M(i, PZ) = 0.0;
    });

    if (g.dist_px == "isotropic" || g.dist_py == "isotropic" || g.dist_pz == "isotropic") {
        const std::vector<double> a = randPDF(huniform(1.0, table_points), U, 3);
        if (a.size() != n)
            return false;
        // Momentum from kinetic energy, P^2 = E^2 + 2 E mc: an energy of 1 with mc = 4 gives P =
        // 3.
        const double Pmax = std::sqrt(g.le * g.le + 2.0 * g.le * mc);
        HVX::parallel_for(n, [&](size_t, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i) {
                // A longitudinal part uniform up to Pmax gives directions even over a hemisphere;
                // Pmax = 5 and w = 3 leave b = 4. The max keeps rounding at w = Pmax from
                // producing the root of a negative number.
                const double w = a[i] * Pmax, b = std::sqrt(std::max(0.0, Pmax * Pmax - w * w));
                const double phi = two_pi * U(i, 4);
                M(i, PX) = b * std::cos(phi);
                M(i, PY) = b * std::sin(phi);
                // The emitted part adds to p_ref in quadrature: p_ref = 4 and w = 3 store 1 here,
                // and the closing pass makes it 5.
                M(i, PZ) = std::sqrt(p_ref * p_ref + w * w) - p_ref;
            }
        });
    }

    if (g.dist_px == "fd_300" || g.dist_py == "fd_300" || g.dist_pz == "fd_300") {
        const double dE = g.e_photon - g.phi_eff;
        // An excess energy of exactly zero is refused as well, since every particle would then
        // have no momentum.
        if (dE <= 0.0) {
            HVX::error() << "e_photon-phi_eff <0 it is not possible to extract electron\n";
            return false;
        }
        const MatrixNd table = huniform(1.0, table_points);
        const std::vector<double> a3 = randPDF(table, U, 3), a4 = randPDF(table, U, 4), a5 = randPDF(table, U, 5),
                                  a6 = randPDF(table, U, 6);
        if (a3.size() != n || a4.size() != n || a5.size() != n || a6.size() != n)
            return false;
        HVX::parallel_for(n, [&](size_t, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i) {
                // The square root gives an energy density that rises linearly up to dE; a3 = 0.25
                // yields dE / 2.
                const double E = std::sqrt(a3[i]) * dE, P = std::sqrt(E * E + 2.0 * E * mc);
                const double phi = two_pi * a4[i], theta = std::acos(a5[i]), f = std::pow(a6[i], 0.2);
                const double px = P * f * std::sin(theta) * std::cos(phi), py = P * f * std::sin(theta) * std::sin(phi);
                // The factor f shrinks only the transverse part (a6 = 1/32 gives f = 0.5). Solving
                // pz from P keeps the total momentum, and so the energy, as drawn.
                const double pz = std::sqrt(std::max(0.0, P * P - px * px - py * py));
                M(i, PX) = px;
                M(i, PY) = py;
                M(i, PZ) = std::sqrt(p_ref * p_ref + pz * pz) - p_ref;
            }
        });
    }

    const std::string &radial = g.dist_px.rfind("radial-", 0) == 0 ? g.dist_px : g.dist_py;
    MatrixNd table;
    double R = 0.0;
    // The shape argument 2.0 has no effect here or in the calls below: with momentum set, the
    // tables are built without a shape.
    if (radial_table(radial, g.sig_px, g.c_sig_px, 2.0, g.lpx, g.rpx, true, table, R) &&
        !sample_disk(table, U, 3, 4, R, M, PX, PY))
        return false;

    for (const Plane &p : {Plane{g.dist_px, g.sig_px, g.c_sig_px, 2.0, g.lpx, g.rpx, 3, PX, 1.0},
                           Plane{g.dist_py, g.sig_py, g.c_sig_py, 2.0, g.lpy, g.rpy, 4, PY, 1.0}})
        if (!sample_plane(p, true, U, M))
            return false;

    // This stays 1 because a momentum table already has its full width, so the samples e are used
    // below without a factor.
    double scale = 1.0;
    const MatrixNd energy_table =
        line_table(g.dist_pz, g.sig_ekin, g.c_sig_ekin, 2.0, g.le, g.re, true, scale);
    // For names without a one-dimensional table, such as isotropic or fd_300, column PZ keeps the
    // deviation stored above.
    if (!energy_table.empty()) {
        const std::vector<double> e = randPDF(energy_table, U, 5);
        if (e.size() != n)
            return false;
        // Each chunk records its first failing particle; the lowest one is reported.
        enum Failure { NONE, ENERGY, MOMENTUM };
        const size_t chunks = std::max<size_t>(1, std::min(n, HVX::number_of_threads));
        // The value n lies past every valid index, so a chunk without a failure cannot beat one
        // that has one: with n = 100, {100, 57, 80} selects chunk 1. If all hold n, chunk 0 is
        // chosen and its state is NONE.
        std::vector<size_t> first_failure(chunks, n);
        std::vector<Failure> failure(chunks, NONE);
        HVX::parallel_for(n, [&](size_t k, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i) {
                const double E = E0 + e[i];
                // Written as a negation so that NaN fails too; the test on pz2 below does the
                // same.
                if (!(E >= 0.0)) {
                    first_failure[k] = i;
                    failure[k] = ENERGY;
                    return;
                }
                const double P = std::sqrt(E * E + 2.0 * E * mc);
                const double pz2 = P * P - M(i, PX) * M(i, PX) - M(i, PY) * M(i, PY);
                if (!(pz2 >= 0.0)) {
                    first_failure[k] = i;
                    failure[k] = MOMENTUM;
                    return;
                }
                // The energy sets the total and the transverse part is kept: P = 5, PX = 3, PY = 0
                // give a longitudinal momentum of 4, stored relative to p_ref.
                M(i, PZ) = std::sqrt(pz2) - p_ref;
            }
        });
        const size_t k = size_t(std::min_element(first_failure.begin(), first_failure.end()) - first_failure.begin());
        if (failure[k] == ENERGY) {
            HVX::error() << "the kinetic energy is not enough to create given energy spread\n";
            return false;
        }
        if (failure[k] == MOMENTUM) {
            HVX::error() << "the kinetic energy is too small or the transverse momentum is too large\n";
            return false;
        }
    }

    // Turns the deviation into the full longitudinal momentum; every branch above must therefore
    // leave PZ relative to p_ref.
    HVX::parallel_for(n, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i)
            M(i, PZ) += p_ref;
    });
    return true;
}

// Takes the generator by value because the stages overwrite its widths. Any failed stage yields an
// empty matrix.
MatrixNd make_bunch(Bunch6dT_Generator g, size_t n) {
    if (!prepare_generator(g, n))
        return MatrixNd();
    MatrixNd M(n, 10);
    const MatrixNd U = g.noise_reduc ? qrand(n, 7, g.rand_generator) : randu(n, 7);
    if (U.size1() != n || U.size2() != 7)
        return MatrixNd();
    if (!generate_positions(g, M, U))
        return MatrixNd();

    // Later widths refer to the spreads actually generated; one particle has no
    // spread, and then the requested widths stand.
    if (n >= 2) {
        // Measured times are divided by HVX::ns because sig_t is kept in that unit and is
        // multiplied by it when sampled.
        const auto spread = column_spreads<4>(M, {X, Y, Z, T});
        g.sig_x = spread[0];
        g.sig_y = spread[1];
        g.sig_z = spread[2];
        g.sig_t = spread[3] / HVX::ns;
    }
    if (g.cathode)
        g.sig_z = 0.0;
    else
        g.sig_t = 0.0;

    if (!prepare_momentum_widths(g) || !generate_momenta(g, M, U))
        return MatrixNd();

    // Every row carries an equal share of the bunch: a total of 6e9 over 1000 rows gives 6e6 each.
    g.nmacro = g.q_total * HVX::nC / double(n);
    HVX::parallel_for(n, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            M(i, MASS) = g.mass;
            M(i, CHARGE) = g.charge;
            M(i, NREAL) = g.nmacro;
        }
    });

    if (std::fabs(g.cor_px) > 0.0 || std::fabs(g.cor_py) > 0.0 || std::fabs(g.cor_ekin) > 0.0) {
        // The chirp divides by sig_z, which is zero for a cathode.
        if (std::fabs(g.cor_ekin) > 0.0 && g.cathode) {
            HVX::error() << "it is not possible to introduce longitudinal correlation for zero bunch length\n";
            return MatrixNd();
        }
        const auto [mx, my, mz] = column_means<3>(M, {X, Y, Z});
        const double mc = 1000.0 * g.mass;
        const size_t chunks = std::max<size_t>(1, std::min(n, HVX::number_of_threads));
        // One char per chunk, not vector<bool>, whose packed bits would make chunks write to the
        // same memory.
        std::vector<char> too_low(chunks, 0);
        HVX::parallel_for(n, [&](size_t k, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i) {
                // P is taken before any kick, so both transverse kicks and the starting energy
                // refer to the uncorrelated momentum.
                const double P = norm(M(i, PX), M(i, PY), M(i, PZ));
                // The kick is cor_px thousandths of P per sigma of offset: cor_px = 2, P = 5000
                // and an offset of one sigma add 10.
                if (std::fabs(g.cor_px) > 0.0)
                    M(i, PX) += g.cor_px * P * (M(i, X) - mx) / (g.sig_x * 1000.0);
                if (std::fabs(g.cor_py) > 0.0)
                    M(i, PY) += g.cor_py * P * (M(i, Y) - my) / (g.sig_y * 1000.0);
                if (std::fabs(g.cor_ekin) > 0.0) {
                    const double E = std::sqrt(P * P + mc * mc) - mc;
                    // The energy shifts by cor_ekin per sigma of Z. PZ is then solved with the
                    // kicked PX and PY, so this step has to follow both kicks.
                    const double E1 = E + g.cor_ekin * (M(i, Z) - mz) / g.sig_z;
                    const double P1 = std::sqrt(E1 * E1 + 2.0 * E1 * mc);
                    const double pz2 = P1 * P1 - M(i, PX) * M(i, PX) - M(i, PY) * M(i, PY);
                    // Also catches an energy pushed just below zero: E1 = -1 with mc = 4 takes the
                    // root of -7, and the resulting NaN fails the negated test.
                    if (!(pz2 >= 0.0)) {
                        too_low[k] = 1;
                        return;
                    }
                    M(i, PZ) = std::sqrt(pz2);
                }
            }
        });
        if (std::find(too_low.begin(), too_low.end(), 1) != too_low.end()) {
            HVX::error() << "the energy is too low or energy spread to high to create chirp\n";
            return MatrixNd();
        }
    }

    if (std::fabs(g.disp_x) > 0.0 || std::fabs(g.disp_y) > 0.0) {
        // Means are taken after the correlations, so the dispersion acts on the final momenta.
        // With P0 = 1000, a particle at 1010 and disp_x = 0.5 moves by 1000 * 0.5 * 0.01 = 5.
        const auto [mpx, mpy, mpz] = column_means<3>(M, {PX, PY, PZ});
        const double P0 = norm(mpx, mpy, mpz);
        HVX::parallel_for(n, [&](size_t, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i) {
                const double dP = (norm(M(i, PX), M(i, PY), M(i, PZ)) - P0) / P0;
                if (g.disp_x != 0.0)
                    M(i, X) += 1000.0 * g.disp_x * dP;
                if (g.disp_y != 0.0)
                    M(i, Y) += 1000.0 * g.disp_y * dP;
            }
        });
    }

    const double clock = g.ref_clock * HVX::ns;
    HVX::parallel_for(n, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            if (g.x_off != 0.0)
                M(i, X) += g.x_off;
            if (g.y_off != 0.0)
                M(i, Y) += g.y_off;
            if (g.ref_zpos != 0.0)
                M(i, Z) += g.ref_zpos;
            if (g.ref_clock != 0.0)
                M(i, T) += clock;
            // Undoes the factor 1000 that entered with mc. It has to come after every step that
            // combines momenta with mc or p_ref.
            M(i, PX) /= 1000.0;
            M(i, PY) /= 1000.0;
            M(i, PZ) /= 1000.0;
        }
    });
    return M;
}
