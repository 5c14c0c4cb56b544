"""Lattices and volumes never hold themselves: a placement that would close a
loop, at any depth and through lattices and volumes alike, is refused and
leaves the container as it was, and every walk of the line afterwards ends.

Each row runs in a child interpreter (hooks_in_child): before the refusal
existed the first walk of such a line recursed until the stack ran out."""
import os
import sys
import tempfile

import numpy as np
import pytest

from hooks_in_child import failure, run_in_children

LATTICE = "error: a lattice cannot be placed inside itself"
VOLUME = "error: a volume cannot be placed inside itself"


# ---- the child side: each scene builds a line, returns (the container that
# the placement would close a loop through, the placement, a lattice holding
# the whole line, made last: the containers' links lead to it)


def _hx():
    import halvex
    return halvex


def volume(length=0.5):
    v = _hx().Volume()
    v.add(_hx().Quadrupole(length, 100.0, 1.5), 0, 0, 0)
    return v


def lattice(*parts):
    line = _hx().Lattice()
    line.append(_hx().Drift(0.2))
    for p in parts:
        line.append_ref(p)
    return line


def holding(*parts):
    """A line whose first part goes into a volume: a flattened lattice of
    one nested lattice leaves that lattice as one record of the volume."""
    line = _hx().Lattice()
    for p in parts:
        line.append_ref(p)
    return line


def lattice_in_volume():
    """A volume holding the lattice `inner` as one of its records, and the drift
    of `inner`."""
    inner = lattice()
    v = volume()
    v.add_ref(holding(inner), 0, 0, 0.5)
    return v, inner, inner[0]


def volume_flattens_a_lattice_holding_it():
    v = volume()
    line = lattice(v)
    return v, lambda: v.add_ref(line, 0, 0, 0.5), line


def volume_flattens_a_lattice_whose_nested_lattice_holds_it():
    v = volume()
    line = holding(lattice(v))
    return v, lambda: v.add_ref(line, 0, 0, 0.5, 0.0, 0.0, 0.0, "center"), holding(v)


def volume_flattens_a_volume_whose_record_holds_it():
    v = volume()
    other = volume()
    other.add_ref(holding(lattice(v)), 0, 0, 0.5)
    return v, lambda: v.add_ref(other, 0, 0, 1.0), holding(v)


def lattice_in_volume_takes_the_volume(how):
    def scene():
        v, inner, drift = lattice_in_volume()
        line = holding(v)
        place = {"append_ref": lambda: inner.append_ref(v), "append": lambda: inner.append(v),
                 "insert_ref": lambda: inner.insert_ref(line), "insert": lambda: inner.insert(line),
                 "element_insert_ref": lambda: drift.insert_ref(v),
                 "replace_with": lambda: drift.replace_with(v)}[how]
        return inner, place, holding(v)
    return scene


def deep_lattice_takes_the_volume():
    """volume -> A -> B -> C, and C would take the volume."""
    c = lattice()
    v = volume()
    v.add_ref(holding(lattice(lattice(c))), 0, 0, 0.5)
    return c, lambda: c.append_ref(v), holding(v)


def volume_to_volume_through_lattices():
    """v1 -> N -> v2 -> M -> v1, closed by v1 flattening the line of N."""
    v1, v2 = volume(), volume()
    m = lattice(v1)
    v2.add_ref(holding(m), 0, 0, 0.5)
    n = lattice(v2)
    return v1, lambda: v1.add_ref(holding(n), 0, 0, 0.5), holding(v1)


SCENES = {
    "volume flattens a lattice holding it": (volume_flattens_a_lattice_holding_it, VOLUME),
    "volume flattens a lattice whose nested lattice holds it":
        (volume_flattens_a_lattice_whose_nested_lattice_holds_it, VOLUME),
    "volume flattens a volume whose record holds it": (volume_flattens_a_volume_whose_record_holds_it, VOLUME),
    "volume to volume through lattices": (volume_to_volume_through_lattices, VOLUME),
    "deep lattice takes the volume": (deep_lattice_takes_the_volume, LATTICE),
    **{f"lattice in volume takes it by {how}": (lattice_in_volume_takes_the_volume(how), LATTICE)
       for how in ("append_ref", "append", "insert_ref", "insert", "element_insert_ref", "replace_with")},
}


