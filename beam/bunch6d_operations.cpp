#include <cmath>
#include <limits>

#include "beam/bunch6d.hpp"
#include "beam/particle_domains.hpp"
#include "beam/particle_loops.hpp"
#include "core/hvx.hpp"
#include "core/parallel.hpp"

using HVX::parallel_for;

namespace {

// Motion of one particle under a constant force F [MeV/m] over D mm along the
// axis. Returns false when the particle is lost (no real time solves the step,
// or its longitudinal momentum would not stay positive).
struct ForceStep {
    double tau;            // c*t taken for the step, mm
    double Px1, Py1, Pz1;  // momentum after the step, MeV/c
    double ax, ay;         // half transverse accelerations, 1/mm
    double E;              // energy before the step, MeV

    bool solve(const Particle &p, double Fx, double Fy, double Fz, double D) {
        E = norm(StaticVector<2>(p.mass, p.Pc));
        const double k = p.Pc / p.get_direction_norm(), inv_E = 1.0 / E;
        const double Pz = 1000.0 * k, Px = p.xp * k, Py = p.yp * k;
        const double bx = Px * inv_E, by = Py * inv_E, bz = Pz * inv_E;
        const double bF = bx * Fx + by * Fy + bz * Fz;
        const double half_a = 0.5e-3 * inv_E; // 1/(mm MeV): half the acceleration per unit force
        const double A = (Fz - bz * bF) * half_a;
        if (A == 0.0)
            tau = D / bz;
        else if (bz == 0.0)
            tau = std::sqrt(D / A);
        else if (D == 0.0)
            tau = -bz / A;
        else {
            const double disc = bz * bz + 4.0 * A * D;
            if (disc < 0.0)
                return false;
            const double r = std::sqrt(disc);
            // The root that reaches D first, in the form free of cancellation.
            tau = bz > 0.0 ? 2.0 * D / (bz + r) : (r - bz) / (2.0 * A);
        }
        if (std::isnan(tau))
            return false;
        const double t = tau * 1e-3;
        Pz1 = Pz + Fz * t;
        if (Pz1 <= 0.0)
            return false;
        Px1 = Px + Fx * t;
        Py1 = Py + Fy * t;
        ax = (Fx - bx * bF) * half_a;
        ay = (Fy - by * bF) * half_a;
        return true;
    }

    void set_momentum(Particle &p) const {
        const double k = 1000.0 / Pz1;
        p.xp = Px1 * k;
        p.yp = Py1 * k;
        p.Pc = norm(Px1, Py1, Pz1);
    }
};

} // namespace

void Bunch6d::set_phase_space(const MatrixNd &M) {
    set_phase_space(M.empty() ? nullptr : M.row(0), M.size1(), M.size2(),
                    M.size1() > 1 ? size_t(M.row(1) - M.row(0)) : M.size2());
}

void Bunch6d::set_phase_space(const double *data, size_t rows, size_t columns, size_t row_stride) {
    if (!data || columns < 6) {
        HVX::error() << "Bunch6d::set_phase_space() requires a 6-, 8-, 9-, or 10-column matrix as an input\n";
        return;
    }
    const size_t id_column = columns == 7 ? 6 : columns >= 11 ? 10 : 0;
    if (id_column && !HVX::column_holds_int32(data + id_column, rows, row_stride)) {
        HVX::error() << "Bunch6d::set_phase_space() requires particle identifiers within the signed 32-bit range\n";
        return;
    }
    // A row with a loss marker, or whose coordinates are not all finite, is
    // a lost particle: its species are not read.
    const auto alive = [columns](const double *row) {
        return HVX::finite_coordinates(row) && (columns < 10 || std::isnan(row[9]));
    };
    if (columns >= 8)
        HVX::check_species_rows("Bunch6d", data, rows, columns, row_stride, alive);
    HVX::resize_touched(particles, rows);
    parallel_for(rows, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            const double *row = data + i * row_stride;
            Particle &p = particles[i];
            p.x = row[0];
            p.xp = row[1];
            p.y = row[2];
            p.yp = row[3];
            p.t = row[4];
            p.Pc = row[5];
            p.id = id_column ? int32_t(row[id_column]) : int32_t(i);
            if (columns >= 8) {
                p.mass = row[6];
                p.Q = row[7];
                p.N = columns >= 9 ? row[8] : 1.0;
                p.S_lost = columns >= 10 ? row[9] : std::numeric_limits<double>::quiet_NaN();
            }
            if (!HVX::finite_coordinates(row) && std::isnan(p.S_lost))
                p.S_lost = S; // lost where it is given
        }
    });
}

void Bunch6d::drift(double L) {
    length_domain.check("Bunch6d", L);
    parallel_for(size(), [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            Particle &p = particles[i];
            if (p.is_valid())
                p.drift(L);
        }
    });
    S += L;
}

bool Bunch6d::force_matrix_fits(const MatrixNd &F, const char *caller) const {
    if (F.size1() >= size() && (size() == 0 || F.size2() >= 3))
        return true;
    HVX::error() << "Bunch6d::" << caller
                 << "() requires a force matrix with 3 columns and as many rows as particles in the bunch\n";
    return false;
}

namespace {

// The loop shared by kick and apply_force: losses from a NaN force row or an
// unsolvable step are marked at S; `move` applies a solved step to a particle.
template <class Move>
void force_loop(std::vector<Particle> &particles, const MatrixNd &F, double D, bool zero_step, double S, Move move) {
    parallel_for(particles.size(), [&](size_t, size_t first, size_t last) {
        ForceStep step;
        for (size_t i = first; i < last; ++i) {
            Particle &p = particles[i];
            if (!p.is_valid())
                continue;
            const double *f = F.row(i);
            if (std::isnan(f[0])) {
                p.S_lost = S;
                continue;
            }
            if (zero_step)
                continue;
            if (!step.solve(p, f[0], f[1], f[2], D)) {
                p.S_lost = S;
                continue;
            }
            move(p, step);
        }
    });
}

} // namespace

void Bunch6d::kick(const MatrixNd &F, double ds) {
    step_domain.check("Bunch6d", ds);
    if (!force_matrix_fits(F, "kick"))
        return;
    force_loop(particles, F, 1000.0 * ds, ds == 0.0, S, [](Particle &p, const ForceStep &step) { step.set_momentum(p); });
}

void Bunch6d::apply_force(const MatrixNd &F, double ds) {
    force_step_domain.check("Bunch6d", ds);
    if (!force_matrix_fits(F, "apply_force"))
        return;
    const double h = ds / 1000.0;
    force_loop(particles, F, 1000.0 * h, h == 0.0, S, [h](Particle &p, const ForceStep &step) {
        const double tau2 = step.tau * step.tau;
        p.x += step.ax * tau2 + p.xp * h;
        p.y += step.ay * tau2 + p.yp * h;
        p.t += step.tau;
        p.lifetime -= step.tau * p.mass / step.E;
        step.set_momentum(p);
    });
    S += h;
}
