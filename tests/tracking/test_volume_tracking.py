import contextlib
import json
import math
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

import _Halvex as X
import halvex as H

ME = 0.51099895  # MeV/c^2
C_LIGHT = 299.792458  # MeV/c per (T m) for a unit charge


def bunch(rows=None, Q=1.0, Pc=100.0):
    M = np.array(rows if rows is not None else
                 [[1.0, 0.5, -0.5, 0.2, 0.0, Pc], [0.0, 0.0, 0.0, 0.0, 0.0, Pc], [-1.0, -0.3, 2.0, 0.1, 0.0, Pc]])
    return H.Bunch6d(ME, 1.0, Q, M)


def probe(Pc=100.0, Q=1.0):
    return bunch([[0.0, 0.0, 0.0, 0.0, 0.0, Pc]], Q=Q)


def uniform_B_volume(By, L):
    v = H.Volume()
    v.set_static_Bfield(0.0, By, 0.0)
    v.set_s1(L)
    v.dt_mm = 5.0
    return v


# ---- closed forms


@pytest.mark.parametrize("with_drift", [False, True])
def test_a_field_free_volume_tracks_as_the_lattice_drift(with_drift):
    L = 2.0
    v = H.Volume()
    if with_drift:
        v.add_ref(H.Drift(L), 0, 0, 0)
    else:
        v.set_length(L)
        v.set_s1(L)
    v.dt_mm = 50.0
    b = bunch()
    b.set_S(1.5) if hasattr(b, "set_S") else None
    S0 = b.get_S()
    line = H.Lattice()
    line.append(H.Drift(L))
    ref = line.track(b).get_phase_space("%x %xp %y %yp %t %Pc")
    out = v.track(b)
    np.testing.assert_allclose(out.get_phase_space("%x %xp %y %yp %t %Pc"), ref, rtol=0, atol=1e-6)
    path = math.sqrt(1.0 + (0.2e-3 / 3) ** 2 + (0.1e-3) ** 2) * L  # the centroid's slopes
    assert out.get_S() == pytest.approx(S0 + path, abs=1e-9)
    assert v.get_path_length(b) == pytest.approx(path, abs=1e-9)
    assert b.get_phase_space("%x")[0, 0] == 1.0  # the caller's bunch is left


@pytest.mark.parametrize("Ez, Q", [(5e6, 1.0), (-3e6, 1.0), (4e6, -1.0)])
def test_uniform_Ez_gives_the_energy_gain_Q_Ez_L(Ez, Q):
    L = 0.5
    v = H.Volume()
    v.set_static_Efield(0.0, 0.0, Ez)
    v.set_s1(L)
    v.dt_mm = 10.0
    b = probe(Pc=10.0, Q=Q)
    out = v.track(b)
    E0 = math.hypot(ME, 10.0)
    Pc = out.get_phase_space("%Pc")[0, 0]
    assert math.hypot(ME, Pc) - E0 == pytest.approx(Q * Ez * L * 1e-6, rel=1e-6)


def test_path_length_and_frames_on_a_circle_in_uniform_B():
    By, Pc = 0.5, 100.0
    R = Pc / (C_LIGHT * By)  # m
    v = uniform_B_volume(By, 0.3)
    v.odeint_algorithm = "rkf45"
    v.odeint_epsabs = 1e-8
    b = probe(Pc)
    assert v.get_path_length(b) == pytest.approx(R * math.asin(0.3 / R), rel=1e-5)

    # Q > 0 moving along z in +y field turns towards -x.
    arc = 0.4
    th = arc / R
    v.set_s1_from_s0(b, arc)
    s1 = v.get_s1()[0]
    np.testing.assert_allclose(s1[:3], [-1000 * R * (1 - math.cos(th)), 0.0, 1000 * R * math.sin(th)], atol=1e-2)
    np.testing.assert_allclose(s1[3:], [math.cos(th / 2), 0.0, -math.sin(th / 2), 0.0], atol=1e-5)

    # After a time T the orbit has gone beta T along the circle.
    bt = H.Bunch6dT(b)
    T = 300.0  # mm/c
    beta = Pc / math.hypot(Pc, ME)
    th = beta * T / (1000 * R)
    v.set_s0(bt, T)
    s0 = v.get_s0()[0]
    np.testing.assert_allclose(s0[:3], [-1000 * R * (1 - math.cos(th)), 0.0, 1000 * R * math.sin(th)], atol=1e-2)
    np.testing.assert_allclose(s0[3:], [math.cos(th / 2), 0.0, -math.sin(th / 2), 0.0], atol=1e-5)
    assert v.dt_mm == 5.0 and v.tt_dt_mm == 0.0  # options restored


def test_btrack_leaves_dt_as_it_was():
    v = uniform_B_volume(0.3, 0.4)
    v.t_max_mm = 200.0
    fwd = v.track(H.Bunch6dT(bunch()))
    assert fwd.get_phase_space("%Z")[1, 0] > 150.0
    v.dt_mm = -5.0
    v.btrack(fwd)
    assert v.dt_mm == -5.0


def test_lent_options_are_the_volumes_only_for_the_call():
    v = uniform_B_volume(0.1, 0.2)
    opts = H.TrackingOptions()
    opts.dt_mm = 2.0
    opts.verbosity = 0
    v.track(bunch(), opts)
    assert v.dt_mm == 5.0 and opts.dt_mm == 2.0


# ---- a volume in a lattice


