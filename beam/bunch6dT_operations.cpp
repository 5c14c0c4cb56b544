/*
 * Fills a bunch with coordinates and moves it through time by drifts, kicks and forces. The
 * MatrixNd forms hand their rows to the raw-table forms, which loop over the particles in
 * parallel; a thread writes just to the particles of its own range, so no locking is needed. drift
 * and apply_force advance the common time t after their loop, while kick changes momenta at a
 * fixed t.
 */
#include <cmath>

#include "beam/bunch6dT.hpp"
#include "beam/particle_domains.hpp"
#include "beam/particle_loops.hpp"
#include "core/hvx.hpp"
#include "core/parallel.hpp"

using HVX::parallel_for;

void Bunch6dT::set_phase_space(const MatrixNd &M) {
    // An empty matrix has no first row to point to; it is passed as null, which the table form
    // refuses.
    set_phase_space(M.empty() ? nullptr : M.row(0), M.size1(), M.size2(), M.size2());
}

void Bunch6dT::set_phase_space(const double *data, size_t rows, size_t columns, size_t row_stride) {
    if (!data || (columns != 6 && columns != 7))
        throw "Bunch6dT::set_phase_space() requires a 6-column matrix as an input\n";
    if (columns == 7 && !HVX::column_holds_int32(data + 6, rows, row_stride))
        throw "Bunch6dT::set_phase_space() requires particle identifiers within the signed 32-bit range\n";
    // Both checks come before the resize, so a refused table leaves the bunch unchanged.
    HVX::resize_touched(particles, rows);
    parallel_for(rows, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            const double *row = data + i * row_stride;
            ParticleT &p = particles[i];
            p.set_phase_space(row);
            // Without a seventh column the row number becomes the identifier.
            p.id = columns == 7 ? int32_t(row[6]) : int32_t(i);
            if (!HVX::finite_coordinates(row) && std::isnan(p.t_lost))
                p.t_lost = t; // lost where it is given
        }
    });
}

void Bunch6dT::drift(double dt) {
    step_domain.check("Bunch6dT", dt);
    parallel_for(size(), [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i)
            if (particles[i].is_valid())
                particles[i].drift(dt);
    });
    // Lost particles stay where they are, but the clock advances for the whole bunch, even an
    // empty one.
    t += dt;
}

bool Bunch6dT::force_table_fits(const double *F, size_t rows, size_t columns, const char *caller) const {
    // An empty bunch accepts any table, even a null one. Surplus rows and columns are ignored.
    if (size() == 0 || (F && rows >= size() && columns >= 3))
        return true;
    HVX::error() << "Bunch6dT::" << caller
                 << "() requires a force matrix with 3 columns and as many rows as particles in the bunch\n";
    return false;
}

void Bunch6dT::kick(const MatrixNd &F, double dt, const ParticleSelector &sel) {
    kick(F.empty() ? nullptr : F.row(0), F.size1(), F.size2(), F.size2(), dt, sel);
}

void Bunch6dT::apply_force(const MatrixNd &F, double dt, const ParticleSelector &sel) {
    apply_force(F.empty() ? nullptr : F.row(0), F.size1(), F.size2(), F.size2(), dt, sel);
}

void Bunch6dT::kick(const double *F, size_t rows, size_t columns, size_t row_stride, double dt,
                    const ParticleSelector &sel) {
    step_domain.check("Bunch6dT", dt);
    if (!force_table_fits(F, rows, columns, "kick"))
        return;
    const HVX::Selection selected(sel);
    parallel_for(size(), [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            ParticleT &p = particles[i];
            if (!selected(p))
                continue;
            const double *f = F + i * row_stride;
            // A NaN first component marks the particle as lost at the present time and leaves its
            // momentum alone.
            if (std::isnan(f[0])) {
                p.t_lost = t;
                continue;
            }
            // The 1000 converts mm to m: 5 MeV/m during 20 mm/c adds 0.1 MeV/c.
            p.Px += f[0] * dt / 1000.0;
            p.Py += f[1] * dt / 1000.0;
            p.Pz += f[2] * dt / 1000.0;
        }
    });
}

void Bunch6dT::apply_force(const double *F, size_t rows, size_t columns, size_t row_stride, double dt,
                           const ParticleSelector &sel) {
    step_domain.check("Bunch6dT", dt);
    if (!force_table_fits(F, rows, columns, "apply_force"))
        return;
    // Only alive particles move; a custom selector narrows them further.
    const HVX::Selection selected(sel);
    parallel_for(size(), [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            ParticleT &p = particles[i];
            if (!p.is_valid() || !selected(p))
                continue;
            // The loss is dated to the start of the step, because t moves on after the loop.
            if (!p.apply_force(F + i * row_stride, dt))
                p.t_lost = t;
        }
    });
    t += dt;
}
