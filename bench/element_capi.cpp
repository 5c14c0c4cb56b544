// C entries that track a beam through one element, for the benchmark scripts
// only (loaded through ctypes and linked with the library's static core; not
// part of the module). The module offers no call of one element's tracking
// by itself: a lattice adds its table rows and copies around every element.
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "beam/beam.hpp"
#include "collective_effects/beam_loading.hpp"
#include "core/hvx.hpp"
#include "elements/magnets/constant_field.hpp"
#include "elements/magnets/drift.hpp"
#include "elements/magnets/quadrupole.hpp"
#include "elements/magnets/sbend.hpp"
#include "elements/rf/rf_fieldmap_1d.hpp"

extern "C" {

void set_threads(size_t n) { HVX::number_of_threads = n; }

// n rows of (x, xp, y, yp, t, Pc) and a mass
void *beam_new(size_t n, const double *rows, double mass) {
    Bunch6d b(n);
    for (size_t i = 0; i < n; ++i) {
        const double *r = rows + 6 * i;
        Particle &p = b.get_particle(i);
        p = Particle(r[0], r[1], r[2], r[3], r[4], r[5]);
        p.mass = mass;
        p.Q = 1.0;
        p.N = 1.0;
    }
    return new Beam(b);
}

void beam_delete(void *beam) { delete static_cast<Beam *>(beam); }

void beam_assign(void *to, const void *from) { *static_cast<Beam *>(to) = *static_cast<const Beam *>(from); }

// (x, xp, y, yp, t, Pc) rows of the first bunch
void beam_rows(const void *beam, double *out) {
    const Bunch6d &b = (*static_cast<const Beam *>(beam))[0];
    for (size_t i = 0; i < b.size(); ++i) {
        const Particle &p = b.get_particle(i);
        double *r = out + 6 * i;
        r[0] = p.x, r[1] = p.xp, r[2] = p.y, r[3] = p.yp, r[4] = p.t, r[5] = p.Pc;
    }
}

// L in m through a drift cut into nsteps steps by the driver, within a
// circular aperture of radius m (none when <= 0)
void drift_element(void *beam, double L, size_t nsteps, double radius) {
    Drift d(L);
    d.set_nsteps(nsteps);
    if (radius > 0.0) {
        d.set_aperture(radius, radius, "circular");
        // A particle is then lost where a step's start or the exit finds it
        // outside, so N steps lose it where N one-step drifts do (the GSL
        // modes lose it at the start of a step that leaves, but at the exit).
        d.set_odeint_algorithm("analytic");
    }
    d.track_beam(*static_cast<Beam *>(beam), false);
}

// L m, P/Q MeV/c, K1 1/m^2
void quadrupole_element(void *beam, double L, double P_over_Q, double K1, size_t nsteps) {
    Quadrupole q(L, P_over_Q, K1);
    q.set_nsteps(nsteps);
    q.track_beam(*static_cast<Beam *>(beam), false);
}

// L m along the arc, angle rad, P/Q MeV/c
void sbend_element(void *beam, double L, double angle, double P_over_Q, size_t nsteps) {
    SBend b(L, angle, P_over_Q);
    b.set_nsteps(nsteps);
    b.track_beam(*static_cast<Beam *>(beam), false);
}

// L m through uniform static fields E (V/m) and B (T), cut into nsteps
// steps and moved by the integrator of the keyword; false for an unknown one
bool constant_field_element(void *beam, double L, const double *E, const double *B, size_t nsteps,
                            const char *algorithm) {
    ConstantField f(L);
    f.set_static_Efield(E[0], E[1], E[2]);
    f.set_static_Bfield(B[0], B[1], B[2]);
    f.set_nsteps(nsteps);
    // Each step whole, as the reference takes it: the default tolerance along
    // S would have rk4 size steps of its own.
    f.set_odeint_epsabs(std::numeric_limits<double>::infinity());
    if (!f.set_odeint_algorithm(algorithm))
        return false;
    f.track_beam(*static_cast<Beam *>(beam), false);
    return true;
}

// An RF cavity given by its on-axis Ez (n nodes, real and imaginary parts V/m,
// hz m apart, cubic between nodes) at frequency Hz, phase degrees and
// reference time t0 (c*t mm), cut into nsteps steps moved by the integrator of
// the keyword; false for an unknown one
bool rf_fieldmap_1d_cint_element(void *beam, const double *Ez_re, const double *Ez_im, size_t n, double hz,
                                 double frequency, double phid, double t0, size_t nsteps, const char *algorithm) {
    ComplexMesh1d Ez(n);
    for (size_t i = 0; i < n; ++i)
        Ez.elem(i) = Complex(Ez_re[i], Ez_im[i]);
    RF_FieldMap_1d_CINT m(Ez, hz, -1.0, frequency, 1.0);
    m.set_phid(phid);
    m.set_t0(t0);
    m.set_nsteps(nsteps);
    if (!m.set_odeint_algorithm(algorithm))
        return false;
    m.track_beam(*static_cast<Beam *>(beam), false);
    return true;
}

void drift_bunch(void *beam, double L) { (*static_cast<Beam *>(beam))[0].drift(L); }

// A line of drifts and quadrupoles passed element by element, each by its own
// tracking alone: what a lattice does less its rows (and frame changes,
// which elements in their nominal places skip).
void *line_new() { return new std::vector<std::shared_ptr<Element>>; }
void line_delete(void *line) { delete static_cast<std::vector<std::shared_ptr<Element>> *>(line); }
// L m; a quadrupole of K1 1/m^2 at P/Q MeV/c when K1 is not 0, else a drift
void line_append(void *line, double L, double P_over_Q, double K1) {
    auto &elements = *static_cast<std::vector<std::shared_ptr<Element>> *>(line);
    if (K1 != 0.0)
        elements.push_back(std::make_shared<Quadrupole>(L, P_over_Q, K1));
    else
        elements.push_back(std::make_shared<Drift>(L));
}
void line_track(const void *line, void *beam) {
    for (const auto &e : *static_cast<const std::vector<std::shared_ptr<Element>> *>(line))
        e->track_beam(*static_cast<Beam *>(beam), false);
}

// A constant-impedance travelling-wave structure of ncells cells at 3 GHz.
void *beam_loading_new(size_t ncells, double vg) {
    Mesh1d Q(1), r_Q(1), v(1);
    Q.elem(0) = 1e4, r_Q.elem(0) = 5e7, v.elem(0) = vg;
    return new BeamLoading(ncells, 3e9, 2.0 * 3.141592653589793 / 3.0, Q, r_Q, v);
}
void beam_loading_delete(void *bl) { delete static_cast<BeamLoading *>(bl); }
// The wake-function sums by the literal bicubic loops (the march included).
double beam_loading_literal_wake(const void *bl) {
    return static_cast<const BeamLoading *>(bl)->wake_function_reference()[1];
}

} // extern "C"
