"""A bunch's time through a volume: a particle that leaves a drift alive at
t = 0 leaves it alike at any time a step still moves the clock; a time that
the step no longer moves is refused by the track, and a particle created at
an infinite time ahead is never created and never waited for.

Each row runs in a child interpreter (hooks_in_child): a run at such a time
used to go on for ever."""
import math

import numpy as np
import pytest

from hooks_in_child import failure, run_in_children

MP = 938.27208816  # MeV/c^2
PC = 100.0  # MeV/c, beta ~ 0.106
DRIFT_M = 1.0  # the drift of the refusal scenes
STEP = 1000.0  # mm/c, their step
TINY_STEP = 1e-300  # mm/c: moves the clock from 0, but no particle in the drift
REFUSED = " Tracking isn't performed."


def _hx():
    import halvex
    return halvex


def rows(t0s, columns=10):
    """Two particles per creation time, side by side and slightly diverging."""
    M = np.zeros((2 * len(t0s), columns))
    M[:, 0] = [0.0, 1.0] * len(t0s)  # mm
    M[:, 1] = [0.0, 0.01] * len(t0s)  # MeV/c
    M[:, 5], M[:, 6], M[:, 7] = PC, MP, 1.0
    if columns >= 9:
        M[:, 8] = 1.0
    if columns >= 10:
        M[:, 9] = np.repeat(t0s, 2)
    return M


def drift_volume(length, dt_mm, algorithm="rk4"):
    hx = _hx()
    v = hx.Volume()
    v.add_ref(hx.Drift(length), 0, 0, 0)
    v.dt_mm = dt_mm  # given, so that the step is the one named below
    v.odeint_algorithm = algorithm
    return v


# ---- the child side: times that a step no longer moves, or never comes


def _bunch_at(scene):
    hx = _hx()
    if scene == "t = 1e20 mm/c":
        b = hx.Bunch6dT(rows([0.0], columns=9))  # present from the start
        b.t = 1e20
    elif scene == "t0 = 1e20 mm/c":
        b = hx.Bunch6dT(rows([1e20]))  # the bunch starts where they are created
    elif scene == "t0 = 0 and 1e20 mm/c":
        b = hx.Bunch6dT(rows([0.0, 1e20]))
    elif scene == "t0 = +inf":
        b = hx.Bunch6dT(rows([math.inf]))
    elif scene == "t0 = 0 and +inf":
        b = hx.Bunch6dT(rows([0.0, math.inf]))
    elif scene == "t0 = +inf set on a particle":
        b = hx.Bunch6dT(rows([0.0]))
        b.get_particle(1).t0 = math.inf
    elif scene == "t0 = -inf, backward":
        b = hx.Bunch6dT(rows([0.0], columns=8))  # t0 = -inf: from the start
    elif scene == "dt_mm = 1e-300 mm/c":
        b = hx.Bunch6dT(rows([0.0], columns=9))
    return b


def far_time(scene):
    b = _bunch_at(scene)
    step = TINY_STEP if scene.startswith("dt_mm") else STEP
    v = drift_volume(DRIFT_M, -step if "backward" in scene else step)
    before = b.get_phase_space("%X %Px %Y %Py %Z %Pz %t0", "all").tolist()
    out = v.track(b)
    return {"t": [b.get_t(), out.get_t()], "before": before,
            "after": out.get_phase_space("%X %Px %Y %Py %Z %Pz %t0", "all").tolist(),
            "alive": out.get_ngood(), "lost": int(v.get_lost_particles().shape[0]),
            "left": (v.get_bunch_at_s0() if "backward" in scene else v.get_bunch_at_s1()).get_ngood()}


def crossing(item):
    """The two particles at the drift's exit when their bunch starts at
    `start`, given as the bunch's t or as the rows' creation time."""
    algorithm, given, start = item
    hx = _hx()
    if given == "t":
        b = hx.Bunch6dT(rows([0.0], columns=9))
        b.t = start
    else:
        b = hx.Bunch6dT(rows([start]))
    v = drift_volume(0.1, 100.0, algorithm)  # steps of 100 mm/c: at 1e15 a crossing was lost in the rounding
    out = v.track(b)
    return {"at_s1": v.get_bunch_at_s1().get_phase_space("%x %xp %y %yp %Pc %t").tolist(),
            "lost": int(v.get_lost_particles().shape[0]), "alive": out.get_ngood(), "t": out.get_t()}