def test_a_quadrupole_in_a_volume_inside_a_lattice_focuses_as_the_lattices():
    L, G = 0.4, 2.0
    q = H.Quadrupole(L, G)
    line = H.Lattice()
    line.append(q)
    b = bunch()
    ref = line.track(b).get_phase_space("%x %xp %y %yp")
    v = H.Volume()
    v.add(q, 0, 0, 0)
    v.odeint_algorithm = "rkf45"
    v.odeint_epsabs = 1e-8
    v.dt_mm = 5.0
    outer = H.Lattice()
    outer.append(v)
    np.testing.assert_allclose(outer.track(b).get_phase_space("%x %xp %y %yp"), ref, atol=1e-4)


# ---- planes and results


@pytest.mark.parametrize("args, row", [
    ((2.5,), [0, 0, 2500, 1, 0, 0, 0]),
    ((2,), [0, 0, 2000, 1, 0, 0, 0]),
    ((0.1, 0.2, 3), [100, 200, 3000, 1, 0, 0, 0]),
    ((0, 0, 1, 0, 0, math.pi / 2), [0, 0, 1000, math.cos(math.pi / 4), 0, math.sin(math.pi / 4), 0]),
    ((np.array([1.0, 2.0, 3.0, 0.0, 1.0, 0.0, 0.0]),), [1, 2, 3, 0, 1, 0, 0]),
    ((np.array([[1.0, 2.0, 3.0, 0.0, 0.0, 0.0, 1.0], [9, 9, 9, 9, 9, 9, 9]]),), [1, 2, 3, 0, 0, 0, 1]),
    ((np.array([[4.0]]),), [0, 0, 4000, 1, 0, 0, 0]),
])
def test_planes_from_their_forms(args, row):
    v = H.Volume()
    v.set_s0(*args)
    np.testing.assert_allclose(v.get_s0(), [row], atol=1e-12)
    v.set_s1(*args)
    np.testing.assert_allclose(v.get_s1(), [row], atol=1e-12)


def test_a_plane_read_back_restores_it_and_bad_shapes_leave_it():
    v = H.Volume()
    v.set_s0(0.1, 0.2, 3, 0.1, 0.2, 0.3)
    saved = v.get_s0()
    v.set_s0(5.0)
    v.set_s0(saved)
    np.testing.assert_allclose(v.get_s0(), saved)
    v.set_s0(saved[0])
    np.testing.assert_allclose(v.get_s0(), saved)
    with pytest.raises(ValueError):
        v.set_s0(np.zeros((2, 3)))
    np.testing.assert_allclose(v.get_s0(), saved)


def test_length_follows_the_planes_when_nan():
    v = H.Volume()
    v.set_s1(0, 0, 4)
    v.set_length(3.0)
    assert v.get_length() == 3.0
    v.set_length(float("nan"))
    assert v.get_length() == 4.0


def test_an_untracked_volume_has_empty_results():
    v = H.Volume()
    assert v.get_beam_at_s0().size() == 0 and v.get_beam_at_s1().size() == 0
    assert v.get_beam_at_screens() == [] and v.get_bunch_at_screens() == []
    assert v.get_bunch_at_s1().get_phase_space("%x").shape[0] == 0
    for a in (v.get_lost_particles(), v.get_transport_table(), v.get_transport_table_from_screens()):
        assert a.shape == (0, 0) and a.dtype == np.float64


@pytest.mark.parametrize("nbunches", [1, 3])
def test_result_shapes_per_bunch(nbunches):
    v = H.Volume()
    v.set_s1(0.2)
    v.dt_mm = 20.0
    v.tt_dt_mm = 50.0
    beam = H.BeamT()
    for _ in range(nbunches):
        beam.append(H.Bunch6dT(bunch()))
    v.track(beam)
    T = v.get_transport_table()
    assert T.shape == ((T.shape[0], 5) if nbunches == 1 else (3, T.shape[1], 5))
    assert v.get_beam_at_s1().size() == nbunches
    np.testing.assert_array_equal(v.get_bunch_at_s1().get_phase_space("%x %xp"),
                                  v.get_beam_at_s1()[0].get_phase_space("%x %xp"))


# ---- texts


def test_track_of_a_number_lists_the_eight_prototypes():
    v = X.new_Volume()
    with pytest.raises(TypeError) as e:
        X.Volume_track(v, 3.0)
    text = str(e.value)
    assert text.startswith("in method 'Volume_track', argument 2 of type 'Bunch6d const &'")
    assert "Wrong number or type of arguments for overloaded function 'Volume_track'." in text
    protos = ["Volume::track(Beam const &)", "Volume::track(Beam const &,TrackingOptions const &)",
              "Volume::track(BeamT const &)", "Volume::track(BeamT const &,TrackingOptions const &)",
              "Volume::track(Bunch6dT const &)", "Volume::track(Bunch6dT const &,TrackingOptions const &)",
              "Volume::track(Bunch6d const &)", "Volume::track(Bunch6d const &,TrackingOptions const &)"]
    assert text.rstrip().endswith("\n".join("    " + p for p in protos))


def test_set_s0_texts():
    v = X.new_Volume()
    with pytest.raises(TypeError) as e:
        X.Volume_set_s0(v, 1, 2, 3, 4)
    assert str(e.value).startswith("Wrong number or type of arguments for overloaded function 'Volume_set_s0'.")
    assert "    Volume::set_s0(Bunch6dT const &)" in str(e.value)
    with pytest.raises(TypeError) as e:
        X.Volume_set_s0(v, H.Bunch6d(), 1.0, 2.0)
    assert str(e.value).startswith("in method 'Volume_set_s0', argument 2 of type 'double'")
    with pytest.raises(TypeError) as e:
        X.Volume_set_s0(v, [1.0])
    assert str(e.value).startswith("in method 'Volume_set_s0', argument 2 of type 'double'")
    with pytest.raises(TypeError) as e:
        X.Volume_set_s1_from_s0(v, H.Bunch6d())
    assert str(e.value) == "Volume_set_s1_from_s0 expected 3 arguments, got 2"
    with pytest.raises(TypeError) as e:
        X.Volume_get_bunch_at_s1(None)
    assert str(e.value) == "in method 'Volume_get_bunch_at_s1', argument 1 of type 'Volume const *'"
    with pytest.raises(TypeError) as e:
        X.Volume_get_path_length(v, None)
    assert str(e.value) == "invalid null reference in method 'Volume_get_path_length', argument 2 of type 'Bunch6d const &'"


