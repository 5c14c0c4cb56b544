"""The library's functions take their arguments by position: a keyword is
refused in the name the caller used, with the forms the call takes, and
nothing is built or changed."""
import numpy as np
import pytest

import halvex as hx


@pytest.mark.parametrize("call, message", [
    (lambda: hx.Quadrupole(L=0.5),
     "Quadrupole() takes no keyword arguments (got 'L'): its arguments are positional: "
     "Quadrupole(L [m], strength [MeV/c/m]) or Quadrupole(L [m]) or Quadrupole() or "
     "Quadrupole(L [m], P/Q [MeV/c], K1 [1/m^2])"),
    (lambda: hx.Drift(0.5, nsteps=3),
     "Drift() takes no keyword arguments (got 'nsteps'): its arguments are positional: "),
    (lambda: hx.Quadrupole(0.5, 100.0, 1.0).set_K1(100.0, K1=2.0),
     "Quadrupole.set_K1() takes no keyword arguments (got 'K1'): its arguments are positional: "
     "set_K1(P/Q [MeV/c], K1 [1/m^2])"),
    # a method of the base class, in the name of the class the caller holds
    (lambda: hx.Corrector(0.0, 0.2, 0.1).set_Bn(Bn=np.array([0.1])),
     "Corrector.set_Bn() takes no keyword arguments (got 'Bn'): its arguments are positional: set_Bn(Bn [T/m^n])"),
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
