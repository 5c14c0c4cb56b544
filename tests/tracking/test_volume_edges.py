"""A volume's steps land on each hard edge of a field, a short step carrying
the particle across, so that no stage of a long step samples the other side:
every integrator converges at its own order, at the defaults and with a
dt_mm the user sets. The volume's own static fields bound its steps as an
element's field does."""
import functools
import math

import numpy as np
import pytest

import halvex as H

ME = 0.51099895  # MeV/c^2
PC = 5.0  # MeV/c, electrons
CB = 0.299792458  # MeV/c per (T mm) for a unit charge
F_RF = 1.3e9  # Hz
GAP = 0.5 * 299792458.0 / F_RF  # m: a half-wavelength pillbox
INTEGRATORS = ["rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "leapfrog", "analytic", "yoshida4"]

EDGES = {  # element (K1 1 /m^2 and a kick of 1 mrad for the electron), its entrance and the volume's length (m),
    # the particle's offset x (mm), the column read at the exit, the tolerance at the defaults
    "quadrupole 0.2 m": (lambda: H.Quadrupole(0.2, -PC, 1.0), 0.1, 0.4, 0.5, "%xp", 5e-3),
    # its entrance on the volume's entrance plane, where the particles start: before, the first step took the
    # field on the plane (none) for its own, 2e-4 to 4e-2 off; 1 nm further in, right
    "quadrupole on the entrance plane": (lambda: H.Quadrupole(0.2, -PC, 1.0), 0.0, 0.3, 0.5, "%xp", 1e-5),
    "quadrupole 20 mm": (lambda: H.Quadrupole(0.02, -PC, 1.0), 0.1, 0.22, 0.5, "%xp", 5e-3),
    "corrector 0.1 m": (lambda: H.Corrector(0.1, -PC, 1.0, 0.0), 0.1, 0.3, 0.0, "%xp", 5e-3),
    "pillbox": (lambda: H.Pillbox_Cavity(np.array([[2e7]]), F_RF, GAP, 1.0), 0.1, 0.4, 2.0, "%x", 1e-2),
    # Multipoles of high orders alone (B_n in T m^-n from order 0 up): no dipole or gradient term
    # to bound the step by, before taken as field-free (no kick at all, or 5-66 % off)
    "sextupole as a Multipole": (lambda: H.Multipole(0.1, np.array([0, 0, 1.0 + 0j])), 0.1, 0.3, 2.0, "%xp", 1e-5),
    "octupole as a Multipole": (lambda: H.Multipole(0.1, np.array([0, 0, 0, 3e3 + 0j])), 0.1, 0.3, 2.0, "%xp", 1e-5),
    "sextupole and octupole": (lambda: H.Multipole(0.1, np.array([0, 0, 5.0, 1.5e3 + 0j])), 0.1, 0.3, 2.0, "%xp",
                               1e-5),
}


def exit_of(kind, algorithm, dt_mm=None, epsabs=None):
    """The exit slope (mrad) or offset (mm) of the kind's off-axis electron,
    a cavity phased by the run's own probe."""
    make, z, L, x0, column, _ = EDGES[kind]
    v = H.Volume()
    v.add(make(), 0, 0, z)
    v.set_s0(0.0)
    v.set_s1(L)
    v.odeint_algorithm = algorithm
    if dt_mm is not None:
        v.dt_mm = dt_mm
    if epsabs is not None:
        v.odeint_epsabs = epsabs
    if kind == "pillbox":
        v.autophase(H.Bunch6d(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, PC]])))
    out = v.track(H.Bunch6d(ME, 1.0, -1.0, np.array([[x0, 0.0, 0.0, 0.0, 0.0, PC]])))
    return out.get_phase_space(column)[0, 0]


@functools.lru_cache(maxsize=None)
def converged(kind):
    return exit_of(kind, "rk8pd", 0.05, 1e-12)


def error(kind, algorithm, dt_mm=None):
    return abs(exit_of(kind, algorithm, dt_mm) / converged(kind) - 1.0)


