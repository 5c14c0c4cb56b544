"""Python code inside a response matrix or an orbit correction that takes a
monitor or a corrector out of a volume the line holds, puts another in its
place or puts it back elsewhere in the line: the call refuses, naming what
changed, instead of reading readings its tracks did not make, and every
strength and resolution is as before the call. Each case runs in a child
interpreter, so that a crash or a sanitizer's report fails that case only."""
import numpy as np
import pytest

import halvex as hx
import hooks_in_child as child

MP = 938.272  # MeV/c^2
PC = 299.792458  # MeV/c: a rigidity of 1 T m
STRENGTHS = [(0.1, -0.2), (-0.05, 0.3)]  # T mm, of the line's corrector and the volume's
RESOLUTIONS = [0.05, 0.02]  # mm, of the line's monitor and the volume's


def probe(x=0.0, xp=0.0):
    return hx.Bunch6d(MP, 1.0, 1.0, np.array([[x, xp, 0.0, 0.0, 0.0, PC]]))


# What the line's Python element does to the volume's monitor or corrector:
# what the refusal then says.
EDITS = {
    "remove the monitor": "the number of monitors in the lattice changed from 2 to 1",
    "remove the corrector": "the number of correctors in the lattice changed from 2 to 1",
    "replace the monitor": "the monitors in the lattice changed to other elements",
    "replace the corrector": "the correctors in the lattice changed to other elements",
    "move the monitor before the line's": "the monitors in the lattice changed to other elements",
    "move the corrector before the line's": "the correctors in the lattice changed to other elements",
}
# The refusing call: orbit_correction(bunch) refuses in its response matrix.
CALLS = {"get_response_matrix(bunch)": "get_response_matrix()", "orbit_correction(R, bunch)": "orbit_correction()",
         "orbit_correction(bunch)": "get_response_matrix()"}
WHERE = ("a volume in the line", "a volume in a nested lattice")
CASES = [{"edit": edit, "call": call, "where": where} for edit in EDITS for call in CALLS for where in WHERE]


def edited_in_track(case):
    """Child side: a line of a corrector, a drift, a monitor and a Python
    element, then a volume (placed in the line or in a lattice nested in it)
    holding a corrector, a drift and a monitor. The element makes the edit
    on its first track inside the call."""
    line, volume = hx.Lattice(), hx.Volume()
    correctors, monitors = [hx.Corrector(0.0), hx.Corrector(0.1)], [hx.Bpm(0.0), hx.Bpm(0.0)]  # m
    volume.add_ref(correctors[1], 0.0, 0.0, 0.0)  # m
    volume.add_ref(hx.Drift(1.0), 0.0, 0.0, 0.1)
    volume.add_ref(monitors[1], 0.0, 0.0, 1.1)

    class Editor(hx.UserElement):
        armed = False

        def track(self, bunch):
            if not self.armed:
                return
            self.armed = False
            edit = case["edit"]
            kept = monitors[1] if "monitor" in edit else correctors[1]
            kept.remove()
            if edit.startswith("replace"):
                volume.add_ref(hx.Bpm(0.0) if "monitor" in edit else hx.Corrector(0.1), 0.0, 0.0,
                               1.1 if "monitor" in edit else 0.0)
            elif edit.startswith("move"):
                (monitors[0] if "monitor" in edit else correctors[0]).insert_ref(kept)

    editor = Editor(0.1)  # m
    for e in (correctors[0], hx.Drift(1.0), monitors[0], editor):
        line.append_ref(e)
    if case["where"] == "a volume in the line":
        line.append_ref(volume)
    else:
        nested = hx.Lattice()
        nested.append_ref(hx.Drift(0.2))
        nested.append_ref(volume)
        line.append_ref(nested)
    assert (len(line.get_bpms()), len(line.get_correctors())) == (2, 2)
    R = line.get_response_matrix(probe())
    for c, (h, v) in zip(correctors, STRENGTHS):
        c.set_strength(h, v)
    for m, r in zip(monitors, RESOLUTIONS):
        m.set_resolution(r)
    bunch = probe(0.5, 0.1)
    editor.armed = True
    try:
        {"get_response_matrix(bunch)": lambda: line.get_response_matrix(bunch),
         "orbit_correction(R, bunch)": lambda: line.orbit_correction(R, bunch),
         "orbit_correction(bunch)": lambda: line.orbit_correction(bunch)}[case["call"]]()
        error = None
    except Exception as e:  # noqa: BLE001: the refusal is the case's result
        error = [type(e).__name__, str(e)]
    return {"error": error, "edited": not editor.armed, "strengths": [list(c.get_strength()) for c in correctors],
            "resolutions": [m.get_resolution() for m in monitors]}


@pytest.fixture(scope="module")
def outcomes():
    return child.run_in_children("test_edits_inside_corrections:edited_in_track", CASES, timeout=60)


@pytest.mark.parametrize("index", range(len(CASES)), ids=["{edit}-{call}-{where}".format(**c) for c in CASES])
def test_an_edit_of_a_volume_inside_a_correction_is_refused_and_changes_nothing(outcomes, index):
    case, outcome = CASES[index], outcomes[index]
    assert outcome["status"] == "ok", child.failure(outcome, str(case))  # no crash, no sanitizer's report
    facts = outcome["result"]
    assert facts["edited"], "the Python element never ran inside the call"
    expected = f"{CALLS[case['call']]}: {EDITS[case['edit']]} while it tracked"
    assert facts["error"] == ["RuntimeError", expected], facts["error"]
    np.testing.assert_array_equal(facts["strengths"], STRENGTHS)
    assert facts["resolutions"] == RESOLUTIONS
