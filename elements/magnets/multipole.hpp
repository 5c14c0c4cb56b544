#ifndef HALVEX_ELEMENTS_MAGNETS_MULTIPOLE_HPP
#define HALVEX_ELEMENTS_MAGNETS_MULTIPOLE_HPP

#include <complex>
#include <memory>
#include <vector>

#include "elements/integrators/generic_field.hpp"
#include "elements/magnets/magnet_checks.hpp"
#include "elements/magnets/static_fields.hpp"

// A straight hard-edged multipole, By + i Bx = sum cn (x + i y)^n / n! / L
// (x, y in m). Thick: integrated through its field; length 0: a thin kick.
class Multipole : public GenericField, public StaticFields {
public:
    using Coefficients = std::vector<std::complex<double>>;
    // cn: integral of d^n By/dx^n + i d^n Bx/dx^n on the axis, T m^(1-n);
    // the one list that defines the field.
    Coefficients BnL;
    // 1/m^n, the normalised list last given or computed: what autophasing
    // turns into BnL once the beam's rigidity is known.
    mutable Coefficients KnL;

    static constexpr const char *class_name = "Multipole";

    explicit Multipole(double L = 0.0, const Coefficients &Bn = {}); // m, T/m^n
    Multipole(double L, double P_over_Q, const Coefficients &K);    // m, MeV/c, 1/m^n

    // A coefficient that is not finite, or an infinite P/Q, is refused
    // (std::invalid_argument) in the name of `owner` before anything
    // changes: the Python wrappers pass the class the user knows.
    void set_Bn(const Coefficients &Bn, const char *owner = class_name); // T/m^n, times the present length
    Coefficients get_Bn() const;
    // Sn = 299.792458 conj(cn), MeV/c m^-n for unit charge
    void set_strengths(const Coefficients &S, const char *owner = class_name);
    Coefficients get_strengths() const;
    void set_KnL(double P_over_Q, const Coefficients &K, const char *owner = class_name);
    // At P/Q = NaN while a coefficient is NaN: the stored list; otherwise the
    // list at P/Q, which is also stored.
    Coefficients get_KnL(double P_over_Q) const;

    bool needs_autophase() const override;
    std::shared_ptr<Element> clone() const override { return std::make_shared<Multipole>(*this); }

    using Element::get_field;
    FieldPair get_field(double x, double y, double z, double t) const override;
    // Uniform along its body: the turning in its dipole and the focusing by
    // its gradient (BnL in T m^(1-n)).
    FieldScales field_scales() const override {
        FieldScales s;
        if (length > 0.0) {
            s.B = std::abs(BnL.size() > 0 ? BnL[0] : 0.0) / length + norm(static_Bfield);
            // Every order's gradient where the beam may be (the bore, else
            // 10 mm): a sextupole or octupole alone focuses there too.
            const double r = (is_limited() ? std::max(rx, ry) : 10.0) / 1000.0; // m
            double reach = 1.0;                                                // r^(n-1) / (n-1)!
            for (size_t n = 1; n < BnL.size(); ++n, reach *= r / double(n)) {
                s.G += std::abs(BnL[n]) * reach / length / 1000.0;
                s.nonlinear |= n > 1 && BnL[n] != 0.0;
            }
        }
        s.E = norm(static_Efield);
        return s;
    }
    void track0(Particle &p, int step_from, int step_to, int nsteps_total, size_t thread) const override;
    void track0_chunk(Particle *first, Particle *last, int step_from, int step_to, int nsteps_total,
                      size_t thread) const override;
    void track0_steady_chunk(Particle *first, Particle *last, int step_from, int step_to, int nsteps_total,
                             size_t thread, const SteadyKinematics &steady) const override;
    // A thin one kicks each particle by itself; a thick one without a field
    // moves it as a drift.
    bool moves_by_tiles() const override { return (length == 0.0 || is_field_free()) && !end_fields; }
    bool moves_columns() const override { return length == 0.0 && moves_by_tiles(); }
    bool track_columns(const TileColumns &c, size_t first, size_t last, bool backward, size_t thread,
                       const SteadyKinematics &steady, uint64_t k0, uint64_t k1, bool exit) const override;

protected:
    // Refuses a length that is not finite in the name of `owner`, the class
    // whose constructor was called.
    Multipole(double L, const char *owner);

private:
    bool is_field_free() const;
    void track_chunk(Particle *first, Particle *last, int from, int to, int N, size_t thread,
                     const SteadyKinematics *steady) const;
};

#endif
