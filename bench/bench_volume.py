"""Tracking in time through a volume holding a uniform static magnetic field:
1e5 electrons of 10 MeV/c with a momentum spread of 1e-3 over 1000 steps
(10 rad of their circles) with "leapfrog"
against the least NumPy Boris push, and with "rk4" under GSL's error control
against a NumPy fixed-step RK4. Every result is checked against the exact
helix, and each row prints both sides' errors (the largest distance from it
over the bunch, mm) with their steps.

- "leapfrog / Boris, equal steps" times the same 1000 steps on both sides.
  Our leapfrog's kick turns the momentum as the Boris push does (second
  order in a magnetic field): after 10 rad both are some 6 micrometres off
  the helix. Targets 0.5 at one thread, 0.2 at all.
- "leapfrog / Boris, equal error" gives the Boris push the fewest steps that
  keep it as close to the helix as our leapfrog: as many, give or take one.
  Printed for information.
- "rk4 / RK4, equal error" gives the fixed-step RK4 the fewest steps that
  keep it as close to the helix as our rk4: some 2,000. A dt_mm the user
  sets bounds every step, so ours takes the 1000 steps of dt_mm (0.01 rad
  each), each checked by GSL's error control against two half steps, and
  ends some 1.3e-9 mm from the helix, far inside the 1e-6 mm its tolerance
  asks: the case measures the cost of an evaluation of ours at equal error,
  not what the tolerance alone would take. Both take the energy from the
  state at every evaluation (a reference that froze it skipped a root and a
  division per evaluation that ours, whose fields may be electric, cannot).
  Ours evaluates the field some 11,000 times per particle (11 per step), the
  reference some 8,000 (4 per step): 1.4 times as many, GSL's error
  control's price; measured 1.39 at one thread. The NumPy RK4
  runs on one thread whatever the count, so the ratio at all threads is the
  one at one thread over our speed-up, and a fixed target there judges the
  number of CPUs. So it is judged at one thread (at most 1.4: no evaluation
  of ours slower than one of the reference's) and by its speed-up (all
  threads at least twice as fast as one on four CPUs or more; 2.1 to 2.5
  measured on four).

The steps are matched on the first CALIBRATION particles, untimed.

The default step: a volume whose dt_mm is left unset bounds each particle's
step by the fields where it is, and by nothing in field-free space, so that
its cost follows the fields a particle crosses. With rk4 at its defaults,
electrons of 10 MeV/c through a 4 m volume holding a 5 cm quadrupole:

- "1 mm drift / none": a 1 mm drift with an aperture (no field, a wall) added
  costs at most 20 % more (target 1.2).
- "1 mm corrector / none": a 1 mm corrector (a field) at most 3 times.
- "stretches x8 / x1": the field-free stretches around the quadrupole 8
  times longer at most 1.5 times.
- "injector default / rk4 dt_mm lambda/20": a line of a 1.3 GHz gun cell, a
  solenoid, a 9-cell structure and a quadrupole at the defaults (phased, then
  tracked) against rk4 with dt_mm a twentieth of the wavelength and
  odeint_epsabs 1e-6: at most twice (target 2), the beam sizes and
  emittances agreeing to 5 %.
- "injector in a line ...": the same placed by reference in a lattice, with
  a nested cell, a monitor, a screen, a collimator that loses the halo and
  table rows inside: the same target.
- "leapfrog dt_mm 2: 32 quadrupoles / 1": 2000 electrons of 10 MeV/c
  through a 1 m volume holding 20 mm quadrupoles spread evenly, at the steps
  of the time grid (their scales cut none; a step lands on each edge, so 32
  of them add some 128 steps to the grid's 500). The step bounds look only
  at the stretch of z a particle is in and the edge ahead of it, and tell at
  a glance the steps they leave whole; the ratio follows the field sums and
  the added steps. Printed for information, with the rate per particle-step.
- "rk4 default: 64 particles / 16": the cost per particle where the bounds
  are taken at every driver step.
Against the builds before, the same calls (CPU time, one thread, medians of
interleaved runs; the first build, 0885357, had no step bounds, the second,
99878af, walked every zone for every particle and step):
  leapfrog dt_mm 2, 1 quadrupole    35.4 ms, 107.8 ms, now 43.5 ms (1.22 and
                                    0.40 per step, 504 steps to 500)
  leapfrog dt_mm 2, 32 quadrupoles  114 ms, 485 ms, now 170 ms (1.19 and
                                    0.35 per step, 628 steps to 500)
  rk4 default, 16 / 64 particles    2.13 / 3.56 ms, 1.38 / 2.73 ms, now
                                    1.15 / 1.94 ms (their steps differ)
  injector, rk4, dt_mm lambda/20,   369 ms, 531 ms, now 504 ms (the RF
  epsabs 1e-6                       period's bound cuts the user's step)
The beams have a momentum spread. These compare runs of ours with each
other (no peer tracks in time through summed fields), at one thread and at
all; the layouts of the first three differ, so each side is checked against
its own layout's converged run, untimed; the injectors check that both
sides' beams agree."""

