"""The analytic integrator: exact in uniform fields at any number of steps
(magnetic, E along B and E and B at any angle, along S and in a volume), and
of second order through an RF gap, whose field it takes halfway through each
step."""

import functools
import math

import numpy as np
import pytest

import halvex as H
from along_s_support import track_alone

ME = 0.51099895  # MeV/c^2


def through(element, algorithm, Pc, x=0.0, nsteps=None, epsabs=None):
    out = track_alone(element, [[x, 0.0, 0.0, 0.0, 0.0, Pc]], algorithm, nsteps, epsabs)
    return out.get_phase_space("%x %xp %t %Pc")[0]


@pytest.mark.parametrize("nsteps", [1, 2, 7, 13, 20, 29, 100])
def test_analytic_is_the_exact_helix_in_a_uniform_field_at_any_number_of_steps(nsteps):
    By, Pc, L = 0.1, 5.0, 0.1  # T, MeV/c, m
    c = H.ConstantField(L)
    c.set_static_Bfield(0.0, By, 0.0)
    x, xp, t, P = through(c, "analytic", Pc, nsteps=nsteps)
    R = Pc * 1e-3 / (0.299792458 * By)  # m
    turn = math.asin(L / R)
    # An electron moving along +z in +By is pushed towards +x. The steps'
    # landings within a tolerance of their ends once added up to 6e-7 mm at
    # 100 steps.
    assert x == pytest.approx(1000.0 * R * (1.0 - math.cos(turn)), abs=1e-11)
    assert xp == pytest.approx(1000.0 * math.tan(turn), abs=1e-9)
    assert t == pytest.approx(1000.0 * R * turn / (Pc / math.hypot(ME, Pc)), abs=1e-9)
    assert P == Pc


F_S = 3e9  # Hz
CELL = 299792458.0 / F_S / 2  # m


def pillbox():
    rf = H.Pillbox_Cavity(np.array([[20e6]]), F_S, CELL, 1.0)
    rf.set_t0(0.0)
    rf.set_phid(-20.0)
    return rf


def gain_and_slope(algorithm, nsteps=None, epsabs=None):
    x, xp, t, Pc = through(pillbox(), algorithm, 5.0, x=1.0, nsteps=nsteps, epsabs=epsabs)
    return math.hypot(ME, Pc) - math.hypot(ME, 5.0), xp


@pytest.fixture(scope="module")
def converged():
    return gain_and_slope("rk8pd", nsteps=2000, epsabs=1e-12)


def errors(converged, nsteps=None):
    gain, slope = gain_and_slope("analytic", nsteps)
    return abs(gain / converged[0] - 1.0), abs(slope / converged[1] - 1.0)


def test_analytic_through_an_rf_gap_is_right_at_the_default_steps(converged):
    # It took the field where each step starts: 1.4e-2 off in the gain.
    gain, slope = errors(converged)
    assert gain < 1e-4 and slope < 1e-3


def test_analytic_through_an_rf_gap_is_of_second_order(converged):
    counts = [9, 17, 31, 61]
    measured = [errors(converged, n) for n in counts]
    for (n0, e0), (n1, e1) in zip(zip(counts, measured), zip(counts[1:], measured[1:])):
        for a, b in zip(e0, e1):
            assert math.log(a / b) / math.log(n1 / n0) == pytest.approx(2.0, abs=0.25)


def test_a_particle_bent_out_of_the_aperture_is_lost_where_the_helix_leaves_it():
    """In a uniform field the pusher is exact at any step, but the aperture
    is looked at only where its steps start: they follow the turn (at most
    0.15 rad, as a Runge-Kutta scheme's there), never one for the whole
    element."""
    By, Pc, L, r = 0.05, 5.0, 0.3, 0.03  # T, MeV/c, m, m
    c = H.ConstantField(L)
    c.set_static_Bfield(0.0, By, 0.0)
    c.set_aperture(r, r, "circular")
    c.set_odeint_algorithm("analytic")
    line = H.Lattice()
    line.append(c)
    out = line.track(H.Bunch6d(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, Pc]])))
    assert out.get_phase_space("%x").size == 0
    R = Pc * 1e-3 / (0.299792458 * By)  # m
    leaves = math.sqrt(R * R - (R - r) ** 2)  # m along z, where x reaches r
    S = line.get_lost_particles()[0, 6] / 1000.0  # m
    assert leaves - 1e-9 <= S <= leaves + 0.15 * R


# Uniform E along B: the closed form, in the lab time t (c*t, mm), about the
# unit axis n of both fields. F = Q E (MeV/c per mm) pushes the momentum along
# n linearly; across n it turns by phi = integral of W / Etot dt, W = Q c B,
# which the energy's growth makes a difference of asinh's. Independent of the
# pusher's four-velocity algebra.
MMU = 105.6583755  # MeV/c^2
MP = 938.27208816  # MeV/c^2


