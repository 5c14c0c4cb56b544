"""Ctrl-C during a long track or autophasing: the loop ends within a fraction of
a second, the KeyboardInterrupt reaches the caller, whose bunch is untouched,
and the next run works."""
import math
import time

import numpy as np
import pytest

import halvex as hx
from conftest import CTRL_C_ELEMENT_LATENCY
from cpu_time import cpu_seconds

ME = 0.51099895  # MeV/c^2


def beam(n=2000, Pc=100.0):
    M = np.zeros((n, 6))
    M[:, 0] = np.linspace(-1.0, 1.0, n)  # mm
    M[:, 1] = np.linspace(0.5, -0.5, n)  # mrad
    M[:, 5] = Pc
    return hx.Bunch6d(ME, 1.0, 1.0, M)


def drifts(n, L):
    line = hx.Lattice()
    for _ in range(n):
        line.append(hx.Drift(L / n))
    return line


def long_lattice():
    """A million drift passes: a thousand placements of one line of a thousand."""
    inner = drifts(1000, 1.0)
    line = hx.Lattice()
    for _ in range(1000):
        line.append_ref(inner)
    return line, inner


def long_element():
    """One drift of a million steps, each with a table row."""
    d = hx.Drift(1.0)
    d.set_tt_nsteps(1000000)
    line = hx.Lattice()
    line.append_ref(d)
    return line, d


def long_volume(one_chunk=False):
    """A kilometre of weak field in leapfrog steps of 1 mm/c; with a time
    limit and no event interval the whole run is one chunk."""
    v = hx.Volume()
    v.set_static_Bfield(0.0, 1e-4, 0.0)
    v.set_s1(1000.0)
    v.dt_mm = 1.0
    v.odeint_algorithm = "leapfrog"
    if one_chunk:
        v.t_max_mm = 1e6
    return v


def volume_in_lattice():
    v = long_volume()
    line = hx.Lattice()
    line.append_ref(v)
    return line, v


def drift_closed_form(line, L):
    b = beam(3)
    out = line.track(b).get_phase_space("%x %xp")
    M = b.get_phase_space("%x %xp")
    np.testing.assert_allclose(out[:, 0], M[:, 0] + M[:, 1] * L, rtol=0, atol=1e-12)


def short_volume_track(v):
    """The volume shortened to 1 m in no field: the exit slopes and positions of a drift."""
    v.set_static_Bfield(0.0, 0.0, 0.0)
    v.set_s1(1.0)
    v.t_max_mm = math.inf
    v.dt_mm = 50.0
    b = beam(3)
    out = v.track(b).get_phase_space("%x %xp")
    M = b.get_phase_space("%x %xp")
    np.testing.assert_allclose(out, np.column_stack([M[:, 0] + M[:, 1] * 1.0, M[:, 1]]), rtol=0, atol=1e-9)


@pytest.mark.parametrize("case", ["lattice", "element steps", "volume", "volume in one chunk", "volume in a lattice"])
def test_ctrl_c_ends_a_long_track_and_the_next_track_works(ctrl_c_stops, capfd, case):
    b = beam()
    before = b.get_phase_space("%x %xp %y %yp %t %Pc")
    if case == "lattice":
        line, inner = long_lattice()
        track = lambda: line.track(b)
    elif case == "element steps":
        line, d = long_element()
        track = lambda: line.track(b)
    elif case == "volume in a lattice":
        line, v = volume_in_lattice()
        track = lambda: line.track(b)
    else:
        v = long_volume(one_chunk=case == "volume in one chunk")
        track = lambda: v.track(b)
    ctrl_c_stops(track)
    assert "error: tracking is interrupted\n" in capfd.readouterr().err
    np.testing.assert_array_equal(b.get_phase_space("%x %xp %y %yp %t %Pc"), before)
    if case == "lattice":
        drift_closed_form(inner, 1.0)
    elif case == "element steps":
        d.set_tt_nsteps(3)
        drift_closed_form(line, 1.0)
    else:
        short_volume_track(v)



def test_ctrl_c_while_a_volume_measures_its_path_length_is_said(ctrl_c_stops, capfd):
    """A volume tracked from space coordinates first measures its path length
    with its messages off: a Ctrl-C there ends the track all the same, and says so."""
    v, b = long_volume(), beam()
    ctrl_c_stops(lambda: v.track(b), delay=0.01)
    assert "error: tracking is interrupted\n" in capfd.readouterr().err

def pillbox():
    return hx.Pillbox_Cavity(np.array([[1e7]]), 1.3e9, 0.5, 0.2)  # V/m, Hz, m, cells: a 100 mm gap