import math
import sys

import ratios  # first: it sets the environment halvex starts in
from ratios import Case

import numpy as np  # noqa: E402

import _Halvex  # noqa: E402
import halvex as hx  # noqa: E402

ME = 0.51099895  # MeV/c^2
CB = 0.299792458  # MeV/c per (T mm) for a unit charge
B = 0.5  # T along y
PC = 10.0  # MeV/c
SPREAD = 1e-3  # rms of (P - P0) / P0
Q = -1.0  # electrons
N = ratios.scaled(100_000, 200)
STEPS = ratios.scaled(1000, 20)
CALIBRATION = ratios.scaled(256, 32)  # particles
TURN = Q * CB * B  # MeV per mm of c t: a particle's turn rate (rad per mm of c t) times its energy
DT = 0.01 * np.hypot(ME, PC) / abs(TURN)  # mm/c: 0.01 rad per step at PC
T = STEPS * DT  # mm/c
RADIUS = PC / (CB * B)  # mm
RK4_EPSABS = 1e-6  # mm


def say(text):
    threads = int(_Halvex.cvar.number_of_threads)
    label = f"{threads} thread{'s' if threads > 1 else ''}"
    print(f"[{label:>10s}] {text}", flush=True)


def start():
    rng = np.random.default_rng(11)
    M = np.zeros((N, 6))
    M[:, 0:4] = rng.normal(size=(N, 4)) * [1.0, 1.0, 1.0, 1.0]  # mm, mrad
    M[:, 5] = PC * (1.0 + SPREAD * rng.normal(size=N))
    return M


def momenta(M):
    n = np.sqrt(M[:, 1] ** 2 + M[:, 3] ** 2 + 1e6)
    return np.column_stack([M[:, 0], M[:, 2], np.zeros(len(M))]), np.column_stack(
        [M[:, 1], M[:, 3], np.full(len(M), 1000.0)]) * (M[:, 5] / n)[:, None]


def energy(P):
    """MeV, of each particle: it stays, the field being magnetic."""
    return np.sqrt(ME * ME + np.sum(P * P, axis=1))


def turn_rate(P):
    """rad per mm of c t, signed: each particle's (Px, Pz) turns by it."""
    return TURN / energy(P)


def helix(X, P):
    """The positions after T on the exact helix: (Px, Pz) turns at its rate,
    Py and E stay."""
    E, w = energy(P), turn_rate(P)
    u = (P[:, 0] + 1j * P[:, 2]) / E
    z = X[:, 0] + 1j * X[:, 2] + u * np.expm1(1j * w * T) / (1j * w)
    return np.column_stack([z.real, X[:, 1] + P[:, 1] / E * T, z.imag])


def error(result, exact):
    """mm: the largest distance of a particle from its place on the helix."""
    return float(np.sqrt(np.sum((result[:, :3] - exact) ** 2, axis=1)).max())


def force(P, w):
    """dP/d(ct) = Q CB (P / E) x B, B along y; w the turn rate."""
    return np.column_stack([-P[:, 2], np.zeros(len(P)), P[:, 0]]) * w[:, None]