# ---- the parent side

def refusal(what):
    return f"error: {what}" + REFUSED


BEAM_TIME = refusal(f"the beam's time (1e+20 mm/c) is too far from 0 for a step of {STEP:g} mm/c to move it.")
# scene: (the error line or None, the particles that cross the drift; the
# others stay as they were, with the bunch's time when refused)
FAR_SCENES = {
    "t = 1e20 mm/c": (BEAM_TIME, []),
    "t0 = 1e20 mm/c": (BEAM_TIME, []),
    "t0 = 0 and 1e20 mm/c": (refusal(f"a particle is created at t0 = 1e+20 mm/c, too far from 0 for steps of {STEP:g} "
                                     "mm/c to reach."), []),
    "t0 = +inf": (None, []),
    "t0 = 0 and +inf": (None, [0, 1]),
    "t0 = +inf set on a particle": (None, [0]),
    "t0 = -inf, backward": (None, [0, 1]),  # present from the start: back through s0, as btrack takes them
    "dt_mm = 1e-300 mm/c": (refusal(f"a step of {TINY_STEP:g} mm/c is too short to move a particle in a volume of "
                                    f"{1000.0 * DRIFT_M:g} mm."), []),
}


@pytest.fixture(scope="module")
def far_outcomes():
    names = list(FAR_SCENES)
    return dict(zip(names, run_in_children("test_volume_times:far_time", names, timeout=60)))


@pytest.mark.parametrize("scene", list(FAR_SCENES))
def test_a_time_the_step_no_longer_moves_ends_the_track(far_outcomes, scene):
    outcome = far_outcomes[scene]
    assert outcome["status"] == "ok", failure(outcome, scene)
    r, (error, crossing) = outcome["result"], FAR_SCENES[scene]
    assert outcome["errors"] == ([error] if error else [])
    assert r["lost"] == 0 and r["alive"] == len(r["before"]) and r["left"] == len(crossing)
    assert [row for i, row in enumerate(r["after"]) if i not in crossing] == \
        [row for i, row in enumerate(r["before"]) if i not in crossing]
    if error:
        assert r["t"][1] == r["t"][0]


ALGORITHMS = ["analytic", "leapfrog", "rk4", "yoshida4"]
START = 1e15  # mm/c: a sum with it keeps eighths of a mm/c


@pytest.fixture(scope="module")
def crossings():
    items = [[a, g, s] for a in ALGORITHMS for g in ("t", "t0") for s in (0.0, START)]
    outcomes = run_in_children("test_volume_times:crossing", items, timeout=60)
    return {tuple(item): outcome for item, outcome in zip(items, outcomes)}


@pytest.mark.parametrize("given", ["t", "t0"])
@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_a_drift_is_left_alike_at_any_start_time(crossings, algorithm, given):
    at = {}
    for start in (0.0, START):
        outcome = crossings[(algorithm, given, start)]
        assert outcome["status"] == "ok", failure(outcome, f"{algorithm}, {given} = {start:g}")
        at[start] = outcome["result"]
        assert at[start]["lost"] == 0 and at[start]["alive"] == 2 and len(at[start]["at_s1"]) == 2
    ref, far = np.array(at[0.0]["at_s1"]), np.array(at[START]["at_s1"])
    # The same path to the bit; the times shifted by the start, as a double holds them.
    np.testing.assert_array_equal(far[:, :5], ref[:, :5])
    np.testing.assert_array_equal(far[:, 5], START + ref[:, 5])
    assert at[START]["t"] == START + at[0.0]["t"]
    assert ref[0, 5] == pytest.approx(100.0 / (PC / math.hypot(MP, PC)), rel=1e-9)  # 0.1 m at beta
