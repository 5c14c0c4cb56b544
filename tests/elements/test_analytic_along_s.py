"""The analytic integrator along S: exact in a uniform magnetic field at any
number of steps, and of second order through an RF gap, whose field it takes
halfway through each step."""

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