def boris(X, P, steps):
    """The Boris push in B along y over T in `steps`: a fixed rotation of
    (Px, Pz), |P| and so the step's displacement P dt / E kept, the
    displacement starting half a turn of the step back so that the positions
    are of second order. The least NumPy doing it: the columns of that
    displacement, turned in place, summed into X and Z; Y moves at a fixed
    rate."""
    dt = T / steps
    E = energy(P)
    t = turn_rate(P) * dt / 2
    c, s = (1 - t * t) / (1 + t * t), 2 * t / (1 + t * t)  # the Boris angle's cosine and sine
    half = np.arctan(t)  # half the Boris angle
    ux, uy, uz = (np.ascontiguousarray(P[:, k] * (dt / E)) for k in range(3))
    ux, uz = ux * np.cos(half) + uz * np.sin(half), uz * np.cos(half) - ux * np.sin(half)
    x, y, z = (np.ascontiguousarray(X[:, k]) for k in range(3))
    a, b = np.empty(len(ux)), np.empty(len(ux))
    for _ in range(steps):
        np.multiply(ux, c, out=a)
        np.multiply(uz, s, out=b)
        a -= b
        np.multiply(ux, s, out=b)
        uz *= c
        uz += b
        ux, a = a, ux
        x += ux
        z += uz
    y += steps * uy
    return np.column_stack([x, y, z, ux * (E / dt), uy * (E / dt), uz * (E / dt)])


def rk4(X, P, steps):
    def rate(P):
        # The energy from the state at every stage, as ours must take it: a
        # volume's fields may be electric.
        inv_E = 1.0 / energy(P)
        return P * inv_E[:, None], force(P, TURN * inv_E)

    h = T / steps
    for _ in range(steps):
        k1x, k1p = rate(P)
        k2x, k2p = rate(P + 0.5 * h * k1p)
        k3x, k3p = rate(P + 0.5 * h * k2p)
        k4x, k4p = rate(P + h * k3p)
        X = X + h / 6 * (k1x + 2 * k2x + 2 * k3x + k4x)
        P = P + h / 6 * (k1p + 2 * k2p + 2 * k3p + k4p)
    return np.hstack([X, P])


def ours(M, algorithm, epsabs=1.0):
    bunch = hx.Bunch6dT(hx.Bunch6d(ME, 1.0, Q, M))
    v = hx.Volume()
    v.set_static_Bfield(0.0, B, 0.0)
    # m: the orbits, circles of 66 mm, reach neither plane, so that only
    # the push is timed and not the recording of crossings
    v.set_s0(-1e6)
    v.set_s1(1e6)
    v.odeint_algorithm = algorithm
    v.odeint_epsabs = epsabs  # mm
    v.dt_mm = DT
    v.t_max_mm = T

    def run():
        out = v.track(bunch)
        return out.get_phase_space("%X %Y %Z %Px %Py %Pz")

    return run


def fewest_steps(reference, X, P, exact, within, order):
    """The fewest steps that keep `reference` within `within` mm of the
    helix: from the estimate its order gives at STEPS, then step by step."""
    def err(n):
        return error(reference(X, P, n), exact)

    at_steps = err(STEPS)
    n = max(1, math.ceil(STEPS * (at_steps / within) ** (1.0 / order))) if at_steps > 0 else 1
    while n > 1 and err(n - 1) <= within:
        n -= 1
    while err(n) > within:
        n += 1
    return n


# The default step's cases.
E_N = ratios.scaled(2000, 50)  # electrons
F_RF = 1.3e9  # Hz
LAM = 299792458.0 / F_RF  # m


def electrons(n, pc, spread_t=0.0):
    rng = np.random.default_rng(5)
    M = np.zeros((n, 6))
    M[:, 0:4] = rng.normal(size=(n, 4)) * [1.0, 0.5, 1.0, 0.5]  # mm, mrad
    M[:, 4] = rng.normal(size=n) * spread_t  # mm/c
    M[:, 5] = pc * (1.0 + 1e-3 * rng.normal(size=n))
    return hx.Bunch6d(ME, 1e-3, Q, M)


def quad_volume(length, z_quad, extra=None):
    """A volume of `length` m holding a 5 cm quadrupole at z_quad and,
    optionally, one more element (element, z in m)."""
    v = hx.Volume()
    v.add(hx.Quadrupole(0.05, PC, 20.0), 0, 0, z_quad)
    if extra is not None:
        v.add(extra[0], 0, 0, extra[1])
    v.set_s0(0.0)
    v.set_s1(length)
    return v


def thin_drift():
    d = hx.Drift(0.001)
    d.set_aperture(0.02, 0.02, "circular")
    return d


