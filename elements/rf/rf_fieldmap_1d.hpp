#ifndef HALVEX_ELEMENTS_RF_RF_FIELDMAP_1D_HPP
#define HALVEX_ELEMENTS_RF_RF_FIELDMAP_1D_HPP

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "elements/fieldmaps/map_window.hpp"
#include "elements/rf/on_axis_leapfrog.hpp"
#include "elements/rf/rf_field.hpp"
#include "numerics/mesh_cint.hpp"
#include "numerics/mesh_lint.hpp"

// What the RF field maps add to the phase of RF_Field: a power scaling, a
// direction of the time dependence and a uniform static magnetic field.
// amplitude = sqrt(P_actual / P_map) e^{i phi} is kept current by every setter.
struct RF_MapScale {
    double direction = 0.0;        // -1, 0 (static field) or +1: any number's sign, NaN's -1
    double P_map = 0.0;            // any power unit: RF_Field::P_map_domain
    double P_actual = 0.0;         // same unit: RF_Field::P_actual_domain
    Complex amplitude;             // 1
    StaticVector<3> static_Bfield; // T

    // 0 for 0 (-0 included), +1 above, -1 otherwise (NaN included).
    static double sign_of(double d) { return d == 0.0 ? 0.0 : (d > 0.0 ? 1.0 : -1.0); }
    void set_direction(double d) { direction = sign_of(d); }
    double get_direction() const { return direction; }
    double get_P_map() const { return P_map; }
    double get_P_actual() const { return P_actual; }
    const StaticVector<3> &get_static_Bfield() const { return static_Bfield; }

protected:
    // What a map's constructor takes, refused in the name of `owner` before anything changes.
    static void check_map_numbers(const char *owner, double hz_, double length, double frequency, double P_map_,
                                  double P_actual_) { // m, m, Hz, W, W
        fieldmap::check_mm(fieldmap::hz_domain, owner, hz_);
        fieldmap::check_length(owner, length);
        RF_Field::map_frequency_domain.check(owner, frequency);
        RF_Field::P_map_domain.check(owner, P_map_);
        RF_Field::P_actual_domain.check(owner, P_actual_);
    }
    void set_scale(double direction_, double P_map_, double P_actual_) {
        direction = sign_of(direction_);
        P_map = P_map_, P_actual = P_actual_;
        amplitude = Complex(std::sqrt(P_actual / P_map));
    }
    void refresh_amplitude(double phi) { // rad
        const double s = std::sqrt(P_actual / P_map);
        amplitude = Complex(s * std::cos(phi), s * std::sin(phi));
    }
    // amplitude e^{i direction omega (t - t0)}.
    Complex time_factor(double omega, double t, double t0) const { // rad/mm, c*t mm
        const double theta = (direction * omega) * (t - t0);
        return amplitude * Complex(std::cos(theta), std::sin(theta));
    }
    static ComplexFieldPair nan_field() {
        const Complex nan(std::numeric_limits<double>::quiet_NaN());
        ComplexFieldPair F;
        for (size_t k = 0; k < 3; k++)
            F.first[k] = nan, F.second[k] = nan;
        return F;
    }
    void add_static_Bfield(ComplexFieldPair &F) const {
        for (size_t k = 0; k < 3; k++)
            if (static_Bfield[k] != 0.0)
                F.second[k].re += static_Bfield[k];
    }
};

// The overriding setters of phase, power and uniform field that
// every RF field map shares; owner_name() names the class in refusals.
#define HVX_RF_MAP_SCALE_SETTERS                                                                                 \
    void set_P_map(double P) override {                                                                         \
        RF_Field::P_map_domain.check(owner_name(), P);                                                           \
        P_map = P, refresh_amplitude(phi);                                                                      \
    }                                                                                                           \
    void set_P_actual(double P) override {                                                                      \
        RF_Field::P_actual_domain.check(owner_name(), P);                                                        \
        P_actual = P, refresh_amplitude(phi);                                                                   \
    }                                                                                                           \
    void check_new_frequency(double f) const override { RF_Field::map_frequency_domain.check(owner_name(), f); } \
    void set_static_Bfield(double Bx, double By, double Bz) { /* T */                                           \
        HVX::require_finite_field(Bx, By, Bz, owner_name(), "static magnetic field", "T");                      \
        static_Bfield = StaticVector<3>(Bx, By, Bz);                                                            \
    }                                                                                                           \
    void set_phi(double p) override { phi = p, refresh_amplitude(phi); }                                        \
    void set_phid(double deg) override { phi = (rf::pi * deg) / 180.0, refresh_amplitude(phi); }

