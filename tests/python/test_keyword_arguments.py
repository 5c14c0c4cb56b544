"""The library's functions take their arguments by position: a keyword is
refused in the name the caller used, with the forms the call takes, and
nothing is built or changed."""
import numpy as np
import pytest

import _Halvex
import halvex as hx
from prototypes import parameter_types


@pytest.mark.parametrize("call, message", [
    (lambda: hx.Quadrupole(L=0.5),
     "Quadrupole() takes no keyword arguments (got 'L'): its arguments are positional: "
     "Quadrupole(L [m], strength [MeV/c/m: integrated, K1 L P/Q = 299.792458 G L]) or Quadrupole(L [m]) or "
     "Quadrupole() or "
     "Quadrupole(L [m], P/Q [MeV/c], K1 [1/m^2])"),
    (lambda: hx.Drift(0.5, nsteps=3),
     "Drift() takes no keyword arguments (got 'nsteps'): its arguments are positional: "),
    (lambda: hx.Quadrupole(0.5, 100.0, 1.0).set_K1(100.0, K1=2.0),
     "Quadrupole.set_K1() takes no keyword arguments (got 'K1'): its arguments are positional: "
     "set_K1(P/Q [MeV/c], K1 [1/m^2])"),
    # a method of the base class, in the name of the class the caller holds
    (lambda: hx.Corrector(0.0, 0.2, 0.1).set_Bn(Bn=np.array([0.1])),
     "Corrector.set_Bn() takes no keyword arguments (got 'Bn'): its arguments are positional: set_Bn(Bn [1-D NumPy array, n = 0, 1, ..: T/m^n])"),
    (lambda: hx.Lattice().track(bunch=None, beam=None),
     "Lattice.track() takes no keyword arguments (got 'bunch', 'beam'): its arguments are positional: "
     "track(beam) or track(bunch)"),
], ids=["constructor", "constructor-positional-first", "method", "inherited", "two-keywords"])
def test_a_keyword_argument_is_refused_by_the_class_and_the_forms_it_takes(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value).startswith(message)
    assert "__init__" not in str(e.value) and "<locals>" not in str(e.value)


def test_a_refused_keyword_changes_nothing():
    q = hx.Quadrupole(0.5, 100.0, 1.0)
    with pytest.raises(TypeError):
        q.set_K1(100.0, K1=-3.0)
    assert q.get_K1(100.0) == 1.0


def test_a_subclass_is_refused_in_its_own_name():
    class Kicker(hx.UserElement):
        def __init__(self, *args, **keywords):
            super().__init__(*args, **keywords)
    with pytest.raises(TypeError, match=r"^Kicker\(\) takes no keyword arguments \(got 'L'\): its arguments are positional"):
        Kicker(L=1.0)


def test_positional_calls_are_unchanged():
    q = hx.Quadrupole(0.5, 100.0, 1.0)
    q.set_K1(100.0, 2.0)
    assert q.get_K1(100.0) == 2.0


def help_forms(doc, method):
    """The argument list of each form that help() lists above its notes (they
    begin after the first blank line): the names of the line that heads a
    prototype, else the prototype's own types, a method's object left out."""
    lines = doc.split("\n\n")[0].splitlines()
    forms = []
    for k, line in enumerate(lines):
        if line.startswith("    "):  # a prototype under the line naming its arguments
            continue
        open_ = line.index("(")
        if k + 1 < len(lines) and lines[k + 1].startswith("    "):
            depth = 0
            for end in range(open_, len(line)):
                depth += (line[end] == "(") - (line[end] == ")")
                if depth == 0:
                    break
            forms.append(line[open_:end + 1])
        elif "::" in line:
            forms.append(line[open_:line.rindex(")") + 1])
        else:  # a single form's argument types, the object of a method first
            forms.append("(" + ", ".join(parameter_types(line)[1 if method else 0:]) + ")")
    return forms


def refusal(shown, name, forms):
    listed = " or ".join(name + form for form in forms)
    return f"{shown}() takes no keyword arguments (got 'bogus'): its arguments are positional" + (
        f": {listed}" if listed else "")


CLASSES = sorted(name for name, _, _ in _Halvex._class_table()[1] if hasattr(hx, name))


@pytest.mark.parametrize("name", CLASSES)
def test_a_keyword_refusal_lists_the_forms_of_the_prototypes_only(name):
    """Each form listed is one that help() heads a prototype with, every
    prototype's once, in help's order: never a line of the help's prose."""
    cls = getattr(hx, name)
    wrong = []
    if hasattr(_Halvex, "new_" + name):
        with pytest.raises(TypeError) as e:
            cls(bogus=1)
        expected = refusal(name, name, help_forms(getattr(_Halvex, "new_" + name).__doc__, False))
        if str(e.value) != expected:
            wrong.append((str(e.value), expected))
    stand_in = type(name, (), {})()  # the refusal comes before the object is looked at
    for attr, method in vars(cls).items():
        if type(method) is not type(hx.Lattice.track):
            continue
        with pytest.raises(TypeError) as e:
            method(stand_in, bogus=1)
        expected = refusal(f"{name}.{attr}", attr, help_forms(method.__doc__, True))
        if str(e.value) != expected:
            wrong.append((str(e.value), expected))
    assert wrong == []


@pytest.mark.parametrize("call, forms", [
    (lambda: hx.Corrector(0.1, K=1),
     "Corrector(L [m], h [T mm], v [T mm]) or Corrector(L [m], h [T mm]) or Corrector(L [m]) or Corrector() or "
     "Corrector(L [m], P/Q [MeV/c], hk [mrad], vk [mrad])"),
    (lambda: hx.Bunch6d_twiss(bogus=1), "Bunch6d_twiss()"),
    (lambda: hx.Lattice().get_transport_table(t=1), "get_transport_table(format) or get_transport_table()"),
    (lambda: hx.Bunch6d(1).save_as_sdds_file(x=1),
     "save_as_sdds_file(filename [str, bytes or os.PathLike], description [text]) or "
     "save_as_sdds_file(filename [str, bytes or os.PathLike])"),
    (lambda: hx.Bunch6d(1).get_particle(0).get_delta(P0=1), "get_delta(P0 [MeV/c; finite, other than 0])"),
], ids=["Corrector", "Bunch6d_twiss", "get_transport_table", "save_as_sdds_file", "get_delta"])
def test_the_forms_listed_are_the_calls_not_the_prose_of_help(call, forms):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value).split(": its arguments are positional: ", 1)[1] == forms
