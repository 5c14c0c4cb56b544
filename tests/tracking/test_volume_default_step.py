"""A volume whose dt_mm is left unset steps no further than its shortest
placed element: every field acts on the beam, wherever it sits."""
import math

import numpy as np
import pytest

import halvex as H
from test_volume_tracking import within

ME = 0.51099895  # MeV/c^2
PC = 10.0  # MeV/c, electrons
F_RF, E0 = 1.3e9, 1e7  # Hz, V/m
GAP = 0.5 * 299792458.0 / F_RF  # m: a half-wavelength pillbox, 115.3 mm
NOTE = "dt_mm is not set"


def electron():
    return H.Bunch6d(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, PC]]))


def cavity_volume(z_cavity, algorithm, extra=None, dt_mm=None, planes=(0.0, 1.0)):
    """A volume holding the pillbox at z_cavity (m) and, optionally, one more
    element (element, z in m); planes (m): s0 and s1, None: the elements' ends."""
    v = H.Volume()
    v.add_ref(H.Pillbox_Cavity(np.array([[E0]]), F_RF, GAP, 1.0), 0, 0, z_cavity)
    if extra is not None:
        v.add(extra[0], 0, 0, extra[1])
    if planes is not None:
        v.set_s0(planes[0])
        v.set_s1(planes[1])
    v.odeint_algorithm = algorithm
    v.odeint_epsabs = 1e-6
    if dt_mm is not None:
        v.dt_mm = dt_mm
    return v


def energy_gain(Pc):
    return math.hypot(ME, Pc) - math.hypot(ME, PC)


@pytest.mark.parametrize("t_max_mm", [math.inf, 1200.0])  # a bound: the whole track is one stretch
@pytest.mark.parametrize("z_cavity", [0.0, 0.2, 0.7])
@pytest.mark.parametrize("algorithm", ["rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams"])
def test_an_adaptive_integrator_gives_a_cavity_anywhere_its_transit_time_voltage(algorithm, z_cavity, t_max_mm):
    """On crest the gain is E0 L T, T = sin(a) / a with a the RF phase advance
    over half the gap; the phasing and the track both see it."""
    beta = PC / math.hypot(ME, PC)
    a = math.pi * F_RF * GAP / (299792458.0 * beta)
    voltage_gain = E0 * GAP * math.sin(a) / a * 1e-6  # MeV
    v = cavity_volume(z_cavity, algorithm)
    v.t_max_mm = t_max_mm
    P = v.autophase(electron())
    Pc = v.track(electron()).get_phase_space("%Pc")[0, 0]
    assert energy_gain(P) == pytest.approx(voltage_gain, rel=1e-3)
    assert energy_gain(Pc) == pytest.approx(voltage_gain, rel=1e-3)


FIXED = ["leapfrog", "yoshida4", "analytic"]
LAYOUTS = {  # volume(algorithm, dt_mm), the step the layout's default takes (mm/c)
    "in 1 m": (lambda a, dt: cavity_volume(0.2, a, None, dt), 1000.0 * GAP),
    "shorter drift": (lambda a, dt: cavity_volume(0.2, a, (H.Drift(0.05), 0.6), dt), 50.0),
    # phased after the first, yet its length is the first one's phasing step
    "shorter cavity": (lambda a, dt: cavity_volume(0.2, a, (H.Pillbox_Cavity(np.array([[E0]]), 2 * F_RF, GAP / 2, 1.0),
                                                             0.6), dt), 500.0 * GAP),
    "thin element": (lambda a, dt: cavity_volume(0.2, a, (H.Quadrupole(0.0, PC, 1.0), 0.6), dt), 1000.0 * GAP),
    "longer drift": (lambda a, dt: cavity_volume(0.2, a, (H.Drift(2.0), -0.5), dt), 1000.0 * GAP),
    "alone": (lambda a, dt: cavity_volume(0.0, a, None, dt, None), 1000.0 * GAP),  # as it always was
    # a length below a millionth of the volume, a remnant of rounding, counts
    # as none: its steps would be countless
    "remnant": (lambda a, dt: cavity_volume(0.2, a, (H.Drift(1e-12), 0.6), dt), 1000.0 * GAP),
}


@pytest.mark.parametrize("algorithm, layout", [(a, k) for a in FIXED for k in LAYOUTS] + [
    # an adaptive step is held to it, which changes nothing while a stretch
    # is one step long: the layouts whose step is at least a tenth of the volume
    ("rk4", "in 1 m"), ("rk8pd", "thin element"), ("rkf45", "alone"), ("rk4", "alone"),
])
def test_the_default_step_is_the_shortest_placed_length(algorithm, layout):
    """The default runs as dt_mm set to that length, the autophase included,
    bit for bit: a thin element, or one longer than the cavity, leaves the
    cavity's."""
    make, step = LAYOUTS[layout]

    def run(dt_mm):
        v = make(algorithm, dt_mm)
        P = v.autophase(electron())
        return P, v.track(electron()).get_phase_space("%x %xp %y %yp %t %Pc")

    with within(60.0):  # one particle, one thread: it hears the interruption
        P, out = run(None)
    P_ref, ref = run(step)
    assert P == P_ref
    np.testing.assert_array_equal(out, ref)


def lattice_track(v, b):
    line = H.Lattice()
    line.append_ref(v)
    return line.track(b)


@pytest.mark.parametrize("call, tracks", [
    (lambda v: v.track(electron()), 1),  # path-length probes, phasing, then the track
    (lambda v: v.track(H.Bunch6dT(electron())), 1),
    (lambda v: v.btrack(v.track(H.Bunch6dT(electron()))), 2),
    (lambda v: lattice_track(v, electron()), 1),
    (lambda v: v.get_path_length(electron()), 1),  # its probes alone
], ids=["Bunch6d", "Bunch6dT", "track-btrack", "lattice", "path-length"])
@pytest.mark.parametrize("algorithm, dt_mm, notes", [
    ("leapfrog", None, 1),
    ("analytic", None, 1),
    ("yoshida4", None, 1),
    ("leapfrog", 5.0, 0),  # a step of the user's
    ("rk4", None, 0),      # an adaptive integrator sizes its own steps
])
def test_a_fixed_step_integrator_without_dt_mm_says_so_once_per_track(diagnostics, call, tracks, algorithm, dt_mm,
                                                                       notes):
    v = cavity_volume(0.2, algorithm, dt_mm=dt_mm)
    _, err = diagnostics(lambda: call(v))
    assert err.count(NOTE) == notes * tracks, err
    if notes:
        assert f"the fixed-step integrator '{algorithm}' takes steps of " in err