# ---- backward tracking returns a bunch


def bunch_t(Pc=100.0, Q=1.0):
    """Particles present from the start (t0 = -inf) at z = 0, time 0."""
    M = np.array([[1.0, 0.5, -0.5, 0.2, 0.0, Pc, ME, Q], [0.0, 0.0, 0.0, 0.0, 0.0, Pc, ME, Q],
                  [-1.0, -0.3, 2.0, 0.1, 0.0, Pc, ME, Q]])
    return H.Bunch6dT(M), M


@pytest.mark.parametrize("Ez", [0.0, 5e6, -3e6])
def test_track_then_btrack_brings_the_bunch_back(Ez):
    L = 0.5
    v = H.Volume()
    v.set_length(L)
    v.set_s1(L)
    if Ez:
        v.set_static_Efield(0.0, 0.0, Ez)
    v.dt_mm = 10.0
    v.odeint_algorithm = "rk4"
    b, M = bunch_t(Pc=10.0)
    fwd = v.track(b)
    Z = fwd.get_phase_space("%Z")[:, 0]
    assert np.all(Z > 1000 * L)
    if Ez == 0.0:  # straight lines at the speed P/E
        E = np.hypot(ME, np.linalg.norm(M[:, [1, 3, 5]], axis=1))
        t = fwd.get_t()
        np.testing.assert_allclose(Z, M[:, 5] / E * t, atol=1e-9)
    v.t_min_mm = 0.0  # stop where the bunch started
    back = v.btrack(fwd)
    assert back.get_t() == pytest.approx(0.0, abs=1e-9)
    np.testing.assert_allclose(back.get_phase_space("%X %Px %Y %Py %Z %Pz"), M[:, :6], atol=1e-5)  # rk4 steps of 10 mm/c
    assert math.isinf(back.get_particle(0).t0) and back.get_particle(0).t0 < 0  # present from the start again


def test_a_pillbox_autophased_in_a_volume_sits_on_crest():
    cav = H.Pillbox_Cavity(np.array([[1e7]]), 1.3e9, 0.5, 0.2)  # V/m, Hz, m, cells: a 100 mm gap
    v = H.Volume()
    v.add_ref(cav, 0, 0, 0)  # the phases set below reach the placed cavity
    v.dt_mm = 5.0
    v.odeint_algorithm = "rk4"
    P = v.autophase(H.Bunch6dT(probe(Pc=100.0)))

    def gain(phid):
        cav.set_phid(phid)
        return v.track(probe(Pc=100.0)).get_phase_space("%Pc")[0, 0] - 100.0

    scan = [gain(phid) for phid in np.arange(-180.0, 180.0, 10.0)]
    crest = gain(0.0)
    assert P - 100.0 == pytest.approx(crest, rel=1e-6)
    assert crest > 0.5 and crest >= max(scan) - 1e-6
    assert gain(60.0) == pytest.approx(crest * 0.5, rel=2e-2)  # beta ~ 1: the gain follows cos phi


def pillbox_volume(z_cavity, drift=None):
    """A 100 mm, 1.3 GHz pillbox at z_cavity (m), optionally beside a field-free
    drift (entrance z in m, length in m) that may push s0 upstream of z = 0."""
    cav = H.Pillbox_Cavity(np.array([[1e7]]), 1.3e9, 0.1, 1.0)  # V/m, Hz, m, cells
    v = H.Volume()
    v.add_ref(cav, 0, 0, z_cavity)
    if drift is not None:
        v.add(H.Drift(drift[1]), 0, 0, drift[0])
    v.set_s1(z_cavity + 0.3)
    v.dt_mm = 5.0
    v.odeint_algorithm = "rk4"
    v.odeint_epsabs = 1e-6  # the default 1 (mm, MeV/c) lets hard field edges cost a percent
    return v


@pytest.mark.parametrize("z_cavity, drift", [
    (0.0, None),           # s0 at the cavity's entrance, z = 0
    (0.0, (-0.14, 0.3)),   # s0 at -140 mm, the drift overlapping the cavity
    (0.0, (-0.5, 0.2)),    # s0 at -500 mm, a field-free gap before the cavity
    (-0.05, None),         # the cavity itself starting upstream of z = 0
    (0.137, (0.0, 0.05)),  # s0 at z = 0, the cavity well downstream
])
def test_a_pillbox_on_crest_gains_its_transit_time_voltage_wherever_s0_lies(z_cavity, drift):
    Pc, E0, L = 100.0, 1e7, 0.1  # MeV/c, V/m, m
    beta = Pc / math.hypot(ME, Pc)
    half_angle = math.pi * 1.3e9 * L / (299792458.0 * beta)  # RF phase advance over half the gap
    voltage_gain = E0 * L * math.sin(half_angle) / half_angle * 1e-6  # MeV: E0 L T on crest

    def energy_gain(out):
        return math.hypot(ME, out.get_phase_space("%Pc")[0, 0]) - math.hypot(ME, Pc)

    # Tracking phases the cavity itself on the bunch taken at s0.
    assert energy_gain(pillbox_volume(z_cavity, drift).track(probe(Pc))) == pytest.approx(voltage_gain, rel=1e-3)

    # A bunch whose S is the entrance plane's z is phased where tracking starts
    # it, so the momentum autophase reports is the one tracking then delivers.
    v = pillbox_volume(z_cavity, drift)
    b = probe(Pc)
    b.S = v.get_s0()[0, 2] / 1000.0  # m
    P = v.autophase(b)
    out = v.track(b)
    assert out.get_phase_space("%Pc")[0, 0] == pytest.approx(P, rel=1e-9)
    assert energy_gain(out) == pytest.approx(voltage_gain, rel=1e-3)


