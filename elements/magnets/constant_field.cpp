#include "elements/magnets/constant_field.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <gsl/gsl_errno.h>

#include "beam/particle_drift.hpp"
#include "beam/steady_kinematics.hpp"
#include "beam/tile_columns.hpp"
#include "core/parallel.hpp"
#include "elements/column_step.hpp"
#include "elements/integrators/pushers.hpp"

bool ConstantField::is_field_free() const {
    const StaticVector<3> zero;
    return static_Efield == zero && static_Bfield == zero;
}

bool ConstantField::is_plain() const {
    // The address of the get_field this element runs against this class's
    // own: GCC's bound member pointers give the final overrider.
    using Query = FieldPair (ConstantField::*)(double, double, double, double) const;
    using Address = FieldPair (*)(const ConstantField *, double, double, double, double);
    static constexpr Query query = &ConstantField::get_field;
    static const ConstantField own;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpmf-conversions"
    return Address(this->*query) == Address(own.*query);
#pragma GCC diagnostic pop
}

int ConstantField::uniform_equations_of_motion(double z, const double y[], double dydt[], void *params) {
    ODE_Params &P = *static_cast<ODE_Params *>(params);
    const ConstantField &element = static_cast<const ConstantField &>(*P.element);
    if (!element.is_point_inside_aperture(y[ODE_X], y[ODE_Y]))
        return GSL_EBADFUNC;
    // The steps run inside the region: a stage that z + h rounds past its
    // end (0.24 + 0.06 > 0.3) would read no field there and lose its share
    // (the fifth of a 0.3 m element's steps 1.7 % of its gain).
    const double L = 1000.0 * element.length; // mm
    const double z_mm = std::clamp(1000.0 * z, std::min(0.0, L), std::max(0.0, L));
    const FieldPair f = element.ConstantField::get_field(y[ODE_X], y[ODE_Y], z_mm, y[ODE_T]);
    motion_rates(y, f.first, f.second, P, dydt);
    return GSL_SUCCESS;
}

GenericField::RightHandSide ConstantField::right_hand_side() const {
    return is_plain() ? uniform_equations_of_motion : GenericField::right_hand_side();
}

void ConstantField::track_analytic_chunk(Particle *first, Particle *last, int from, int to, int N) const {
    constexpr ptrdiff_t block = 256;
    const double L = length; // get_length is not overridden here
    const int dir = to >= from ? 1 : -1;
    const double dz = 1000.0 * dir * L / N; // mm
    bool moving[block];
    for (Particle *b = first; b < last; b += std::min(block, last - b)) {
        const ptrdiff_t n = std::min(block, last - b);
        // Alive when the span starts; a lifetime running out inside the span
        // does not stop the particle before its end.
        for (ptrdiff_t i = 0; i < n; ++i)
            moving[i] = b[i].is_valid();
        for (int k = from; k != to; k += dir) {
            // A strong field's steps are many: the block's particles stop where they got to.
            if ((k & 255) == 0 && HVX::pass_stopping(256 * uint64_t(n)))
                return;
            const double z = step_position(L, k, N);
            const FieldPair f = ConstantField::get_field(0.0, 0.0, 1000.0 * z, 0.0); // uniform in x, y, t
            for (ptrdiff_t i = 0; i < n; ++i) {
                if (!moving[i])
                    continue;
                Particle &p = b[i];
                if (!is_point_inside_aperture(p.x, p.y) || std::isnan(f.first[0])) {
                    p.lost_at(z);
                    moving[i] = false;
                } else if (!move_particle_through_EBfield(p, f.first, f.second, dz)) {
                    p.lost_at(stop_along_z(p, z, z, dz / 1000.0));
                    moving[i] = false;
                }
            }
        }
    }
}

void ConstantField::track0_chunk(Particle *first, Particle *last, int from, int to, int N, size_t thread) const {
    // Derived classes keep their own tracking unless they opt in.
    if (is_plain() && !is_field_free() && pass_algorithm == ANALYTIC) {
        // the pusher's own steps, as the integration takes them
        if (const int m = same_substeps(first, last, N); m > 0) {
            track_analytic_chunk(first, last, m * from, m * to, m * N);
            return;
        }
    }
    if (!is_plain() || !is_field_free()) {
        Element::track0_chunk(first, last, from, to, N, thread);
        return;
    }
    drift_chunk(first, last, from, to, N, thread);
}

void ConstantField::track0_steady_chunk(Particle *first, Particle *last, int from, int to, int N, size_t thread,
                                        const SteadyKinematics &steady) const {
    if (is_plain() && is_field_free())
        drift_chunk(first, last, from, to, N, thread, &steady);
    else
        track0_chunk(first, last, from, to, N, thread);
}

bool ConstantField::track_columns(const TileColumns &c, size_t first, size_t last, bool backward, size_t thread,
                                  const SteadyKinematics &steady, uint64_t k0, uint64_t k1, bool exit) const {
    const int N = int(column_steps()), from = step_index(k0, N, backward), to = step_index(k1, N, backward);
    const double L = step_position(length, to, N) - step_position(length, from, N);
    constexpr size_t block = TileColumns::block;
    const bool limited = is_limited();
    uint64_t moved[block];
    HVX::BlockState before;
    for (size_t o = first; o < last; o += block) {
        const size_t n = std::min(block, last - o);
        if (limited)
            before.save(c, o, n);
        HVX::drift_columns(c, o, n, L, steady, moved);
        // The others one at a time, by drift_chunk: those it did not move,
        // and those that start or end outside the aperture, put back.
        column_steps_by_record(c, before, o, n, moved, backward, exit,
                               [&](Particle &p, size_t) { drift_chunk(&p, &p + 1, from, to, N, thread); });
    }
    return exit; // those it moved end inside
}
