"""A volume tracks each element as it is when the track starts, and keeps
its planes in an order a particle can leave by.

An element placed by reference and given another length after its placing
is tracked as the same element placed with that length; the probe's walk
that sets a plane refuses one behind the other plane and ends where a field
that gives NaN stops the probe; a track whose exit plane lies behind its
entrance refuses to start. Each row runs in a child interpreter
(hooks_in_child): these runs used to go on for ever."""
import math

import numpy as np
import pytest

from hooks_in_child import failure, run_in_children

ME = 0.51099895  # MeV/c^2
PC = 10.0  # MeV/c
F_RF = 1.3e9  # Hz


def _hx():
    import halvex
    return halvex


def electron(Pc=PC, x=0.0, xp=0.0):
    """One electron at the origin as a Bunch6d (x mm, xp mrad); Pc < 0: moving along -z."""
    return _hx().Bunch6d(np.array([[x, xp, 0.0, 0.0, 0.0, Pc, ME, -1.0]]))


# ---- the child side: records that follow their elements


def _pillbox(cell):
    hx = _hx()
    c = hx.Pillbox_Cavity(np.array([[2e7]]), F_RF, cell, 1.0)  # V/m, Hz, m, cells
    c.set_t0(0.0)
    return c, c.set_cell_length


def _drift(length):
    hx = _hx()
    d = hx.Drift(length)
    d.set_aperture(2e-3, 2e-3, "circular")  # m
    return d, d.set_length


# kind: (maker, length placed, length set after, the electron's x mm and xp mrad)
KINDS = {
    "pillbox made longer": (_pillbox, 0.1, 0.2, (0.0, 0.0)),
    "pillbox made 1e-7 m short": (_pillbox, 0.1, 1e-7, (0.0, 0.0)),
    "drift with a bore made longer": (_drift, 0.5, 1.0, (0.0, 3.0)),  # leaves the bore at z = 0.67 m
}


def followed(item):
    """The electron's exit through the element changed after its placing,
    and through the same element placed as it is."""
    kind, order = item
    hx = _hx()
    make, placed, later, (x, xp) = KINDS[kind]
    element, set_length = make(placed)
    v = hx.Volume()
    if order == "set before placing":
        set_length(later)
    v.add_ref(element, 0.0, 0.0, 0.0)
    if order == "set after placing":
        set_length(later)
    v.track(hx.Bunch6dT(electron(PC, x, xp)))
    lost = v.get_lost_particles()
    return {"s1": v.get_s1().tolist(), "at_s1": v.get_bunch_at_s1().get_phase_space("%x %xp %Pc %t").tolist(),
            "lost_Z": lost[:, 4].tolist() if lost.size else []}


# ---- the child side: planes


def nan_beyond_100_mm():
    """A field-free UserField of 1 m that gives NaN beyond z = 100 mm."""
    hx = _hx()

    class Field(hx.UserField):
        def get_field(self, x, y, z, t):
            return np.full(3, math.nan if z > 100.0 else 0.0), np.zeros(3)

    return Field(1.0)


def planes(scene):
    hx = _hx()
    v = hx.Volume()
    out = {}
    if scene.startswith("NaN field"):
        _, algorithm, which = scene.split(", ")
        v.odeint_algorithm = algorithm
        v.add_ref(nan_beyond_100_mm(), 0.0, 0.0, 0.0)
        before = (v.get_s0().tolist(), v.get_s1().tolist())
        getattr(v, which)(electron(), 0.5)
        out["kept"] = before == (v.get_s0().tolist(), v.get_s1().tolist())
        return out
    v.add_ref(hx.Drift(1.0), 0.0, 0.0, 0.0)
    before = (v.get_s0().tolist(), v.get_s1().tolist())
    if scene in ("s1 from s0, moving backward", "s0 from s1, moving backward"):
        bunch = electron(-PC)
        try:
            getattr(v, "set_s1_from_s0" if scene.startswith("s1") else "set_s0_from_s1")(bunch, 0.5)
            out["refusal"] = None
        except ValueError as e:
            out["refusal"] = str(e)
        out["kept"] = before == (v.get_s0().tolist(), v.get_s1().tolist())
    elif scene == "s1 set facing back, behind s0":
        v.set_s1(np.array([[0.0, 0.0, -500.0, 0.0, 0.0, 1.0, 0.0]]))  # turned by pi about y
    elif scene == "s0 set beyond s1":
        v.set_s0(1.5)
    out_beam = v.track(hx.Bunch6dT(electron()))
    out["moved"] = bool(out_beam.get_phase_space("%Z", "all")[0, 0] != 0.0)
    return out


# ---- the parent side