def injector(algorithm="rk4", dt_mm=None, epsabs=None):
    v = hx.Volume()
    v.add(hx.SW_Structure(4e7, F_RF, LAM / 2, 1.5), 0, 0, 0.0)
    solenoid = hx.Solenoid(0.2, 0.2, 0.03)
    solenoid.set_aperture(0.03, 0.03, "circular")
    v.add(solenoid, 0, 0, 0.3)
    v.add(hx.SW_Structure(2e7, F_RF, LAM / 2, 9), 0, 0, 0.6)
    v.add(hx.Quadrupole(0.1, 8.0, 3.0), 0, 0, 1.8)
    v.set_s0(0.0)
    v.set_s1(2.2)
    v.odeint_algorithm = algorithm
    if dt_mm is not None:
        v.dt_mm = dt_mm
    if epsabs is not None:
        v.odeint_epsabs = epsabs
    return v


def tracked(make, bunch):
    """A fresh volume (or line) each call: phased on the bunch, then tracking it."""
    def run():
        v = make()
        v.autophase(bunch)
        return v.track(bunch)
    return run


def sizes_agree(a, b):
    ia, ib = a.get_info(), b.get_info()
    pairs = [(ia.sigma_x, ib.sigma_x), (ia.sigma_y, ib.sigma_y), (ia.emitt_x, ib.emitt_x), (ia.emitt_y, ib.emitt_y)]
    say("injector: sigma_x %.5f / %.5f mm, emitt_x %.5f / %.5f mm mrad" % (ia.sigma_x, ib.sigma_x, ia.emitt_x,
                                                                       ib.emitt_x))
    return a.size() == b.size() and all(abs(x - y) <= 0.05 * abs(y) for x, y in pairs)


def converged(make):
    """The layout at a small step and a tight tolerance: what both sides of a
    cost case must give, each for its own layout."""
    def run(bunch):
        v = make()
        v.dt_mm, v.odeint_epsabs = 0.5, 1e-9
        v.autophase(bunch)
        return v.track(bunch)
    return run


def each_converged(ours_make, reference_make, bunch):
    """Both sides agree with their own layout's converged run (untimed)."""
    want = converged(ours_make)(bunch), converged(reference_make)(bunch)
    return lambda a, b: sizes_agree(a, want[0]) and sizes_agree(b, want[1])


def shaped_injector(algorithm="rk4", dt_mm=None, epsabs=None):
    """The injector as lines are built: placed by reference in a lattice
    between drifts, its quadrupole and drift a nested cell, a monitor and a
    screen inside, a collimator that stops the halo, a table row every 20 mm/c."""
    v = injector(algorithm, dt_mm, epsabs)
    cell = hx.Lattice()
    cell.append(hx.Drift(0.05))
    cell.append(hx.Quadrupole(0.05, 8.0, -3.0))
    v.add(cell, 0, 0, 2.0)
    v.add(hx.Bpm(0.0, 0.0), 0, 0, 1.0)
    v.add(hx.Screen(), 0, 0, 1.5)
    collimator = hx.Drift(0.01)
    collimator.set_aperture(0.0015, 0.0015, "circular")
    v.add(collimator, 0, 0, 0.45)
    v.tt_dt_mm = 20.0
    line = hx.Lattice()
    line.append(hx.Drift(0.1))
    line.append_ref(v)
    line.append(hx.Drift(0.5))
    return line


def quadrupoles(n, algorithm="leapfrog", dt_mm=2.0):
    """A 1 m volume holding n quadrupoles of 20 mm spread evenly: at dt_mm 2
    leapfrog's steps are the time grid's, bar the few that land on their
    edges (their scales bound nothing shorter)."""
    def make():
        v = hx.Volume()
        for i in range(n):
            v.add(hx.Quadrupole(0.02, PC, 1.0), 0, 0, (i + 0.5) / n - 0.01)
        v.set_s0(0.0)
        v.set_s1(1.0)
        v.odeint_algorithm = algorithm
        if dt_mm is not None:
            v.dt_mm = dt_mm
        return v
    return make


def bounds_cases():
    beam = electrons(E_N, PC)
    few, many = electrons(16, PC), electrons(64, PC)
    one, thirty_two = quadrupoles(1), quadrupoles(32)
    rk4 = quadrupoles(4, "rk4", None)
    return [
        Case("leapfrog dt_mm 2: 32 quadrupoles / 1", tracked(thirty_two, beam), tracked(one, beam), None, None,
             each_converged(thirty_two, one, beam), repeat=5, items=E_N * 500),
        Case("rk4 default: 64 particles / 16", tracked(rk4, many), tracked(rk4, few), None, None, repeat=7,
             items=64),
    ]


