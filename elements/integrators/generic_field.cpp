#include "elements/integrators/generic_field.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <optional>

#include <gsl/gsl_errno.h>

#include "beam/steady_kinematics.hpp"
#include "core/parallel.hpp"
#include "elements/integrators/lorentz_kick.hpp"
#include "elements/integrators/pushers.hpp"
#include "elements/integrators/step_types.hpp"
#include "numerics/mesh.hpp"

double step_position(double L, int k, int N) {
    if (k == 0)
        return 0.0;
    const int a = std::abs(k);
    if (a == N)
        return k > 0 ? L : -L;
    const int g = std::gcd(a, N);
    if (g >= 2)
        return L * double(k / g) / double(N / g);
    return L * k / N;
}

GenericField::GenericField(const GenericField &other)
    : Element(other), Parallel_ODE_Solver(other), integration_error(other.integration_error.load()),
      end_fields(other.end_fields), length(other.length), own_nsteps(other.own_nsteps) {}

GenericField &GenericField::operator=(const GenericField &other) {
    if (this == &other)
        return *this;
    Element::operator=(other);
    Parallel_ODE_Solver::operator=(other);
    integration_error = other.integration_error.load();
    end_fields = other.end_fields;
    length = other.length;
    own_nsteps = other.own_nsteps;
    return *this;
}

GenericField::~GenericField() { release_integrators(); }

void GenericField::release_integrators() {
    free_gsl_drivers();
    ode_systems.clear();
    ode_params.clear();
    pass_spans.clear();
    pass_histories.clear();
}

GenericField::History *GenericField::history_of(const Particle &p) const {
    for (const Span &s : pass_spans)
        if (&p >= s.first && &p < s.last) {
            const size_t i = s.offset + size_t(&p - s.first);
            return i < pass_histories.size() ? &pass_histories[i] : nullptr;
        }
    return nullptr; // a copy the pass made
}

void load_state(const Particle &p, double *y) {
    const double n = p.get_direction_norm();
    y[ODE_X] = p.x;
    y[ODE_Y] = p.y;
    y[ODE_T] = p.t;
    y[ODE_PX] = p.Pc * p.xp / n;
    y[ODE_PY] = p.Pc * p.yp / n;
    y[ODE_PZ] = 1000.0 * p.Pc / n;
    y[ODE_LIFETIME] = 0.0;
    y[ODE_SX] = p.Sx;
    y[ODE_SY] = p.Sy;
    y[ODE_SZ] = p.Sz;
}

void store_state(const double *y, bool magnetic_only, Particle &p) {
    p.x = y[ODE_X];
    p.y = y[ODE_Y];
    p.t = y[ODE_T];
    p.xp = 1000.0 * y[ODE_PX] / y[ODE_PZ];
    p.yp = 1000.0 * y[ODE_PY] / y[ODE_PZ];
    p.lifetime += y[ODE_LIFETIME];
    p.Sx = y[ODE_SX];
    p.Sy = y[ODE_SY];
    p.Sz = y[ODE_SZ];
    if (!magnetic_only)
        p.Pc = norm(y[ODE_PX], y[ODE_PY], y[ODE_PZ]);
}

void spin_rates(const double y[], const StaticVector<3> &E, const StaticVector<3> &cB, double Etot,
                const ODE_Params &P, double dydt[]) {
    const double a = P.anomalous_magnetic_moment;
    const StaticVector<3> beta = StaticVector<3>(y[ODE_PX], y[ODE_PY], y[ODE_PZ]) / Etot;
    const double gamma = Etot / P.mass;
    const StaticVector<3> Omega = (a + 1.0 / gamma) * cB - (a * gamma / (1.0 + gamma)) * dot(beta, cB) * beta -
                                  (a + 1.0 / (1.0 + gamma)) * cross(beta, E);
    const StaticVector<3> dS =
        cross(StaticVector<3>(y[ODE_SX], y[ODE_SY], y[ODE_SZ]), Omega) * (P.Q / P.mass / (beta[2] * 1e6));
    dydt[ODE_SX] = dS[0];
    dydt[ODE_SY] = dS[1];
    dydt[ODE_SZ] = dS[2];
}

// Inline in the right-hand side, which runs several times per particle and step.
[[gnu::always_inline]] inline int GenericField::field_of(double z, const double y[], const ODE_Params &P,
                                                        FieldPair &f) {
    const GenericField &element = *P.element;
    if (!element.is_point_inside_aperture(y[ODE_X], y[ODE_Y]))
        return GSL_EBADFUNC;
    // At the ends of a step the field is taken from inside it: a map whose
    // field jumps at nodes on which the steps end gives the cell crossed.
    const double a = P.step_from, b = P.step_to, near = 1e-9 * std::fabs(b - a);
    const int inward = b > a ? 1 : -1;
    const NodeSide side(std::fabs(z - b) <= near ? -inward : std::fabs(z - a) <= near ? inward : 0);
    // A stage on the exit is taken from just inside: 1000 L, or the driver's
    // t + h, may round past the element's own end, where a field that stops
    // there reads 0, and the step would lose its last stage's share.
    const double L_end = element.get_length(), on_end = 1e-12 * std::fabs(L_end);
    const double z_mm = std::fabs(z - L_end) <= on_end ? 1000.0 * (L_end - std::copysign(on_end, L_end)) : 1000.0 * z;
    f = element.get_field(y[ODE_X], y[ODE_Y], z_mm, y[ODE_T]);
    if (std::isnan(f.first[0])) {
        // A stage on the element's end may land a rounding error outside it:
        // a map that has no field there lends its edge value, so that the
        // particle is not lost for a point it never reaches.
        const double L = 1000.0 * element.get_length(); // mm
        const double zc = std::clamp(1000.0 * z, std::min(0.0, L), std::max(0.0, L));
        if (zc == 1000.0 * z)
            return GSL_EBADFUNC;
        f = element.get_field(y[ODE_X], y[ODE_Y], zc, y[ODE_T]);
        if (std::isnan(f.first[0]))
            return GSL_EBADFUNC;
    }
    return GSL_SUCCESS;
}

int GenericField::equations_of_motion(double z, const double y[], double dydt[], void *params) {
    ODE_Params &P = *static_cast<ODE_Params *>(params);
    FieldPair f;
    if (const int status = field_of(z, y, P, f)) {
        P.turned = false;
        return status;
    }
    // Where Pz is no longer positive in a field the particle has stopped or
    // turned round: the rates (1 / Pz) would push it on with their sign
    // changed. Without a field it only moves on its line.
    if (!(y[ODE_PZ] > 0.0) && (f.first[0] != 0.0 || f.first[1] != 0.0 || f.first[2] != 0.0 || f.second[0] != 0.0 ||
                               f.second[1] != 0.0 || f.second[2] != 0.0)) {
        P.turned = true;
        return GSL_EBADFUNC;
    }
    motion_rates(y, f.first, f.second, P, dydt);
    return GSL_SUCCESS;
}

void GenericField::track0(Particle &p, int step_from, int step_to, int nsteps_total, size_t thread) const {
    track_particle(p, step_from, step_to, nsteps_total, thread);
}

namespace {
// An integrator's step counted as the steps of a transfer map that cost as much.
constexpr uint64_t map_steps = 64;

// Whether the pass should stop before step k: looked at every 256 steps of a
// particle.
inline bool stopping_at(int k) {
    constexpr int looks = 255; // steps between two looks, less one
    return (k & looks) == 0 && HVX::pass_stopping((looks + 1) * map_steps);
}
} // namespace

namespace {
bool takes_fixed_steps(int algorithm) {
    return algorithm == Parallel_ODE_Solver::ANALYTIC || algorithm == Parallel_ODE_Solver::LEAPFROG ||
           algorithm == Parallel_ODE_Solver::YOSHIDA4;
}
// The power of its step that a scheme's error over a length grows by.
int error_order(int algorithm) {
    return algorithm == Parallel_ODE_Solver::LEAPFROG || algorithm == Parallel_ODE_Solver::RK2 ? 2
           : algorithm == Parallel_ODE_Solver::RK8PD                                          ? 8
                                                                                               : 4;
}
} // namespace

int GenericField::substeps(int N) const {
    const int n = std::max(N, 1), most = INT_MAX / n;
    // A step that is a whole number of the longest within rounding takes that number.
    const double need = std::ceil(1000.0 * std::fabs(get_length()) / n / pass_longest_substep * (1.0 - 1e-12));
    const int m = need > pass_substeps && need <= most ? int(need) : pass_substeps; // NaN: the pass's
    return std::max(1, std::min(m, most));
}

int GenericField::substeps(const Particle &p, int N) const {
    const int m = bounded_substeps(p, N);
    // A count the user raises above the element's own never takes fewer of
    // a fixed-step scheme's steps than the default's: each rounds up to the
    // bound, a user's 107 undulator steps by 6 to 642 of them where the
    // default's 50 take 650 (its error 1.06 times the default's).
    if (m == 0 || !takes_fixed_steps(pass_algorithm) || size_t(std::max(N, 1)) <= own_nsteps ||
        own_nsteps > size_t(INT_MAX))
        return m;
    const double by_default = double(bounded_substeps(p, int(own_nsteps))) * double(own_nsteps);
    const double need = std::ceil(by_default / std::max(N, 1));
    return need > m && need < double(INT_MAX / std::max(N, 1)) ? int(need) : m;
}

