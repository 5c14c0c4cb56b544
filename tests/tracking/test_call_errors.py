"""A call that runs Python code more than once (response matrix, orbit
correction, autophasing, a volume's track) ends once that code has raised:
no more Python code runs in it, the caller gets the exception raised, with
its text, and every corrector strength and monitor resolution is as it was
before the call, bit for bit. A line whose monitors or correctors are other
elements after a track (a copy of the line assigned into it) is refused as a
changed count is. Each case runs in a child interpreter, so that a crash or
a hang fails that case only."""
import numpy as np
import pytest

import _Halvex
import halvex as hx
import hooks_in_child as child

MP = 938.272  # MeV/c^2
PC = 200.0  # MeV/c
STRENGTHS = [(0.1, -0.2), (-0.05, 0.3)]  # T mm
RESOLUTIONS = [0.05, 0.02, 0.0]  # mm


def bunch(n=2, x=0.4, y=-0.3):
    M = np.zeros((n, 6))
    M[:, 0], M[:, 2], M[:, 5] = x, y, PC  # mm, mm, MeV/c
    return hx.Bunch6d(MP, 1.0, 1.0, M)


class Raiser:
    """The Python code of a scene: once armed, its `at`-th call raises
    ZeroDivisionError (or assigns a copy of the line into the line, or
    replaces its first monitor by another); every call after the raise is
    counted. In a line, each call unsets the line's reference times, so that
    every track autophases first."""

    def __init__(self, at, action="raise", line=None):
        self.at, self.action, self.line = at, action, line
        self.armed, self.calls, self.after = False, 0, 0

    def __call__(self):
        if not self.armed:
            return
        self.after += self.calls >= self.at
        self.calls += 1
        if self.action == "raise" and self.line is not None:
            self.line.unset_t0()
        if self.calls != self.at:
            return
        if self.action == "assign":
            _Halvex.Lattice___assign__(self.line, hx.Lattice(self.line))
            return
        if self.action == "replace a monitor":
            self.line.get_bpms()[0].replace_with(hx.Bpm(0.0))
            return
        raise ZeroDivisionError(f"the Python code divided by zero at its call {self.at}")


class Element(hx.UserElement):
    def __init__(self, hook):
        super().__init__(0.1)  # m
        self.hook = hook

    def track(self, bunch):
        self.hook()


class Field(hx.UserField):
    def __init__(self, hook):
        super().__init__(0.1)  # m
        self.hook = hook

    def get_field(self, x, y, z, t):
        self.hook()
        return np.zeros(3), np.zeros(3)


def corrected_line(hook, kind):
    """The Python element or field first (an autophase reaches it first),
    then two correctors and three monitors, and a field of no frequency that
    the autophase times."""
    line = hx.Lattice()
    line.append_ref({"field": Field, "element": Element}[kind](hook))
    correctors, monitors = [hx.Corrector(0.0) for _ in STRENGTHS], [hx.Bpm(0.0) for _ in RESOLUTIONS]
    for c, m in zip(correctors, monitors):
        line.append_ref(c)
        line.append(hx.Drift(1.0))  # m
        line.append_ref(m)
    line.append_ref(hx.TimeDependent_Field())
    line.append(hx.Drift(0.5))  # m
    line.append_ref(monitors[-1])
    return line, correctors, monitors


CALLS = {
    "get_response_matrix": lambda line, R: line.get_response_matrix(bunch()),
    "orbit_correction(R, bunch)": lambda line, R: line.orbit_correction(R, bunch()),
    "orbit_correction(R, target, bunch)": lambda line, R: line.orbit_correction(R, np.full((3, 2), 0.1), bunch()),
    "orbit_correction(bunch)": lambda line, R: line.orbit_correction(bunch()),
    "autophase": lambda line, R: line.autophase(bunch()),
}


def settings(correctors, monitors):
    """The correctors' own coefficients and the monitors' resolutions."""
    strengths = [[[z.real, z.imag] for z in np.ravel(c.get_strengths())] for c in correctors]
    return strengths, [m.get_resolution() for m in monitors]