# ---- yoshida4 in a magnetic field


def helix_run(steps_per_turn, turns, Py=30.0, Pc=100.0, By=1.0):
    """A helix about y from the origin: "yoshida4" against the exact orbit.
    Returns the distance from the exact position (mm) and |P| / Pc - 1."""
    Pz = math.sqrt(Pc ** 2 - Py ** 2)
    E = math.hypot(ME, Pc)
    omega = C_LIGHT * By / E / 1000.0  # rad per mm/c
    T = 2 * math.pi / omega  # mm/c
    v = H.Volume()
    v.set_static_Bfield(0.0, By, 0.0)
    v.set_length(1e6)  # the step is the one asked for
    v.odeint_algorithm = "yoshida4"
    v.dt_mm = T / steps_per_turn
    v.t_max_mm = turns * T
    out = v.track(H.Bunch6dT(np.array([[0.0, 0.0, 0.0, Py, 0.0, Pz, ME, 1.0]])))
    X, Px, Y, Py_, Z, Pz_ = out.get_phase_space("%X %Px %Y %Py %Z %Pz")[0]
    t = out.get_t()
    # P turns about -y at omega: Pz cos, -Pz sin into x.
    r = Pz / E / omega
    exact = (r * (math.cos(omega * t) - 1.0), Py / E * t, r * math.sin(omega * t))
    return math.dist((X, Y, Z), exact), math.sqrt(Px ** 2 + Py_ ** 2 + Pz_ ** 2) / Pc - 1.0


def test_yoshida4_keeps_P_in_a_magnetic_field_and_its_fourth_order():
    # The field bounds a step to a turn of 1/80 rad (some 500 steps a turn):
    # twenty turns are ten thousand steps.
    assert abs(helix_run(100, 20)[1]) <= 1e-12
    # A turn's orbit closes whatever the step: the order shows part of the
    # way round, with steps shorter than the field's bound and a radius
    # (100 m) on which the miss stands out of the rounding.
    errors = [helix_run(n, 0.3, Py=9e3, Pc=3e4)[0] for n in (520, 1040)]
    order = math.log2(errors[0] / errors[1])
    assert errors[0] > 1e-6 and 3.8 <= order <= 4.2, (errors, order)


# ---- what cannot go on


@pytest.mark.parametrize("By, Px, algorithm", [
    (0.0, 0.0, "leapfrog"),  # at rest behind the exit plane
    (0.5, 3.0, "rk4"),  # circling behind it, never coming back
    (0.5, 3.0, "yoshida4"),
])
def test_a_particle_that_never_reaches_the_plane_it_is_behind_is_lost_where_it_stands(By, Px, algorithm):
    v = H.Volume()
    v.set_static_Bfield(0.0, By, 0.0)
    v.set_s1(0.1)
    v.dt_mm = 20.0
    v.odeint_algorithm = algorithm
    M = np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 1000.0, ME, 1.0], [1.0, Px, 2.0, 0.0, 300.0, 0.0, ME, 1.0]])
    out = v.track(H.Bunch6dT(M))
    assert out.size() == 1
    assert v.get_bunch_at_s1().get_phase_space("%Pc")[:, 0] == pytest.approx([1000.0], rel=1e-4)
    lost = v.get_lost_particles()
    assert lost.shape == (1, 11) and np.all(np.isfinite(lost))
    X, Px_, Y, Py, Z, Pz, t_lost = lost[0, :7]
    assert (Y, Py, t_lost) == (2.0, 0.0, 20.0)  # lost after the first chunk
    if By == 0.0:
        assert (X, Z, Px_, Pz) == (1.0, 300.0, 0.0, 0.0)
    else:  # still on its circle
        R = 1000.0 * Px / (C_LIGHT * By)  # mm
        assert math.hypot(X - 1.0, Z - (300.0 + R)) == pytest.approx(R, rel=1e-3)
        assert math.hypot(Px_, Pz) == pytest.approx(Px, rel=1e-3)


def empty_bunch():
    return H.Bunch6d()


def lost_bunch():
    b = bunch()
    for i in range(b.size()):
        b.get_particle(i).S_lost = 0.5
    return b


@pytest.mark.parametrize("make", [empty_bunch, lost_bunch])
def test_without_a_particle_the_path_length_searches_answer_at_once(make, diagnostics):
    v = uniform_B_volume(0.1, 1.0)
    b = make()
    assert b.get_ngood() == 0
    planes = v.get_s0(), v.get_s1()
    for name, plane in [("set_s1_from_s0", "s1"), ("set_s0_from_s1", "s0")]:
        _, err = diagnostics(lambda: getattr(v, name)(b, 0.5))
        assert err == "error: Volume::%s() was given a bunch without particles; %s is left as it was\n" % (name, plane)
    np.testing.assert_array_equal((v.get_s0(), v.get_s1()), planes)
    for dt in (5.0, -5.0):
        v.dt_mm = dt
        assert v.get_path_length(b) == 0.0
    inner = uniform_B_volume(0.1, 1.0)
    inner.set_tt_nsteps(3)  # screen planes placed along the probe's path
    line = H.Lattice()
    line.append(inner)
    assert line.track(b).get_ngood() == 0 and line.btrack(b).get_ngood() == 0