int GenericField::bounded_substeps(const Particle &p, int N) const {
    const int m = substeps(N);
    const FieldScales &s = pass_scales;
    // Where the scales say the field varies nowhere the uniform-field pusher
    // is exact at any step, in a field purely magnetic or purely electric:
    // its steps are then bounded by the turn alone, as the Runge-Kutta
    // schemes' there, so that the aperture is looked at as often (a
    // corrector's kick took 32 a step). The spin turns at the velocity where
    // a step starts, which these fields change: a particle that carries one
    // keeps the pass's steps, as in crossed fields; a field-free element
    // those of a drift.
    const bool exact = pass_algorithm == ANALYTIC && s.uniform() && s.has_field() &&
                       (s.E == 0.0 || s.B == 0.0) && std::isnan(p.anomalous_magnetic_moment);
    const bool by_turn = turn_bounds_steps() || exact;
    // rk2's error estimate is blind to a kick that grows as the particle
    // moves across the field (its stages see slopes that change linearly
    // along the step): a sextupole's single step passed whole, 3e-3 of its
    // kick off. It turns by no more than four Runge-Kutta shares, where its
    // third order keeps within 1e-3.
    if (!takes_fixed_steps(pass_algorithm) && pass_algorithm != RK2 && !by_turn)
        return m;
    if (pass_algorithm == ANALYTIC && s.uniform() && !exact)
        return m;
    // yoshida4's focusing, whose gradient the scales give at the bore (10
    // mm off where there is none), to twice its share: a sextupole's kick
    // there is then 6e-6 off.
    const double En = std::hypot(p.mass, p.Pc), beta = std::fabs(p.Pc) / En;
    const double turn = turn_share(by_turn);
    // The least energy an electric field can leave the particle over the
    // element (MeV, kinetic), a share of it where the field can stop it.
    const auto least = [&](double &T_low, double &P_low) {
        const double T = En - p.mass, spent = std::fabs(p.Q) * 1e-6 * s.E * std::fabs(get_length()); // MeV
        T_low = std::max(T - spent, std::min(turn, 3.0 * FieldScales::turn) * T);
        P_low = std::sqrt(T_low * (T_low + 2.0 * p.mass));
    };
    // A particle that a uniform field slows turns by more per mm the further
    // it goes, which even steps meet towards its end (at the momentum where
    // it enters, protons that an E along B slowed from 1 GeV/c by 40 % were
    // 1.2e-3 of the effect off with leapfrog, 1.1e-5 with yoshida4; U28+ at
    // 46 GeV/c 2.7e-5 with rk8pd). Their errors add up as the mean of the
    // turn per mm to the scheme's order over the way: they turn by their
    // share at the momentum of that mean, the momentum falling evenly to the
    // least (at the least itself slow muons took 1.8 times as long). Without
    // a magnetic field the turn bounds nothing, and no momentum changes that.
    const double P = std::fabs(p.Pc), k = error_order(pass_algorithm);
    double P_turn = P;
    if (s.uniform() && s.B > 0.0) {
        double T_low, P_low;
        least(T_low, P_low);
        const double mean =
            P - P_low > 1e-9 * P ? (std::pow(P / P_low, k - 1.0) - 1.0) / ((k - 1.0) * (1.0 - P_low / P)) : 1.0;
        P_turn = P / std::pow(mean, 1.0 / k);
    }
    const double En_turn = std::hypot(p.mass, P_turn), beta_turn = P_turn / En_turn;
    // The field's parts in turn, in one copy of its scales: the magnetic,
    // then the others.
    FieldScales part = s;
    part.E = part.G = 0.0;
    const double L = 1000.0 * std::fabs(get_length()); // mm
    // rk4's share keeps its steps within the bound of the kick, but where
    // the whole turn is small what the turn couples into the other plane (a
    // weak Bz along a dipole's By) is of its square, and N steps err by some
    // turn^3 / (60 N^1.5) of it: one step of 0.14 rad was 5e-5 of it off,
    // two of 0.15 rad 1.6e-5. Its share falls as the cube root of the whole
    // turn below 0.6 rad, one step taking up to 0.075 rad (6e-6).
    double bend = turn;
    if (s.uniform() && s.B > 0.0 && by_turn && pass_algorithm == RK4) {
        const double whole = L / beta_turn / part.turn_step(1.0, En_turn, beta_turn, p.Q); // rad
        bend *= std::cbrt(std::min(1.0, whole / 0.6));
    }
    double h = beta_turn * part.turn_step(bend, En_turn, beta_turn, p.Q); // mm of path
    part.B = 0.0;
    part.E = s.E;
    if (pass_algorithm == YOSHIDA4) {
        const double other = beta * part.turn_step(turn, En, beta, p.Q);
        part.E = 0.0;
        part.G = s.G;
        h = std::min({h, other, beta * part.turn_step(2.0 * FieldScales::turn, En, beta, p.Q)});
    } else {
        part.G = s.G;
        h = std::min(h, beta * part.turn_step(turn, En, beta, p.Q));
    }
    // The fixed steps' share of the field's beat (beat_step) is in their substeps.
    if (takes_fixed_steps(pass_algorithm))
        h = std::min(h, beat_step(p));
    // Leapfrog's position off its slope in a uniform magnetic field.
    if (pass_algorithm == LEAPFROG)
        h = std::min(h, beta_turn * s.bend_step(En_turn, beta_turn, p.Q));
    // An electric field changes a slow particle's momentum by its share in
    // a step as well. In a uniform field along z, where the energy is linear
    // in z, every scheme's steps are graded to the momentum along the
    // particle's way (graded_step): the fixed steps at three of their
    // shares (yoshida4 at three of the volume's, as for a uniform field's
    // turn: its tenth less is for a field that varies, and a slowed
    // antiproton took 9 steps where 8 hold it within 0.4 of its bound, the
    // worst of 200 seeds' draws within 0.55), the Runge-Kutta schemes, whose
    // steps are taken whole there (new_driver_along_s), at what kept the
    // slowed and sped-up particles of 40 of the sweep's seeds within 0.4 of
    // their bounds. Elsewhere, and
    // where the field stops the particle, the fixed steps at the least
    // momentum the field can leave over the element, a share of the energy
    // where it can stop the particle, which is then lost within a small
    // share of its way; the adaptive schemes at the momentum they have
    // reached (track_gsl).
    if (s.E > 0.0) {
        const double along_z = s.uniform() ? gain_along_z(p) : NAN;
        if (takes_fixed_steps(pass_algorithm) && std::isfinite(along_z)) {
            const double shares = pass_algorithm == YOSHIDA4 ? turn_share(true) : 3.0 * turn;
            h = std::min(h, graded_step(p, shares, along_z, exact));
        } else if (takes_fixed_steps(pass_algorithm)) {
            double T_low, P_low;
            least(T_low, P_low);
            h = std::min(h, P_low / (T_low + p.mass) * s.momentum_step(turn, P_low, p.Q));
        } else if (std::isfinite(along_z) && En - p.mass + along_z > 0.0) {
            const double share = pass_algorithm == RK2     ? 0.16
                                 : pass_algorithm == RK4   ? 0.22
                                 : pass_algorithm == RKF45 ? 0.26
                                 : pass_algorithm == RKCK  ? 0.3
                                                           : 1.0;
            h = std::min(h, graded_step(p, share, along_z, false));
        } else {
            h = std::min(h, beta * s.momentum_step(turn, std::fabs(p.Pc), p.Q));
        }
    }
    const double step = L / std::max(N, 1); // mm
    const double need = std::ceil(step / h);
    // A field far beyond any magnet's (2^31 T: 5e8 steps through 0.1 m)
    // would keep one particle for minutes: past the steps a driver may take
    // for one particle, none.
    if (need > m && need * std::max(N, 1) > double(odeint_max_steps))
        return 0;
    if (exact) // NaN or beyond an int: nothing the pusher needs
        return need > 1.0 && need < double(INT_MAX / std::max(N, 1)) ? int(need) : 1;
    if (!(need > m)) // NaN too: nothing known to bound
        return m;
    return need < double(INT_MAX / std::max(N, 1)) ? int(need) : m;
}

double GenericField::gain_along_z(const Particle &p) const {
    const StaticVector<3> E = get_field(p.x, p.y, 500.0 * get_length(), p.t).first; // V/m
    if (E[0] != 0.0 || E[1] != 0.0)
        return NAN;
    return p.Q * 1e-6 * E[2] * std::fabs(get_length()) * (pass_backward ? -1.0 : 1.0);
}

