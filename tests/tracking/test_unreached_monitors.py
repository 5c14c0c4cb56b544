"""Monitors that the beam of the last track did not reach: they read NaN, not
the 0 of a centred beam nor an earlier track's reading, and the orbit tools
refuse to measure or correct from such a track."""
import math

import numpy as np
import pytest

import _Halvex  # noqa: F401  (registers _halvex_probes)
import _halvex_probes
import halvex as hx

MP = 938.272  # MeV/c^2
C = 299.792458  # MeV/c per T m
P = 200.0  # MeV/c
OPEN, SHUT = 0.05, 1e-9  # m, half widths of the wall's aperture
WAYS = ("tiles", "rows", "volume")  # how the far monitor is tracked


def bunch(rows=((0.5, 0.1, 0.2, -0.1),)):
    M = np.array([[x, xp, y, yp, 0.0, P] for x, xp, y, yp in rows]).reshape(-1, 6)
    return hx.Bunch6d(MP, 1.0, 1.0, M)


def line_of(way):
    """Corrector, 1 m, monitor "near", corrector, a 0.5 m wall whose aperture
    can be shut, 1 m, monitor "far": in the line's tile runs, tracked on its
    own rows, or placed in a volume that the line holds."""
    near, far = hx.Bpm(0.0), hx.Bpm(0.0 if way != "volume" else 0.1)
    near.set_name("near")
    far.set_name("far")
    correctors = [hx.Corrector(0.0), hx.Corrector(0.0)]
    wall = hx.Drift(0.5)
    wall.set_aperture(OPEN, OPEN, "rectangular")
    line = hx.Lattice()
    for e in (correctors[0], hx.Drift(1.0), near, correctors[1], wall):
        line.append_ref(e)
    if way == "volume":
        v = hx.Volume()
        v.add_ref(hx.Drift(1.1), 0, 0, 0)
        v.add_ref(far, 0, 0, 1.0)
        line.append_ref(v)
    else:
        if way == "rows":
            far.set_tt_nsteps(1)
        line.append_ref(hx.Drift(1.0))
        line.append_ref(far)
    return line, wall, (near, far)


def shut(line, wall):
    wall.set_aperture(SHUT, SHUT, "rectangular")


def interrupted(line, wall):
    # The wall ends the track with an error: the far monitor is never tracked.
    wall.add_collective_effect(_halvex_probes.probe_failing_effect(""))
    wall.set_cfx_nsteps(1)


def empty(line, wall):
    pass


HOW = {"wall shut": (shut, bunch()), "track interrupted": (interrupted, bunch()),
       "empty bunch": (empty, bunch(()))}


def test_a_fresh_monitor_reads_nan_whatever_its_noise():
    m = hx.Bpm(0.0, 0.5, 0.5)  # mm, mm/c
    assert np.isnan(m.get_reading()).all() and math.isnan(m.get_reading_t())
    assert m.get_total_charge() == 0.0


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize("way", WAYS)
def test_monitors_the_track_did_not_reach_read_nan(diagnostics, way, how):
    """A monitor that some particles reach reads their centroid; after a
    track that did not reach it, its reading is no number (noise and scaling
    keep it so) and no charge passed it, while the near one reads the beam."""
    line, wall, (near, far) = line_of(way)
    wall.set_aperture(2e-3, 2e-3, "rectangular")
    # The second particle leaves the wall's aperture: the far monitor reads the first.
    line.track(bunch([(0.5, 0.1, 0.2, -0.1), (1.5, 1.0, 0.0, 0.0)]))
    np.testing.assert_allclose(far.get_reading()[:2], [0.5 + 0.1 * 2.5, 0.2 - 0.1 * 2.5], rtol=0, atol=1e-9)
    np.testing.assert_allclose(near.get_reading()[:2], [(0.6 + 2.5) / 2, 0.1 / 2], rtol=1e-13)
    make, b = HOW[how]
    make(line, wall)
    far.set_resolution(0.5)
    far.set_resolution_t(0.5)
    far.set_scaling_factor(0.0)
    diagnostics(lambda: line.track(b))
    readings = line.get_bpm_readings()
    assert np.isnan(readings[1]).all() and np.isnan(far.get_reading()).all()
    assert math.isnan(far.get_reading_t()) and far.get_total_charge() == 0.0
    if how == "empty bunch":
        assert np.isnan(readings[0]).all()
    else:  # 1 m of drift at 0.1 and -0.1 mrad
        np.testing.assert_allclose(readings[0], [0.6, 0.1], rtol=1e-13)