// Gaussian smoothing of complex on-axis nodes, the profile mirrored about
// half a node step beyond each end: out[j] = sum_d in[j - d] exp(-(d/w)^2) / S
// over the mirrored sequence of period 2n, w in node steps. false when FFTW
// cannot plan (out untouched).
bool smooth_mirrored(const ComplexMesh1d &in, double w, ComplexMesh1d &out);

// An RF cavity mode known by its complex Ez on the axis. Off the axis the
// paraxial expansion of an axisymmetric TM field to third order in r:
//   Er = -(r/2) Ez' + (r^3/16)(Ez''' + k^2 Ez'),  Ez(r) = Ez - (r^2/4)(Ez'' + k^2 Ez),
//   Btheta = (i k r / 2c)(Ez - (r^2/8)(Ez'' + k^2 Ez)),
// k = omega, time factor e^{i direction omega (t - t0)}. M is
// ComplexMesh1d_LINT (Ez'' = Ez''' = 0: a first-order map) or ComplexMesh1d_CINT.
template <class M> class RF_FieldMap_1d : public RF_Element<RF_FieldMap_1d<M>>, public RF_MapScale {
public:
    static constexpr const char *class_name = "RF_FieldMap_1d";
    static constexpr const char *python_name =
        std::is_same_v<M, ComplexMesh1d_CINT> ? "RF_FieldMap_1d_CINT" : "RF_FieldMap_1d";
    // The class that refusals name: a map built on this one names itself.
    virtual const char *owner_name() const { return python_name; }
    using RF_Field::omega;
    using RF_Field::phi;

    // Every number 0 and two meshes of 4 zero nodes: a zero field.
    RF_FieldMap_1d() = default;
    RF_FieldMap_1d(const ComplexMesh1d &Ez_, double hz_, double length, double frequency, double direction_,
                   double P_map_ = 1.0, double P_actual_ = 1.0) // V/m, m, m, Hz, sign, W, W
        : Ez_raw(Ez_) {
        if (Ez_.size() == 0)
            throw std::invalid_argument("Ez: the on-axis mesh has no nodes");
        check_map_numbers(python_name, hz_, length, frequency, P_map_, P_actual_);
        omega = rf::omega_from_frequency(frequency);
        hz = 1000.0 * hz_, z0 = 0.0;
        set_scale(direction_, P_map_, P_actual_);
        set_smooth(0.0);
        this->nsteps = Ez.size() - 1;
        set_length(length);
    }

    HVX_RF_MAP_SCALE_SETTERS

    double get_length() const override { return (z1 - z0) / 1000.0; } // m
    void set_length(double L) override { // m
        fieldmap::check_length(owner_name(), L);
        z1 = L < 0.0 ? (double(Ez.size()) - 1.0) * hz : z0 + 1000.0 * L;
    }

    FieldScales field_scales() const override {
        // its off-axis field steps at each node
        FieldScales s = this->rf_scales(hz / 4.0, Ez_peak * std::hypot(amplitude.re, amplitude.im));
        s.nodes = hz, s.node0 = -z0, s.node_count = Ez.size(), s.jumps = true; // off the axis, from the profile's slope
        s.B = norm(static_Bfield);
        if (Ez_peak * std::hypot(amplitude.re, amplitude.im) == 0.0)
            return RF_Field::without_pattern(s, s.B);
        return s;
    }
    double get_hz() const { return hz / 1000.0; }                                               // m
    void set_hz(double h) { fieldmap::check_mm(fieldmap::hz_domain, owner_name(), h), hz = 1000.0 * h; }    // m
    double get_z0() const { return z0 / 1000.0; }                                               // m
    void set_z0(double z) { fieldmap::check_mm(fieldmap::z0_domain, owner_name(), z), z0 = 1000.0 * z; }    // m
    double get_z1() const { return z1 / 1000.0; }                                               // m
    void set_z1(double z) { fieldmap::check_mm(fieldmap::z1_domain, owner_name(), z), z1 = 1000.0 * z; }    // m
    double get_nz() const { return double(Ez.size()); }
    const M &get_Ez() const { return Ez; }
    double get_smooth() const { return smooth; } // node steps

    // Smooths Ez_raw into Ez (width in node steps); 0 restores the raw nodes.
    void set_smooth(double w) {
        fieldmap::smooth_domain.check(owner_name(), w);
        smooth = w;
        if (w == 0.0)
            Ez = M(Ez_raw);
        else if (ComplexMesh1d out; smooth_mirrored(Ez_raw, w, out))
            Ez = M(out);
        Ez_peak = RF_Field::largest_phasor(Ez.data(), Ez.size());
    }

    ComplexFieldPair get_field_complex(double x, double y, double z, double t) const override {
        this->warn_if_t0_unset();
        if (std::isnan(x) || std::isnan(y) || std::isnan(z))
            return nan_field();
        ComplexFieldPair F;
        double zm;
        if (!fieldmap::map_z(z, z0, z1, zm))
            return F;
        const double u = zm / hz; // node coordinate
        F.second = ComplexVector3(Complex(static_Bfield[0]), Complex(static_Bfield[1]), Complex(static_Bfield[2]));
        if (!std::isfinite(u))
            return F; // no spacing: no node to read
        const Complex Phi = time_factor(omega, t, this->get_t0());
        const Complex E0 = Ez(u);
        if (x == 0.0 && y == 0.0) {
            F.first[2] = E0 * Phi;
            return F;
        }
        const Complex E1 = slope(u) / hz, E2 = Ez.deriv2(u) / (hz * hz), E3 = third(u) / (hz * hz * hz);
        const double r2 = x * x + y * y;
        const double k2 = direction != 0.0 ? omega * omega : 0.0; // 1/mm^2
        const Complex G = (E1 * (k2 * r2 * 0.0625 - 0.5) + E3 * (r2 * 0.0625)) * Phi;
        F.first[0] = G * x, F.first[1] = G * y;
        F.first[2] = (E0 * (1.0 - k2 * r2 * 0.25) - E2 * (r2 * 0.25)) * Phi;
        const Complex H = (E0 * (0.5 - k2 * r2 * 0.0625) - E2 * (r2 * 0.0625)) * Complex(0.0, direction * omega) *
                          Phi / HVX::clight; // T/mm
        F.second[0] += H * (-y), F.second[1] += H * x;
        return F;
    }

    // Leapfrog through this map (not a derived one, which may change the
    // field) runs the on-axis kernel: the map is read once per step position
    // of the call rather than once per particle and step.
    void track0_initialize(Beam &beam, bool backward) override {
        RF_Element<RF_FieldMap_1d<M>>::track0_initialize(beam, backward);
        slice_axis();
    }
    using RF_Element<RF_FieldMap_1d<M>>::track0_initialize;
    void track0_finalize(Beam &beam, bool backward) override {
        axis_slices.clear();
        axis_steps = 0;
        GenericField::track0_finalize(beam, backward);
    }
    using GenericField::track0_finalize;
    size_t pass_granule() const override { return axis_steps ? on_axis_lanes : 1; }
    void track0_chunk(Particle *first, Particle *last, int from, int to, int N, size_t thread) const override {
        const double t0 = this->get_t0();
        const int m = this->substeps(N); // leapfrog's own steps in each of the element's
        if (axis_steps != uint64_t(m) * uint64_t(N) || this->t0_is_unset() || !std::isfinite(t0) ||
            !this->same_substeps(first, last, N)) {
            Element::track0_chunk(first, last, from, to, N, thread);
            return;
        }
        const OnAxisLeapfrog map{axis_slices.empty() ? nullptr : axis_slices.data(),
                                 [](const void *self, int k, OnAxisSlice &out) {
                                     const RF_FieldMap_1d &e = *static_cast<const RF_FieldMap_1d *>(self);
                                     e.slice(uint64_t(k), e.axis_steps, out);
                                 },
                                 this,
                                 m * N,
                                 this->get_length(),
                                 direction * omega,
                                 t0,
                                 direction != 0.0 ? omega * omega : 0.0,
                                 -(direction * omega) / HVX::clight,
                                 static_Bfield != StaticVector<3>(),
                                 this->pass_scales.period != FieldScales::none,
                                 static_cast<const Aperture &>(*this)};
        struct Call {
            const RF_FieldMap_1d *self;
            int from, to, N;
            size_t thread;
        } call{this, from, to, N, thread};
        const ParticleFallback fallback{[](const void *c, Particle &p) {
                                            const Call &k = *static_cast<const Call *>(c);
                                            k.self->track_particle(p, k.from, k.to, k.N, k.thread);
                                        },
                                        &call};
        track_on_axis_leapfrog(map, first, last, m * from, m * to, fallback);
    }

protected:
    // Up to this many steps (6 MB) the slices are made once a call; beyond,
    // each block of particles makes them as it goes.
    static constexpr uint64_t max_axis_slices = uint64_t(1) << 16;
    std::vector<OnAxisSlice> axis_slices; // one per step position of the call in progress
    uint64_t axis_steps = 0;               // the kernel's steps in the call in progress; 0: no kernel

    // The field on the axis at step position k of N, the amplitude folded
    // in: all 0 outside the map's window. False at a NaN node.
    bool slice(uint64_t k, uint64_t N, OnAxisSlice &s) const {
        s = OnAxisSlice();
        s.z = step_position(this->get_length(), int(k), int(N));
        double zm;
        if (!fieldmap::map_z(1000.0 * s.z, z0, z1, zm))
            return true;
        s.B = static_Bfield;
        const double u = zm / hz;
        if (!std::isfinite(u))
            return true;
        const Complex E[4] = {Ez(u) * amplitude, slope(u) / hz * amplitude, Ez.deriv2(u) / (hz * hz) * amplitude,
                              third(u) / (hz * hz * hz) * amplitude};
        double *out[4] = {s.E0, s.E1, s.E2, s.E3};
        bool finite = true;
        for (int j = 0; j < 4; ++j) {
            out[j][0] = E[j].re, out[j][1] = E[j].im;
            finite &= std::isfinite(E[j].re) && std::isfinite(E[j].im);
        }
        return finite;
    }

    // Prepares the kernel for the coming call; none where it does not apply.
    void slice_axis() {
        axis_slices.clear();
        axis_steps = 0;
        const uint64_t N = this->step_count() * uint64_t(this->substeps(int(this->step_count())));
        if (typeid(*this) != typeid(RF_FieldMap_1d) || this->odeint_algorithm != Parallel_ODE_Solver::LEAPFROG ||
            N > uint64_t(std::numeric_limits<int>::max() / 2))
            return;
        if (!(std::isfinite(amplitude.re) && std::isfinite(amplitude.im) && std::isfinite(direction * omega * omega)))
            return;
        axis_steps = N;
        if (N > max_axis_slices)
            return; // a NaN field met on the way hands the particle to the integration
        axis_slices.resize(N + 1);
        for (uint64_t k = 0; k <= N; ++k)
            if (!slice(k, N, axis_slices[k])) {
                axis_slices.clear(); // a NaN node: the integration's own rules for it
                axis_steps = 0;
                return;
            }
    }

    // Ez' and Ez''' per node step, which jump at the nodes (the linear
    // scheme's slope, the cubic's third derivative): the default steps end there.
    Complex slope(double u) const { return mean_at_nodes(u, Ez.size(), [&](double v) { return Ez.deriv(v); }); }
    Complex third(double u) const { return mean_at_nodes(u, Ez.size(), [&](double v) { return Ez.deriv3(v); }); }

    ComplexMesh1d Ez_raw; // V/m, as given: the source of every smoothing
    M Ez;                 // V/m, the nodes evaluated
    double hz = 0.0;      // mm, node spacing: fieldmap::hz_domain
    double z0 = 0.0;      // mm, mesh position of the entrance
    double z1 = 0.0;      // mm, mesh position of the exit
    double smooth = 0.0;  // node steps: fieldmap::smooth_domain
    double Ez_peak = 0.0; // V/m, the largest |Ez| node at P_actual = P_map
};

using RF_FieldMap_1d_LINT = RF_FieldMap_1d<ComplexMesh1d_LINT>;
using RF_FieldMap_1d_CINT = RF_FieldMap_1d<ComplexMesh1d_CINT>;

#endif