def test_the_converged_quadrupole_is_the_thick_lens():
    """The reference runs stand on closed forms: x' = -x0 k sin(k L); a kick
    of 1 mrad of the momentum, tan(asin(1e-3)) in slope."""
    assert converged("quadrupole 0.2 m") == pytest.approx(-0.5 * math.sin(0.2), rel=1e-7)
    assert converged("quadrupole on the entrance plane") == pytest.approx(-0.5 * math.sin(0.2), rel=1e-7)
    assert converged("corrector 0.1 m") == pytest.approx(1e3 * math.tan(math.asin(1e-3)), rel=1e-9)
    # a short sextupole kicks by B2 x^2 / 2 L / (P/Q), to first order in L (the electron turns the sign)
    assert converged("sextupole as a Multipole") == pytest.approx(1e3 * 2e-3 ** 2 / 2 * 0.1 / (PC / 299.792458),
                                                                  rel=1e-3)


@pytest.mark.parametrize("algorithm", INTEGRATORS)
@pytest.mark.parametrize("kind", EDGES)
def test_the_default_crosses_hard_edges_at_the_converged_result(kind, algorithm):
    """Before, a step ending short of the entry and one ending past the exit
    each sampled the wrong side for a whole step: 1 to 8 % off."""
    loose = algorithm in ("rk2", "msadams", "leapfrog", "analytic")  # held to 1e-3 of the effect at most
    assert error(kind, algorithm) <= max(EDGES[kind][5], 1e-3 if loose else 0.0)


@pytest.mark.parametrize("algorithm, dt_mm, epsabs", [("rk4", 0.02, None), ("yoshida4", 0.05, None),
                                                      ("rkck", 0.05, 1e-12)])
def test_a_fine_run_through_a_hard_edged_dipole_gives_the_arc(algorithm, dt_mm, epsabs):
    """By 0.05 T over 0.1 m, from its peak at the entrance: the arc of radius
    P / (c B) turns 5 MeV/c electrons by asin(L / rho). The short step that
    carries a particle across an edge takes one side's field for the other's
    over its length; it began 1e-9 of the position from the edge, which
    left 2e-10 to 7e-10 of the slope at any step or tolerance (an
    undulator's exit slopes some 1e-9 rad off)."""
    B, L, z = 0.05, 0.1, 0.1  # T, m, m
    c = H.ConstantField(L)
    c.set_static_Bfield(0.0, B, 0.0)
    v = H.Volume()
    v.add(c, 0, 0, z)
    v.set_s0(0.0)
    v.set_s1(z + L + 0.1)
    v.odeint_algorithm = algorithm
    v.dt_mm = dt_mm
    if epsabs is not None:
        v.odeint_epsabs = epsabs
    x, xp = v.track(H.Bunch6d(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, PC]]))).get_phase_space("%x %xp")[0]
    rho = PC / (CB * B)  # mm
    turn = math.asin(1e3 * L / rho)
    assert xp == pytest.approx(1e3 * math.tan(turn), rel=1e-11)
    assert x == pytest.approx(rho * (1.0 - math.cos(turn)) + 100.0 * math.tan(turn), rel=1e-11)


@pytest.mark.parametrize("algorithm", ["rk4", "rk8pd"])
def test_a_user_step_of_1_mm_gives_the_quadrupole_to_1e_5(algorithm):
    """Before: 4.4e-4 (rk4) and 2.1e-4 (rk8pd), first order in the step."""
    assert error("quadrupole 0.2 m", algorithm, 1.0) <= 1e-5


