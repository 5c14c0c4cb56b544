"""A volume as one element of a line: S runs on through it, a line whose
beam is lost before (or inside) a volume it holds measures and phases
without a crash, a particle that starts on a monitor's or screen's plane is
recorded there; and a volume's own phasing, placements and records: phased
from any S, a thin element placed where it cannot act is named, a particle
not yet emitted is not called lost, the end of an emission is one row."""
import math

import numpy as np
import pytest

import halvex as hx
import hooks_in_child as child

MP = 938.272  # MeV/c^2
ME = 0.51099895  # MeV/c^2
C = 299.792458  # MeV/c per T m
P = 200.0  # MeV/c


def proton_bunch(rows, S=0.0):
    M = np.array([[x, xp, y, yp, 0.0, P] for x, xp, y, yp in rows]).reshape(-1, 6)
    b = hx.Bunch6d(MP, 1.0, 1.0, M)
    b.set_S(S)
    return b


# ---- S through a line


def line_with_volume(tt_nsteps):
    """Drift 8 m, a volume holding 1 m of drift, Drift 2 m of 1 mm bore."""
    v = hx.Volume()
    v.add_ref(hx.Drift(1.0), 0.0, 0.0, 0.0)
    v.set_tt_nsteps(tt_nsteps)
    narrow = hx.Drift(2.0)
    narrow.set_aperture(1e-3, 1e-3, "circular")  # m
    line = hx.Lattice()
    for e in (hx.Drift(8.0), v, narrow):
        line.append_ref(e)
    return line


@pytest.mark.parametrize("tt_nsteps, volume_rows", [(1, []), (4, [8.25, 8.5, 8.75])])
def test_s_runs_on_through_a_volume_in_a_line(tt_nsteps, volume_rows):
    """The second particle, 2 mrad off, is 18.5 mm out at the narrow drift
    and lost there; the first goes through on axis."""
    line = line_with_volume(tt_nsteps)
    out = line.track(proton_bunch([(0.0, 0.0, 0.0, 0.0), (0.5, 2.0, 0.0, 0.0)]))
    assert out.get_S() == pytest.approx(11.0, abs=1e-12) and out.get_ngood() == 1
    S = line.get_transport_table("%S")[:, 0]
    np.testing.assert_allclose(S, [0.0, 8.0] + volume_rows + [9.0, 11.0], rtol=0, atol=1e-9)
    lost = line.get_lost_particles()
    assert lost.shape[0] == 1 and 9000.0 <= lost[0, 6] <= 11000.0  # mm
    back = line.btrack(out)
    assert back.get_S() == pytest.approx(0.0, abs=1e-9)
    np.testing.assert_allclose(line.get_transport_table("%S")[:, 0], [11.0, 9.0] + volume_rows[::-1] + [8.0, 0.0],
                               rtol=0, atol=1e-9)


def test_a_volume_tracked_alone_carries_s_on_by_its_path():
    v = hx.Volume()
    v.add_ref(hx.Drift(1.0), 0.0, 0.0, 0.0)
    assert v.track(proton_bunch([(0.0, 0.0, 0.0, 0.0)], S=8.0)).get_S() == pytest.approx(9.0, abs=1e-9)


# ---- a line whose beam is lost before a volume it holds

WHERE = ("collimator before the volume", "collimator inside the volume")
CAVITY = ("no cavity", "cavity in the line", "cavity in the volume")
CALLS = ("autophase", "track", "get_response_matrix", "orbit_correction")
LOST_CASES = [{"where": w, "cavity": c, "call": k} for w in WHERE for c in CAVITY for k in CALLS]