def default_step_cases():
    beam = electrons(E_N, PC)
    plain = lambda: quad_volume(4.0, 1.0)  # noqa: E731
    drift = lambda: quad_volume(4.0, 1.0, (thin_drift(), 2.5))  # noqa: E731
    corrector = lambda: quad_volume(4.0, 1.0, (hx.Corrector(0.001, PC, 0.1, 0.0), 2.5))  # noqa: E731
    long, short = lambda: quad_volume(4.0, 1.6), lambda: quad_volume(0.5, 0.2)  # noqa: E731
    gun = electrons(E_N // 10, 1.0, 3.0)
    user = lambda: injector("rk4", 1000.0 * LAM / 20, 1e-6)  # noqa: E731
    shaped_user = lambda: shaped_injector("rk4", 1000.0 * LAM / 20, 1e-6)  # noqa: E731
    return [
        Case("1 mm drift / none", tracked(drift, beam), tracked(plain, beam), 1.2, 1.2,
             each_converged(drift, plain, beam), repeat=5),
        Case("1 mm corrector / none", tracked(corrector, beam), tracked(plain, beam), 3.0, 3.0,
             each_converged(corrector, plain, beam), repeat=5),
        Case("stretches x8 / x1", tracked(long, beam), tracked(short, beam), 1.5, 1.5,
             each_converged(long, short, beam), repeat=5),
        Case("injector default / rk4 dt_mm lambda/20", tracked(injector, gun), tracked(user, gun), 2.0, 2.0,
             sizes_agree, repeat=3),
        Case("injector in a line default / rk4 dt_mm lambda/20", tracked(shaped_injector, gun),
             tracked(shaped_user, gun), 2.0, 2.0, sizes_agree, repeat=3),
    ]


def cases():
    M = start()
    X0, P0 = momenta(M)
    exact = helix(X0, P0)
    c = slice(0, CALIBRATION)
    leapfrog_error = error(ours(M[c], "leapfrog")(), exact[c])
    rk4_error = error(ours(M[c], "rk4", RK4_EPSABS)(), exact[c])
    boris_steps = fewest_steps(boris, X0[c], P0[c], exact[c], leapfrog_error, 2)
    rk4_steps = fewest_steps(rk4, X0[c], P0[c], exact[c], rk4_error, 4)
    boris_error = error(boris(X0[c], P0[c], STEPS), exact[c])

    def near_helix(name, ours_steps, ours_bound, reference_steps, reference_bound):
        """Both within their error on the calibration particles, a tenth more
        for the rest of the bunch; both errors printed."""
        def same(a, b):
            ea, eb = error(a, exact), error(b, exact)
            say(f"{name}: distance from the helix, ours {ea:.3g} mm ({ours_steps}), "
                f"reference {eb:.3g} mm ({reference_steps} steps)")
            return a.shape == b.shape and ea <= 1.1 * ours_bound and eb <= 1.1 * reference_bound
        return same

    rk4_label = f"epsabs {RK4_EPSABS:g} mm"
    return default_step_cases() + bounds_cases() + [
        Case("leapfrog / Boris, equal steps", ours(M, "leapfrog"), lambda: boris(X0, P0, STEPS), 0.5, 0.2,
             near_helix("leapfrog / Boris, equal steps", f"{STEPS} steps", leapfrog_error, STEPS, boris_error),
             repeat=3, items=N * STEPS),
        Case("leapfrog / Boris, equal error", ours(M, "leapfrog"), lambda: boris(X0, P0, boris_steps), None, None,
             near_helix("leapfrog / Boris, equal error", f"{STEPS} steps", leapfrog_error, boris_steps,
                        leapfrog_error), repeat=3),
        Case("rk4 / RK4, equal error", ours(M, "rk4", RK4_EPSABS), lambda: rk4(X0, P0, rk4_steps), 1.4, None,
             near_helix("rk4 / RK4, equal error", rk4_label, rk4_error, rk4_steps, rk4_error), repeat=3,
             speedup=2.0 if ratios.usable_cpus() >= 4 else None),
    ]


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