@pytest.fixture(scope="module")
def followed_outcomes():
    items = [[k, o] for k in KINDS for o in ("set before placing", "set after placing")]
    return {tuple(i): o for i, o in zip(items, run_in_children("test_volume_planes_and_records:followed", items,
                                                               timeout=60))}


@pytest.mark.parametrize("kind", list(KINDS))
def test_an_element_changed_after_its_placing_is_tracked_as_it_is(followed_outcomes, kind):
    runs = {}
    for order in ("set before placing", "set after placing"):
        outcome = followed_outcomes[(kind, order)]
        assert outcome["status"] == "ok", failure(outcome, f"{kind}, {order}")
        assert outcome["errors"] == []
        runs[order] = outcome["result"]
    placed, changed = runs["set before placing"], runs["set after placing"]
    assert changed["lost_Z"] == pytest.approx(placed["lost_Z"], abs=1e-9)
    if kind == "pillbox made 1e-7 m short":
        # The planes stay where the old exit set them: the same cavity, then a drift.
        assert changed["s1"][0][2] == pytest.approx(100.0)
        np.testing.assert_allclose(np.array(changed["at_s1"])[:, 2], np.array(placed["at_s1"])[:, 2], rtol=1e-9)
        return
    assert changed["s1"] == placed["s1"]
    np.testing.assert_allclose(changed["at_s1"], placed["at_s1"], rtol=1e-12, atol=1e-12)
    if kind == "pillbox made longer":
        assert placed["at_s1"][0][2] > PC + 0.3  # the whole cell's gain, not the field cut at 0.1 m
    else:
        assert placed["at_s1"] == [] and placed["lost_Z"] == pytest.approx([2.0 / 3e-3], abs=1.0)


FACING = "{name} (origin 0, 0, {z:g} mm, facing {f})"
S0 = FACING.format(name="s0", z=0, f="0, 0, 1")
BACK = ", facing back: no particle could leave the volume by it"
# scene: (the refusal, the error lines, whether the track moved the particle)
PLANE_SCENES = {
    "s1 from s0, moving backward": (
        "Volume: the exit plane " + FACING.format(name="s1", z=-500, f="0, 0, -1") + " would lie behind the "
        "entrance plane " + S0 + BACK + " (the bunch moves backward); s1 is left as it was", [], True),
    "s0 from s1, moving backward": (
        "Volume: the exit plane " + FACING.format(name="s1", z=1000, f="0, 0, 1") + " would lie behind the "
        "entrance plane " + FACING.format(name="s0", z=1500, f="0, 0, -1") + BACK +
        " (the bunch moves backward); s0 is left as it was", [], True),
    "s1 set facing back, behind s0": (
        None, ["error: the exit plane " + FACING.format(name="s1", z=-500, f="0, 0, -1") + " lies behind the "
               "entrance plane " + S0 + BACK + ". Tracking isn't performed."], False),
    # Facing ahead, planes in either order are kept: the track ends.
    "s0 set beyond s1": (None, [], True),
}
NAN_SCENES = [f"NaN field, {a}, {w}" for a in ("rk4", "leapfrog") for w in ("set_s1_from_s0", "set_s0_from_s1")]
NAN_ERRORS = {
    "set_s1_from_s0": "error: Volume::set_s1_from_s0(): the probe was lost, or stopped, before it covered 0.5 m; "
                      "s1 is left as it was",
    "set_s0_from_s1": "error: Volume::set_s0_from_s1(): the probe was lost, or stopped, before it covered 0.5 m "
                      "back; s0 is left as it was",
}


@pytest.fixture(scope="module")
def plane_outcomes():
    names = list(PLANE_SCENES) + NAN_SCENES
    return dict(zip(names, run_in_children("test_volume_planes_and_records:planes", names, timeout=60)))


@pytest.mark.parametrize("scene", list(PLANE_SCENES))
def test_planes_out_of_order_are_refused_and_no_track_is_left_without_an_end(plane_outcomes, scene):
    outcome = plane_outcomes[scene]
    assert outcome["status"] == "ok", failure(outcome, scene)
    refusal, errors, moved = PLANE_SCENES[scene]
    r = outcome["result"]
    assert r.get("refusal") == refusal
    if refusal:
        assert r["kept"]
    assert outcome["errors"] == errors
    assert r["moved"] == moved


@pytest.mark.parametrize("scene", NAN_SCENES)
def test_the_probe_walk_ends_where_a_field_gives_nan(plane_outcomes, scene):
    outcome = plane_outcomes[scene]
    assert outcome["status"] == "ok", failure(outcome, scene)
    assert outcome["errors"] == [NAN_ERRORS[scene.rsplit(", ", 1)[1]]]
    assert outcome["result"]["kept"]