def collimated_line(where, cavity):
    """A corrector, a collimator of 1 mm bore that stops a beam 5 mm off
    axis, a volume holding 1 m of drift and a monitor, and maybe a pillbox
    of unset t0 behind the volume or inside it."""
    wall = hx.Drift(0.1)
    wall.set_aperture(1e-3, 1e-3, "circular")  # m
    wall.set_name("collimator")
    v = hx.Volume()
    if where == "collimator inside the volume":
        v.add_ref(wall, 0.0, 0.0, 0.0)
    v.add_ref(hx.Drift(1.0), 0.0, 0.0, 0.1)
    monitor = hx.Bpm(0.0)
    monitor.set_name("inside")
    v.add_ref(monitor, 0.0, 0.0, 0.6)
    cav = hx.Pillbox_Cavity(np.array([[1e6]]), 1.3e9, 0.1, 1.0)  # V/m, Hz, m, cells
    cav.set_name("cav")
    if cavity == "cavity in the volume":
        v.add_ref(cav, 0.0, 0.0, 0.3)
    line = hx.Lattice()
    line.append_ref(hx.Corrector(0.0))
    if where == "collimator before the volume":
        line.append_ref(wall)
    line.append_ref(v)
    if cavity == "cavity in the line":
        line.append_ref(cav)
    return line, cav


def call_on_a_lost_beam(case):
    """Child side: the call on a beam that the collimator stops."""
    line, cav = collimated_line(case["where"], case["cavity"])
    b = proton_bunch([(5.0, 0.0, 0.0, 0.0)])
    call = {"autophase": lambda: line.autophase(b), "track": lambda: line.track(b).get_ngood(),
            "get_response_matrix": lambda: line.get_response_matrix(b).tolist(),
            "orbit_correction": lambda: line.orbit_correction(b).get_ngood()}[case["call"]]
    try:
        result, error = call(), None
    except Exception as e:  # noqa: BLE001: the error is the result
        result, error = None, [type(e).__name__, str(e)]
    return {"result": result, "error": error, "unset": cav.t0_is_unset()}


@pytest.fixture(scope="module")
def lost_outcomes():
    # In children: before, the beam leaving the volume held no bunch, and the
    # phasing read the first of none.
    return child.run_in_children("test_volume_in_line:call_on_a_lost_beam", LOST_CASES, timeout=120)


@pytest.mark.parametrize("index", range(len(LOST_CASES)),
                         ids=["{where}-{cavity}-{call}".format(**c) for c in LOST_CASES])
def test_a_line_whose_beam_is_lost_before_a_volume_ends_every_call(lost_outcomes, index):
    """Each call returns its result, or says that no particle got where it
    measures or phases; no cavity is phased from the lost probe."""
    case, outcome = LOST_CASES[index], lost_outcomes[index]
    assert outcome["status"] == "ok", child.failure(outcome, str(case))
    facts = outcome["result"]
    assert facts["unset"]
    call, cavity = case["call"], case["cavity"]
    if call == "track":
        assert facts["error"] is None and facts["result"] == 0
    elif call == "autophase" and cavity == "no cavity":
        assert facts["error"] is None and math.isnan(facts["result"])
    elif call == "autophase":
        kind, text = facts["error"]
        assert kind == "RuntimeError" and "Pillbox_Cavity 'cav'" in text
        assert text.endswith("; every working point is left as it was")
    else:
        kind, text = facts["error"]
        assert kind == "RuntimeError"
        assert text.startswith("get_response_matrix(): the beam did not reach monitor 0 (Bpm 'inside')")


# ---- a particle that starts on a plane


@pytest.mark.parametrize("z", [0.0, 1e-9])  # m: on the entrance plane, and just behind it
def test_a_particle_starting_on_a_monitors_plane_is_recorded_there(z):
    """A monitor and a screen at the volume's entrance read the beam as it
    enters, and the response matrix through the monitor is the drift's."""
    v = hx.Volume()
    v.add_ref(hx.Drift(1.0), 0.0, 0.0, 0.0)
    monitor, screen = hx.Bpm(0.0), hx.Screen()
    v.add_ref(monitor, 0.0, 0.0, z)
    v.add_ref(screen, 0.0, 0.0, z)
    line = hx.Lattice()
    for e in (hx.Corrector(0.0), hx.Drift(1.0), v):
        line.append_ref(e)
    line.track(proton_bunch([(0.5, 0.1, 0.2, -0.1)]))
    at = [0.5 + 0.1 * (1.0 + z), 0.2 - 0.1 * (1.0 + z)]  # mm
    np.testing.assert_allclose(monitor.get_reading()[:2], at, rtol=0, atol=1e-9)
    np.testing.assert_allclose(screen.get_bunch().get_phase_space("%x %y")[0], at, rtol=0, atol=1e-9)
    R = line.get_response_matrix(proton_bunch([(0.0, 0.0, 0.0, 0.0)]))
    D = 1.0 * C / P  # mm per T mm: a kick of 1 T mm seen 1 m on
    np.testing.assert_allclose(R, [[D, 0.0], [0.0, -D]], rtol=0, atol=1e-5)


