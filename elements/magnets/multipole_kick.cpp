/*
 * Computes the magnetic force of a transverse multipole field on each particle of a bunch. The
 * coefficients are stored rescaled to mm, so particle positions enter the series as they are. Both
 * compute_force versions share fill_forces and differ only in the small function that draws
 * velocity and position from their kind of particle; lorentz_row then turns velocity and field
 * into a row of F.
 */
#include "elements/magnets/multipole_kick.hpp"

#include "core/parallel.hpp"
#include "elements/magnets/magnet_checks.hpp"
#include "elements/magnets/multipole_series.hpp"

namespace {

constexpr double c_light = 299792458.0; // m/s

// Q c (beta x B) / 10^6 with Bz = 0, MeV/m.
inline void lorentz_row(double *row, double Q, double bx, double by, double bz, std::complex<double> BxBy) {
    // The series gives By as its real part and Bx as its imaginary part. At bz = 1, By = 1 T and
    // unit charge, the row is (-299.79, 0, 0) MeV/m.
    const double By = BxBy.real(), Bx = BxBy.imag();
    const double k = Q * c_light / 1e6;
    row[0] = -k * bz * By;
    row[1] = k * bz * Bx;
    row[2] = k * (bx * By - by * Bx);
}

// Each index writes only its own row of F, so the threads need no lock.
template <class Bunch, class Velocity>
void fill_forces(MatrixNd &F, const Bunch &bunch, const ParticleSelector &selector,
                 const std::vector<std::complex<double>> &Bn_mm, Velocity &&velocity) {
    if (!shape_force(F, bunch.size()))
        return;
    const auto *particles = bunch.get_particles().data();
    // Asked once for the whole bunch: the usual rule then costs an is_valid test per particle and
    // not a selector call.
    const bool alive_rule = selector.is_alive_rule();
    HVX::parallel_for(bunch.size(), [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            const auto &p = particles[i];
            double *row = F.row(i);
            if (!(alive_rule ? p.is_valid() : selector(p))) {
                // Rows of particles left out are set to zero explicitly, so that nothing from an
                // earlier use of F can act on them.
                row[0] = row[1] = row[2] = 0.0;
                continue;
            }
            double bx, by, bz, X, Y;
            velocity(p, bx, by, bz, X, Y);
            lorentz_row(row, p.Q, bx, by, bz, multipole_series(Bn_mm.data(), Bn_mm.size(), {X, Y}));
        }
    });
}

} // namespace

void MultipoleKick::set_Bn(const std::vector<std::complex<double>> &Bn) {
    HVX::require_finite_coefficients(Bn, class_name, "Bn", "T/m^n");
    Bn_mm.resize(Bn.size());
    double scale = 1.0;
    // scale is 1000^n: 5 T/m at n = 1 is stored as 0.005 T/mm, and a particle at 2 mm sees 0.01 T.
    for (size_t n = 0; n < Bn.size(); ++n, scale *= 1000.0)
        Bn_mm[n] = Bn[n] / scale;
}

std::vector<std::complex<double>> MultipoleKick::get_Bn() const {
    std::vector<std::complex<double>> Bn(Bn_mm.size());
    double scale = 1.0;
    for (size_t n = 0; n < Bn.size(); ++n, scale *= 1000.0)
        Bn[n] = Bn_mm[n] * scale;
    return Bn;
}

Bunch6d MultipoleKick::compute_force(MatrixNd &F, const Bunch6d &bunch, double, double,
                                     const ParticleSelector &selector) {
    fill_forces(F, bunch, selector, Bn_mm,
                [](const Particle &p, double &bx, double &by, double &bz, double &X, double &Y) {
                    // beta is the momentum over the energy, taken without the sign of Pc; k then
                    // scales the direction (xp, yp, 1000), in mrad, to a velocity in units of c.
                    const double beta = std::fabs(p.Pc) / std::hypot(p.mass, p.Pc);
                    const double k = beta / p.get_direction_norm();
                    bx = k * p.xp, by = k * p.yp, bz = k * 1000.0;
                    X = p.x, Y = p.y;
                });
    return Bunch6d();
}

Bunch6dT MultipoleKick::compute_force(MatrixNd &F, const Bunch6dT &bunch, double, const ParticleSelector &selector) {
    fill_forces(F, bunch, selector, Bn_mm,
                [](const ParticleT &p, double &bx, double &by, double &bz, double &X, double &Y) {
                    // The norm of momentum and mass together is the total energy: Pz = 3 and mass
                    // = 4 with no transverse part give E = 5 and bz = 0.6.
                    const double E = norm(StaticVector<4>(p.Px, p.Py, p.Pz, p.mass)); // MeV
                    bx = p.Px / E, by = p.Py / E, bz = p.Pz / E;
                    X = p.X, Y = p.Y;
                });
    return Bunch6dT();
}
