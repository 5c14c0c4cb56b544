"""Runs that act on nothing the way their settings suggest say why, once,
and what to set: a space-charge engine or a collective effect whose kick
interval is 0, a backward track in which no particle exists at any of its
times, a lattice's autophase whose probe is lost. The settings that make
them act are shown to act."""
import math

import numpy as np
import pytest

import halvex as hx

ME = hx.cvar.electronmass  # MeV/c^2
NC = 6241509074.460763  # elementary charges per nC

SC_WARNING = ("warning: a space-charge engine is set (SC_engine), but sc_dt_mm is 0: this track applies no "
              "space-charge kick. Set sc_dt_mm (mm/c between kicks) to apply them.")
CFX_WARNING = ("warning: Drift 'pipe' carries collective effects, but cfx_dt_mm is 0: this track applies none of "
               "them. Set cfx_dt_mm (mm/c between kicks) to apply them.")
CFX_ALONG_S_WARNING = ("warning: Drift 'pipe' carries collective effects, but its cfx_nsteps is 0: this pass "
                       "applies none of them. Set set_cfx_nsteps(n) to apply them n times along it.")
BACKWARD_WARNING = ("warning: no particle existed during this backward track (t from {t0:g} to {t1:g} mm/c): going "
                    "back in time a particle exists only before its creation time t0, and the latest t0 is 0 mm/c, "
                    "so none moved. To track particles back from where they are, give them a t0 at or after the "
                    "beam's time (inf: present throughout), as a Bunch6dT made from the bunch recorded at s1 has.")
LOST_PROBE_WARNING = ("warning: Lattice::autophase(): every particle of the probe was lost in Pillbox_Cavity 'gun', "
                      "so it has no final momentum (NaN); every working point is left as it was. A beam that "
                      "starts nearly at rest, as from a cathode, is tracked in time: place the elements in a Volume.")


def warnings_in(err):
    return [line for line in err.splitlines() if line.startswith("warning:")]


def electrons(n, Pc, charge_nC=0.0, sigma=1.0, t0=None):
    """A round bunch (mm) of n electrons moving along z, all present at t = 0."""
    rng = np.random.default_rng(11)
    M = np.zeros((n, 10))
    M[:, 0], M[:, 2] = rng.normal(0.0, sigma, (2, n))
    M[:, 5], M[:, 6], M[:, 7] = Pc, ME, -1.0
    M[:, 8] = charge_nC * NC / n if charge_nC else 1.0
    M[:, 9] = 0.0 if t0 is None else t0
    return hx.Bunch6dT(M)


def drift_volume(length=1.0, name=""):
    v = hx.Volume()
    d = hx.Drift(length)
    d.set_name(name)
    v.add_ref(d, 0, 0, 0)
    return v, d


class Push(hx.UserEffect):
    """A transverse push (MeV/m) on every particle it is given."""

    def compute_force(self, bunch, *step):
        return np.tile([0.5, 0.0, 0.0], (bunch.size(), 1))


# ---- kicks with no interval


def sc_run(interval, engine=hx.SpaceCharge_P2P):
    v, _ = drift_volume()
    v.sc_dt_mm = interval
    saved = hx.cvar.SC_engine
    if engine:
        hx.cvar.SC_engine = engine()
    try:
        out = v.track(electrons(100, 1.0, charge_nC=0.1))  # 1 MeV/c, 0.1 nC
    finally:
        hx.cvar.SC_engine = saved
    return out.get_info().sigma_X


def cfx_run(interval):
    v, d = drift_volume(name="pipe")
    d.add_collective_effect(Push())
    v.cfx_dt_mm = interval
    return v.track(electrons(20, 10.0)).get_info().mean_X


def cfx_along_s_run(interval):
    d = hx.Drift(1.0)
    d.set_name("pipe")
    d.add_collective_effect(Push())
    d.set_cfx_nsteps(int(interval / 10))  # kicks
    line = hx.Lattice()
    line.append(d)
    M = electrons(20, 10.0).get_phase_space("%X %Px %Y %Py %Z %Pz")
    bunch = hx.Bunch6d(ME, 1.0, -1.0, np.column_stack([M[:, 0], 100.0 * M[:, 1], M[:, 2], 100.0 * M[:, 3],
                                                      M[:, 4], M[:, 5]]))
    return line.track(bunch).get_info().mean_x