# ---- a volume's phasing from any S


def pillbox_volume(dt_mm):
    v = hx.Volume()
    cav = hx.Pillbox_Cavity(np.array([[1e7]]), 1.3e9, 0.1, 1.0)  # V/m, Hz, m, cells
    v.add_ref(hx.Drift(0.3), 0.0, 0.0, 0.0)
    v.add_ref(cav, 0.0, 0.0, 0.1)
    v.dt_mm = dt_mm
    v.odeint_algorithm = "rk4"
    return v, cav


@pytest.mark.parametrize("S", [-0.2, 8.0])  # m: before s0, beyond s1
@pytest.mark.parametrize("dt_mm", [math.inf, 5.0])
def test_a_volume_phases_a_bunch_whatever_its_s(S, dt_mm):
    """The probe is phased from s0: the same crest as a bunch at s0 gives,
    the flight time from its S to s0 later, and the same momentum."""
    def phased(S):
        M = np.zeros((1, 6))
        M[0, 5] = 100.0  # MeV/c
        b = hx.Bunch6d(ME, 1.0, -1.0, M)
        b.set_S(S)
        v, cav = pillbox_volume(dt_mm)
        return v.autophase(b), cav.get_t0()

    P0, t0 = phased(0.0)
    P, t = phased(S)
    beta = 100.0 / math.hypot(ME, 100.0)
    T = 299792458e3 / 1.3e9  # mm/c, one period
    assert P == pytest.approx(P0, rel=1e-9)
    assert math.remainder(t - t0 + 1000.0 * S / beta, T) == pytest.approx(0.0, abs=0.01)


def test_the_help_of_both_autophase_calls_says_what_is_phased_and_how_to_phase_again():
    for doc in (hx.Lattice.autophase.__doc__, hx.Volume.autophase.__doc__):
        doc = " ".join(doc.split())
        assert "whose t0 is unset" in doc and "already phased keeps its phase" in doc and "unset_t0() first" in doc


# ---- placing an element that has no region in a volume


@pytest.mark.parametrize("make, warned", [
    (lambda: hx.Corrector(0.0), "Corrector 'thin'"),
    (lambda: hx.Multipole(0.0), "Multipole 'thin'"),
    (lambda: hx.Corrector(0.1), None),
    (lambda: hx.Bpm(0.0), None),
    (lambda: hx.Screen(), None),
    (lambda: hx.Drift(0.0), None),  # a marker
])
def test_placing_an_element_of_no_length_in_a_volume_names_it_once(make, warned, diagnostics):
    e = make()
    e.set_name("thin")
    v = hx.Volume()
    _, err = diagnostics(lambda: v.add_ref(e, 0.0, 0.0, 0.0))
    if warned is None:
        assert err == ""
    else:
        assert err.count("warning:") == 1 and warned + " has length 0" in err


@pytest.mark.parametrize("make, warned", [
    (lambda: hx.Solenoid(0.2, 0.1), True),  # the table's SOLENOID rows too
    (lambda: hx.Solenoid(0.2), True),
    (lambda: hx.Solenoid(0.2, 0.1, 0.02), False),
])
def test_placing_a_solenoid_of_radius_0_in_a_volume_says_it_has_no_field_off_its_axis(make, warned, diagnostics):
    """Before, a particle 2 mm off the axis crossed it as a drift, without a word."""
    e = make()
    e.set_name("S1")
    v = hx.Volume()
    _, err = diagnostics(lambda: v.add(e, 0.0, 0.0, 0.0))
    if warned:
        assert err.count("warning:") == 1 and "Solenoid 'S1' has radius 0" in err and "set_R" in err
    else:
        assert err == ""


