/*
 * Keeps a field's reference time, either its own or that of the field at the end of a chain of
 * partners. An evaluation first lets an unset t0 take the time it was called with, under one mutex
 * for all such fields, and skips the lock once t0 is no longer unset.
 */
#include "elements/integrators/time_dependent_field.hpp"

std::mutex TimeDependent_Field::mutex;

TimeDependent_Field::TimeDependent_Field(const TimeDependent_Field &other)
    : GenericField(other), t0_state(other.t0_state.load()), t0(other.t0.load()), t0_partner(other.t0_partner) {}

TimeDependent_Field &TimeDependent_Field::operator=(const TimeDependent_Field &other) {
    if (this == &other)
        return *this;
    GenericField::operator=(other);
    t0.store(other.t0.load());
    t0_state.store(other.t0_state.load());
    // The partner is shared, not cloned: the copy follows the same field as its source.
    t0_partner = other.t0_partner;
    return *this;
}

double TimeDependent_Field::get_t0() const {
    const TimeDependent_Field *f = this;
    while (f->t0_is_synchronized() && f->t0_partner)
        f = f->t0_partner.get();
    return f->t0.load();
}

void TimeDependent_Field::synchronize_with(std::shared_ptr<TimeDependent_Field> other) {
    if (other.get() == this)
        return;
    if (!other) {
        HVX::error() << "TimeDependent_Field::synchronize_with: no field to follow\n";
        return;
    }
    // A cycle would keep get_t0 walking without end. If A follows B, B.synchronize_with(A) finds B
    // as A's partner and stops before anything is stored.
    for (const TimeDependent_Field *f = other.get(); f && f->t0_is_synchronized(); f = f->t0_partner.get())
        if (f->t0_partner.get() == this) {
            HVX::error() << "TimeDependent_Field::synchronize_with: the link would close a cycle of synchronized fields\n";
            return;
        }
    t0_partner = std::move(other);
    t0_state.store(T0_SYNCHRONIZED);
}

void TimeDependent_Field::take_t0_from(double t) const {
    if (!t0_is_unset())
        return;
    // Blocking: a thread that finds the lock held waits for the winner, then
    // sees t0 set under the re-check.
    std::lock_guard<std::mutex> lock(mutex);
    if (t0_state.load() == T0_UNSET) {
        t0.store(t);
        t0_state.store(T0_SET);
    }
}

FieldPair TimeDependent_Field::get_field(double x, double y, double z, double t) const {
    take_t0_from(t);
    return Element::get_field(x, y, z, t);
}
