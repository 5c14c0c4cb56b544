"""Leapfrog in a volume's magnetic field against the closed-form helix: right
at the default step, never worse as dt_mm is refined, and of second order."""

import math

import numpy as np
import pytest

import halvex as H

ME = 0.51099895  # MeV/c^2
BZ = 0.1  # T
PT, PZ = 1.0, 4.9  # MeV/c
E = math.sqrt(ME**2 + PT**2 + PZ**2)  # MeV
OMEGA = 0.299792458 * BZ / E  # rad per mm/c for an electron: dP/dt = (Q / E) P x cB, Q = -1
PERIOD = 2 * math.pi / abs(OMEGA)  # mm/c
RADIUS = PT / (E * abs(OMEGA))  # mm
T_END = 0.61 * PERIOD  # mm/c: most of a turn, not a whole one


def helix(t):
    """x, y (mm) of the electron started at the origin with P = (PT, 0, PZ)."""
    w = (PT / E) * (np.exp(1j * OMEGA * t) - 1.0) / (1j * OMEGA)
    return w.real, w.imag


def error(dt_mm=None):
    """Distance from the helix at T_END over its radius."""
    v = H.Volume()
    v.set_static_Bfield(0.0, 0.0, BZ)
    v.set_s1(2.0)
    v.odeint_algorithm = "leapfrog"
    if dt_mm is not None:
        v.dt_mm = dt_mm
    v.t_max_mm = T_END
    b = H.Bunch6dT(ME, 1.0, -1.0, np.array([[0.0, PT, 0.0, 0.0, 0.0, PZ]]))
    X, Y, Z, Px, Py, Pz = v.track(b).get_phase_space("%X %Px %Y %Py %Z %Pz")[0][[0, 2, 4, 1, 3, 5]]
    x, y = helix(T_END)
    assert Z == pytest.approx(PZ / E * T_END, rel=1e-12)
    assert math.hypot(Px, Py) == pytest.approx(PT, rel=1e-12)  # the turn keeps |P|
    return math.hypot(X - x, Y - y) / RADIUS


def test_leapfrog_in_a_volume_s_magnetic_field_is_right_at_the_default_step():
    # An explicit kick (v x B before the kick) was 4e-2 off here.
    assert error() < 1e-3


@pytest.mark.parametrize("steps", [7, 13, 29, 300, 1300])
def test_a_step_the_user_sets_is_never_worse_than_the_default(steps):
    assert error(T_END / steps) <= 1.05 * error()


def test_leapfrog_in_a_volume_s_magnetic_field_is_of_second_order():
    # Steps finer than the field's own bound, so that dt_mm alone sets them.
    counts = [1300, 2900, 6100]
    errors = [error(T_END / n) for n in counts]
    for (n0, e0), (n1, e1) in zip(zip(counts, errors), zip(counts[1:], errors[1:])):
        assert math.log(e0 / e1) / math.log(n1 / n0) == pytest.approx(2.0, abs=0.2)