RUNS = {"space charge": (sc_run, SC_WARNING), "collective effect": (cfx_run, CFX_WARNING),
        "collective effect along S": (cfx_along_s_run, CFX_ALONG_S_WARNING)}


@pytest.mark.parametrize("run, warning", list(RUNS.values()), ids=list(RUNS))
def test_kicks_with_no_interval_say_so_once_and_an_interval_makes_them_act(diagnostics, run, warning):
    idle, err = diagnostics(lambda: run(0.0))
    assert warnings_in(err) == [warning]
    acting, err = diagnostics(lambda: run(50.0))
    assert warnings_in(err) == []
    # The kicks move the beam: space charge blows the 1 mm bunch up several
    # times over the metre, the push moves it off axis.
    assert abs(acting - idle) > 0.5


def test_the_default_engine_asks_for_nothing(diagnostics):
    _, err = diagnostics(lambda: sc_run(0.0, engine=None))
    assert warnings_in(err) == []


# ---- a backward track with nobody in it


# scene: (drift m, end time of the forward track, t_min_mm of the backward one; mm/c)
BACKWARD_SCENES = {
    "out through s1": (0.9, math.inf, -math.inf),
    "inside, back to their creation": (2.0, 900.0, 0.0),  # the clock reaches t0 as the track ends
}


@pytest.mark.parametrize("scene", list(BACKWARD_SCENES))
def test_a_backward_track_in_which_no_particle_exists_says_how_to_make_it_act(diagnostics, scene):
    length, t_max, t_min = BACKWARD_SCENES[scene]
    v, _ = drift_volume(length)
    v.t_max_mm = t_max
    forward = v.track(electrons(3, 10.0))  # created at t = 0
    v.t_max_mm, v.t_min_mm = math.inf, t_min
    at_s1 = v.get_bunch_at_s1()
    Z = forward.get_phase_space("%Z", "all")[:, 0]
    t1 = forward.get_t()
    back, err = diagnostics(lambda: v.btrack(forward))
    t2 = back.get_t()
    assert warnings_in(err) == [BACKWARD_WARNING.format(t0=t1, t1=t2)]
    np.testing.assert_array_equal(back.get_phase_space("%Z", "all")[:, 0], Z)  # none moved
    # Made from the bunch recorded at s1, they exist from its time back, and
    # the track takes them back through the drift, without a word.
    if scene != "out through s1":
        return
    _, err = diagnostics(lambda: v.btrack(hx.Bunch6dT(at_s1)))
    assert warnings_in(err) == []
    home = v.get_bunch_at_s0()
    assert home.get_ngood() == 3
    np.testing.assert_allclose(home.get_phase_space("%x %t")[:, 0], electrons(3, 10.0).get_phase_space("%X")[:, 0],
                               atol=1e-9)


# ---- a lattice's autophase whose probe is lost


def gun_line():
    gun = hx.Pillbox_Cavity(np.array([[3e7]]), 1.3e9, 0.1, 1.0)  # V/m, Hz, m, cells
    gun.set_name("gun")
    gun.set_aperture(1e-3, 1e-3, "circular")  # m: the phasing probe on axis passes
    line = hx.Lattice()
    line.append_ref(gun)
    return line


def offset_bunch(x):
    """Electrons of 1 MeV/c at x (mm), on axis in y."""
    M = np.zeros((len(x), 6))
    M[:, 0], M[:, 5] = x, 1.0
    return hx.Bunch6d(ME, 1.0, -1.0, M)


def test_an_autophase_whose_probe_is_lost_answers_nan_and_names_the_element(diagnostics):
    P, err = diagnostics(lambda: gun_line().autophase(offset_bunch([5.0, 6.0])))
    assert math.isnan(P)
    assert warnings_in(err) == [LOST_PROBE_WARNING]


def test_an_autophase_answers_with_a_particle_that_arrived():
    line = gun_line()
    b = offset_bunch([5.0, 0.0, 0.2])  # the first is lost in the gun
    P = line.autophase(b)
    arrived = {x: Pc for x, Pc in line.track(b).get_phase_space("%x %Pc")}
    assert len(arrived) == 2 and P > 1.5  # gained, not the 1 MeV/c it came with
    assert P == arrived[min(arrived, key=abs)]  # the second, on axis


