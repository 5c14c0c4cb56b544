#ifndef HALVEX_ELEMENTS_INTEGRATORS_TIME_DEPENDENT_FIELD_HPP
#define HALVEX_ELEMENTS_INTEGRATORS_TIME_DEPENDENT_FIELD_HPP

#include <atomic>
#include <memory>
#include <mutex>

#include "core/parameter_checks.hpp"
#include "elements/integrators/generic_field.hpp"

// A field element whose field depends on time, with a reference time t0 that
// is unset, set, or followed from another such field. An unset t0 is taken
// from the first field evaluation, which may happen on any worker thread.
class TimeDependent_Field : public GenericField {
public:
    enum T0State : int { T0_UNSET = 0, T0_SET = 1, T0_SYNCHRONIZED = 2 };

    // Read by every evaluation while one thread may set them: atomic. t0 is
    // stored before the state, so a reader that sees T0_SET sees the value.
    mutable std::atomic<int> t0_state{T0_UNSET};
    mutable std::atomic<double> t0{0.0}; // c*t, mm
    // A reference time that is not finite puts every phase, and every screen's window, at NaN.
    static constexpr HVX::Domain t0_domain{"t0", "mm/c", HVX::Range::finite};
    std::shared_ptr<TimeDependent_Field> t0_partner; // kept when the state changes again

    // Serialises the lazy setting of t0 of every time-dependent field.
    static std::mutex mutex;

protected:
    // `owner` names the class built, in a refusal of the length.
    TimeDependent_Field(double length, const char *owner) : GenericField(length) { // m
        length_domain.check(owner, length);
    }

public:

    explicit TimeDependent_Field(double length = 0.0) : TimeDependent_Field(length, "TimeDependent_Field") {} // m
    TimeDependent_Field(const TimeDependent_Field &other);
    TimeDependent_Field &operator=(const TimeDependent_Field &other);

    std::shared_ptr<Element> clone() const override { return std::make_shared<TimeDependent_Field>(*this); }

    void set_t0(double t) { // c*t, mm
        if (!t0_domain.admits(t))
            t0_domain.check(class_name_of().c_str(), t);
        store_t0(t);
    }
    // What the library finds itself (a beam's arrival, a crest), taken as it is.
    void store_t0(double t) { // c*t, mm
        t0.store(t);
        t0_state.store(T0_SET);
    }
    double get_t0() const; // c*t, mm, at the end of the partner chain
    virtual void unset_t0() {
        t0.store(0.0);
        t0_state.store(T0_UNSET);
    }
    virtual bool t0_is_synchronized() const { return t0_state.load() == T0_SYNCHRONIZED; }
    virtual bool t0_is_set() const { return t0_state.load() == T0_SET; }
    virtual bool t0_is_unset() const { return t0_state.load() == T0_UNSET; }
    // Follows other's t0. Itself: nothing; null, or a link that would close a
    // cycle: an error line and nothing changes.
    void synchronize_with(std::shared_ptr<TimeDependent_Field> other);

    bool needs_autophase() const override { return t0_is_unset(); }

    // What autophasing asks of an oscillating (RF) field, which overrides
    // these: its angular frequency in rad per mm/c (0: the field does not
    // oscillate, its t0 is the beam's arrival; NaN counts as oscillating) and
    // its phase in degrees, set to 0 while the crest is sought.
    virtual double get_omega() const { return 0.0; }
    virtual double get_phid() const { return 0.0; }
    virtual void set_phid(double) {}

    using Element::get_field;
    FieldPair get_field(double x, double y, double z, double t) const override;

protected:
    // The first evaluation of an unset field sets t0 = t (c*t, mm); derived
    // fields call it before computing their own field.
    void take_t0_from(double t) const;
};

#endif