double GenericField::beat_step(const Particle &p) const {
    const double beta = std::fabs(p.Pc) / std::hypot(p.mass, p.Pc);
    const double beat = pass_scales.beat_at(beta), L = 1000.0 * std::fabs(get_length()); // mm
    // Along a slow particle's path an RF field's phase turns faster than
    // along one at c, which the pass's steps take: the fixed steps then turn
    // it by a third of the volume's share of its beat at the particle's
    // speed, the adaptive schemes' by the whole. At the whole a muon of
    // 10 MeV/c through a standing wave was 4.7e-5 of its effect off with
    // yoshida4, at half C6+ ions of beta 0.17 through a 2-D RF map 1.3e-5
    // (now 2.1e-6). Leapfrog's errors add up over the beats, as over the
    // periods a volume's steps cross (FieldScales::longest_step): its share
    // falls as their root, from 3.3 of the volume's (at the pass's steps
    // deuterons of beta 0.055 through a travelling wave were 2.3e-2 of its
    // effect off, alphas of beta 0.1 through a standing wave 1e-2; now
    // 1.8e-5, 4.2e-4; at a fixed share as fine, slow alphas through a
    // pillbox took six times eb7aafb's time), and faster beyond some beats
    // (FieldScales::adding_up).
    if (takes_fixed_steps(pass_algorithm)) {
        const double finer = pass_algorithm == LEAPFROG ? 0.3 * FieldScales::adding_up(L / beat) : 3.0;
        return beat / (finer * FieldScales::beats);
    }
    // The adaptive schemes' shares (see the declaration). A particle that
    // falls behind the field's phase over the element is in step with none
    // of its waves:
    // what the field does to it is what is left of its swings, while its
    // steps' errors add up over them. Beyond a sixteenth of a period the
    // share falls as the slip's root of twice the scheme's order: the
    // eighth for rk4, rkf45 and rkck (at the order's root, from a quarter
    // of a period, U28+ of beta 0.058 took 1.7 times the steps of
    // eb7aafb), the fourth for rk2 (at the whole antiprotons of beta 0.052
    // through a standing wave were 1.6e-3 of its effect off, now 7.3e-5);
    // rk8pd's four shares hold it: at the whole, muons of beta 0.058
    // through a standing wave were 2.8e-5 of its effect off with rkf45
    // (3e-4 at three times the strength), protons of beta 0.15 through a
    // 1-D RF map 2.3e-4 with rkf45, alphas of beta 0.09 through a 3-D one
    // 1.8e-5 with rkck.
    const double shares = pass_algorithm == RK8PD                                     ? 4.0
                          : pass_algorithm == RK2 || tightened_along_s(pass_algorithm) ? 1.0
                                                                                       : 0.0;
    if (!(shares > 0.0))
        return FieldScales::none;
    const double slip = pass_scales.slip(beta, L);
    const double order = pass_algorithm == RK2 ? 2.0 : 4.0;
    const double share = slip > 1.0 / 16.0 && shares == 1.0 ? std::pow(16.0 * slip, -0.5 / order) : 1.0;
    return share * shares * beat / FieldScales::beats;
}

double GenericField::stop_along_z(const Particle &p, double from, double z, double reach) const {
    // The energy is linear in z and the transverse momentum kept: the stop
    // is where the energy falls to that of the mass and the transverse
    // momentum. One further than twice the reach from z is not what stopped
    // the particle there.
    if (!pass_scales.uniform())
        return z;
    const StaticVector<3> P = p.get_Px_Py_Pz();
    const double rate = -gain_along_z(p) / std::fabs(get_length()); // MeV per m of the way
    const double way = (std::hypot(p.mass, p.Pc) - norm(StaticVector<3>(p.mass, P[0], P[1]))) / rate;
    const double stop = from + std::copysign(way, reach);
    if (!(way >= 0.0 && std::fabs(stop - z) <= 2.0 * std::fabs(reach)))
        return z;
    return (stop - z) / reach > 1.0 ? z + reach : stop;
}

double GenericField::graded_step(const Particle &p, double share, double gain, bool exact) const {
    const double T = std::hypot(p.mass, p.Pc) - p.mass, T_out = T + gain; // MeV
    const double q = std::fabs(p.Q) * 1e-9 * pass_scales.E;                 // MeV per mm
    // A particle the field stops, the energy being linear in z, is lost
    // where it stops by the pusher and leapfrog at the step that meets the
    // stop (stop_along_z), whatever their steps; yoshida4 within the step
    // that reaches it: steps of a share of the way there.
    if (!(T_out > 0.0))
        return pass_algorithm == YOSHIDA4 ? T / q * stop_share : FieldScales::none;
    if (exact)
        return FieldScales::none;
    // Where it leaves, a step's error grows as the momentum falls (a step
    // that changes it by its share is P^2 / E long): over the element the
    // errors of even steps, against the momentum they change, add up as the
    // mean of (E / P^2)^k over the momentum along the way, k the scheme's
    // order. Over the logarithm of the energy, which is linear in z, where
    // (E / P^2)^k E / P T is smooth, by Simpson's rule.
    // A slope the field does not touch (P_x, P_y kept) changes as 1 / P_z:
    // its error, against what the field does to it, is the momentum's grown
    // by the fall of the momentum over the way (P / P_out); the position's,
    // of the slope's k-th derivative, adds up as (E / P^2)^k / P over the
    // energy, against the position's change from the way's 1 / P - 1 / P_in.
    // That change is small where the field changes the momentum little, and
    // there the position's error sets the steps: with a slope of 0.5 mrad
    // protons slowed from 100 MeV/c to 24 were 1.8 of their bound off in
    // the slope with leapfrog, 2.9 in the position with yoshida4, whose
    // position errs three times as much as the others' at its share; U28+
    // slowed by 40 % of their energy 1.4 with leapfrog. On a particle
    // without a slope the field acts along z alone.
    const bool sloped = p.xp != 0.0 || p.yp != 0.0;
    const double across = pass_algorithm == YOSHIDA4 ? 3.0 : 1.0, P_in = std::fabs(p.Pc);
    const int k = error_order(pass_algorithm), n = 8;
    const double lo = std::min(T, T_out), du = std::log(std::max(T, T_out) / lo) / n;
    if (!(du > 1e-6)) {
        const double P2 = T * (T + 2.0 * p.mass);
        if (!sloped)
            return share * P2 / (T + p.mass) / q;
        // 1 / P - 1 / P_in grows evenly from nothing: its mean, half the end's.
        const double position = across * 2.0 * P2 / (std::fabs(gain) * (T + p.mass));
        return share * P2 / (T + p.mass) / q / std::pow(std::max(1.0, position), 1.0 / k);
    }
    // The energies a constant ratio apart, the powers by products and the
    // root by square roots: this is worked out for each particle at every
    // pass.
    const double ratio = std::exp(du);
    double sum = 0.0, position = 0.0, change = 0.0, t = lo;
    for (int i = 0; i <= n; ++i, t *= ratio) {
        const double P = std::sqrt(t * (t + 2.0 * p.mass)), rate = (t + p.mass) / (P * P);
        double power = (t + p.mass) / P * t;
        for (int j = 0; j < k; ++j)
            power *= rate;
        const double weight = i == 0 || i == n ? 1.0 : i % 2 ? 4.0 : 2.0;
        sum += weight * power;
        if (sloped) {
            position += weight * power / (t + p.mass);
            change += weight * std::fabs(1.0 / P - 1.0 / P_in) * t;
        }
    }
    const double P_out = std::sqrt(T_out * (T_out + 2.0 * p.mass));
    double root = sum * du / 3.0 / std::fabs(P_out - P_in); // the mean
    if (sloped)
        root = std::max(root * std::max(1.0, P_in / P_out), across * position / change);
    for (int j = k; j > 1; j /= 2)
        root = std::sqrt(root);
    return share / root / q;
}

double GenericField::tolerance_share(const Particle &p) const {
    const double P = std::fabs(p.Pc);
    // A uniform electric field along z changes the momentum along z alone,
    // which the tolerance measures as it is at any momentum: the momentum's
    // share held msadams's slow electrons to 1.5 times eb7aafb's steps
    // there, whose errors were within 3e-8 of the effect without it.
    if (pass_scales.uniform() && pass_scales.B == 0.0 && pass_scales.E > 0.0 && std::isfinite(gain_along_z(p)))
        return 1.0;
    if (!turn_sets_effect() || pass_scales.length == FieldScales::none)
        return slow_share(P);
    FieldScales s = pass_scales;
    s.B = std::max(s.B, pass_axis_B);
    const double En = std::hypot(P, p.mass), beta = P / En, L = 1000.0 * std::fabs(get_length()); // mm
    const auto turn_in = [&](const FieldScales &f) { return L / beta / f.turn_step(1.0, En, beta, p.Q); };
    const double turn = turn_in(s);
    // What the field leaves on the slopes (its focusing) is of the square of
    // the turn along the axis, where there is one; its ends' kicks, of the
    // turn, cancel to it. An error of the tolerance tilts the slope by it
    // over the length in mm, or of the momentum in MeV/c, whichever is more.
    FieldScales axis;
    axis.B = pass_axis_mean_B;
    const double focus = pass_axis_mean_B > 0.0 ? turn_in(axis) : turn;
    const double focusing = focus * focus * std::max(1.0, P / L);
    // Down to 1e-4: a field that is all but nothing (a map's rounding,
    // 1e-22 T) would ask a tolerance no step can meet.
    return std::min({slow_share(P), std::max(std::min(focusing, turn), 1e-4)}); // NaN: the turn bounds nothing
}

double GenericField::adaptive_share() const {
    if (!pass_scales.reverses() || !(tightened_along_s(pass_algorithm) || pass_algorithm == RK2) ||
        pass_algorithm == RK8PD)
        return 0.0;
    return 0.7;
}

double GenericField::turn_share(bool by_turn) const {
    // Leapfrog and the pusher turn by their share of a Runge-Kutta step's;
    // yoshida4, whose error falls as the fifth power of the turn, by a tenth
    // less (at as much a coil's kick was 1.1e-5 off). In a uniform field a
    // Runge-Kutta scheme turns by what keeps it a tenth within its bound (a
    // uniform Bz's kick: rk2 at 0.05 rad 1e-5 off, rk4 at 0.15 rad 3e-7,
    // rk8pd at 1 rad 2e-8); rk4 by less where the element's whole turn is
    // small (bounded_substeps).
    if (by_turn)
        return FieldScales::turn * (pass_algorithm == RK2 ? 1.0 : pass_algorithm == RK8PD ? 20.0 : 3.0);
    return pass_algorithm == RK2        ? 4.0 * FieldScales::turn
           : pass_algorithm == YOSHIDA4 ? FieldScales::turn / 1.1
                                        : FieldScales::turn / substeps_of(pass_algorithm);
}

