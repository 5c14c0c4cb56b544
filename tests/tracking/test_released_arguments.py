"""An element, lattice or volume released with its delete_ function and then
given to a function is refused with the argument's TypeError; the library
is never reached with the null pointer it leaves behind.

A fault here would end the process, so every call runs in one child
interpreter that reports each outcome as it goes: a crash fails the cases it
reached instead of the whole test run."""

import json
import os
import subprocess
import sys

import pytest


# (function, position of the released object, code of the call). In the code
# `gone(kind)` is a released object of that kind; `v`, `l`, `e`, `rf`, `tdf`
# and `visitor` are live objects of the same kinds.
CASES = [
    ("Lattice_append", 2, "H.Lattice_append(l, gone('Drift'))"),
    ("Lattice_append", 2, "H.Lattice_append(l, gone('Drift'), 0.0, 0.0, 1.0)"),
    ("Lattice_append_ref", 2, "H.Lattice_append_ref(l, gone('Drift'))"),
    ("Lattice_append_ref", 2, "H.Lattice_append_ref(l, gone('Lattice'), 0.0, 0.0, 1.0, 0.0, 0.0, 0.0)"),
    ("Lattice_insert", 2, "H.Lattice_insert(l, gone('Lattice'))"),
    ("Lattice_insert_ref", 2, "H.Lattice_insert_ref(l, gone('Lattice'))"),
    ("Lattice___assign__", 2, "H.Lattice___assign__(l, gone('Lattice'))"),
    ("new_Lattice", 1, "H.new_Lattice(gone('Lattice'))"),
    ("Element_insert", 2, "H.Element_insert(l[0], gone('Drift'))"),
    ("Element_insert_ref", 2, "H.Element_insert_ref(l[0], gone('Drift'), 0.0, 0.0, 1.0)"),
    ("Element_replace_with", 2, "H.Element_replace_with(l[0], gone('Drift'))"),
    ("Element___assign__", 2, "H.Element___assign__(e, gone('Drift'))"),
    ("Volume_add", 2, "H.Volume_add(v, gone('Drift'), 0.0, 0.0, 0.0)"),
    ("Volume_add", 2, "H.Volume_add(v, gone('Lattice'), 0.0, 0.0, 0.0, 'center')"),
    ("Volume_add", 2, "H.Volume_add(v, gone('Volume'), 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)"),
    ("Volume_add_ref", 2, "H.Volume_add_ref(v, gone('Drift'), 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 'exit')"),
    ("Volume_add_ref", 2, "H.Volume_add_ref(v, gone('Lattice'), 0.0, 0.0, 0.0)"),
    ("Volume_add_ref", 2, "H.Volume_add_ref(v, gone('Volume'), 0.0, 0.0, 0.0)"),
    ("Volume___assign__", 2, "H.Volume___assign__(v, gone('Volume'))"),
    ("new_Volume", 1, "H.new_Volume(gone('Volume'))"),
    ("Visitor_visit", 2, "H.Visitor_visit(visitor, gone('Drift'))"),
    ("Visitor_visit", 2, "H.Visitor_visit(visitor, gone('Lattice'))"),
    ("UserVisitor_visit", 2, "H.UserVisitor_visit(visitor, gone('Drift'))"),
    ("UserVisitor_visit", 2, "H.UserVisitor_visit(visitor, gone('Lattice'))"),
    ("UserVisitor_process", 2, "H.UserVisitor_process(visitor, gone('Lattice'))"),
    ("UserVisitor_process", 2, "H.UserVisitor_process(visitor, gone('Volume'))"),
    ("UserVisitor_stop_at", 2, "H.UserVisitor_stop_at(visitor, gone('Drift'))"),
    ("TimeDependent_Field_synchronize_with", 2, "H.TimeDependent_Field_synchronize_with(tdf, gone('SW_Structure'))"),
    ("new_BeamLoadingSW", 1, "H.new_BeamLoadingSW(gone('SW_Structure'), 1e4, 5e3, 1.0, 0.511, -1.0, 3.0)"),
    # a released object as the object of a method was refused before; kept as the reference
    ("Lattice_size", 1, "H.Lattice_size(gone('Lattice'))"),
    ("Volume_size", 1, "H.Volume_size(gone('Volume'))"),
]

CHILD = """
import json, sys
import _Halvex as H
import halvex as hx

def gone(kind):
    o = getattr(hx, kind)(*{'Drift': (1.0,), 'SW_Structure': (1e7, 3e9, 0.05, 2)}.get(kind, ()))
    getattr(H, 'delete_' + kind)(o)
    return o

class Walker(hx.UserVisitor):
    def visit(self, element):
        pass

l, v, e = hx.Lattice(), hx.Volume(), hx.Drift(2.0)
l.append(hx.Drift(1.0))
tdf, visitor = hx.SW_Structure(1e7, 3e9, 0.05, 2), Walker()
for code in json.loads(sys.argv[1]):
    try:
        eval(code)
        outcome = [None, ""]
    except Exception as error:
        outcome = [type(error).__name__, str(error)]
    print(json.dumps(outcome), flush=True)
# what the refused calls left behind is still whole
print(json.dumps([l.size(), v.size(), hx.Lattice(l).size()]), flush=True)
"""


@pytest.fixture(scope="module")
def outcomes():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    run = subprocess.run([sys.executable, "-c", CHILD, json.dumps([c[2] for c in CASES])], env=env,
                         capture_output=True, text=True, timeout=120)
    lines = [json.loads(line) for line in run.stdout.splitlines() if line.startswith("[")]
    return run, lines


@pytest.mark.parametrize("index", range(len(CASES)), ids=[c[2] for c in CASES])
def test_released_object_is_refused(outcomes, index):
    run, lines = outcomes
    name, position, _ = CASES[index]
    assert index < len(lines), f"the process ended (status {run.returncode}) before this call returned"
    kind, text = lines[index]
    assert kind == "TypeError"
    assert text.startswith(f"in method '{name}', argument {position} of type '"), text
    assert "invalid null reference" not in text


def test_the_objects_of_the_refused_calls_are_unchanged(outcomes):
    run, lines = outcomes
    assert run.returncode == 0, run.stderr[-2000:]
    assert lines[-1] == [1, 0, 1]