@pytest.mark.parametrize("where", ["lattice", "volume"])
def test_ctrl_c_ends_autophasing_and_leaves_the_cavity_unphased(ctrl_c_stops, where):
    cav = pillbox()
    cav.set_phid(30.0)
    b = beam(1)
    before = b.get_phase_space("%x %xp %y %yp %t %Pc")
    if where == "lattice":
        cav.set_nsteps(20000)  # tens of ms per trial
        container = hx.Lattice()
        container.append_ref(cav)
        probe = b
    else:
        container = hx.Volume()
        container.add_ref(cav, 0, 0, 0)
        container.dt_mm = 0.001  # tens of ms per trial
        container.odeint_algorithm = "leapfrog"
        probe = hx.Bunch6dT(b)
    ctrl_c_stops(lambda: container.autophase(probe))
    assert cav.t0_is_unset() and cav.get_phid() == pytest.approx(30.0, abs=1e-12)
    np.testing.assert_array_equal(b.get_phase_space("%x %xp %y %yp %t %Pc"), before)
    if where == "lattice":
        cav.set_nsteps(100)
    else:
        container.dt_mm = 5.0
    assert container.autophase(probe) > 100.0  # on crest, the probe gains
    assert not cav.t0_is_unset() and cav.get_phid() == pytest.approx(30.0, abs=1e-12)


def test_ctrl_c_inside_a_run_of_tiles_keeps_nothing_of_the_run(ctrl_c_stops, capfd):
    """On one thread, 60,000 particles through a bend of 2,000 steps are one
    run of tiles of about a second: Ctrl-C stops it between two tiles. The
    lattice keeps no row and no loss of the run, and the next track gives
    the bits of a fresh line's."""
    def line():
        bend = hx.SBend(0.5, 0.01, 100.0)  # m, rad, MeV/c
        bend.set_nsteps(2000)
        wall = hx.Drift(0.1)
        wall.set_aperture(0.5e-3, 0.5e-3, "circular")  # m: it takes the widest
        out = hx.Lattice()
        for e in (hx.Drift(0.1), bend, wall):
            out.append(e)
        return out

    import _Halvex as X
    saved = X.cvar.number_of_threads
    X.cvar.number_of_threads = 1
    try:
        b = beam(60000)
        before = b.get_phase_space("%x %xp %y %yp %t %Pc")
        stopped = line()
        ctrl_c_stops(lambda: stopped.track(b))
        assert "error: tracking is interrupted\n" in capfd.readouterr().err
        np.testing.assert_array_equal(b.get_phase_space("%x %xp %y %yp %t %Pc"), before)
        # the bend's run starts after the drift's
        assert stopped.get_transport_table("%S %N").tolist() == [[0.0, 1.0], [0.1, 1.0]]
        assert stopped.get_lost_particles().size == 0
        again, fresh = stopped.track(b), line().track(b)
        assert again.get_phase_space("%x %xp %y %yp %t %Pc").tobytes() == \
            fresh.get_phase_space("%x %xp %y %yp %t %Pc").tobytes()
        assert 0 < stopped.get_lost_particles().shape[0] < 60000
    finally:
        X.cvar.number_of_threads = saved


def long_bend_line(steps, placed_off_axis):
    """A drift, then a bend of `steps` steps: by tiles where it stands in its
    place, by records where its placement is rolled."""
    bend = hx.SBend(1.0, 0.05, 1000.0)  # m, rad, MeV/c
    bend.set_nsteps(steps)
    line = hx.Lattice()
    line.append(hx.Drift(0.1))
    if placed_off_axis:
        line.append_ref(bend, 0.0, 0.0, 0.0, 1e-3, 0.0, 0.0)  # roll, rad
    else:
        line.append_ref(bend)
    return line, bend


def long_field_line(steps):
    """A drift, then a cavity's field integrated in `steps` steps."""
    cav = pillbox()
    cav.set_t0(0.0)
    cav.set_nsteps(steps)
    line = hx.Lattice()
    line.append(hx.Drift(0.1))
    line.append_ref(cav)
    return line, cav


@pytest.mark.parametrize("case", ["bend by tiles", "bend by records", "field"])
def test_ctrl_c_inside_one_long_element_answers_within_its_steps(ctrl_c_stops, capfd, threads_restored, case):
    """One thread, one element of 100,000 steps that would take tens of
    seconds: Ctrl-C is answered inside it. The lattice keeps the rows and
    losses of the elements before it, the caller's bunch is untouched, and
    the next track has the bits of a fresh line's."""
    import _Halvex as X

    X.cvar.number_of_threads = 1
    if case == "field":
        b, make = beam(400, Pc=1000.0), long_field_line
    else:
        M = np.zeros((20000, 6))
        M[:, 0] = np.linspace(-1.0, 1.0, 20000)  # mm
        M[:, 5] = np.linspace(990.0, 1010.0, 20000)  # MeV/c
        b = hx.Bunch6d(hx.cvar.protonmass, 1.0, 1.0, M)
        make = lambda steps: long_bend_line(steps, case == "bend by records")
    before = b.get_phase_space("%x %xp %y %yp %t %Pc")
    line, element = make(100000)
    ctrl_c_stops(lambda: line.track(b), latency=CTRL_C_ELEMENT_LATENCY)
    assert "error: tracking is interrupted\n" in capfd.readouterr().err
    np.testing.assert_array_equal(b.get_phase_space("%x %xp %y %yp %t %Pc"), before)
    assert line.get_transport_table("%S %N").tolist() == [[0.0, 1.0], [0.1, 1.0]]
    assert line.get_lost_particles().size == 0
    element.set_nsteps(20)
    again, fresh = line.track(b), make(20)[0].track(b)
    assert again.get_phase_space("%x %xp %y %yp %t %Pc").tobytes() == \
        fresh.get_phase_space("%x %xp %y %yp %t %Pc").tobytes()