int GenericField::same_substeps(const Particle *first, const Particle *last, int N) const {
    if (first == last)
        return 0;
    const int m = substeps(*first, N);
    for (const Particle *p = first + 1; p != last; ++p)
        if (substeps(*p, N) != m)
            return 0;
    return m;
}

void GenericField::track_particle(Particle &p, int from, int to, int N, size_t thread) const {
    ODE_Params &params = ode_params[thread];
    params.mass = p.mass;
    params.Q = p.Q;
    params.anomalous_magnetic_moment = p.anomalous_magnetic_moment;
    params.magnetic_only = true;
    const double L = get_length();
    const int m = substeps(p, N); // the fixed-step schemes' own steps
    if (m == 0) {
        p.lost_at(step_position(L, from, N));
        ++too_many_steps;
        return;
    }
    if (pass_algorithm == ANALYTIC) {
        track_planes(from, to, N, m, params, [&](int a, int b, int n, double l, double z0) {
            return track_analytic(p, a, b, n, l, z0);
        });
        return;
    }
    double y[ODE_DIM];
    load_state(p, y);
    if (pass_algorithm == LEAPFROG)
        track_planes(from, to, N, m, params, [&](int a, int b, int n, double l, double z0) {
            return track_leapfrog(p, y, a, b, n, l, params, z0);
        });
    else
        track_gsl(p, y, from, to, N, m, L, thread, params);
}

bool GenericField::track_analytic(Particle &p, int from, int to, int N, double L, double z0) const {
    const int dir = to >= from ? 1 : -1;
    const double dz = 1000.0 * dir * L / N; // mm
    for (int k = from; k != to; k += dir) {
        if (stopping_at(k))
            return false;
        const double z = z0 + step_position(L, k, N);
        if (!is_point_inside_aperture(p.x, p.y)) {
            p.lost_at(z);
            return false;
        }
        // The field halfway through the step, where a straight line puts the
        // particle: the step is then symmetric and of second order where the
        // field varies, and exact where it does not.
        const double half = 0.5 * dz; // mm
        const double Etot = norm(StaticVector<2>(p.mass, p.Pc)); // MeV
        const double path = p.get_direction_norm() * half / 1000.0; // mm
        const FieldPair f = get_field(p.x + p.xp * half / 1000.0, p.y + p.yp * half / 1000.0, 1000.0 * z + half,
                                      p.t + path * Etot / std::fabs(p.Pc));
        if (std::isnan(f.first[0])) {
            p.lost_at(z);
            return false;
        }
        // A particle that stops within the step is lost where it stops: the
        // steps need not close in on the stop.
        if (!move_particle_through_EBfield(p, f.first, f.second, dz)) {
            p.lost_at(stop_along_z(p, z, z, dz / 1000.0));
            return false;
        }
    }
    return true;
}

bool GenericField::kick(double z, double wh, double *y, double *dydt, ODE_Params &params) {
    FieldPair f;
    if (field_of(z, y, params, f) != GSL_SUCCESS)
        return false;
    motion_rates(y, f.first, f.second, params, dydt);
    // The kick for the time the step takes at the momentum halfway through
    // it, guessed from the rates where it starts (its energy from the work
    // done over the first half): the scheme stays symmetric and of second
    // order, and turns at the very energy in a magnetic field alone. A
    // particle whose Pz would not stay positive stops or turns round within
    // the step: lost there, never pushed on by rates whose 1 / Pz has
    // changed sign.
    const double Mz = y[ODE_PZ] + 0.5 * wh * dydt[ODE_PZ];
    if (!(Mz > 0.0))
        return false;
    const StaticVector<3> &E = f.first, cB = f.second * 299792458.0;
    const double c0 = 0.5 * wh * (params.Q * 1e-6);
    const double gain = (c0 + c0) * (E[0] * y[ODE_PX] + E[1] * y[ODE_PY] + E[2] * y[ODE_PZ]) * (1.0 / y[ODE_PZ]);
    const double E0 = total_energy(params.mass, y[ODE_PX], y[ODE_PY], y[ODE_PZ]);
    double Px = y[ODE_PX], Py = y[ODE_PY], Pz = y[ODE_PZ];
    lorentz_kick_along_z(Px, Py, Pz, c0, E0 + 0.5 * gain, Mz, E[0], E[1], E[2], cB[0], cB[1], cB[2]);
    if (!(Pz > 0.0) || stops_within(E0, gain, params.mass * params.mass, Px, Py))
        return false;
    y[ODE_PX] = Px, y[ODE_PY] = Py, y[ODE_PZ] = Pz;
    return true;
}

template <class Steps>
void GenericField::track_planes(int from, int to, int N, int m, ODE_Params &params, Steps &&steps) const {
    const double L = get_length();
    if (pass_planes.count == 0) {
        steps(m * from, m * to, m * N, L, 0.0);
        return;
    }
    // A field that jumps across its node planes (a map whose radial field
    // comes from the slope of its values) is kicked on each side of a plane
    // with its own side's field: a step across one took one side's for the
    // other's (a 1-D solenoid map at 201 steps, off its 200 planes: 2e-3 of
    // the kick, against 2e-6 on them). The steps that hold no plane inside
    // go on as one stretch.
    const int dir = to >= from ? 1 : -1;
    int run = from; // the first step of the stretch not yet taken
    for (int k = from; k != to; k += dir) {
        const double z_step = step_position(L, k, N), z_next = step_position(L, k + dir, N);
        if (next_plane(z_step, z_next, dir) == z_next)
            continue;
        if (run != k && !steps(m * run, m * k, m * N, L, 0.0))
            return;
        run = k + dir;
        const double substep = std::fabs(z_next - z_step) / m;
        for (double z = z_step; z != z_next;) {
            const double stop = next_plane(z, z_next, dir);
            const int n = std::max(1, int(std::ceil(std::fabs(stop - z) / substep * (1.0 - 1e-9))));
            params.step_from = z, params.step_to = stop;
            const bool on = steps(0, n, n, stop - z, z);
            params.step_from = params.step_to = NAN;
            if (!on)
                return;
            z = stop;
        }
    }
    if (run != to)
        steps(m * run, m * to, m * N, L, 0.0);
}

bool GenericField::track_leapfrog(Particle &p, double *y, int from, int to, int N, double L, ODE_Params &params,
                                  double z0) const {
    const int dir = to >= from ? 1 : -1;
    const double h = dir * L / N; // m
    double dydt[ODE_DIM];
    // The kicks sum the force as the trapezoid rule does, whose error is
    // h^2 / 12 of the change of its slope between the ends: nothing where the
    // field fades out, but a field that turns in time and stops at a face
    // (a pillbox, whose entrance and exit kicks cancel all but a few
    // percent) leaves it whole. Each end's share is taken off, its slope from
    // the kicks next to it.
    const bool ends = pass_scales.period != FieldScales::none;
    double two[3] = {0.0, 0.0, 0.0}, one[3] = {0.0, 0.0, 0.0}; // MeV/c per m: the rates two kicks back, one back
    int kicks = 0;
    // An end's share, from the rates there (a), next to it (b) and one
    // further (c): h^2 / 12 of the slope, of second order.
    const auto end_share = [&y, h](const double *a, const double *b, const double *c) {
        for (int i = 0; i < 3; ++i)
            y[ODE_PX + i] += h / 24.0 * (-3.0 * a[i] + 4.0 * b[i] - c[i]);
    };
    // A particle a kick cannot take on is lost where it stops (p holds its
    // state where the steps start).
    const double z_from = z0 + step_position(L, from, N);
    for (int k = from; k != to; k += dir) {
        if (stopping_at(k)) {
            store_state(y, params.magnetic_only, p);
            return false;
        }
        const double z = z0 + step_position(L, k, N);
        if (!kick(z, k == from ? 0.5 * h : h, y, dydt, params)) {
            const double stop = stop_along_z(p, z_from, z, h);
            store_state(y, params.magnetic_only, p);
            p.lost_at(stop);
            return false;
        }
        // The entrance's share once its third kick is known, after that
        // kick's drift (the on-axis RF kernel's order).
        const bool share_now = ends && kicks == 2;
        double third[3];
        if (ends) {
            std::copy(dydt + ODE_PX, dydt + ODE_PX + 3, third);
            ++kicks;
        }
        const double Etot = norm(StaticVector<4>(params.mass, y[ODE_PX], y[ODE_PY], y[ODE_PZ]));
        y[ODE_X] += 1000.0 * h * y[ODE_PX] / y[ODE_PZ];
        y[ODE_Y] += 1000.0 * h * y[ODE_PY] / y[ODE_PZ];
        y[ODE_T] += 1000.0 * h * Etot / y[ODE_PZ];
        for (int i = ODE_LIFETIME; i <= ODE_SZ; ++i)
            y[i] += h * dydt[i];
        if (share_now)
            end_share(two, one, third);
        if (ends) {
            std::copy(one, one + 3, two);
            std::copy(third, third + 3, one);
        }
    }
    const double z_end = z0 + step_position(L, to, N);
    if (!kick(z_end, 0.5 * h, y, dydt, params)) {
        const double stop = stop_along_z(p, z_from, z_end, h);
        store_state(y, params.magnetic_only, p);
        p.lost_at(stop);
        return false;
    }
    // Over two steps the two shares make Simpson's rule; over one they cancel.
    if (ends && kicks == 2)
        end_share(two, one, dydt + ODE_PX);
    if (ends && kicks >= 2)
        end_share(dydt + ODE_PX, one, two);
    store_state(y, params.magnetic_only, p);
    return true;
}