@pytest.mark.parametrize("make", [lambda: hx.Solenoid(0.2, 0.1), lambda: hx.Solenoid(0.2, 0.1, 0.0)])
def test_a_solenoid_of_radius_0_in_a_volume_lets_every_particle_through(make, diagnostics):
    """On its axis it is hard-edged (B0 over its length, half of it on a face),
    off it it has no field, as the warning says: the particle on the axis came
    out lost with a NaN row, the field at its faces being 0/0."""
    s = make()
    z = np.array([-1.0, 0.0, 0.2, 100.0, 199.8, 200.0, 201.0])  # mm: the table's nodes lie 0.1 mm apart
    Bz = np.array([s.get_field(0.0, 0.0, zi, 0.0)[1][2] for zi in z])
    assert Bz == pytest.approx([0.0, 0.05, 0.1, 0.1, 0.1, 0.05, 0.0], abs=1e-4)
    assert all(np.all(s.get_field(x, 0.0, zi, 0.0)[1] == 0.0) for x in (1e-3, 2.0) for zi in z)
    v = hx.Volume()
    diagnostics(lambda: v.add(s, 0.0, 0.0, 0.1))
    v.set_s0(0.0)
    v.set_s1(0.4)
    M = np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 5.0], [2.0, 1.0, -1.0, 0.5, 0.0, 5.0]])  # mm, mrad, MeV/c
    out = v.track(hx.Bunch6d(0.51099895, 0.0, -1.0, M))
    got = out.get_phase_space("%x %xp %y %yp %Pc")
    assert got.shape == (2, 5) and np.all(np.isfinite(got))
    assert len(v.get_lost_particles()) == 0
    drift = M[:, [0, 1, 2, 3, 5]].copy()
    drift[:, 0] += 0.4 * M[:, 1]  # m x mrad = mm
    drift[:, 2] += 0.4 * M[:, 3]
    assert got == pytest.approx(drift, abs=1e-9)


# ---- emission


def emitted_volume(tt_select, tmp_path):
    """Five electrons emitted over 10 mm/c, the first of them (id 0) last;
    rows and watch points every 2 mm/c, a collective step (no effect) so
    that an emission phase runs."""
    M = np.zeros((5, 6))
    M[:, 0] = np.linspace(-0.1, 0.1, 5)  # mm
    M[:, 4] = np.linspace(10.0, 0.0, 5)  # mm/c
    M[:, 5] = 1.0  # MeV/c
    b = hx.Bunch6dT(hx.Bunch6d(ME, 1.0, -1.0, M))
    v = hx.Volume()
    v.add_ref(hx.Drift(0.1), 0.0, 0.0, 0.0)
    v.dt_mm, v.tt_dt_mm, v.wp_dt_mm, v.cfx_dt_mm, v.t_max_mm = 1.0, 2.0, 2.0, 1.0, 40.0  # mm/c
    v.tt_select = tt_select
    v.wp_basename = str(tmp_path / "wp")
    return v, b


@pytest.mark.parametrize("tt_select", ["active", "all"])
def test_an_emission_ends_with_one_row_and_one_watch_point(tt_select, tmp_path, diagnostics):
    """One row and one watch point per time; rows of the active particles
    say nothing of a first particle still to be emitted."""
    v, b = emitted_volume(tt_select, tmp_path)
    _, err = diagnostics(lambda: v.track(b))
    assert "lost" not in err
    t = v.get_transport_table("%t")[:, 0]
    assert np.all(np.diff(t) > 0.0), t
    written = [float(f.read_text().split("\n", 1)[0].split()[3]) for f in tmp_path.iterdir()]  # "# t = 0 mm/c"
    assert len(written) > 10 and len(set(written)) == len(written), sorted(written)