def test_without_a_particle_volume_autophasing_and_frames_answer_at_once():
    cav = H.Pillbox_Cavity(np.array([[1e7]]), 1.3e9, 0.5, 0.2)
    v = H.Volume()
    v.add_ref(cav, 0, 0, 0)
    v.dt_mm = 5.0
    at_infinity = H.Bunch6dT(H.Bunch6d())  # an empty bunch takes the time of its latest particle
    assert math.isinf(at_infinity.get_t())
    for b in (H.Bunch6dT(), at_infinity):
        with pytest.raises(RuntimeError, match="no particle of the probe reaches Pillbox_Cavity"):
            v.autophase(b)  # every trial would be alike: no crest to phase from
        assert cav.t0_is_unset()
    for b in (H.Bunch6dT(), at_infinity):
        for dt in (10.0, -10.0):
            v.set_s1(b, dt)  # the average of no particle stands at the origin
            np.testing.assert_array_equal(v.get_s1(), [[0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0]])


def test_a_bunch_at_time_infinity_is_refused(diagnostics):
    v = H.Volume()
    v.set_s1(1.0)
    b = H.Bunch6dT(H.Bunch6d())
    b.append(np.array([[0.0, 0.0, 0.0, 0.0, 10.0, 100.0, ME, 1.0]]))
    for dt in (5.0, -5.0):
        v.dt_mm = dt
        out, err = diagnostics(lambda: v.track(b))
        assert err == "error: the beam's time is not finite. Tracking isn't performed.\n"
        np.testing.assert_array_equal(out.get_phase_space("%X %Px %Y %Py %Z %Pz"), [[0, 0, 0, 0, 10, 100]])


# A bound the bunch stands at, or one behind it, infinite or not, leaves no
# time: the run returns at once. Run in a child process, so that a run that
# never ends fails the test instead of hanging the suite.
BOUND_BEHIND = """
import json, sys
import numpy as np
import halvex as H
dt, phase, behind = float(sys.argv[1]), sys.argv[2], float(sys.argv[3])
v = H.Volume()
v.set_s1(1.0)
v.dt_mm = dt  # mm/c
if dt < 0:
    v.t_min_mm = behind  # mm/c from the bunch's time, the bound of both phases
elif phase == "tracking":
    v.t_max_mm = -behind
else:
    v.emission_range = -behind  # the emission phase's own bound, in emission times from where it starts
M = np.zeros((3, 11))
M[:, 5], M[:, 6], M[:, 7], M[:, 8], M[:, 10] = 100.0, %r, 1.0, 1.0, range(3)
if phase == "emission":  # two particles still to come and a collective kick
    M[1:, 9] = np.copysign([10.0, 20.0], dt)  # mm/c
    v.cfx_dt_mm = 1.0
b = H.Bunch6dT(M)
b.t = 0.0  # mm/c, where the first particle is created
out = v.track(b)
print(json.dumps([out.get_t(), out.get_phase_space("%%X %%Px %%Z %%Pz").tolist(), v.t_max_mm, v.t_min_mm,
                  v.cfx_dt_mm]))
""" % ME