bool GenericField::on_plane(double z) const {
    const NodePlanes &P = pass_planes;
    if (P.count == 0)
        return false;
    const double u = (1000.0 * z - P.first) / P.spacing, k = std::nearbyint(u);
    return k >= 0.0 && k <= double(P.count) - 1.0 && std::fabs(u - k) <= 1e-9 * std::max(1.0, std::fabs(u));
}

void GenericField::plane_cell(double z, double z_to, double &lo, double &hi) const {
    const NodePlanes &P = pass_planes;
    const double a = (1000.0 * std::min(z, z_to) - P.first) / P.spacing;
    const double b = (1000.0 * std::max(z, z_to) - P.first) / P.spacing, last = double(P.count) - 1.0;
    const double i = std::floor(a + 1e-9), j = std::ceil(b - 1e-9);
    lo = i >= 0.0 ? (P.first + std::min(i, last) * P.spacing) / 1000.0 : -HUGE_VAL;
    hi = j <= last ? (P.first + std::max(j, 0.0) * P.spacing) / 1000.0 : HUGE_VAL;
}

double GenericField::next_plane(double z, double z_to, int dir) const {
    const NodePlanes &P = pass_planes;
    if (P.count == 0)
        return z_to;
    // A plane within a rounding error of either end is that end.
    const double a = 1000.0 * z, b = 1000.0 * z_to, near = 1e-9 * std::fabs(b - a); // mm
    const double u = (a - P.first) / P.spacing, last = double(P.count) - 1.0;
    double k = dir > 0 ? std::max(std::floor(u) + 1.0, 0.0) : std::min(std::ceil(u) - 1.0, last);
    double plane = P.first + k * P.spacing;
    if (std::fabs(plane - a) <= near)
        k += dir, plane = P.first + k * P.spacing;
    if (!(k >= 0.0 && k <= last) || !(dir * (b - plane) > near)) // NaN too
        return z_to;
    return plane / 1000.0;
}

double GenericField::to_slice(const double *y, int dir, double mass) const {
    const FieldScales &s = pass_scales;
    const double Pz = y[ODE_PZ];
    if (!(Pz > 0.0))
        return HUGE_VAL;
    // A slice met a hair short of it (the speed changes on the way) is
    // crossed: the next step starts on it within that hair.
    const double u = (y[ODE_T] - s.slice0) / s.slices;
    const double k = dir > 0 ? std::floor(u + 1e-6) + 1.0 : std::ceil(u - 1e-6) - 1.0;
    if (!(k >= 0.0 && k <= double(s.slice_count) - 1.0))
        return HUGE_VAL;
    const double dt = std::fabs(s.slice0 + k * s.slices - y[ODE_T]); // mm/c
    return dt * Pz / (1000.0 * total_energy(mass, y[ODE_PX], y[ODE_PY], Pz));
}

double GenericField::to_side(const double *y, int dir, double hair) const {
    const double Pz = y[ODE_PZ];
    if (!(Pz > 0.0))
        return HUGE_VAL;
    const double bx = dir * y[ODE_PX] / Pz, by = dir * y[ODE_PY] / Pz; // mm per mm of z
    const double ahead = pass_scales.to_side(y[ODE_X], y[ODE_Y], bx, by) / 1000.0;
    const double behind = pass_scales.to_side(y[ODE_X], y[ODE_Y], -bx, -by) / 1000.0;
    // Its stages reach w1 of the step ahead and w1 - 1 behind: the steps
    // close in on a side ahead by two thirds of the way each, a tenth to
    // spare for the path's bending, and grow from one behind.
    const double w1 = 1.0 / (2.0 - std::cbrt(2.0));
    const double in = ahead <= 3.0 * hair ? ahead + hair : 0.9 * ahead / w1;
    return std::min(in, std::max(0.9 * behind, hair) / (w1 - 1.0));
}

double GenericField::msadams_shared_along_s(int N) const {
    const double tighter = pass_scales.reverses() ? 10.0 * std::pow(pass_scales.periods_over_five(), 1.5) : 1.0;
    return msadams_shared_epsabs(double(msadams_default_steps_along_s) / std::max(N, 1)) /
           std::max(tighter, pass_scales.restarts_over_five());
}

double GenericField::msadams_tolerance(const Particle &p, int N) const {
    double share = tolerance_share(p);
    // The swing, the amplitude of the particle's slope in a field that
    // reverses: below a tenth of a radian (5 MeV/c electrons' at K 1) the
    // tolerance takes the share its square is of that one's, down to 1e-4 as
    // in tolerance_share, of the particle's momentum (above 5 MeV/c the
    // absolute tolerance already holds it that much tighter).
    if (pass_scales.reverses() && pass_scales.B > 0.0) {
        const double P = std::fabs(p.Pc), En = std::hypot(P, p.mass), beta = P / En;
        const double period = 1000.0 * std::fabs(get_length()) / pass_scales.periods; // mm
        const double swing = period / (2.0 * M_PI) / (beta * pass_scales.turn_step(1.0, En, beta, p.Q)); // rad
        const double focusing = swing * swing / 1e-2;
        if (focusing < 1.0) // NaN: the momentum's share alone
            share = std::min(share, P / tolerance_momentum * std::max(focusing, 1e-4));
    }
    // A field that oscillates in time: the share of its swing, as in a volume.
    if (const double P = std::fabs(p.Pc), En = std::hypot(P, p.mass); pass_scales.swing(P / En, p.Q) > 0.0)
        share = std::max(pass_scales.msadams_share(En, P / En, p.Q, std::min(P, tolerance_momentum), share),
                         1e-4 * share);
    return msadams_shared_along_s(N) * share;
}

// The step control along S is a volume's: each scheme's steps take its share
// (turn_share, adaptive_share) of the steps the field's scales give the
// particle at its own speed (FieldScales: its turn, focusing and change of
// momentum, the beat, and where the field reverses the volume's step), and
// an adaptive scheme's tolerance is the particle's share of what the element
// does to it (tolerance_share). Beside it stand only the shares a case still
// needs: whole steps where the turn alone bounds them, rk2's four shares of
// the turn, its and rk4's tolerance by the square of the periods past five,
// leapfrog's bend in a uniform field, yoshida4's twice the focusing, the
// fixed steps' third of the beat and rk8pd's four shares of it, msadams's
// tolerance, a twelfth of a Python field's body.
gsl_odeiv2_driver *GenericField::new_driver_along_s(const gsl_odeiv2_system &system, int N, double &epsabs) const {
    const double set = driver_epsabs(odeint_algorithm, odeint_epsabs);
    epsabs = set;
    // Each particle then takes its share of this (tolerance_share). The
    // rules below stay beside it: they bound errors that add up over a
    // field's periods or a map's cells, which no share of one particle's
    // effect sees, or take whole the steps that the turn already bounds.
    // msadams's own share. Through a field that reverses period after
    // period (an undulator) its errors add up rather than average out: a
    // tenth of the shared tolerance (at the shared one its exit slope was
    // 1e-3 to 2e-3 of the kick), and less beyond five periods, as the
    // periods to the 1.5 (at nsteps 150 and 201 of 20 periods: 2e-4 of the
    // kick, at the periods' own share); likewise over the cells it starts
    // afresh in. The Runge-Kutta schemes take the volume's steps there
    // (adaptive_share).
    if (odeint_algorithm == MSADAMS) {
        epsabs = std::min(set, msadams_shared_along_s(N));
        return new_gsl_driver(system, epsabs, nullptr);
    }
    // In a uniform field the turn bounds the error (see substeps): each step
    // taken whole, unless the user tightened the tolerance.
    if (turn_bounds_steps() && set >= loosest_epsabs)
        return new_gsl_driver(system, epsabs = HUGE_VAL, nullptr);
    // rk2, held to the volume's tolerance, errs there as its periods grow
    // (1.4e-3 of the kick over 20): a share that falls as their square.
    // rk4 likewise: at a tolerance shared among the steps some are split
    // and some not, and the errors of unequal steps no longer cancel over
    // each period (on the axis beyond 10 steps a period, 1.9e-6 of the
    // focusing's kick, 4e-8 at equal steps).
    if ((odeint_algorithm == RK2 || odeint_algorithm == RK4) && pass_scales.reverses())
        return new_gsl_driver(system, epsabs = over_the_periods(set), nullptr);
    if (std::isinf(set) || !tightened_along_s(odeint_algorithm))
        return new_gsl_driver(system);
    const double transverse = epsabs = std::min(set, shared_along_s(loosest_epsabs_along_s, N));
    const double longitudinal = std::min(set, shared_along_s(loosest_longitudinal_along_s, N));
    return new_gsl_driver(system, transverse, longitudinal, {ODE_X, ODE_Y, ODE_PX, ODE_PY});
}

bool GenericField::stops_ahead(double z, const double *y, double within, ODE_Params &params) {
    if (!(y[ODE_PZ] > 0.0)) // a backward particle in no field: not a stop
        return false;
    double dydt[ODE_DIM];
    if (equations_of_motion(z, y, dydt, &params) != GSL_SUCCESS)
        return false;
    // Pz / |dPz/dz|: twice the distance to the stop near one; a pass back
    // along z meets it where Pz grows with z.
    return dydt[ODE_PZ] * within < 0.0 && y[ODE_PZ] <= -dydt[ODE_PZ] * within;
}

