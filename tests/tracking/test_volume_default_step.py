"""A volume whose dt_mm is left unset steps where the particle is as the
fields it meets ask: the converged physics of every field, wherever it sits,
and a dt_mm the user sets never coarser."""
import functools
import math

import numpy as np
import pytest

import halvex as H
from test_volume_tracking import within

ME = 0.51099895  # MeV/c^2
PC = 10.0  # MeV/c, electrons
F_RF, E0 = 1.3e9, 1e7  # Hz, V/m
GAP = 0.5 * 299792458.0 / F_RF  # m: a half-wavelength pillbox, 115.3 mm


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


C = 299792458.0
F_S = 2.998e9  # Hz
LAM = C / F_S  # m


def rf_map():
    """A 1 m on-axis map of a standing wave, 1 mm a node."""
    z = np.linspace(0.0, 1.0, 1001)
    Ez = 2e7 * np.cos(2 * math.pi * z / LAM) * np.sin(math.pi * z) ** 2
    return H.RF_FieldMap_1d(Ez.astype(complex), 1e-3, -1, F_S, 1, 1.0, 1.0)


KINDS = {  # element, its entrance (m), the volume's length (m); 5 MeV/c electrons
    "standing wave": (lambda: H.SW_Structure(2.5e7, F_S, LAM / 2, 20), 0.1, 0.2 + 10 * LAM),
    "travelling wave": (lambda: H.TW_Structure(2.0e7, 0, F_S, 2 * math.pi / 3, 30), 0.1, 0.2 + 10 * LAM),
    "pillbox": (lambda: H.Pillbox_Cavity(np.array([[2e7]]), F_S, LAM / 2, 1.0), 0.1, 0.4),
    "rf map": (rf_map, 0.1, 1.2),
    "quadrupole": (lambda: H.Quadrupole(0.05, 5.0, 40.0), 0.1, 0.3),
    "solenoid with a bore": (lambda: bored(H.Solenoid(0.2, 0.3, 0.003), 0.003), 0.2, 0.8),
}


def bored(element, radius):
    element.set_aperture(radius, radius, "circular")
    return element


def exit_of(kind, algorithm, converged):
    """Energy gain (MeV) on axis and x (mm) at the exit of a particle 1 mm off
    axis, the element phased on crest by the track's own probe."""
    make, z, L = KINDS[kind]
    v = H.Volume()
    v.add(make(), 0, 0, z)
    v.set_s0(0.0)
    v.set_s1(L)
    v.odeint_algorithm = algorithm
    if converged:
        v.odeint_epsabs, v.dt_mm = 1e-10, 0.1
    on, off = (H.Bunch6d(ME, 1.0, -1.0, np.array([[x, 0.0, 0.0, 0.0, 0.0, 5.0]])) for x in (0.0, 1.0))
    gain = v.track(on).get_phase_space("%Pc")[0, 0] - 5.0
    return gain, v.track(off).get_phase_space("%x")[0, 0]


INTEGRATORS = ["rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "leapfrog", "analytic", "yoshida4"]


@functools.lru_cache(maxsize=None)
def converged(kind):
    return exit_of(kind, "rk8pd", True)


@pytest.mark.parametrize("algorithm", INTEGRATORS)
@pytest.mark.parametrize("kind", KINDS)
def test_the_default_gives_the_converged_gain_and_exit(kind, algorithm):
    """Before, a step as long as the shortest element (here the whole
    structure) left the gain of a structure 10 cm into the volume 65 % short
    and put an off-axis particle far from its converged exit."""
    gain, x = exit_of(kind, algorithm, False)
    gain_ref, x_ref = converged(kind)
    assert gain == pytest.approx(gain_ref, rel=1e-2, abs=1e-9)
    assert x == pytest.approx(x_ref, rel=5e-2)


F_L = 1.3e9  # Hz
LAM_L = C / F_L  # m


def injector(algorithm, converged=False):
    """A gun cell, a solenoid with a bore, a 9-cell structure and a
    quadrupole: 1 MeV/c electrons, phased by the volume."""
    v = H.Volume()
    v.add(H.SW_Structure(4e7, F_L, LAM_L / 2, 1.5), 0, 0, 0.0)
    v.add(bored(H.Solenoid(0.2, 0.2, 0.03), 0.03), 0, 0, 0.3)
    v.add(H.SW_Structure(2e7, F_L, LAM_L / 2, 9), 0, 0, 0.6)
    v.add(H.Quadrupole(0.1, 8.0, 3.0), 0, 0, 1.8)
    v.set_s0(0.0)
    v.set_s1(2.2)
    v.odeint_algorithm = algorithm
    if converged:
        v.odeint_epsabs, v.dt_mm = 1e-10, 0.2
    return v


def injector_bunch(n=200):
    rng = np.random.default_rng(1)
    M = np.zeros((n, 6))
    M[:, 0:4] = rng.normal(size=(n, 4)) * [1.0, 0.5, 1.0, 0.5]  # mm, mrad
    M[:, 4] = rng.normal(size=n) * 3.0  # mm/c
    M[:, 5] = 1.0 + 1e-3 * rng.normal(size=n)  # MeV/c
    return H.Bunch6d(ME, 1e-3, -1.0, M)


def injector_exit(algorithm, converged=False):
    v, b = injector(algorithm, converged), injector_bunch()
    v.autophase(b)
    out = v.track(b)
    info = out.get_info()
    return out.size(), np.array([info.sigma_x, info.sigma_y, info.emitt_x, info.emitt_y])


@pytest.fixture(scope="module")
def injector_converged():
    return injector_exit("rk8pd", converged=True)


@pytest.mark.parametrize("algorithm", INTEGRATORS)
def test_an_injector_line_at_the_defaults_gives_the_converged_beam(injector_converged, algorithm):
    """Phased and tracked at the defaults, every scheme keeps every particle
    and gives the converged sizes and emittances to 5 %: before, rk4 gave
    sigma_x 56 % short and the fixed-step schemes lost most of the beam."""
    n_ref, ref = injector_converged
    n, out = injector_exit(algorithm)
    assert n == n_ref == 200
    np.testing.assert_allclose(out, ref, rtol=5e-2)


@pytest.mark.parametrize("algorithm", ["rk4", "rkf45"])
def test_a_step_the_user_sets_is_never_coarser_than_the_default(algorithm):
    """dt_mm = 5 mm/c once let an adaptive scheme step further than that
    through the standing-wave structure: the off-axis exit twice its
    converged one."""
    make, z, L = KINDS["standing wave"]
    v = H.Volume()
    v.add(make(), 0, 0, z)
    v.set_s0(0.0)
    v.set_s1(L)
    v.odeint_algorithm, v.dt_mm = algorithm, 5.0
    v.track(H.Bunch6d(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 5.0]])))
    x = v.track(H.Bunch6d(ME, 1.0, -1.0, np.array([[1.0, 0.0, 0.0, 0.0, 0.0, 5.0]]))).get_phase_space("%x")[0, 0]
    assert x == pytest.approx(converged("standing wave")[1], rel=5e-2)
