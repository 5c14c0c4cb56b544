#ifndef HALVEX_ELEMENTS_MAGNETS_CONSTANT_FIELD_HPP
#define HALVEX_ELEMENTS_MAGNETS_CONSTANT_FIELD_HPP

#include "core/parameter_checks.hpp"
#include "elements/integrators/generic_field.hpp"

// A stretch of beam line filled with uniform static E and B fields over
// 0 <= z <= 1000 length mm (both ends included); no field outside.
class ConstantField : public GenericField {
public:
    StaticVector<3> static_Efield; // V/m
    StaticVector<3> static_Bfield; // T

    static constexpr const char *class_name = "ConstantField";

    explicit ConstantField(double length = 0.0) : ConstantField(length, class_name) {} // m

    std::shared_ptr<Element> clone() const override { return std::make_shared<ConstantField>(*this); }

    // A field that is not finite is refused (std::invalid_argument) in the
    // name of `owner`: the Python wrappers pass the class the user knows.
    void set_static_Efield(double Ex, double Ey, double Ez, const char *owner = class_name) { // V/m
        HVX::require_finite_field(Ex, Ey, Ez, owner, "static electric field", "V/m");
        static_Efield = StaticVector<3>(Ex, Ey, Ez);
    }
    void set_static_Bfield(double Bx, double By, double Bz, const char *owner = class_name) { // T
        HVX::require_finite_field(Bx, By, Bz, owner, "static magnetic field", "T");
        static_Bfield = StaticVector<3>(Bx, By, Bz);
    }
    const StaticVector<3> &get_static_Efield() const { return static_Efield; }
    const StaticVector<3> &get_static_Bfield() const { return static_Bfield; }

    using Element::get_field;
    FieldPair get_field(double x, double y, double z, double t) const override {
        if (z < 0.0 || z > 1000.0 * length)
            return {StaticVector<3>(), StaticVector<3>()};
        return {static_Efield, static_Bfield};
    }
    // Uniform: nothing to resolve but what the field does to the particle.
    FieldScales field_scales() const override {
        FieldScales s;
        s.B = norm(static_Bfield), s.E = norm(static_Efield);
        return s;
    }

    // Field-free stretches of an element with this class's field move in
    // closed form, with the losses each integrator would find, and analytic
    // mode has an inline kernel; a field of a derived class goes through the
    // integration.
    void track0_chunk(Particle *first, Particle *last, int step_from, int step_to, int nsteps_total,
                      size_t thread) const override;
    void track0_steady_chunk(Particle *first, Particle *last, int step_from, int step_to, int nsteps_total,
                             size_t thread, const SteadyKinematics &steady) const override;
    // A drift: each particle on its straight line.
    bool moves_by_tiles() const override { return is_plain() && is_field_free() && !end_fields; }
    // With an aperture, in one step: a straight line inside a convex
    // aperture at both ends stays inside it.
    bool moves_columns() const override { return moves_by_tiles() && (!is_limited() || step_count() == 1); }
    bool track_columns(const TileColumns &c, size_t first, size_t last, bool backward, size_t thread,
                       const SteadyKinematics &steady, uint64_t k0, uint64_t k1, bool exit) const override;

protected:
    // A length that is not finite is refused in the name of `owner`, the
    // class whose constructor was called.
    ConstantField(double length, const char *owner) : GenericField(length) { // m
        HVX::require_finite(length, owner, "length", "m");
    }
    // The steps that k0 and k1 of track_columns count.
    virtual uint64_t column_steps() const { return step_count(); }
    bool is_field_free() const;
    // Whether the element's field is this class's (no derived class gives a
    // get_field of its own): then it is the static fields, uniform inside.
    bool is_plain() const;
    RightHandSide right_hand_side() const override;
    // The analytic pusher step by step over a block of particles at a time:
    // the field and the step position once per block and step.
    void track_analytic_chunk(Particle *first, Particle *last, int step_from, int step_to, int nsteps_total) const;

private:
    // equations_of_motion with this class's field inline.
    static int uniform_equations_of_motion(double z, const double y[], double dydt[], void *params);
};

#endif
