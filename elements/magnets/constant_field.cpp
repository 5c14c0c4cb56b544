#include "elements/magnets/constant_field.hpp"

#include <typeinfo>

#include "elements/magnets/drift.hpp"

bool ConstantField::is_field_free() const {
    const StaticVector<3> zero;
    return static_Efield == zero && static_Bfield == zero;
}

void ConstantField::track0_chunk(Particle *first, Particle *last, int from, int to, int N, size_t thread) const {
    // Derived classes keep their own tracking unless they opt in.
    const std::type_info &type = typeid(*this);
    if ((type != typeid(ConstantField) && type != typeid(Drift)) || !is_field_free()) {
        Element::track0_chunk(first, last, from, to, N, thread);
        return;
    }
    drift_chunk(first, last, from, to, N, thread);
}

void ConstantField::drift_chunk(Particle *first, Particle *last, int from, int to, int N, size_t thread) const {
    const double L = length; // m; no caller overrides get_length
    const int dir = to >= from ? 1 : -1;
    const double z_from = step_position(L, from, N), z_to = step_position(L, to, N);
    const bool limited = shape != NONE && rx != -1.0 && ry != -1.0;
    for (Particle *p = first; p != last; ++p) {
        if (!p->is_valid())
            continue;
        if (!(p->Pc > 0.0)) { // the integrators' own rules for Pz <= 0
            track_particle(*p, from, to, N, thread);
            continue;
        }
        if (!limited) {
            p->drift(z_to - z_from);
            continue;
        }
        // On a straight line inside a convex aperture it is enough to test
        // the step ends: analytic tests each step's start, leapfrog also the
        // last end, the GSL steppers both ends of each step (lost at its start).
        for (int k = from; k != to; k += dir) {
            const double z = step_position(L, k, N), z_next = step_position(L, k + dir, N);
            if (!is_point_inside_aperture(p->x, p->y)) {
                p->lost_at(z);
                break;
            }
            Particle q = *p;
            q.drift(z_next - z);
            if (odeint_algorithm > LEAPFROG && !is_point_inside_aperture(q.x, q.y)) {
                p->lost_at(z);
                break;
            }
            *p = q;
            if (k + dir == to && odeint_algorithm == LEAPFROG && !is_point_inside_aperture(p->x, p->y))
                p->lost_at(z_next);
        }
    }
}