@pytest.mark.parametrize("behind", [0.0, 10.0, math.inf], ids=["reached", "finite", "infinite"])
@pytest.mark.parametrize("dt", [5.0, -5.0])
@pytest.mark.parametrize("phase", ["tracking", "emission"])
def test_a_bound_the_bunch_has_reached_or_passed_returns_it_at_once(dt, phase, behind):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        run = subprocess.run([sys.executable, "-c", BOUND_BEHIND, str(dt), phase, str(behind)], env=env,
                             capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the track had not returned after 30 s")
    assert run.returncode == 0, run.stderr
    t, rows, t_max_mm, t_min_mm, cfx_dt_mm = json.loads(run.stdout.splitlines()[-1])
    assert t == 0.0
    created = rows[:1] if phase == "emission" else rows
    np.testing.assert_array_equal(created, [[0.0, 0.0, 0.0, 100.0]] * len(created))
    # the options as the user left them, the emission phase's put back
    assert t_max_mm == (-behind if dt > 0 and phase == "tracking" else math.inf)
    assert t_min_mm == (behind if dt < 0 else -math.inf)
    assert cfx_dt_mm == (1.0 if phase == "emission" else 0.0)


@contextlib.contextmanager
def within(seconds):
    """Fails a block that has not ended after `seconds`: a track hears Ctrl-C
    from outside (a timer of this process would wait for the interpreter
    lock), on one thread (workers cannot ask)."""
    def late(signum, frame):
        raise TimeoutError("still tracking after %g s" % seconds)
    previous = signal.signal(signal.SIGINT, late)
    timer = subprocess.Popen(["sh", "-c", "sleep %g && kill -INT %d" % (seconds, os.getpid())])
    try:
        yield
    finally:
        timer.kill()
        timer.wait()
        signal.signal(signal.SIGINT, previous)


# An event interval longer than the track (a collective kick with no effect
# and space charge with no engine act on nothing) leaves the track where it
# ends without it: at the exit, about 1,100 mm/c after the entrance, or at
# the time bound. Only the opening event runs.
@pytest.mark.parametrize("interval", [1e5, 1e12, math.inf])
@pytest.mark.parametrize("option", ["wp_dt_mm", "tt_dt_mm", "sc_dt_mm", "cfx_dt_mm"])
@pytest.mark.parametrize("algorithm, t_max_mm", [("rk4", math.inf), ("yoshida4", 2500.0)])
def test_an_event_interval_longer_than_the_track_ends_it_where_it_ends_without(algorithm, t_max_mm, option, interval,
                                                                               tmp_path, diagnostics,
                                                                               threads_restored):
    H.cvar.number_of_threads = 1  # for the guard
    v = uniform_B_volume(0.01, 1.0)  # T, m; steps of 5 mm/c
    v.odeint_algorithm = algorithm
    v.t_max_mm = t_max_mm
    v.wp_basename = str(tmp_path / "wp")
    b, _ = bunch_t()
    alone = v.track(b)
    setattr(v, option, interval)
    engine = H.cvar.SC_engine
    H.cvar.SC_engine = None
    try:
        with within(10.0):
            out, _ = diagnostics(lambda: v.track(b))
    finally:
        H.cvar.SC_engine = engine
    assert out.get_t() == alone.get_t()
    assert alone.get_t() == t_max_mm if t_max_mm < math.inf else 1000.0 < alone.get_t() <= 1100.0  # chunks of 100 mm/c
    columns = "%X %Px %Y %Py %Z %Pz"
    np.testing.assert_array_equal(out.get_phase_space(columns), alone.get_phase_space(columns))
    assert len(list(tmp_path.iterdir())) == (option == "wp_dt_mm")
    assert np.size(v.get_transport_table("%mean_Z")) == (option == "tt_dt_mm")


# ---- settings that can only give garbage are refused

# An option that can only give garbage is refused where it is given, naming
# whose option it is; the options stay as they were, and every track goes on
# as an untouched twin's.
BAD_OPTIONS = [
    ("dt_mm", 0.0, "the dt_mm (0 mm/c) must be a number other than 0"),  # an empty bunch in silence
    ("dt_mm", math.nan, "the dt_mm (nan mm/c) must be a number other than 0"),
    *[(name, math.nan, "the %s (nan mm/c) must be a number" % name)
      for name in ("t_max_mm", "t_min_mm", "tt_dt_mm", "sc_dt_mm", "cfx_dt_mm", "wp_dt_mm")],
    ("odeint_epsabs", math.nan, "the odeint_epsabs (nan) must be a number not below 0"),  # was a MemoryError
    ("odeint_epsabs", -1.0, "the odeint_epsabs (-1) must be a number not below 0"),
    ("odeint_epsrel", -1e-6, "the odeint_epsrel (-1e-06) must be a number not below 0"),
    ("odeint_epsrel", math.nan, "the odeint_epsrel (nan) must be a number not below 0"),
    ("emission_range", math.nan, "the emission_range (nan) must be a number"),
]

TRACKS = {  # how the volume is tracked: (volume, its lattice, options or None) -> result
    "track": lambda v, line, o: v.track(bunch_t()[0], o) if o else v.track(bunch_t()[0]),
    "btrack": lambda v, line, o: v.btrack(bunch_t()[0], o) if o else v.btrack(bunch_t()[0]),
    "track in space": lambda v, line, o: v.track(bunch(), o) if o else v.track(bunch()),
    "autophase": lambda v, line, o: v.autophase(bunch_t()[0], o) if o else v.autophase(bunch_t()[0]),
    "in a lattice": lambda v, line, o: line.track(bunch()),
}


def results(v, line):
    return (v.get_bunch_at_s1().get_phase_space("%x %xp %y %yp %t %Pc"), v.get_transport_table("%mean_Z"),
            line.get_transport_table("%S"))


@pytest.mark.parametrize("lent", [False, True], ids=["own", "lent"])
@pytest.mark.parametrize("how", list(TRACKS))
@pytest.mark.parametrize("option, value, message", BAD_OPTIONS)
def test_an_option_that_can_only_give_garbage_is_refused_where_it_is_given(option, value, message, how, lent):
    if lent and how == "in a lattice":
        pytest.skip("a lattice tracks its volume with the volume's own options")
    volumes = []
    for refused in (True, False):
        v = uniform_B_volume(0.01, 1.0)
        v.tt_dt_mm = 100.0
        line = H.Lattice()
        line.append_ref(v)
        options = H.TrackingOptions() if lent else None
        if refused:
            given = options if lent else v
            kept = getattr(given, option)
            with pytest.raises(ValueError) as err:
                setattr(given, option, value)
            assert str(err.value) == ("TrackingOptions: " if lent else "Volume: ") + message
            assert getattr(given, option) == kept
        TRACKS[how](v, line, options)
        volumes.append(results(v, line))
    for a, b in zip(*volumes):
        np.testing.assert_array_equal(a, b)


# A placement, plane or length that can only give garbage is refused where
# it is given; the volume stays as it was.
BAD_SETTINGS = [
    (lambda v: v.add(H.Drift(0.5), 0, 0, math.nan), "the z (nan m) must be finite"),  # was silently absent
    (lambda v: v.add_ref(H.Drift(0.5), math.inf, 0, 0), "the x (inf m) must be finite"),
    (lambda v: v.add(H.Drift(0.5), 0, 0, 0, 0, math.nan, 0), "the pitch (nan rad) must be finite"),
    (lambda v: v.add(H.Lattice(), 0, math.nan, 0), "the y (nan m) must be finite"),
    (lambda v: v.add_ref(H.Volume(), 0, 0, 0, math.inf, 0, 0), "the roll (inf rad) must be finite"),
    (lambda v: v.set_s1(math.inf), "the s1 (inf m) must be finite"),
    (lambda v: v.set_s1(np.array([[0.0, 0.0, math.inf, 1.0, 0.0, 0.0, 0.0]])), "the s1 z (inf mm) must be finite"),
    (lambda v: v.set_s0(np.array([[0.0, 0.0, 0.0, math.nan, 0.0, 0.0, 0.0]])), "the s0 qw (nan) must be finite"),
    (lambda v: v.set_s1(0.0, 0.0, -math.inf), "the s1 z (-inf m) must be finite"),
    (lambda v: v.set_s0(0.0, 0.0, 0.0, 0.0, 0.0, math.nan), "the s0 yaw (nan rad) must be finite"),
    (lambda v: v.set_s1(bunch_t()[0], math.nan), "the dt (nan mm/c) must be a number"),
    (lambda v: v.set_s1_from_s0(bunch(), math.inf), "the path_length (inf m) must be finite"),
    (lambda v: v.set_s0_from_s1(bunch(), math.nan), "the path_length (nan m) must be finite"),
    (lambda v: v.set_length(math.inf), "the length (inf m) must be finite and not below 0, or NaN (from s0 and s1)"),
    (lambda v: v.set_length(-1.0), "the length (-1 m) must be finite and not below 0, or NaN (from s0 and s1)"),
]


def state(v):
    return v.get_s0(), v.get_s1(), v.get_length(), v.size()


@pytest.mark.parametrize("call, message", BAD_SETTINGS)
def test_a_placement_plane_or_length_that_can_only_give_garbage_is_refused(call, message):
    v = uniform_B_volume(0.01, 1.0)
    v.add(H.Drift(0.5), 0, 0, 0.25)
    before = state(v)
    with pytest.raises(ValueError) as err:
        call(v)
    assert str(err.value) == "Volume: " + message
    for a, b in zip(state(v), before):
        np.testing.assert_array_equal(a, b)


def through_exit(v):
    """The volume tracks the bunch to its exit plane, 1 m on."""
    return v.track(bunch()).get_S() == pytest.approx(1.0, abs=1e-3) and v.get_bunch_at_s1().size() == 3


# What has a meaning stays accepted.
MEANINGFUL = [
    ("dt_mm -inf", lambda v: setattr(v, "dt_mm", -math.inf), lambda v: v.btrack(bunch_t()[0]).get_t() == -1000.0),
    ("dt_mm -5", lambda v: setattr(v, "dt_mm", -5.0), lambda v: v.btrack(bunch_t()[0]).get_t() == -100.0),
    ("t_max_mm inf", lambda v: setattr(v, "t_max_mm", math.inf), through_exit),  # no bound
    ("odeint_epsabs 0", lambda v: setattr(v, "odeint_epsabs", 0.0) or setattr(v, "odeint_epsrel", 1e-9), through_exit),
    ("odeint_epsabs inf", lambda v: setattr(v, "odeint_epsabs", math.inf), through_exit),  # every step taken
    ("wp_dt_mm inf", lambda v: setattr(v, "wp_dt_mm", math.inf) or setattr(v, "wp_basename", os.devnull + "/x"),
     through_exit),  # the opening file only (it cannot be opened there)
    ("tt_dt_mm -200", lambda v: setattr(v, "tt_dt_mm", -200.0),  # its magnitude
     lambda v: through_exit(v) and len(v.get_transport_table("%mean_Z")) >= 6),
    ("emission_range 0", lambda v: setattr(v, "emission_range", 0.0), through_exit),  # no particle to emit
    ("length nan", lambda v: v.set_length(math.nan), lambda v: v.get_length() == 1.0),  # from the planes
    ("length 0", lambda v: v.set_length(0.0), lambda v: v.get_length() == 0.0),
    ("add turned", lambda v: v.add(H.Drift(0.5), -0.1, 0.2, -0.5, -1.0, 2.0, -3.0),
     lambda v: v.size() == 1 and v.get_s0()[0, 2] == -500.0),
    ("s1 -1", lambda v: v.set_s1(-1.0), lambda v: v.get_s1()[0, 2] == -1000.0),
    ("s1 dt inf", lambda v: v.set_s1(bunch_t()[0], math.inf),
     lambda v: v.get_s1()[0, 2] > 1000.0),  # where the probe leaves
]


@pytest.mark.parametrize("setting, works", [case[1:] for case in MEANINGFUL], ids=[case[0] for case in MEANINGFUL])
def test_settings_with_a_meaning_stay_accepted(setting, works, diagnostics):
    v = uniform_B_volume(0.01, 1.0)
    setting(v)
    ok, _ = diagnostics(lambda: works(v))
    assert ok


# ---- the tracked copy: same bits at any thread count, the caller's bunch kept


def mixed_bunch_t(n=300):
    """Electrons of 10 MeV/c around the axis; every fifth is born later, and
    the short lifetime makes some decay on the way."""
    rng = np.random.default_rng(5)
    M = np.zeros((n, 11))
    M[:, 0:5] = rng.normal(size=(n, 5))  # mm, MeV/c
    M[:, 5] = 10.0
    M[:, 6], M[:, 7], M[:, 8] = ME, -1.0, 1.0
    M[:, 9] = np.where(np.arange(n) % 5 == 0, 30.0, -np.inf)  # t0, mm/c
    M[:, 10] = np.arange(n)  # id
    b = H.Bunch6dT(M)
    b.set_lifetime(20.0)  # mm/c at rest: about a fifth decays over the run
    return b


FULL = "%X %Y %Z %Px %Py %Pz %t0 %lifetime %t_lost %id %Sx %Sy %Sz"


@pytest.mark.parametrize("spin, form", [(False, "bunch"), (True, "bunch"), (False, "beam"), (False, "btrack")])
def test_leapfrog_in_uniform_B_gives_the_same_bits_at_any_thread_count_and_keeps_the_callers_bunch(
        threads_restored, spin, form):
    v = H.Volume()
    v.set_static_Bfield(0.0, 0.5, 0.0)
    v.set_s0(-1e6)
    v.set_s1(1e6)
    v.odeint_algorithm = "leapfrog"
    v.dt_mm = 1.0
    v.t_max_mm = 150.0
    b = mixed_bunch_t()
    if spin:  # the loop that gates each step apart
        b.set_polarization(0.00115965, 1.0, 1.0, 0.0, 0.0)  # across B: it precesses
    before = b.get_phase_space(FULL, "all")

    def run():
        if form == "bunch":
            return [v.track(b).get_phase_space(FULL, "all")]
        if form == "btrack":
            v.t_min_mm = -150.0
            return [v.btrack(b).get_phase_space(FULL, "all")]
        beam = H.BeamT(2, b, 500.0)  # two bunches, the second 500 mm ahead
        out = v.track(beam)
        return [out[k].get_phase_space(FULL, "all") for k in range(2)]

    results = {}
    for t in [t for t in (1, 2, 3, 8) if t <= X.cvar.max_number_of_threads]:
        X.cvar.number_of_threads = t
        results[t] = run()
        assert np.array_equal(b.get_phase_space(FULL, "all"), before, equal_nan=True)
    for t, r in results.items():
        for a, ref in zip(r, results[1]):
            assert np.array_equal(a, ref, equal_nan=True), f"{t} threads"
    # Forwards, the decayed particles have left the bunch; the others have moved.
    out = results[1][0]
    assert 0.5 * len(before) < len(out) < len(before) if form != "btrack" else len(out) == len(before)
    assert not np.any(np.all(out[:, :3] == before[out[:, 9].astype(int), :3], axis=1))


def quadrupole_channel(algorithm):
    """Four alternating quadrupoles in a weak uniform field, behind a 5 cm
    aperture, up to an exit plane at 5 m."""
    v = H.Volume()
    v.set_static_Bfield(0.0, 1e-4, 0.0)
    v.set_aperture(0.05, 0.05, "circular")
    for z, K1 in zip((0.0, 0.5, 1.0, 1.5), (1.0, -1.0, 1.0, -1.0)):
        v.add_ref(H.Quadrupole(0.2, 100.0, K1), 0, 0, z)
    v.set_s1(5.0)
    v.dt_mm = 0.5
    v.odeint_algorithm = algorithm
    return v


def electrons_at_the_entrance(n=2000):
    """Born on the entrance plane over about 10 mm/c: the bunch's first
    chunks hold lanes whose particle is not yet there."""
    rng = np.random.default_rng(1)
    M = np.zeros((n, 6))
    M[:, 0], M[:, 2] = rng.normal(0, 1, n), rng.normal(0, 1, n)  # mm
    M[:, 1], M[:, 3] = rng.normal(0, 0.3, n), rng.normal(0, 0.3, n)  # mrad
    M[:, 4] = rng.normal(0, 3, n)  # mm/c
    M[:, 5] = 100.0 * (1 + rng.normal(0, 1e-3, n))  # MeV/c
    return H.Bunch6d(ME, 1.0, -1.0, M)


AT_S1 = "%x %xp %y %yp %t %Pc %id"


def test_leapfrog_through_quadrupoles_loses_nothing_and_each_particle_moves_as_if_alone(threads_restored):
    v = quadrupole_channel("leapfrog")
    b = electrons_at_the_entrance()
    bt = H.Bunch6dT(b)
    results = {}
    for t in [t for t in (1, 2, 3, 8) if t <= X.cvar.max_number_of_threads]:
        X.cvar.number_of_threads = t
        v.track(bt)
        assert v.get_lost_particles().shape == (0, 0), f"{t} threads"
        results[t] = v.get_bunch_at_s1().get_phase_space(AT_S1)
        assert results[t].shape == (b.size(), 7) and np.all(np.isfinite(results[t]))
    for t, r in results.items():
        assert np.array_equal(r, results[1]), f"{t} threads"
    # A particle tracked on its own, on the same time grid, fills one lane of
    # a block whose other lanes are idle: the same arithmetic, the same bits.
    X.cvar.number_of_threads = 1
    by_id = {int(row[-1]): row for row in results[1]}
    M = b.get_phase_space("%x %xp %y %yp %t %Pc")
    for i in range(0, b.size(), 25):
        alone = H.Bunch6dT(H.Bunch6d(ME, 1.0, -1.0, M[i:i + 1]))
        alone.t = bt.t
        v.track(alone)
        row = v.get_bunch_at_s1().get_phase_space(AT_S1)
        assert row.shape == (1, 7) and np.array_equal(row[0, :6], by_id[i][:6]), i
    # The lanes' physics: a Runge-Kutta run held to 1e-12 is met to within
    # the leapfrog's own error at this step, of first order at the
    # quadrupoles' hard edges (it halves with the step).
    ref = quadrupole_channel("rk4")
    ref.odeint_epsabs = ref.odeint_epsrel = 1e-12
    ref.track(bt)
    error = np.abs(ref.get_bunch_at_s1().get_phase_space(AT_S1) - results[1]).max(axis=0)
    assert np.all(error[:4] < [1e-2, 3e-3, 1e-2, 3e-3]), error  # mm, mrad
