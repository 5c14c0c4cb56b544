import math

import numpy as np
import pytest

import _Halvex
import halvex as hx

PQ = 100.0
QUAD_PROTOTYPES = (
    "Wrong number or type of arguments for overloaded function 'new_Quadrupole'.\n"
    "  Possible C/C++ prototypes are:\n"
    "    Quadrupole::Quadrupole(double,double)\n"
    "    Quadrupole::Quadrupole(double)\n"
    "    Quadrupole::Quadrupole()\n"
    "    Quadrupole::Quadrupole(double,double,double)\n"
)


@pytest.mark.parametrize("args, L, S", [((), 0.0, 0.0), ((0.4,), 0.4, 0.0), ((0.4, 12.0), 0.4, 12.0),
                                        ((0.5, PQ, 1.2), 0.5, 1.2 * PQ * 0.5)])
def test_constructor_forms(args, L, S):
    q = hx.Quadrupole(*args)
    assert q.get_strength() == pytest.approx(S, abs=1e-15)
    assert q.get_K1L(PQ) == pytest.approx(S / PQ, abs=1e-15)
    if L > 0:
        assert q.get_K1(PQ) == pytest.approx(S / PQ / L, abs=1e-15)


def test_gradient_and_normalised_strengths():
    q = hx.Quadrupole(0.5)
    q.set_gradient(2.0)
    assert q.get_gradient() == pytest.approx(2.0, rel=1e-15)
    assert q.get_strength() == pytest.approx(2.0 * 0.5 * 299.792458, rel=1e-15)
    assert q.get_K1L(PQ) == pytest.approx(2.0 * 0.5 * 299.792458 / PQ, rel=1e-15)
    q.set_K1L(PQ, 0.6)
    assert q.get_K1(PQ) == pytest.approx(1.2, rel=1e-15)
    q.set_length(1.0)  # keeps the integrated strength
    assert q.get_K1L(PQ) == pytest.approx(0.6, rel=1e-15)


@pytest.mark.parametrize("make", [lambda: hx.Quadrupole(0.5, math.nan, 1.5),
                                  lambda: _set(hx.Quadrupole(0.5), "set_K1", math.nan, 1.5),
                                  lambda: _set(hx.Quadrupole(0.5), "set_K1L", math.nan, 0.75)])
def test_nan_rigidity_keeps_the_normalised_value(make):
    q = make()
    assert math.isnan(q.get_strength())
    assert q.get_K1(PQ) == 1.5 and q.get_K1(1.0) == 1.5
    assert q.get_K1L(PQ) == 0.75


def test_a_strength_that_is_not_a_number_is_refused():
    """The strength is left to the beam through P/Q = NaN alone: a NaN
    strength would take a K1 never given."""
    q = hx.Quadrupole(0.5, 12.0)
    for refused in (lambda: hx.Quadrupole(0.5, math.nan), lambda: q.set_strength(math.nan)):
        with pytest.raises(ValueError, match=r"^Quadrupole: the strength \(nan MeV/c/m\) must be finite$"):
            refused()
    assert q.get_strength() == 12.0


def _set(q, name, *args):
    getattr(q, name)(*args)
    return q


def test_overload_and_argument_messages():
    with pytest.raises(TypeError) as e:
        _Halvex.new_Quadrupole(1.0, 2.0, 3.0, 4.0)
    assert str(e.value) == ("new_Quadrupole expected at most 3 arguments, got 4\nAdditional information:\n"
                            + QUAD_PROTOTYPES)
    for position in (1, 2, 3):
        args = [1.0, 2.0, 3.0]
        args[position - 1] = "x"
        with pytest.raises(TypeError) as e:
            _Halvex.new_Quadrupole(*args)
        assert str(e.value) == (f"in method 'new_Quadrupole', argument {position} of type 'double'\n"
                                "Additional information:\n" + QUAD_PROTOTYPES)


@pytest.mark.parametrize("name, args, message", [
    ("Quadrupole_get_K1L", (None, 1.0), "in method 'Quadrupole_get_K1L', argument 1 of type 'Quadrupole const *'"),
    ("Quadrupole_get_strength", (1.0,), "in method 'Quadrupole_get_strength', argument 1 of type 'Quadrupole const *'"),
    ("Quadrupole_set_gradient", (None, 1.0), "in method 'Quadrupole_set_gradient', argument 1 of type 'Quadrupole *'"),
    ("Quadrupole_set_K1L", ("q", 1.0, "x"), "in method 'Quadrupole_set_K1L', argument 3 of type 'double'"),
    ("Quadrupole_set_K1", ("q", 1.0), "Quadrupole_set_K1 expected 3 arguments, got 2"),
])
def test_method_messages(name, args, message):
    args = tuple(_Halvex.new_Quadrupole(0.5, 3.0) if a == "q" else a for a in args)
    with pytest.raises(TypeError) as e:
        getattr(_Halvex, name)(*args)
    assert str(e.value) == message


def test_failed_conversion_stores_nothing():
    q = hx.Quadrupole(0.5, 3.0)
    with pytest.raises(TypeError):
        q.set_K1L(PQ, "x")
    assert q.get_strength() == 3.0