void GenericField::track_gsl(Particle &p, double *y, int from, int to, int N, int m, double L, size_t thread,
                             ODE_Params &params) const {
    gsl_odeiv2_driver *driver = gsl_drivers[thread];
    if (!driver) {
        // Made by the thread that first needs it, so that it lands in that
        // thread's heap (drivers made one after the other share cache lines,
        // which the workers then write at every step), and only for threads
        // that have particles to integrate.
        driver = gsl_drivers[thread] = new_driver_along_s(ode_systems[thread], N, pass_tolerances[thread]);
        if (!driver) {
            HVX::error() << "cannot allocate gsl ODE integrator\n";
            driver_allocation_failed = true;
            throw std::bad_alloc();
        }
    }
    // The tolerance in the particle's measure (tolerance_share, msadams_tolerance); one the
    // user tightened stands as set, but never looser than the default's in
    // that measure (a deuteron of 144 MeV/c through a coil at 3.6e-6 took
    // 1e4 times the default's error).
    if (const double epsabs = pass_tolerances[thread]; std::isfinite(epsabs) && pass_algorithm == MSADAMS) {
        const double set = driver_epsabs(MSADAMS, odeint_epsabs);
        gsl_odeiv2_control_init(driver->c, std::min(set, msadams_tolerance(p, N)), odeint_epsrel, 1.0, 0.0);
    } else if (std::isfinite(epsabs) && odeint_epsabs >= loosest_epsabs) {
        gsl_odeiv2_control_init(driver->c, epsabs * tolerance_share(p), odeint_epsrel, 1.0, 0.0);
    } else if (std::isfinite(epsabs) && tightened_along_s(pass_algorithm)) {
        const double by_default = shared_along_s(loosest_epsabs_along_s, N) * tolerance_share(p);
        gsl_odeiv2_control_init(driver->c, std::min(epsabs, by_default), odeint_epsrel, 1.0, 0.0);
    } else if (std::isfinite(epsabs) && pass_algorithm == RK2) {
        // Its default is not shared among the steps: the loosest, over the
        // periods where the field reverses. Held to the tolerance as set, a
        // 6.4 MeV/c muon 10 mm off a weak coil's axis was 4.5e-4 of its
        // effect off at 5.2e-5, the default 2.6e-7.
        const double by_default =
            (pass_scales.reverses() ? over_the_periods(loosest_epsabs) : loosest_epsabs) * tolerance_share(p);
        gsl_odeiv2_control_init(driver->c, std::min(epsabs, by_default), odeint_epsrel, 1.0, 0.0);
    }
    const int dir = to >= from ? 1 : -1;
    const double h = dir * L / N / m; // m
    // Several steps in each: a whisker over one, so that the first ends on
    // its sub-step's end, not an ulp short of it with a sliver over.
    const double h_start = m == 1 ? h : h * (1.0 + 1e-9);
    History *history = history_of(p);
    const bool resumes = history && history->kept && history->dir == dir &&
                         history->z == step_position(L, from, N) &&
                         std::memcmp(&history->after, &p, sizeof(Particle)) == 0;
    if (resumes) {
        std::copy(history->y, history->y + ODE_DIM, y);
        take(driver, *history);
    } else if (h != 0.0) {
        gsl_odeiv2_driver_reset_hstart(driver, h_start);
    }
    if (pass_algorithm <= MSADAMS)
        say_if_held(tolerance_held, odeint_epsabs, odeint_epsrel, y, ODE_LIFETIME);
    // The life the driver counted so far stands in the state, and only what
    // this piece adds is the particle's.
    const double life = y[ODE_LIFETIME];
    const auto stopping = [](uint64_t n) { return HVX::pass_stopping(n * map_steps); };
    // A trial stage in which Pz is no longer positive only shortens an
    // adaptive scheme's step: a stage of a long trial step may reach where
    // the particle never goes, and the error control keeps the shorter steps
    // from creeping past a stop, where the refusal then stands. yoshida4 has
    // no such control, and a refusal for the aperture or the field stands at
    // once: the particle is lost where the step that met it starts.
    // Where the volume's step bounds an adaptive scheme's (adaptive_share),
    // this particle's, of its turn a share as in a uniform field.
    double cap = pass_longest_adaptive;
    // The adaptive schemes' share of the field's beat (beat_step) bounds their steps.
    if (!takes_fixed_steps(pass_algorithm))
        cap = std::min(cap, beat_step(p) / 1000.0);
    if (const double share = adaptive_share(); share > 0.0) {
        const double En = std::hypot(p.mass, p.Pc), beta = std::fabs(p.Pc) / En;
        cap = std::min(cap, beta * pass_scales.longest_step(share, En, beta, p.Q, 0.0, false, 3.0) / 1000.0);
    }
    // A field that declares no strength (a Python one) gives the tolerance
    // no measure of what it does: held to the absolute one, a weak field's
    // steps grow until each errs by that, a fixed share of its kick, and
    // where the kicks cancel (a loop's ends) those shares stand against what
    // survives (a proton through a weak one was 2.5e-4 of its effect off
    // with rkf45, 2.8e-5 with rk4; a positron 9.3e-5 with rkck). Once the
    // field has moved the particle its steps take a twelfth of the body,
    // where a step errs by a share of its kick that no strength changes
    // (6e-6), evened out over the element's step so that the last lands on
    // its end. A particle whose momentum the first step left as it was (on
    // the axis of a field along it) goes on as the estimate lets it until
    // the field moves it.
    const bool unscaled = (pass_algorithm == RK4 || pass_algorithm == RKF45 || pass_algorithm == RKCK) &&
                          pass_scales.B == 0.0 && pass_scales.G == 0.0 && pass_scales.E == 0.0 &&
                          pass_scales.period == FieldScales::none && pass_scales.beat == FieldScales::none &&
                          pass_scales.nodes == 0.0 && pass_scales.slice_count == 0 && pass_scales.axis == 0.0 &&
                          pass_scales.reach == 0.0 && !pass_scales.reverses() && pass_scales.length > 0.0;
    // These bounds, not the error estimate (which does not see the beat's
    // errors), set the steps: the default's own steps cut them, the last of
    // each shorter. A count the user raises takes none longer than that
    // shortest (a sliver aside: half their mean), evened over each of its
    // steps. At nsteps 34 a standing wave's steps of 2.6 mm and a 0.3 mm
    // sliver left 4.1e-6 of its effect with rkck, the default's 2.6 and
    // 2.4 mm 1.4e-6; at 40 even steps of 2.5 mm 4.3e-6 with rkf45, the
    // default 2.6e-6. An element that counts no steps of its own (a map's
    // are its nodes) keeps its steps.
    if (own_nsteps > 1 && size_t(std::max(N, 1)) > own_nsteps && std::isfinite(cap) && cap > 0.0 && h != 0.0) {
        const double own = std::fabs(L) / double(own_nsteps), piece = std::fabs(h); // m
        const double count = std::ceil(own / cap * (1.0 - 1e-12));
        const double shortest = std::max(own - (count - 1.0) * cap, 0.5 * own / count);
        cap = piece / std::ceil(piece / shortest * (1.0 - 1e-12)) * (1.0 + 1e-9);
    }
    double body_cap = cap;
    if (const double body = 4.0 / 3.0 * pass_scales.length / 1000.0; unscaled && body < cap && h != 0.0)
        body_cap = std::fabs(h) / std::ceil(std::fabs(h) / body * (1.0 - 1e-12)) * (1.0 + 1e-9);
    double still[3] = {NAN, NAN, NAN}; // the momentum where the field has not moved the particle
    const auto cap_at = [cap, body_cap, &still](const double *y) {
        if (!(body_cap < cap))
            return cap;
        if (!(y[ODE_PX] == still[0] && y[ODE_PY] == still[1] && y[ODE_PZ] == still[2])) {
            if (std::isnan(still[0])) // the first step, which no momentum before tells
                std::copy(y + ODE_PX, y + ODE_PX + 3, still);
            else
                still[0] = HUGE_VAL; // moved: capped from here on
            return body_cap;
        }
        return cap;
    };
    // A field sampled in time has its slope jump at each slice, met where the
    // particle's time reaches it: a Runge-Kutta step across one takes the
    // slope of one side for the other's, which its error estimate sees only
    // in part (a dielectric structure at a finer nsteps than its own: twice
    // the error of its default). Their steps end where the particle meets
    // it; a multistep scheme steps over them, as over node planes.
    const bool slices = pass_algorithm >= RK2 && pass_algorithm <= RK8PD && pass_scales.slice_count > 1 &&
                        pass_scales.slices > 0.0 && std::isfinite(pass_scales.slices) &&
                        std::isfinite(pass_scales.slice0);
    const double mass = params.mass;
    // Where Pz runs out the rates (1 / Pz) are singular: no step changes it
    // by more than the scheme's share (at most rk4's in a uniform field), at
    // the rate the field's strength allows, so that the steps shrink towards
    // a stop and no stage leaps across it onto a branch that gives the
    // particle energy. Within a hair of the stop (the shortest step a
    // refusal allows) the particle is lost there. msadams's own control
    // already shrinks them.
    // In a uniform field along z, where the energy is linear in z, a stop
    // within the element is known from the start: the particle is lost
    // within the fixed steps' share of its way there (graded_step), and the
    // steps into it need not shrink to a hair. One that leaves the element
    // is held by the graded steps alone (bounded_substeps): yoshida4's, and
    // those the Runge-Kutta schemes take in a uniform field.
    const double hair = 1e-9 * std::fabs(h);
    double near = hair;
    const double along_z = pass_scales.uniform() && pass_scales.E > 0.0 ? gain_along_z(p) : NAN;
    if (along_z < 0.0) {
        const double z0 = step_position(L, from, N), way = std::fabs(dir > 0 ? L - z0 : z0); // m
        const double stop = (std::hypot(p.mass, p.Pc) - p.mass) / (std::fabs(p.Q) * 1e-6 * pass_scales.E);
        if (stop < way)
            near = std::max(hair, stop_share * stop);
    }
    const bool graded = pass_algorithm == YOSHIDA4 ? std::isfinite(along_z) && near == hair
                                                   : turn_bounds_steps() && std::isfinite(along_z) &&
                                                         std::hypot(p.mass, p.Pc) - p.mass + along_z > 0.0;
    const double share = std::min(turn_share(turn_bounds_steps()), 3.0 * FieldScales::turn);
    const double by_E = pass_scales.E > 0.0 && pass_algorithm != MSADAMS && !graded
                            ? share / (std::fabs(params.Q) * 1e-6 * pass_scales.E)
                            : 0.0; // m per MeV/c
    // Nor do the triple jump's stages reach across the sides of a field that
    // ends across its axis (the Runge-Kutta schemes' error control finds
    // those): a 3-D quadrupole map's, where the field drops to none, left
    // 5 MeV/c electrons it threw past them 7.4e-4 of its effect off.
    const bool sides = pass_algorithm == YOSHIDA4 && pass_scales.has_sides();
    const auto longest_step = [this, &cap_at, slices, sides, dir, mass, by_E, hair, near,
                               &params](double z, const double *y, bool &) {
        double in = slices ? std::min(cap_at(y), to_slice(y, dir, mass)) : cap_at(y);
        if (sides)
            in = std::min(in, to_side(y, dir, hair));
        if (!(by_E > 0.0))
            return in;
        const double stop = by_E * y[ODE_PZ] * y[ODE_PZ] / total_energy(mass, y[ODE_PX], y[ODE_PY], y[ODE_PZ]);
        if (stop >= near)
            return std::min(in, stop);
        return stops_ahead(z, y, dir * near, params) ? 0.0 : std::min(in, std::max(stop, hair));
    };
    const auto turned = [&params] { return params.turned; };
    const double shortest = pass_algorithm == YOSHIDA4 ? HUGE_VAL : 1e-9 * std::fabs(h);
    double z = step_position(L, from, N);
    // No step of the triple jump reaches past the element's ends (the
    // stretch set for it alone: it lives in thread-local storage, which
    // costs a call at every use from a shared library).
    const bool triple_jump = pass_algorithm == YOSHIDA4;
    std::optional<StepsWithin> body;
    if (triple_jump)
        body.emplace(0.0, L);
    int status = GSL_SUCCESS;
    for (int k = from; k != to && status == GSL_SUCCESS; k += dir) {
        if (stopping_at(k))
            break;
        const double z_next = step_position(L, k + dir, N);
        if (z_next == z)
            continue; // a zero length: nothing to integrate
        const double z_step = z;
        params.step_from = z, params.step_to = z_next;
        std::optional<StepsWithin> step;
        // Where the node planes are known, only a step that starts on one.
        if (pass_restarts && (pass_planes.count == 0 || on_plane(z))) {
            // The multistep scheme's history too is of the cell before.
            gsl_odeiv2_evolve_reset(driver->e);
            if (pass_algorithm == MSADAMS)
                gsl_odeiv2_step_reset(driver->s);
            // Nor past a step's ends where the field may jump there.
            if (triple_jump)
                step.emplace(z, z_next);
        }
        // Each sub-step ends on its own position, as a step of m N would.
        for (int j = 1; j <= m && status == GSL_SUCCESS; ++j) {
            if (stopping_at(j)) {
                status = stopped;
                break;
            }
            const double z_to = j == m ? z_next : step_position(L, m * k + dir * j, m * N);
            double stop = next_plane(z, z_to, dir);
            if (stop == z_to && !((z != z_step && on_plane(z)) || (z_to != z_next && on_plane(z_to)))) {
                // Nor does the triple jump reach past the planes around, but
                // in a step between two, as the default's steps are, where
                // only the sub-steps at its ends would be bounded.
                std::optional<StepsWithin> cell;
                if (triple_jump && pass_planes.count > 0 && !(on_plane(z_step) && on_plane(z_next))) {
                    double lo, hi;
                    plane_cell(z, z_to, lo, hi);
                    cell.emplace(std::max(lo, std::min(0.0, L)), std::min(hi, std::max(0.0, L)));
                }
                status = integrate(driver, &z, z_to, y, stopping, longest_step, shortest, turned);
            } else {
                // Node planes inside the element's step end pieces of it,
                // each taking the field of its own cell on its ends; on each
                // the driver goes on at the step it had (the piece before
                // ended on a short one), the fixed-step scheme's own, and
                // starts afresh where the field itself jumps there.
                const double wanted = triple_jump ? std::fabs(h_start) : std::fabs(driver->h);
                while (status == GSL_SUCCESS) {
                    if (pass_restarts && z != z_step && on_plane(z)) {
                        gsl_odeiv2_evolve_reset(driver->e);
                        gsl_odeiv2_step_reset(driver->s);
                    }
                    if (std::fabs(driver->h) < wanted)
                        driver->h = dir * wanted;
                    params.step_from = z, params.step_to = stop;
                    std::optional<StepsWithin> piece;
                    if (triple_jump)
                        piece.emplace(z, stop);
                    status = integrate(driver, &z, stop, y, stopping, longest_step, shortest, turned);
                    if (stop == z_to || status != GSL_SUCCESS)
                        break;
                    stop = next_plane(z, z_to, dir);
                }
                if (std::fabs(driver->h) < wanted)
                    driver->h = dir * wanted;
                params.step_from = z_step, params.step_to = z_next;
            }
            if (status == GSL_SUCCESS && !(y[ODE_PZ] > 0.0))
                status = GSL_EBADFUNC;
        }
    }
    // Kept where more of the element's pieces follow.
    if (history)
        history->kept = false;
    if (history && status == GSL_SUCCESS && (dir > 0 ? to < N : to > 0) && keep(driver, *history)) {
        history->kept = true;
        history->z = z, history->dir = dir;
        std::copy(y, y + ODE_DIM, history->y);
    }
    if (status == stopped)
        status = GSL_SUCCESS; // the pass stops: the particle stays where it got to
    // Where Pz falls to 0 the rates (1 / Pz) have a root singularity: held to
    // a tight tolerance the steps shrink towards it, never past, until they
    // fall below the rounding of z. A particle that stops or turns within
    // the shortest step a refusal allows is lost there, as a refusal is.
    if (status != GSL_SUCCESS && status != GSL_EBADFUNC && stops_ahead(z, y, 1e-9 * h, params))
        status = GSL_EBADFUNC;
    params.step_from = params.step_to = NAN;
    y[ODE_LIFETIME] -= life;
    store_state(y, params.magnetic_only, p);
    // A particle the driver could not take on is not carried on as if it
    // had crossed: it is lost where the driver got to, and the pass goes on
    // with the others.
    if (status != GSL_SUCCESS)
        p.lost_at(z);
    if (status != GSL_SUCCESS && status != GSL_EBADFUNC) {
        integration_error = true;
        integration_failures.fetch_add(1, std::memory_order_relaxed);
    }
    if (history && history->kept)
        history->after = p;
}

