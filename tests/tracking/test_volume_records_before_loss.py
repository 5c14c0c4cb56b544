"""What a volume records of a particle before it is lost, and where its
elements' walls stand: every screen and monitor the particle crossed holds it,
a monitor reads the charge that reached it, and an element's aperture is a
wall within its body only (a solenoid's field reaches past its body)."""
import math

import numpy as np
import pytest

import _Halvex as X
import halvex as H

ME = 0.51099895  # MeV/c^2
SLOPE = 1.5  # mrad: 1 mm off axis at z = 2000/3 mm
ALGORITHMS = ["analytic", "leapfrog", "rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "yoshida4"]


def walled_drift_with_diagnostics(algorithm):
    """A 1 m drift of bore 1 mm, a screen and a monitor at 0.5 m; a converged
    step, and a time bound that makes the whole track one chunk, so that the
    crossing of the diagnostics and the loss fall in the same one."""
    v = H.Volume()
    wall = H.Drift(1.0)
    wall.set_aperture(1e-3, 1e-3, "circular")  # m
    v.add_ref(wall, 0, 0, 0)
    screen, monitor = H.Screen(), H.Bpm(0.0)
    v.add_ref(screen, 0, 0, 0.5)
    v.add_ref(monitor, 0, 0, 0.5)
    v.odeint_algorithm = algorithm
    v.dt_mm = 1.0
    v.odeint_epsabs = 1e-10
    v.t_max_mm = 1200.0
    return v, screen, monitor


# Field free: straight lines, x = z x' in closed form. One particle on axis
# goes through, the other leaves the bore at z = 1 mm / x' after crossing both
# diagnostics, and must count there.
@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_a_particle_lost_behind_a_screen_and_a_monitor_is_recorded_at_both(algorithm):
    v, screen, monitor = walled_drift_with_diagnostics(algorithm)
    beam = H.Bunch6d(ME, 2.0, 1.0, np.array([[0, 0, 0, 0, 0, 100.0], [0, SLOPE, 0, 0, 0, 100.0]]))
    out = v.track(beam)
    assert out.get_phase_space("%x").ravel().tolist() == [0.0]
    lost = v.get_lost_particles()
    assert lost.shape[0] == 1
    assert lost[0, 4] == pytest.approx(1000.0 / SLOPE, abs=1.0)  # Z, mm
    (at_screen,) = v.get_bunch_at_screens()
    np.testing.assert_allclose(at_screen.get_phase_space("%x %xp"), [[0.0, 0.0], [0.5 * SLOPE, SLOPE]], atol=1e-6)
    np.testing.assert_allclose(monitor.get_reading()[:2], [0.25 * SLOPE, 0.0], atol=1e-6)
    assert monitor.get_total_charge() == pytest.approx(2.0, rel=1e-12)  # Q N of both


# As in a lattice: the charge that passed the monitor, of its first bunch.
def test_a_monitor_in_a_volume_reads_the_charge_of_the_first_bunch_that_reached_it():
    v = H.Volume()
    v.set_s1(0.2)
    v.dt_mm = 5.0
    monitor = H.Bpm(0.0)
    v.add_ref(monitor, 0, 0, 0.1)
    beam = H.Beam()
    beam.append(H.Bunch6d(ME, 3e9, -1.0, np.array([[0.5, 0, 0, 0, 0, 10.0], [1.5, 0, 0, 0, 0, 10.0]])))
    beam.append(H.Bunch6d(ME, 7e9, -1.0, np.array([[0.0, 0, 0, 0, 0, 10.0]])))
    v.track(beam)
    assert monitor.get_total_charge() == pytest.approx(-3e9, rel=1e-12)
    assert monitor.get_reading()[0] == pytest.approx(1.0, abs=1e-9)
    line = H.Lattice()
    twin = H.Bpm(0.0)
    line.append_ref(twin)
    line.track(beam)
    assert twin.get_total_charge() == pytest.approx(monitor.get_total_charge(), rel=1e-12)


def bored(kind):
    """A 0.2 m element of bore 3 mm."""
    e = {"solenoid": lambda: H.Solenoid(0.2, 0.5, 0.02), "quadrupole": lambda: H.Quadrupole(0.2, 1.0),
         "drift": lambda: H.Drift(0.2)}[kind]()
    e.set_aperture(3e-3, 3e-3, "circular")  # m
    return e


def one_particle_at(X, Z, Pz=100.0):
    return H.Bunch6dT(np.array([[X, 0.0, 0.0, 0.0, Z, Pz, ME, 1.0, 1.0, -math.inf]]))


# A particle 4 mm off axis: upstream of the body it is free, whatever reaches
# it of the element's field; inside the body the wall stops it at once.
@pytest.mark.parametrize("kind", ["solenoid", "quadrupole", "drift"])
@pytest.mark.parametrize("Z, lost", [(10.0, False), (250.0, True), (450.0, False)])  # mm; body 200..400
def test_an_elements_wall_stands_within_its_body_only(kind, Z, lost):
    v = H.Volume()
    v.add_ref(bored(kind), 0, 0, 0.2)
    v.set_s0(0.0)
    v.set_s1(0.6)
    v.dt_mm = 1.0
    v.t_max_mm = 100.0  # the particles move 100 mm: none reaches another region
    out = v.track(one_particle_at(4.0, Z))
    assert (v.get_lost_particles().shape[0] == 1) == lost
    assert (out.get_ngood() == 0) == lost
    if kind == "solenoid":  # its field counts outside the body, as its own
        B = np.asarray(X.Element_get_field(v, 4.0, 0.0, Z, 0.0)[1])
        if lost:
            assert np.isnan(B).all()
        else:
            (s,) = v.get_solenoids()
            np.testing.assert_array_equal(B, X.Element_get_field(s, 4.0, 0.0, Z - 200.0, 0.0)[1])
            assert np.abs(B).max() > 0.0