def track(line):
    """x, x' after the line."""
    hx = _hx()
    M = np.zeros((3, 6))
    M[:, 0] = [0.0, 1.0, -0.5]  # mm
    M[:, 1] = [0.0, -0.2, 0.3]  # mrad
    M[:, 5] = 100.0  # MeV/c
    return line.track(hx.Bunch6d(hx.cvar.protonmass, 1.0, 1.0, M)).get_phase_space("%x %xp").tolist()


def walk(world):
    """Every walk of the line that goes into nested lattices and volumes."""
    hx = _hx()

    class Count(hx.UserVisitor):
        n = 0

        def visit(self, element):
            Count.n += 1

    world.accept(Count())
    world.get_elements_by_name("*")
    world.get_quadrupoles()
    world.get_nbpms()
    world.get_ncorrectors()
    world.set_t0(0.0)
    world.unset_t0()
    world.get_bunch_at_screens()
    world.get_elements_offsets()
    return Count.n


def error_lines(action):
    """The lines `action` writes on standard error, read in the child itself:
    the parent's reading of a busy child's stream may put a line with the
    next item."""
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as f:
        os.dup2(f.fileno(), 2)
        try:
            action()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        f.seek(0)
        return [line for line in f.read().decode().splitlines() if line]


def closing_placement(name):
    target, place, world = SCENES[name][0]()
    before = (target.size(), track(world))
    errors = error_lines(place)
    return {"unchanged": (target.size(), track(world)) == before, "walked": walk(world) > 0,
            "S": bool(np.isfinite(target.get_S())), "errors": errors}


# ---- the parent side


@pytest.fixture(scope="module")
def outcomes():
    names = list(SCENES)
    return dict(zip(names, run_in_children("test_container_cycles:closing_placement", names, timeout=60)))


@pytest.mark.parametrize("name", list(SCENES))
def test_a_placement_closing_a_loop_is_refused(outcomes, name):
    outcome = outcomes[name]
    assert outcome["status"] == "ok", failure(outcome, name)
    assert outcome["result"] == {"unchanged": True, "walked": True, "S": True, "errors": [SCENES[name][1]]}


def shape(e):
    """The nesting of a line: a lattice as a list, a volume as a tuple."""
    hx = _hx()
    if isinstance(e, (hx.Lattice, hx.Volume)):
        parts = [shape(e[i]) for i in range(e.size())]
        return parts if isinstance(e, hx.Lattice) else tuple(parts)
    return type(e).__name__


def lattice_assigned_from_a_line_holding_it():
    a = holding(_hx().Quadrupole(0.3, 100.0, 1.0))
    b = lattice(a)
    return a, lambda: a.__assign__(b), ["Drift", ["Quadrupole"]]


def volume_assigned_from_a_volume_holding_it():
    a = volume()
    a.add(_hx().Drift(0.1), 0, 0, 1.0)
    b = volume()
    b.add_ref(holding(lattice(a)), 0, 0, 0.5)
    return a, lambda: a.__assign__(b), ("Quadrupole", ["Drift", ("Quadrupole", "Drift")])


def volume_adds_a_copy_of_a_line_holding_it():
    v = volume()
    line = lattice(v)
    return v, lambda: v.add(line, 0, 0, 0.5), ("Quadrupole", "Drift", ("Quadrupole",))


@pytest.mark.parametrize("scene", [lattice_assigned_from_a_line_holding_it, volume_assigned_from_a_volume_holding_it,
                                   volume_adds_a_copy_of_a_line_holding_it])
def test_a_copy_of_a_line_holding_the_target_holds_the_target_as_it_was(scene):
    """Copies are no loop: the copy of the target inside is the target before
    the call, not one half filled with the copies made before it."""
    target, copy, expected = scene()
    copy()
    assert shape(target) == expected
    assert len(track(target if isinstance(target, _hx().Lattice) else holding(target))) == 3