void GenericField::end_field_kicks(Beam &beam, double z_fraction, double sign) const {
    const double L = get_length();
    for (Bunch6d &bunch : beam) {
        const FieldPair f = get_field(0.0, 0.0, 1000.0 * z_fraction * L, bunch.get_t_min());
        const double Ez = f.first[2];
        if (Ez == 0.0)
            continue;
        for (Particle &p : bunch.get_particles()) {
            if (!p.is_valid())
                continue;
            const double n = p.get_direction_norm();
            const double Pz = 1000.0 * p.Pc / n;
            const double beta_z = 1000.0 * p.get_beta() / n;
            // Thin radial kick of the fringe where Ez rises or falls: div E = 0
            // gives Er = -(r/2) dEz/dz.
            const double K = sign * 0.5 * p.Q * Ez / (beta_z * Pz * 1e6);
            p.xp += K * p.x;
            p.yp += K * p.y;
        }
    }
}

void GenericField::track0_initialize(Beam &beam, bool backward) {
    if (odeint_epsabs == 0.0 && odeint_epsrel == 0.0) // the name is made for a refusal only
        check_tolerances(class_name_of().c_str(), odeint_algorithm, odeint_epsabs, odeint_epsrel);
    release_integrators();
    driver_allocation_failed = false;
    pass_backward = backward;
    // A pass gives each of its threads a particle at least, so a few
    // particles need the integrators of as few threads: making them for
    // every thread would cost a one-particle track more at more threads.
    size_t most = 1;
    for (const Bunch6d &bunch : beam)
        most = std::max(most, bunch.size());
    const size_t threads = std::min(HVX::number_of_threads, most);
    ode_params.assign(threads, ODE_Params{0.0, 0.0, 0.0, this, true});
    ode_systems.resize(threads);
    for (size_t i = 0; i < threads; ++i)
        ode_systems[i] = gsl_odeiv2_system{right_hand_side(), nullptr, ODE_DIM, &ode_params[i]};
    pass_algorithm = odeint_algorithm;
    // Of the pass's scheme: the field sampled below may be Python code that
    // chooses another for later passes.
    const bool gsl = pass_algorithm > LEAPFROG;
    pass_scales = field_scales();
    // The field on the axis, where a map's scales give no strength; none
    // where it has an electric field there (its gain is no turn).
    pass_axis_B = pass_axis_mean_B = 0.0;
    if (gsl && std::isfinite(pass_scales.length) && pass_scales.E == 0.0) {
        const double L = 1000.0 * std::fabs(get_length()); // mm
        for (int k = 0; k <= 16; ++k) {
            const FieldPair f = get_field(0.0, 0.0, L * k / 16.0, 0.0);
            if (norm(f.first) != 0.0) {
                pass_axis_B = 0.0;
                break;
            }
            const double B = norm(f.second);
            if (B > pass_axis_B) // NaN: none
                pass_axis_B = B;
            pass_axis_mean_B += (k == 0 || k == 16 ? 1.0 : k % 2 ? 4.0 : 2.0) * B / 48.0; // Simpson's
        }
        if (pass_axis_B == 0.0)
            pass_axis_mean_B = 0.0;
    }
    if (pass_algorithm == MSADAMS) {
        size_t total = 0;
        for (const Bunch6d &bunch : beam) {
            const auto &particles = bunch.get_particles();
            pass_spans.push_back(Span{particles.data(), particles.data() + particles.size(), total});
            total += particles.size();
        }
        pass_histories.resize(std::min(total, max_histories));
    }
    // Where the field jumps across a map's node planes (FieldScales::jumps)
    // the GSL driver would take a step's first derivative from the end of
    // the step before, on the other side: it starts afresh on each. A step
    // across node planes loses a Runge-Kutta scheme's order there: one of
    // the GSL schemes is integrated plane to plane, as where the steps land
    // on them.
    pass_restarts = pass_scales.jumps;
    pass_planes = NodePlanes{pass_scales.nodes, pass_scales.node0, pass_scales.node_count};
    // Leapfrog cuts its steps at planes across which a static field jumps,
    // the pusher, whose field is the one halfway through its step, at any
    // (a slow alpha through a 1-D RF map at 221 steps, off its planes, was
    // 8.7e-4 of its effect off, 2.4e-6 at the default's on them).
    const bool cuts = pass_scales.jumps && (pass_algorithm == ANALYTIC || (pass_algorithm == LEAPFROG &&
                                                                           pass_scales.period == FieldScales::none));
    if (!(pass_planes.spacing > 0.0 && std::isfinite(pass_planes.spacing) && std::isfinite(pass_planes.first) &&
          (gsl || cuts)))
        pass_planes = NodePlanes{};
    // The multistep scheme, which sizes its steps and order to its tolerance,
    // steps over a kink of a field that does not jump, as the default's steps
    // do: cut there it would build its order up anew on each plane.
    if (pass_algorithm == MSADAMS && !pass_restarts)
        pass_planes = NodePlanes{};
    // Either cuts its steps only where a plane lies inside one of the
    // element's steps: the element's grid tells, once a pass.
    if (!gsl && pass_planes.count > 0) {
        const int N = int(std::min<uint64_t>(step_count(), INT_MAX - 1));
        const double L = get_length();
        bool inside = false;
        for (int k = 0; k < N && !inside; ++k)
            inside = next_plane(step_position(L, k, N), step_position(L, k + 1, N), 1) != step_position(L, k + 1, N);
        if (!inside)
            pass_planes = NodePlanes{};
    }
    pass_substeps = steps_in_each_step(pass_algorithm);
    // A fixed-step scheme's steps take its share of the field's length and
    // period (a period's path is at most c times it); along z a map's field
    // varies over its node spacing, its finer scales across only where the
    // particle's slope crosses them.
    pass_longest_substep = HUGE_VAL;
    if (takes_fixed_steps(pass_algorithm)) {
        // A field that turns with a period and declares no node planes (an
        // RF structure's harmonics) moves its pattern along the particle's
        // path about as fast as the phase turns: the period bounds
        // leapfrog's steps, whose kick refuses a stop within it wherever it
        // falls; its length is a volume's share of a cell, which along S the
        // element's own default steps resolve already. The triple jump,
        // whose stages reach past its step, resolves the cell: a slow
        // particle stopping in it is seen only so.
        const bool harmonic = pass_algorithm == LEAPFROG && pass_scales.nodes == 0.0 &&
                              pass_scales.period != FieldScales::none;
        const double length = harmonic ? FieldScales::none
                              : pass_scales.nodes > 0.0 ? std::max(pass_scales.length, pass_scales.nodes)
                                                        : pass_scales.length;
        // Through a field that reverses period after period leapfrog's
        // errors add up: half its share (an undulator's exit slope was
        // within 1e-3 of its kick by a hair).
        const double reversing = pass_algorithm == LEAPFROG && pass_scales.reverses() ? 0.5 : 1.0;
        // A loop's field reaching past its ends, whose radial kicks there
        // cancel, leaves what is of second order in it: a weak field, whose
        // steps its length alone bounds, erred by a fixed share of that (at
        // a quarter leapfrog 1.7e-3, yoshida4 2e-5). Leapfrog at a sixth,
        // yoshida4 at a fifth, where the turn bounds an electron's coil.
        const double loop = pass_algorithm == ANALYTIC || pass_scales.reach == 0.0 || pass_scales.G != 0.0 ? 1.0
                            : pass_algorithm == LEAPFROG ? 4.0 / 6.0
                                                         : 4.0 / 5.0;
        const double longest =
            loop * reversing * std::min(length, pass_scales.period) / substeps_of(pass_algorithm);
        if (longest > 0.0) // NaN too: an unknown scale bounds nothing
            pass_longest_substep = longest;
    }
    pass_longest_adaptive = HUGE_VAL; // the beat's share is each particle's (track_gsl)
    // A coarser count than the element's own leaves the adaptive schemes
    // their steps, whose error was within the tolerance only where the
    // element's steps cut them (a travelling wave at 9 steps: 4 times its
    // default's 30): no longer than those.
    if (tightened_along_s(pass_algorithm) && step_count() < own_nsteps)
        pass_longest_adaptive = std::min(pass_longest_adaptive, std::fabs(get_length()) / double(own_nsteps));
    if (gsl) {
        gsl_drivers.assign(threads, nullptr); // made when first needed
        pass_tolerances.assign(threads, HUGE_VAL);
    }
    integration_error = false;
    integration_failures = 0;
    tolerance_held = false;
    too_many_steps = 0;
    // The face met first kicks with s = -1 and the last with s = +1: backward
    // that is the exit face first, which undoes the forward exit kick.
    if (end_fields)
        end_field_kicks(beam, backward ? 0.99 : 0.01, -1.0);
}