def e_along_b(X0, P0, m, F, W, n, t):
    """(X, P) at time t (mm) for momentum P0 (MeV/c) at X0 (mm); F, W in MeV/c per mm along n."""
    X0, P0, n = np.asarray(X0, float), np.asarray(P0, float), np.asarray(n, float)
    a0 = P0 @ n
    Pt = P0 - a0 * n
    Mt = math.sqrt(m * m + Pt @ Pt)
    a = a0 + F * t
    E0, E = math.hypot(Mt, a0), math.hypot(Mt, a)
    phi = W / F * (math.asinh(a / Mt) - math.asinh(a0 / Mt))
    nxP = np.cross(n, Pt)
    P = a * n + math.cos(phi) * Pt - math.sin(phi) * nxP
    X = X0 + (E - E0) / F * n + (math.sin(phi) * Pt + (math.cos(phi) - 1.0) * nxP) / W
    return X, P


def e_along_b_to_z(X0, P0, m, F, W, n, z):
    """(X, P, t) where the particle reaches z (mm), by Newton's steps on the closed form."""
    t = (z - X0[2]) * math.hypot(m, np.linalg.norm(P0)) / P0[2]
    for _ in range(100):
        X, P = e_along_b(X0, P0, m, F, W, n, t)
        step = (X[2] - z) * math.sqrt(m * m + P @ P) / P[2]
        t -= step
        if abs(step) < 1e-15 * t:
            break
    X, P = e_along_b(X0, P0, m, F, W, n, t)
    return X, P, t


def momentum(row):
    """The momentum vector (MeV/c) of a row x xp y yp t Pc."""
    x, xp, y, yp, t, Pc = row
    return Pc * np.array([xp, yp, 1000.0]) / math.sqrt(xp * xp + yp * yp + 1e6)


def as_row(X, P, t):
    return np.array([X[0], 1000.0 * P[0] / P[2], X[1], 1000.0 * P[1] / P[2], t, np.linalg.norm(P)])


# (mass, charge, Pc MeV/c, |E| V/m, |B| T, axis): muons sped up and slowed down,
# protons, and E along B oblique to z.
E_ALONG_B = [
    (MMU, 1.0, 25.0, 2e6, 0.5, (0.0, 0.0, 1.0)),
    (MMU, -1.0, 25.0, 2e6, 0.5, (0.0, 0.0, 1.0)),
    (MMU, 1.0, 25.0, -1.5e6, 1.0, (0.0, 0.0, 1.0)),
    (MP, 1.0, 200.0, 5e6, 2.0, (0.0, 0.0, 1.0)),
    (MMU, 1.0, 25.0, 2e6, 0.5, (0.3, -0.2, 1.0)),
    (MP, -1.0, 200.0, -3e6, 1.5, (-0.1, 0.25, 1.0)),
]
ROW = [1.0, 20.0, -2.0, 10.0, 0.0]  # mm, mrad; t = 0
L_FIELD = 0.3  # m


def e_along_b_field(E, B, axis):
    n = np.asarray(axis, float) / np.linalg.norm(axis)
    c = H.ConstantField(L_FIELD)
    c.set_static_Efield(*(E * n))
    c.set_static_Bfield(*(B * n))
    return c, n


def e_along_b_exit(case, drift):
    """The closed form's exit row after `drift` (m) of free flight, the field, and `drift` again."""
    m, Q, Pc, E, B, axis = case
    _, n = e_along_b_field(E, B, axis)
    P0 = momentum(ROW + [Pc])
    X0 = np.array([ROW[0], ROW[2], 0.0]) + P0 / P0[2] * 1000.0 * drift
    t0 = 1000.0 * drift * math.hypot(m, Pc) / P0[2]
    X, P, t = e_along_b_to_z(X0, P0, m, Q * E * 1e-9, Q * 0.299792458 * B, n, X0[2] + 1000.0 * L_FIELD)
    X = X + P / P[2] * 1000.0 * drift
    return as_row(X, P, t0 + t + 1000.0 * drift * math.sqrt(m * m + P @ P) / P[2])


def assert_exact(got, want):
    # x y (mm), xp yp (mrad), t (mm/c), Pc (MeV/c): to 1e-11 of each pair's or column's size
    position, slope = max(abs(want[0]), abs(want[2]), 1.0), max(abs(want[1]), abs(want[3]), 1.0)
    scale = np.array([position, slope, position, slope, abs(want[4]), abs(want[5])])
    assert np.all(np.abs(got - want) <= 1e-11 * scale), (got - want) / scale


