"""Autophasing of a lattice, screen collection and surveying."""
import contextlib
import math

import numpy as np
import pytest

import _Halvex
import halvex as hx

MP = 938.272  # MeV/c^2
NAN = float("nan")


def bunch(Pc=100.0, x=(0.0,), t=(0.0,), xp=0.0, Q=1.0):
    M = np.zeros((len(x), 6))
    M[:, 0], M[:, 1], M[:, 4], M[:, 5] = x, xp, t, Pc
    return hx.Bunch6d(MP, 1.0, Q, M)


@pytest.mark.parametrize("L, expected", [(0.5, 1.2 * 0.5 * 100.0), (0.0, 1.2 * 100.0)])
def test_quadrupole_of_unset_strength_is_scaled_to_the_probe(L, expected):
    q = hx.Quadrupole(L, NAN, 1.2)  # K1 kept, strength unset
    line = hx.Lattice()
    line.append_ref(q)
    assert line.autophase(bunch(100.0)) == 100.0
    assert q.get_strength() == pytest.approx(expected, rel=1e-15)


def test_magnets_take_the_probe_rigidity_and_keep_it():
    # Q = 2: P/Q = 50 MeV/c per e
    b, s = hx.SBend(1.0, 0.1, NAN), hx.Sextupole(0.4, NAN, 3.0)
    m = hx.Multipole(0.2, NAN, np.array([0.0, 0.5 + 0.25j]))
    q = hx.Quadrupole(0.5, NAN, -2.0)
    inner = hx.Lattice()
    inner.append_ref(q)
    line = hx.Lattice()
    for e in (b, s, m, inner):
        line.append_ref(e)
    line.track(bunch(100.0, Q=2.0))  # the loop autophases what needs it, nested lines included
    assert b.get_P_over_Q() == 50.0
    assert s.get_strength() == pytest.approx(3.0 * 50.0 * 0.4, rel=1e-15)
    np.testing.assert_allclose(np.ravel(m.get_KnL(50.0)), [0.0, 0.5 + 0.25j], rtol=1e-15, atol=1e-15)
    assert q.get_strength() == pytest.approx(-2.0 * 0.5 * 50.0, rel=1e-15)
    line.autophase(bunch(300.0))  # nothing is left to phase
    assert (b.get_P_over_Q(), q.get_strength()) == (50.0, pytest.approx(-50.0, rel=1e-15))


def test_field_of_no_frequency_takes_the_probe_mean_arrival():
    f = hx.TimeDependent_Field()
    line = hx.Lattice()
    line.append(hx.Drift(2.0))
    line.append_ref(f)
    B = bunch(100.0, x=[0.0, 0.0], t=[1.0, 3.0])
    arrival = line.track(B).get_phase_space("%t").mean()
    f.unset_t0()
    assert line.autophase(B) == 100.0
    assert f.t0_is_set() and f.get_t0() == pytest.approx(arrival, rel=1e-15)


def test_empty_probe_gives_nan():
    line = hx.Lattice()
    line.append(hx.Drift(1.0))
    assert math.isnan(line.autophase(hx.Bunch6d()))


def test_autophase_argument_count():
    with pytest.raises(TypeError) as e:
        _Halvex.Lattice_autophase(hx.Lattice())
    assert str(e.value) == "Lattice_autophase expected 2 arguments, got 1"
    with pytest.raises(TypeError) as e:
        _Halvex.Lattice_autophase(hx.Lattice(), None)
    assert str(e.value) == "invalid null reference in method 'Lattice_autophase', argument 2 of type 'Bunch6d const &'"


def test_surveyor_sums_the_lengths_before_the_element():
    E, F = hx.Drift(0.5), hx.Drift(0.25)
    inner = hx.Lattice()
    inner.append(hx.Drift(2.0))
    inner.append_ref(F)
    line = hx.Lattice()
    line.append(hx.Drift(1.0))
    line.append_ref(E)
    line.append_ref(inner)
    assert E.get_S("entrance") == pytest.approx(1.0, abs=1e-15)
    assert F.get_S("entrance") == pytest.approx(3.5, abs=1e-15)
    assert F.get_S("exit") == pytest.approx(3.75, abs=1e-15)


