"""Python code that runs while a lattice tracks (signal handlers, elements of
the user's) may change the line; the track must stay whole: every element's
pass sees one state of the element, and what the track planned stays its own."""
import signal
import time

import numpy as np
import pytest

import halvex as hx

PC = 1000.0  # MeV/c
KICK = 1e-6  # the thin multipoles' dipole KnL


def kicked_bunch(n):
    M = np.zeros((n, 6))
    M[:, 0] = np.linspace(-1.0, 1.0, n)  # mm
    M[:, 2] = np.linspace(1.0, -1.0, n)  # mm
    M[:, 5] = PC
    return hx.Bunch6d(hx.cvar.protonmass, 1.0, 1.0, M)


def dipole_kicks(orders, kick=KICK):
    """A dipole kick with `orders` - 1 zero coefficients after it: every
    particle gets the same kick, whatever the list's length."""
    return np.array([kick] + [0.0] * (orders - 1), dtype=complex)


def test_a_signal_handler_that_changes_the_line_waits_for_the_elements_passes(threads_restored):
    """A handler that lengthens the coefficient lists of thin multipoles and
    changes their kick every 5 ms, while three threads carry 50,000 protons
    through 60 of them: it runs only where no element is in the middle of a
    pass, so each pass kicks all particles alike (the same slope for all)
    and nothing reads a list the handler has replaced."""
    import _Halvex as X

    X.cvar.number_of_threads = min(3, X.cvar.max_number_of_threads)
    multipoles, line = [], hx.Lattice()
    for _ in range(60):
        m = hx.Multipole(0.0, PC, dipole_kicks(1))  # m, MeV/c
        multipoles.append(m)
        line.append_ref(m)
        line.append(hx.Drift(0.1))
    calls = []

    def lengthen(signum, frame):
        calls.append(signum)
        for m in multipoles[len(calls) % 7::7]:
            m.set_KnL(PC, dipole_kicks(2 + len(calls) % 40, KICK * (1 + len(calls) % 2)))

    b = kicked_bunch(50000)
    unchanged = line.track(b).get_phase_space("%xp")[:, 0]
    previous = signal.signal(signal.SIGALRM, lengthen)
    signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
    try:
        started, slopes = time.monotonic(), []
        while time.monotonic() - started < 1.0 or len(slopes) < 3:
            slopes.append(line.track(b).get_phase_space("%xp")[:, 0])
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        signal.signal(signal.SIGALRM, previous)
    assert len(calls) > 0
    assert np.ptp(unchanged) == 0.0 and unchanged[0] == pytest.approx(-60 * KICK * 1000.0, rel=1e-6)  # mrad
    for xp in slopes:
        assert np.ptp(xp) == 0.0


class Retrack(hx.UserElement):
    """Once armed: takes `drift` out of `line` and tracks `line` again, from
    inside the track of the same line."""

    def __init__(self, line, drift):
        super().__init__(0.0)
        self.line, self.drift, self.armed, self.inner = line, drift, False, None

    def track(self, bunch):
        if self.armed:
            self.armed = False
            self.drift.remove()
            self.inner = self.line.track(bunch)

    def btrack(self, bunch):
        pass


def wall():
    d = hx.Drift(0.5)
    d.set_aperture(0.6e-3, 0.6e-3, "circular")  # m: it loses particles
    return d


def drifts(*lengths):
    line = hx.Lattice()
    for L in lengths:
        line.append(L if isinstance(L, hx.Drift) else hx.Drift(L))
    return line


def walled_line():
    """A drift and a wall, a Python element, more drifts and the drift that
    the Python element removes."""
    line = drifts(0.5, wall())
    last = hx.Drift(0.7)
    retrack = Retrack(line, last)
    line.append_ref(retrack)
    for _ in range(5):
        line.append(hx.Drift(0.2))
    line.append_ref(last)
    return line, retrack


def test_a_python_element_that_changes_and_tracks_its_own_line_leaves_the_outer_track_whole():
    """The outer track goes on with the line it planned, as if the inner one
    had not changed it; the inner track has the line without the drift. The
    track before guides the runs of tiles by where it lost particles: the
    inner track replaces that guide while the outer one reads it."""
    cols = "%x %xp %y %yp %t %Pc"
    M = kicked_bunch(5000).get_phase_space("%x %xp %y %yp %t %Pc")
    M[0, [0, 2]] = 0.0  # the rows' reference stays inside the wall: the drifts after it go by runs of tiles
    b = hx.Bunch6d(hx.cvar.protonmass, 1.0, 1.0, M)
    line, retrack = walled_line()
    line.track(b)  # the guide of the next tracks
    retrack.armed = True
    outer = line.track(b)
    expected = drifts(0.5, wall(), 0.2, 0.2, 0.2, 0.2, 0.2, 0.7).track(b)
    assert outer.get_phase_space(cols).tobytes() == expected.get_phase_space(cols).tobytes()
    at_retrack = drifts(0.5, wall()).track(b)
    inner = drifts(0.5, wall(), 0.2, 0.2, 0.2, 0.2, 0.2).track(at_retrack)
    assert retrack.inner.get_phase_space(cols).tobytes() == inner.get_phase_space(cols).tobytes()
    assert 0 < outer.size() < b.size()


class Remover(hx.UserVisitor):
    """Takes each element it visits out of its container."""

    def __init__(self):
        super().__init__()
        self.seen = 0

    def visit(self, element):
        if isinstance(element, hx.Drift):
            self.seen += 1
            element.remove()


@pytest.mark.parametrize("container", ["lattice", "volume"])
def test_a_visitor_that_takes_elements_out_walks_the_line_as_it_was(container):
    drifts_placed = [hx.Drift(0.1 * (k + 1)) for k in range(5)]
    if container == "lattice":
        line = hx.Lattice()
        for d in drifts_placed:
            line.append_ref(d)
    else:
        line = hx.Volume()
        for k, d in enumerate(drifts_placed):
            line.add_ref(d, 0.0, 0.0, float(k))  # m
    walker = Remover()
    walker.process(line)
    assert walker.seen == 5
    assert line.size() == 0


def test_a_field_of_the_users_cannot_change_the_volume_that_tracks_through_it(diagnostics):
    """The volume reads its placements at every step: while it tracks, a
    field's Python code that adds or removes one gets an error line, and the
    volume keeps what it had."""
    drift = hx.Drift(0.5)

    class Meddler(hx.UserField):
        def get_field(self, x, y, z, t):
            drift.remove()
            volume.add(hx.Drift(0.1), 0.0, 0.0, 2.0)  # m
            volume.clear()
            return np.zeros(3), np.zeros(3)

    volume = hx.Volume()
    volume.add_ref(Meddler(1.0), 0.0, 0.0, 0.0)  # m
    volume.add_ref(drift, 0.0, 0.0, 1.0)
    M = np.zeros((3, 6))
    M[:, 0] = [0.0, 0.5, 1.0]  # mm
    M[:, 5] = PC
    b = hx.Bunch6d(hx.cvar.protonmass, 1.0, 1.0, M)
    out, err = diagnostics(lambda: volume.track(b))
    assert "error: the elements of a volume cannot change while it tracks\n" in err
    assert volume.size() == 2 and volume.get_length() == pytest.approx(1.5, abs=1e-12)
    np.testing.assert_allclose(out.get_phase_space("%x")[:, 0], M[:, 0], rtol=0, atol=1e-9)
    drift.remove()  # after the track it may
    assert volume.size() == 1