@pytest.mark.parametrize("t_max, rows", [(500.0, 1), (math.inf, 0)])  # mm/c
def test_a_volume_tracked_alone_clears_the_monitors_its_beam_does_not_reach(t_max, rows):
    """The time runs out before the beam gets to the monitor, or the beam
    holds no particle."""
    v, far = hx.Volume(), hx.Bpm(0.1)
    v.add_ref(hx.Drift(1.1), 0, 0, 0)
    v.add_ref(far, 0, 0, 1.0)
    v.track(bunch())
    np.testing.assert_allclose(far.get_reading()[:2], [0.6, 0.1], rtol=0, atol=1e-9)
    v.t_max_mm = t_max
    v.track(bunch([(0.5, 0.1, 0.2, -0.1)][:rows]))
    assert np.isnan(far.get_reading()).all()


CALLS = {
    "get_response_matrix(bunch)": lambda line, b: line.get_response_matrix(b),
    "orbit_correction(bunch)": lambda line, b: line.orbit_correction(b),
    "orbit_correction(R, bunch)": lambda line, b: line.orbit_correction(np.eye(4), b),
    "orbit_correction(R, target, bunch, cut)": lambda line, b: line.orbit_correction(np.eye(4), np.ones((2, 2)),
                                                                                     b, 0.01),
}


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("way, how", [("tiles", "wall shut"), ("rows", "track interrupted"),
                                      ("volume", "wall shut"), ("tiles", "empty bunch")])
def test_orbit_tools_refuse_a_track_that_missed_a_monitor(diagnostics, way, how, call):
    """The call names the first monitor the track missed and leaves every
    strength and resolution as it was; with the wall open it measures or
    corrects as before."""
    line, wall, (near, far) = line_of(way)
    strengths = np.array([[0.1, -0.2], [0.3, 0.4]])  # T mm
    resolutions = np.array([0.01, 0.02])  # mm
    line.set_correctors_strengths(strengths)
    line.set_bpm_resolution(resolutions)
    make, b = HOW[how]
    make(line, wall)
    with pytest.raises(RuntimeError) as e:
        diagnostics(lambda: CALLS[call](line, b))
    name, index = ("near", 0) if how == "empty bunch" else ("far", 1)
    prefix = "get_response_matrix()" if "R" not in call else "orbit_correction()"
    assert str(e.value).startswith(f"{prefix}: the beam did not reach monitor {index} (Bpm '{name}')")
    assert line.get_correctors_strengths().tobytes() == strengths.tobytes()
    assert line.get_bpm_resolution().ravel().tobytes() == resolutions.tobytes()

    line, _, _ = line_of(way)  # the wall open, the correctors off, no noise
    if call.startswith("get_response_matrix"):
        R = CALLS[call](line, bunch([(0.0, 0.0, 0.0, 0.0)]))  # on axis: the drifts are linear there
        # A T mm kick is C/P mrad, seen over the drifts after it.
        D = np.array([[1.0, 0.0], [2.5, 1.5]]) * C / P
        tol = 1e-9 if way != "volume" else 1e-5
        np.testing.assert_allclose(R, np.block([[D, 0 * D], [0 * D, -D]]), rtol=0, atol=tol)
    else:
        CALLS[call](line, bunch())
        readings = line.get_bpm_readings()
        if call == "orbit_correction(bunch)":
            # Two monitors, two correctors: zeroed but for the exact drift's
            # terms of higher order in the angles.
            np.testing.assert_allclose(readings, 0.0, rtol=0, atol=1e-6 if way != "volume" else 1e-5)
        assert np.isfinite(readings).all() and np.any(line.get_correctors_strengths() != 0.0)