void GenericField::track0_finalize(Beam &beam, bool backward) {
    if (end_fields)
        end_field_kicks(beam, backward ? 0.01 : 0.99, +1.0);
    release_integrators();
    if (const uint64_t n = too_many_steps.exchange(0))
        HVX::warning() << class_name_of() << ": lost " << n << (n == 1 ? " particle" : " particles")
                       << " that its field turns so fast that crossing it would take more than "
                       << odeint_max_steps << " integration steps\n";
    if (integration_error) {
        HVX::error() << "an error occurred integrating the equations of motion, consider increasing 'nsteps'\n";
        say_lost_where_stopped(integration_failures.load(), describe());
    }
}

TransportTable GenericField::track_beam(Beam &beam, bool backward) {
    struct Release {
        GenericField *self;
        ~Release() { self->release_integrators(); }
    } release{this};
    try {
        return Element::track_beam(beam, backward);
    } catch (...) {
        if (driver_allocation_failed)
            throw std::bad_alloc();
        throw;
    }
}

void GenericField::drift_chunk(Particle *first, Particle *last, int from, int to, int N, size_t thread,
                                const SteadyKinematics *steady) const {
    const double L = length; // m; no caller overrides get_length
    const int dir = to >= from ? 1 : -1;
    const double z_from = step_position(L, from, N), z_to = step_position(L, to, N);
    const bool limited = is_limited();
    const int exit = dir > 0 ? N : 0; // the step index of the element's exit
    for (Particle *p = first; p != last; ++p) {
        if (!p->is_valid())
            continue;
        if (!(p->Pc > 0.0)) { // the integrators' own rules for Pz <= 0
            track_particle(*p, from, to, N, thread);
            continue;
        }
        if (!limited) {
            const size_t i = size_t(p - first);
            if (steady && steady->holds(i, *p))
                p->drift(z_to - z_from, steady->E[i], steady->beta[i]);
            else
                p->drift(z_to - z_from);
            continue;
        }
        // On a straight line inside a convex aperture it is enough to test
        // the step ends: analytic tests each step's start, leapfrog also the
        // last end, the GSL steppers both ends of each step (lost at its
        // start; at the element's exit, as leapfrog, where it then is), and a
        // triple jump the farthest points it reaches. With no field to
        // resolve, every scheme takes the element's steps here.
        for (int k = from; k != to; k += dir) {
            const double z = step_position(L, k, N), z_next = step_position(L, k + dir, N);
            if (!is_point_inside_aperture(p->x, p->y)) {
                p->lost_at(z);
                break;
            }
            Particle q = *p;
            q.drift(z_next - z);
            bool leaves = pass_algorithm > LEAPFROG && !is_point_inside_aperture(q.x, q.y);
            if (double lo, hi; pass_algorithm == YOSHIDA4 && !leaves) {
                triple_jump_reach(z, z_next - z, lo, hi);
                if (lo >= std::min(0.0, L) && hi <= std::max(0.0, L))
                    for (const double r : {lo, hi}) {
                        Particle s = *p;
                        s.drift(r - z);
                        leaves = leaves || !is_point_inside_aperture(s.x, s.y);
                    }
            }
            if (leaves && k + dir != exit) {
                p->lost_at(z);
                break;
            }
            *p = q;
            if (leaves || (k + dir == to && pass_algorithm == LEAPFROG && !is_point_inside_aperture(p->x, p->y)))
                p->lost_at(z_next);
        }
    }
}