# ---- a track of nobody


def line_with_volume():
    """A drift, a quadrupole of two table rows and a volume: 2.5 m."""
    line = hx.Lattice()
    line.append(hx.Drift(0.5))
    q = hx.Quadrupole(1.0, 100.0, 1.0)  # m, MeV/c, 1/m^2
    q.set_tt_nsteps(2)
    line.append(q)
    line.append(drift_volume(1.0)[0])
    return line


def empty_bunch6d():
    return hx.Bunch6d(ME, 1.0, -1.0, np.zeros((0, 6)))


# (what tracks nobody, the call that says so)
EMPTY_RUNS = {
    "lattice, Bunch6d()": (lambda: line_with_volume().track(hx.Bunch6d()), "Lattice::track()"),
    "lattice, n 0": (lambda: line_with_volume().track(empty_bunch6d()), "Lattice::track()"),
    "lattice backward": (lambda: line_with_volume().btrack(hx.Bunch6d()), "Lattice::btrack()"),
    "volume, Bunch6dT()": (lambda: drift_volume()[0].track(hx.Bunch6dT()), "Volume::track()"),
    "volume, Bunch6d n 0": (lambda: drift_volume()[0].track(empty_bunch6d()), "Volume::track()"),
    "volume backward": (lambda: drift_volume()[0].btrack(hx.Bunch6dT()), "Volume::btrack()"),
}


@pytest.mark.parametrize("run, call", list(EMPTY_RUNS.values()), ids=list(EMPTY_RUNS))
def test_a_track_of_an_empty_bunch_says_so_once(diagnostics, run, call):
    out, err = diagnostics(run)
    assert out.size() == 0
    assert warnings_in(err) == [f"warning: {call}: the bunch holds no particle, so nothing is tracked"]


def S_of_rows_along_and_back(bunch):
    line = line_with_volume()
    out = line.track(bunch)
    along = line.get_transport_table("%S")[:, 0]
    line.btrack(out)
    return along, line.get_transport_table("%S")[:, 0]


def test_the_rows_of_an_empty_bunch_stand_at_their_S():
    """Where the same line's rows with a particle stand, along and back: a
    plot puts them where they were taken."""
    along, back = S_of_rows_along_and_back(hx.Bunch6d())
    np.testing.assert_array_equal(along, [0.0, 0.5, 1.0, 1.5, 1.5, 2.5])  # m
    np.testing.assert_array_equal(back, [2.5, 1.5, 1.0, 0.5, 0.5, 0.0])
    one = hx.Bunch6d(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 10.0]]))  # 10 MeV/c
    for S, S_one in zip((along, back), S_of_rows_along_and_back(one)):
        np.testing.assert_array_equal(S, S_one)


def volume_from_100_to_1000_mm():
    v = hx.Volume()
    v.set_s0(0.1)
    v.set_s1(1.0)  # m
    v.tt_dt_mm = 100.0  # a row every 100 mm/c
    return v


@pytest.mark.parametrize("make", [hx.Bunch6dT, lambda: hx.Bunch6dT(hx.Bunch6d())],
                         ids=["at t 0", "from an empty Bunch6d, at t inf"])
def test_an_empty_bunch_leaves_a_volume_the_same_tracked_forward_or_back(diagnostics, make):
    """A bunch without a particle has no time to stand at when its time is
    infinite: the way back records no row of it either."""
    left = {}
    for direction in ("track", "btrack"):
        v = volume_from_100_to_1000_mm()
        out, err = diagnostics(lambda: getattr(v, direction)(make()))
        assert warnings_in(err) == [f"warning: Volume::{direction}(): the bunch holds no particle, so nothing is tracked"]
        left[direction] = (v.get_transport_table("%t %mean_Z").tolist(), v.get_bunch_at_s0().size(),
                           v.get_bunch_at_s1().size(), v.get_lost_particles().shape, out.size())
    assert left["btrack"] == left["track"]
    if math.isinf(make().get_t()):
        assert left["track"][0] == [] and out.get_t() == math.inf  # at its time, as it came