def protons(n):
    M = np.zeros((n, 6))
    M[:, 0] = np.linspace(-1.0, 1.0, n)  # mm
    M[:, 5] = np.linspace(990.0, 1010.0, n)  # MeV/c
    return hx.Bunch6d(hx.cvar.protonmass, 1.0, 1.0, M)


def typical_time(run, repeat=3):
    """CPU seconds, of every thread, as the answer to Ctrl-C is measured."""
    times = []
    for _ in range(repeat):
        t = time.process_time()
        run()
        times.append(time.process_time() - t)
    return sorted(times)[repeat // 2]


def rk4_step_time():
    """One rk4 step of an integrated multipole: with no tolerance to meet,
    each of its steps takes one."""
    m = hx.Multipole(1.0, 1000.0, np.array([0.0, 0.1]))  # m, MeV/c, T/m^(n-1) m
    m.set_odeint_epsabs(1e300)
    m.set_nsteps(2000)
    line = hx.Lattice()
    line.append_ref(m)
    b = protons(10)
    return typical_time(lambda: line.track(b)) / (2000 * 10)


BEND_STEPS = 1000000


def bend_case(records):
    """20,000 protons through a bend of a million steps, which takes minutes,
    and a third of the time that a block of 64 of them takes through it, the
    wait of a question asked only between blocks (timed over a hundredth of
    the steps)."""
    line, _ = long_bend_line(BEND_STEPS, records)
    short, _ = long_bend_line(BEND_STEPS // 100, records)
    block = protons(64)
    return line, protons(20000), 100 * typical_time(lambda: short.track(block)) / 3


def multipole_case():
    """A multipole integrated to a tolerance no step meets: each call of its
    integrator creeps on for the million steps it may take, seconds; and a
    fifth of that. Enough protons for tiles on every thread."""
    m = hx.Multipole(1.0, 1000.0, np.array([0.0, 0.1]))
    m.set_odeint_epsabs(1e-300)  # 0 with epsrel 0 is refused as the track begins
    line = hx.Lattice()
    line.append(hx.Drift(0.1))
    line.append_ref(m)
    return line, protons(20000), 2e5 * rk4_step_time()


def corrector_volume_case():
    """A corrector whose static electric field no step survives, in a
    volume: each call of the integrator creeps on for a million steps."""
    c = hx.Corrector(0.5)
    c.set_static_Efield(1e308, 0.0, 0.0)  # V/m
    v = hx.Volume()
    v.add_ref(c, 0, 0, 0)
    v.set_s1(1.0)
    return v, hx.Bunch6dT(protons(400)), 2e5 * rk4_step_time()


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("case", ["bend by tiles", "bend by records", "integrated multipole", "corrector in a volume"])
def test_ctrl_c_answers_inside_an_elements_steps_and_an_integration(ctrl_c, capfd, threads_restored, case, threads):
    """Ctrl-C inside one element's long steps, or inside one long call of an
    integrator, answers long before the work between two questions asked
    only between blocks of particles, or between integrator calls, would
    have ended, as timed in the same test: in CPU time, which each thread
    spends until it answers and which a loaded machine does not stretch."""
    import _Halvex as X

    X.cvar.number_of_threads = threads
    if case.startswith("bend"):
        container, b, bound = bend_case(case == "bend by records")
    elif case == "integrated multipole":
        container, b, bound = multipole_case()
    else:
        container, b, bound = corrector_volume_case()
    before = b.get_phase_space("%x %xp %y %yp %t %Pc")
    capfd.readouterr()
    sent = ctrl_c(0.3)
    with pytest.raises(KeyboardInterrupt):
        container.track(b)
    answered = cpu_seconds() - sent()
    assert "error: tracking is interrupted\n" in capfd.readouterr().err
    np.testing.assert_array_equal(b.get_phase_space("%x %xp %y %yp %t %Pc"), before)
    assert answered < bound * threads


def test_ctrl_c_inside_one_particles_turns_through_a_strong_uniform_field(ctrl_c_stops, capfd, threads_restored):
    """3e7 T along the path turns a proton of 1 GeV/c some 9e5 times in
    0.1 m: the steps that follow its turn, inside one step of the element,
    took a second and heard nothing. Ctrl-C is answered among them."""
    import _Halvex as X

    X.cvar.number_of_threads = 1
    field = hx.ConstantField(0.1)
    field.set_static_Bfield(0.0, 0.0, 3e7)  # T
    assert field.set_odeint_algorithm("rk8pd")
    line = hx.Lattice()
    line.append(field)
    b = hx.Bunch6d(hx.cvar.protonmass, 1.0, 1.0, np.array([[0.0, 1.0, 0.0, 0.0, 0.0, 1000.0]]))
    ctrl_c_stops(lambda: line.track(b), delay=0.2, latency=CTRL_C_ELEMENT_LATENCY)
    assert "error: tracking is interrupted\n" in capfd.readouterr().err