def line_call(case):
    """Child side: the call of `case` on the corrected line, its Python
    element or field raising (or assigning) at its first call, at the middle one or at the
    last of those the call makes when nothing raises."""
    _Halvex.cvar.number_of_threads = min(case["threads"], _Halvex.cvar.max_number_of_threads)
    quiet = run_on_line(case, Raiser(float("inf"), case["action"]))["calls"]
    at = {"first": 1, "middle": (quiet + 1) // 2, "last": quiet}[case["at"]]
    return dict(run_on_line(case, Raiser(at, case["action"])), at=at)


def run_on_line(case, hook):
    line, correctors, monitors = corrected_line(hook, case["kind"])
    hook.line = line
    R = line.get_response_matrix(bunch(1))
    for c, (h, v) in zip(correctors, STRENGTHS):
        c.set_strength(h, v)
    for m, r in zip(monitors, RESOLUTIONS):
        m.set_resolution(r)
    before = settings(correctors, monitors)
    line.unset_t0()
    hook.armed = True
    try:
        CALLS[case["call"]](line, R)
        error = None
    except BaseException as e:  # SystemError too: what Python code run after a raise gives
        error = [type(e).__name__, str(e)]
    return {"error": error, "after": hook.after, "calls": hook.calls, "same": settings(correctors, monitors) == before}


def volume_call(case):
    """Child side: a volume of two Python fields, the first raising at the
    case's call (a number); the second is counted."""
    _Halvex.cvar.number_of_threads = min(case["threads"], _Halvex.cvar.max_number_of_threads)
    first, second = Raiser(case["at"]), Raiser(10**9)
    volume = hx.Volume()
    volume.add_ref(Field(first), 0.0, 0.0, 0.0)  # m
    volume.add_ref(Field(second), 0.0, 0.0, 0.05)  # m, overlapping the first
    volume.dt_mm = 20.0
    first.armed = second.armed = True
    try:
        volume.track(bunch(4))
        error = None
    except BaseException as e:
        error = [type(e).__name__, str(e)]
    return {"error": error, "after": first.after + second.after, "calls": first.calls, "same": True, "at": case["at"]}


# Where the line's Python field raises: in the first track's autophase, in
# the middle of the call, in its last track (orbit_correction(R, ...): the
# one after the correction).
RAISES = [{"call": call, "kind": kind, "at": at, "action": "raise", "threads": 1}
          for call in CALLS for kind in ("field", "element") for at in ("first", "middle", "last")]
RAISES += [{"call": "volume track", "kind": "field", "at": at, "action": "raise", "threads": t}
           for at in (1, 7) for t in (1, 3)]


@pytest.fixture(scope="module")
def raise_outcomes():
    lattice_cases = [c for c in RAISES if c["call"] != "volume track"]
    volume_cases = [c for c in RAISES if c["call"] == "volume track"]
    return (child.run_in_children("test_call_errors:line_call", lattice_cases, timeout=60)
            + child.run_in_children("test_call_errors:volume_call", volume_cases, timeout=60))


@pytest.mark.parametrize("index", range(len(RAISES)), ids=["{call}-{kind}-{at}-{threads}".format(**c) for c in RAISES])
def test_a_call_ends_with_the_exception_its_python_code_raised_and_changes_nothing(raise_outcomes, index):
    """The caller gets the ZeroDivisionError raised, with its text (not the
    error of Python code run with it pending, as the next track's autophase
    would), no Python code runs after it, and every corrector's coefficients
    and monitor's resolution are as before, also after the correction's own
    track."""
    case, outcome = RAISES[index], raise_outcomes[index]
    assert outcome["status"] == "ok", child.failure(outcome, str(case))
    facts = outcome["result"]
    assert facts["calls"] == facts["at"], facts  # it did raise
    raised = f"the Python code divided by zero at its call {facts['at']}"
    assert facts["error"] == ["ZeroDivisionError", raised], facts
    assert facts["after"] == 0, facts
    assert facts["same"], "strengths or resolutions changed"


# The refusing call: orbit_correction(bunch) refuses in its response matrix.
REFUSING = {"get_response_matrix": "get_response_matrix()", "orbit_correction(R, bunch)": "orbit_correction()",
            "orbit_correction(bunch)": "get_response_matrix()"}
# What changed to other elements, by the action of the Python field.
CHANGED = {"assign": "the monitors in the lattice changed to other elements and the correctors in the lattice "
                     "changed to other elements",
           "replace a monitor": "the monitors in the lattice changed to other elements"}
REPLACED = [{"call": call, "kind": "field", "at": at, "action": action, "threads": 1}
            for call in REFUSING for at in ("first", "middle") for action in CHANGED]


@pytest.fixture(scope="module")
def replaced_outcomes():
    return child.run_in_children("test_call_errors:line_call", REPLACED, timeout=60)


@pytest.mark.parametrize("index", range(len(REPLACED)), ids=["{call}-{at}-{action}".format(**c) for c in REPLACED])
def test_monitors_or_correctors_replaced_inside_the_call_are_refused(replaced_outcomes, index):
    """A copy of the line assigned into it, or a monitor replaced by another,
    keeps the counts, not the elements: the call refuses, naming what
    changed, and the correctors it took keep their strengths, the monitors
    their resolutions, also those no longer in the line."""
    case, outcome = REPLACED[index], replaced_outcomes[index]
    assert outcome["status"] == "ok", child.failure(outcome, str(case))
    facts = outcome["result"]
    expected = f"{REFUSING[case['call']]}: {CHANGED[case['action']]} while it tracked"
    assert facts["error"] == ["RuntimeError", expected], facts
    assert facts["same"], "strengths or resolutions changed"


def test_a_line_edited_inside_the_call_with_its_monitors_and_correctors_kept_is_measured():
    """An edit that leaves the monitors and correctors as they were (a drift
    appended and removed by the Python element) is no change: the matrix is
    the one measured without it."""
    drift = hx.Drift(0.0)

    class Editor(hx.UserElement):
        def track(self, bunch):
            line.append_ref(drift)
            drift.remove()

    line = hx.Lattice()
    line.append_ref(hx.Corrector(0.0))
    line.append(hx.Drift(2.0))  # m
    line.append_ref(hx.Bpm(0.0))
    quiet = line.get_response_matrix(bunch(1))
    line.append_ref(Editor(0.0))
    np.testing.assert_array_equal(line.get_response_matrix(bunch(1)), quiet)
    assert quiet[0, 0] == pytest.approx(2.0 * 299.792458 / PC, rel=1e-9)  # mm per T mm: distance over rigidity
