#ifndef HALVEX_ELEMENTS_RF_RF_FIELD_HPP
#define HALVEX_ELEMENTS_RF_RF_FIELD_HPP

#include <algorithm>
#include <cmath>
#include <memory>
#include <type_traits>
#include <utility>

#include "beam/beam.hpp"
#include "core/hvx.hpp"
#include "core/parameter_checks.hpp"
#include "elements/integrators/time_dependent_field.hpp"
#include "numerics/fftw_types.hpp"
#include "numerics/static_vector.hpp"

using Complex = fftwComplex<double>;
using ComplexVector3 = StaticVector<3, Complex>;
using ComplexFieldPair = std::pair<ComplexVector3, ComplexVector3>; // E V/m, B T

namespace rf {
inline constexpr double two_pi = 6.283185307179586;
inline constexpr double pi = 3.141592653589793;
inline constexpr double c_mm = 2.99792458e11; // mm/s
// Radius (mm) times frequency (Hz) of the TM010 pillbox: 2.40483 c / (2 pi).
inline constexpr double tm010_radius_times_f = 114742739792.8778;
// Below this Bessel argument the small-argument limits replace x^-1 forms.
inline constexpr double small_bessel_argument = 4.2146848510894035e-8;

inline double omega_from_frequency(double f) { return (f * two_pi) / c_mm; } // Hz -> rad/mm
inline double frequency_from_omega(double w) { return c_mm * w / two_pi; }    // rad/mm -> Hz
} // namespace rf

// The base of the time-harmonic RF elements: a field pattern oscillating as
// e^{i psi}, psi = omega (t - t0) + phi, with t in c*t mm.
class RF_Field : public TimeDependent_Field {
public:
    double phi = 0.0;   // rad
    double omega = 0.0; // rad per mm of c*t

    std::shared_ptr<Element> clone() const override { return std::make_shared<RF_Field>(*this); }

    // Unset t0 and a frequency other than 0 (NaN included).
    bool needs_autophase() const override { return t0_is_unset() && get_frequency() != 0.0; }

    // Only the field maps keep a power; their field scales as sqrt(P_actual / P_map),
    // so P_map must be above 0 and P_actual not below 0 (0: the field off).
    static constexpr HVX::Domain P_map_domain{"P_map", "W", HVX::Range::finite_positive};
    static constexpr HVX::Domain P_actual_domain{"P_actual", "W", HVX::Range::finite_nonnegative};
    // A field map's frequency; 0 is a static field, a negative one turns its time dependence.
    static constexpr HVX::Domain map_frequency_domain{"RF frequency", "Hz", HVX::Range::finite};
    virtual void set_P_map(double) {}    // W
    virtual void set_P_actual(double) {} // W
    virtual void set_phi(double p) { phi = p; }                 // rad
    virtual void set_phid(double deg) { phi = (deg * rf::pi) / 180.0; } // degrees
    // Same signatures as the oscillating-field hooks that autophasing asks of
    // a time-dependent field: these answer them for every RF element.
    double get_omega() const { return omega; }                  // rad per mm of c*t
    double get_phid() const { return 180.0 * phi / rf::pi; }    // degrees
    double get_phi() const { return phi; }                      // rad
    double get_period() const { return rf::two_pi / omega; }    // c*t, mm
    double get_frequency() const { return rf::frequency_from_omega(omega); } // Hz
    void set_frequency(double f) { omega = rf::omega_from_frequency(f); }    // Hz; derived state is not refreshed
    // Refuses (std::invalid_argument) a new frequency (Hz) that the element's
    // constructor would refuse: what set_frequency stores must be what a
    // constructor could have. The field maps take any.
    virtual void check_new_frequency(double) const {}