@pytest.mark.parametrize("algorithm, kind, dt_mm, order", [
    ("rk2", "pillbox", 4.0, 2),
    # At 8 mm/c rk4 is not yet at its order (8 to 4 gives 9.7, 4 to 2 16.3);
    # yoshida4's own bound is below 2 mm/c. An error of the edge crossings
    # of some 1e-9, the same at any step, once made up either.
    ("rk4", "pillbox", 4.0, 4),
    ("yoshida4", "pillbox", 1.0, 4),
    ("leapfrog", "quadrupole 0.2 m", 5.0, 2),
])
def test_halving_the_user_step_shows_the_integrator_order(algorithm, kind, dt_mm, order):
    """dt_mm below the fields' own bounds, so that it is the step taken (the
    adaptive schemes' tolerance allows it); half a unit of order to spare for
    steps the edges and the time grid cut."""
    coarse, fine = error(kind, algorithm, dt_mm), error(kind, algorithm, dt_mm / 2)
    assert coarse > 1e-9 and math.log2(coarse / fine) >= order - 0.5, (coarse, fine)


# ---- the volume's own static fields


def volume_run(algorithm, E=(0.0, 0.0, 0.0), B=(0.0, 0.0, 0.0), x0=1.0, xp=1.0):
    v = H.Volume()
    v.set_static_Efield(*E)
    v.set_static_Bfield(*B)
    v.set_s0(0.0)
    v.set_s1(1.0)
    v.odeint_algorithm = algorithm
    out = v.track(H.Bunch6d(ME, 1.0, -1.0, np.array([[x0, xp, 0.0, 0.0, 0.0, PC]])))
    return out.get_phase_space("%x %y %t %Pc")[0]


# Of the radius of the helix, the distance from it: leapfrog turns the
# momentum as a Boris push, of second order (its explicit kick was 8e-2 off).
HELIX_TOLERANCE = {"leapfrog": 1e-3, "analytic": 1e-6, "yoshida4": 1e-6, "rk2": 1e-3, "msadams": 1e-3}


@pytest.mark.parametrize("algorithm", INTEGRATORS)
def test_a_volume_s_own_magnetic_field_gives_the_helix(algorithm):
    """Bz 0.1 T over 1 m, 6 rad of a 0.17 mm circle about the axis 1 mm off
    it. Before, leapfrog at its default (one step of the volume's length)
    left it 20 mm off axis, its momentum changed by 0.5 %."""
    B, xp = 0.1, 1.0
    x, y, _, Pc = volume_run(algorithm, B=(0.0, 0.0, B), xp=xp)
    Pt = PC * math.sin(math.atan(xp * 1e-3))
    rho, phi = Pt / (CB * B), CB * B * 1e3 / math.sqrt(PC ** 2 - Pt ** 2)  # mm, rad
    miss = math.hypot(x - 1.0 - rho * math.sin(phi), y - rho * (1.0 - math.cos(phi)))
    assert miss <= HELIX_TOLERANCE.get(algorithm, 1e-5) * rho
    assert Pc == pytest.approx(PC, rel=1e-9)


@pytest.mark.parametrize("algorithm", INTEGRATORS)
def test_a_volume_s_own_electric_field_gives_the_closed_form_gain_time_and_offset(algorithm):
    """-Ez 2 MV/m over 1 m: 2 MeV gained; the time from Pz = Pz0 + q E t, the
    offset of a 1 mrad slope from x = x0 + Pt / (q E) asinh(Pz / mt)."""
    Ez, xp = -2e6, 1.0
    x, _, t, Pc = volume_run(algorithm, E=(0.0, 0.0, Ez), xp=xp)
    P1 = math.sqrt((math.hypot(ME, PC) - Ez * 1e-6) ** 2 - ME ** 2)
    Pt = PC * math.sin(math.atan(xp * 1e-3))
    Pz0, Pz1, mt, qE = math.sqrt(PC ** 2 - Pt ** 2), math.sqrt(P1 ** 2 - Pt ** 2), math.hypot(ME, Pt), -Ez * 1e-9
    assert Pc == pytest.approx(P1, rel=1e-6)
    assert t == pytest.approx((Pz1 - Pz0) / qE, rel=1e-6)
    assert x == pytest.approx(1.0 + Pt / qE * (math.asinh(Pz1 / mt) - math.asinh(Pz0 / mt)), rel=1e-4)