@pytest.mark.parametrize("case", E_ALONG_B)
@pytest.mark.parametrize("nsteps", [1, 3, 10])
def test_analytic_is_exact_in_e_along_b_along_s(case, nsteps):
    # The time step's rotation used the energy where it started: 25 MeV/c
    # muons in Ez and Bz were 6e-5 off at one step, falling as 1 / nsteps.
    m, Q, Pc, E, B, axis = case
    c, _ = e_along_b_field(E, B, axis)
    out = track_alone(c, [ROW + [Pc]], "analytic", nsteps, mass=m, charge=Q)
    assert_exact(out.get_phase_space("%x %xp %y %yp %t %Pc")[0], e_along_b_exit(case, 0.0))


@pytest.mark.parametrize("case", E_ALONG_B)
@pytest.mark.parametrize("dt_mm", [None, 10.0, 1.0])
def test_analytic_is_exact_in_e_along_b_in_a_volume(case, dt_mm):
    m, Q, Pc, E, B, axis = case
    c, _ = e_along_b_field(E, B, axis)
    v = H.Volume()
    v.add(c, 0.0, 0.0, 0.1)
    v.set_s0(0.0)
    v.set_s1(0.1 + L_FIELD + 0.1)
    v.odeint_algorithm = "analytic"
    if dt_mm:
        v.dt_mm = dt_mm
    out = v.track(H.Bunch6d(m, 1.0, Q, np.array([ROW + [Pc]])))
    assert_exact(out.get_phase_space("%x %xp %y %yp %t %Pc")[0], e_along_b_exit(case, 0.1))


@functools.lru_cache(maxsize=None)
def crossed_converged(E, B):
    c = H.ConstantField(L_FIELD)
    c.set_static_Efield(*E)
    c.set_static_Bfield(*B)
    runs = [track_alone(c, [ROW + [25.0]], "rk8pd", n, 1e-13, mass=MMU, charge=1.0) for n in (1200, 2400)]
    coarse, fine = (r.get_phase_space("%x %xp %y %yp %t %Pc")[0] for r in runs)
    assert np.all(np.abs(coarse - fine) < 1e-11)
    return fine


# (E V/m, B T) at any angle: E across B, below and above c B (the old drift
# frame's and Taylor step's branches: 1.6e-4 and 1.2e-4 mrad off at one step),
# skewed, and E along z with B oblique (0.12 mrad and 2.7e-2 mrad off);
# E across B at c B, where both rates vanish.
CROSSED = [((2e6, 0.0, 0.0), (0.0, 0.05, 0.0)), ((0.0, 3e6, 0.0), (0.005, 0.0, 0.0)),
           ((1e6, -2e6, 3e6), (0.2, 0.1, -0.3)), ((0.0, 0.0, 2e6), (0.1, 0.0, 0.5)),
           ((2.99792458e6, 0.0, 0.0), (0.0, 0.01, 0.0))]


@pytest.mark.parametrize("E, B", CROSSED)
@pytest.mark.parametrize("nsteps", [1, 10])
def test_analytic_is_exact_in_any_uniform_fields(E, B, nsteps):
    c = H.ConstantField(L_FIELD)
    c.set_static_Efield(*E)
    c.set_static_Bfield(*B)
    out = track_alone(c, [ROW + [25.0]], "analytic", nsteps, mass=MMU, charge=1.0)
    assert_exact(out.get_phase_space("%x %xp %y %yp %t %Pc")[0], crossed_converged(E, B))


@pytest.mark.parametrize("nsteps", [None, 1, 3, 10])
def test_a_muon_that_e_along_b_stops_is_lost_where_it_stops(nsteps):
    """Ez slows it while Bz turns it: it stops where the field has taken
    all of its energy beyond its mass and transverse momentum, and is lost
    there, along S and in a volume, never pushed on."""
    E, B, L = -10e6, 0.5, 0.5  # V/m, T, m
    row = ROW + [25.0]
    P = momentum(row)
    stop = (math.hypot(MMU, 25.0) - math.sqrt(MMU**2 + P[0] ** 2 + P[1] ** 2)) / (-E * 1e-9)  # mm
    assert stop < 1000.0 * L
    c = H.ConstantField(L)
    c.set_static_Efield(0.0, 0.0, E)
    c.set_static_Bfield(0.0, 0.0, B)
    c.set_odeint_algorithm("analytic")
    if nsteps:
        c.set_nsteps(nsteps)
    line = H.Lattice()
    line.append(c)
    assert line.track(H.Bunch6d(MMU, 1.0, 1.0, np.array([row]))).get_phase_space("%Pc").size == 0
    lost = line.get_lost_particles()
    assert stop - 0.05 * 1000.0 * L <= lost[0, 6] <= stop
    assert lost[0, 5] < 25.0
    v = H.Volume()
    v.add(c, 0.0, 0.0, 0.1)
    v.set_s0(0.0)
    v.set_s1(0.1 + L + 0.1)
    v.odeint_algorithm = "analytic"
    assert v.track(H.Bunch6d(MMU, 1.0, 1.0, np.array([row]))).get_phase_space("%Pc").size == 0