    // A 24th of its period a step, and `step_mm` of path: a step's share of
    // the length over which its pattern changes.
    // `peak`: the peak electric field (V/m; 0: unknown), with the magnetic
    // field it brings, of the order of its over c unless `peak_B` (T) is given.
    FieldScales rf_scales(double step_mm, double peak = 0.0, double peak_B = -1.0) const {
        FieldScales s;
        if (omega != 0.0 && std::isfinite(omega))
            s.period = rf::two_pi / std::fabs(omega) / FieldScales::period_steps;
        s.length = step_mm;
        if (std::isfinite(peak))
            s.E_peak = std::fabs(peak), s.B_peak = std::fabs(peak) / 299792458.0;
        if (peak_B >= 0.0 && std::isfinite(peak_B))
            s.B_peak = peak_B;
        return s;
    }
    // Of scales `s`, what stays where the oscillating pattern's amplitude is
    // zero: the sides the field is known within, and a static magnetic
    // field of `static_B` T beside it, uniform. A field that is zero
    // everywhere bounds no step: a slow particle's beat through a cavity of
    // no amplitude took millions of steps, or lost it, where a drift takes
    // none.
    static FieldScales without_pattern(const FieldScales &s, double static_B = 0.0) {
        FieldScales o;
        o.x_lo = s.x_lo, o.x_hi = s.x_hi, o.y_lo = s.y_lo, o.y_hi = s.y_hi, o.radius = s.radius;
        o.B = static_B;
        return o;
    }
    // The largest magnitude of n phasor nodes (NaN ones skipped): the peak
    // of the field they oscillate to. A map finds it as its nodes are set.
    template <class Node> static double largest_phasor(const Node *nodes, size_t n) {
        double most = 0.0; // of the squares
        for (size_t i = 0; i < n; i++) {
            double sq = 0.0;
            if constexpr (std::is_same_v<Node, Complex>)
                sq = nodes[i].re * nodes[i].re + nodes[i].im * nodes[i].im;
            else
                for (const Complex &c : nodes[i])
                    sq += c.re * c.re + c.im * c.im;
            most = std::max(most, sq);
        }
        return std::sqrt(most);
    }
    FieldScales field_scales() const override { return rf_scales(TimeDependent_Field::field_scales().length); }

    // |F_k| of the real field, component by component.
    FieldPair get_field_abs(double x, double y, double z, double t) const;
    // The real field with zero imaginary parts; concrete elements give their phasor field.
    virtual ComplexFieldPair get_field_complex(double x, double y, double z, double t) const;
};

// Fixes an unset reference time at 0, the value an unset one reads as, for a
// scan of the field on the calling thread, and unsets it again on every exit:
// the scan's many evaluations then write no warning each.
class ScanTime {
    RF_Field &field;
    bool was_unset;

public:
    explicit ScanTime(RF_Field &f) : field(f), was_unset(f.t0_is_unset()) {
        if (was_unset)
            field.set_t0(0.0);
    }
    ~ScanTime() {
        if (was_unset)
            field.unset_t0();
    }
    ScanTime(const ScanTime &) = delete;
    ScanTime &operator=(const ScanTime &) = delete;
};

// The contract every concrete RF element keeps: the reference-time warning
// naming its class, t0 read along the synchronisation chain and never set by
// a field query, the real field as the real part of the complex one, and t0
// taken from the first bunch when tracking starts.
template <class Derived> class RF_Element : public RF_Field {
public:
    std::shared_ptr<Element> clone() const override {
        return std::make_shared<Derived>(static_cast<const Derived &>(*this));
    }

    using Element::get_field;
    FieldPair get_field(double x, double y, double z, double t) const override {
        return real_part(this->get_field_complex(x, y, z, t));
    }

    // A first bunch without a live particle (or no bunch) leaves t0 unset:
    // t0 = +inf would turn every later phasor into NaN.
    void track0_initialize(Beam &beam, bool backward) override {
        if (beam.size() > 0 && t0_is_unset()) { // a pass over the bunch only when it decides t0
            const double t_min = beam[0].get_t_min();
            if (std::isfinite(t_min))
                set_t0(t_min);
        }
        GenericField::track0_initialize(beam, backward);
    }
    using GenericField::track0_initialize;

protected:
    static FieldPair real_part(const ComplexFieldPair &F) {
        FieldPair r;
        for (size_t k = 0; k < 3; k++)
            r.first[k] = F.first[k].re, r.second[k] = F.second[k].re;
        return r;
    }
    // Writes the class's warning while t0 is unset and the frequency is not 0.
    void warn_if_t0_unset() const {
        if (get_frequency() != 0.0 && t0_is_unset())
            HVX::warning() << "the reference time 't0' is not set in " << Derived::class_name
                           << "(). Set it or use autophase() to have Halvex set it for you.\n";
    }
    // e^{i psi} at time t (c*t, mm).
    Complex phasor(double t) const {
        const double psi = (t - get_t0()) * omega + phi;
        return Complex(std::cos(psi), std::sin(psi));
    }
};

#endif