def test_screens_in_walk_order_and_empty_records():
    screens = [hx.Screen() for _ in range(3)]
    inner = hx.Lattice()
    inner.append_ref(screens[1])
    inner.append(hx.Drift(1.0))
    inner.append_ref(screens[2])
    line = hx.Lattice()
    line.append_ref(screens[0])
    line.append(hx.Drift(1.0))
    line.append_ref(inner)
    assert line.get_bunch_at_screens() == []
    assert [b.size() for b in line.get_beam_at_screens()] == [0, 0, 0]
    line.track(bunch(100.0, x=[0.0, 2.0], xp=1.0))  # x grows by 1 mm per metre
    line.append_ref(hx.Screen())  # never reached: an empty record
    beams = line.get_beam_at_screens()
    assert [b.size() for b in beams] == [1, 1, 1, 0]
    means = [b.get_phase_space("%x").mean() for b in line.get_bunch_at_screens()]
    np.testing.assert_allclose(means, [1.0, 2.0, 3.0], rtol=1e-6)


def test_bpm_resolution_overloads_take_numbers_and_arrays():
    line = hx.Lattice()
    line.append(hx.Bpm(0.0))
    _Halvex.Lattice_set_bpm_resolution(line, 0.25)
    assert line.get_bpm_resolution().tolist() == [[0.25]]
    _Halvex.Lattice_set_bpm_resolution(line, np.array([0.5]))
    assert line.get_bpm_resolution().tolist() == [[0.5]]


def test_cavities_keep_the_phases_of_the_first_bunch_for_later_bunches():
    line = hx.Lattice()
    line.append(hx.Pillbox_Cavity(np.array([[1e7]]), 1.3e9, 0.1, 1.0))  # V/m, Hz, m, cells
    P0 = 1000.0  # MeV/c

    def gain(t):  # MeV
        return math.hypot(line.track(bunch(P0, t=(t,))).get_phase_space("%Pc")[0, 0], MP) - math.hypot(P0, MP)

    crest = gain(0.0)  # phased on this bunch: on crest
    half_period = 299792458.0 / 1.3e9 * 1000.0 / 2.0  # mm/c
    assert crest > 0.5 and gain(half_period) == pytest.approx(-crest, rel=1e-2)
    line.unset_t0()
    assert gain(half_period) == pytest.approx(crest, rel=1e-9)


def lattice_tracked_again():
    """A field whose Python code tracks its lattice again, before a structure
    that makes every track of the lattice autophase first."""
    class Again(hx.UserField):
        def get_field(self, x, y, z, t):
            line.track(bunch())
            return np.zeros(3), np.zeros(3)

    line = hx.Lattice()
    line.append(Again(0.1))  # m
    line.append(hx.SW_Structure(1e7, 3e9, 0.05, 2))  # V/m, Hz, m, cells
    return lambda: line.track(bunch())


def volume_tracked_again():
    """The same field in a volume that autophases its cavity."""
    class Again(hx.UserField):
        def get_field(self, x, y, z, t):
            volume.track(bunch())
            return np.zeros(3), np.zeros(3)

    volume = hx.Volume()
    volume.add_ref(Again(0.1), 0.0, 0.0, 0.0)  # m
    volume.add_ref(hx.Pillbox_Cavity(np.array([[1e7]]), 1.3e9, 0.5, 0.2), 0.0, 0.0, 0.2)  # V/m, Hz, m, cells
    volume.dt_mm = 5.0
    return lambda: volume.autophase(hx.Bunch6dT(bunch()))


@pytest.mark.parametrize("scene, refusal, failure", [
    (lattice_tracked_again, "error: UserField is being tracked\n", "^tracking error 1 "),
    (volume_tracked_again, "error: Volume is being tracked\n", None),  # the inner track returns
])
def test_a_track_refused_inside_an_autophase_says_why(scene, refusal, failure, diagnostics):
    run = scene()

    def attempt():
        with pytest.raises(RuntimeError, match=failure) if failure else contextlib.nullcontext():
            run()

    _, err = diagnostics(attempt)
    assert refusal in err
