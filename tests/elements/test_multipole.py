import math

import numpy as np
import pytest

import _Halvex
import halvex as hx
from refusal_texts import ARRAY_NOTE

P1 = 299.792458
COEFFICIENTS = "std::vector< std::complex< double > > const &"
REFUSED = COEFFICIENTS + "'" + ARRAY_NOTE  # the declared type, then what it takes


def prototypes(function, lines):
    return (f"Wrong number or type of arguments for overloaded function '{function}'.\n"
            "  Possible C/C++ prototypes are:\n" + "".join(f"    {line}\n" for line in lines))


MULTIPOLE = prototypes("new_Multipole", [f"Multipole::Multipole(double,{COEFFICIENTS})", "Multipole::Multipole(double)",
                                         "Multipole::Multipole()", f"Multipole::Multipole(double,double,{COEFFICIENTS})"])
CORRECTOR = prototypes("new_Corrector", ["Corrector::Corrector(double,double,double)", "Corrector::Corrector(double,double)",
                                         "Corrector::Corrector(double)", "Corrector::Corrector()",
                                         "Corrector::Corrector(double,double,double,double)"])
SEXTUPOLE = prototypes("new_Sextupole", ["Sextupole::Sextupole(double,double)", "Sextupole::Sextupole(double)",
                                         "Sextupole::Sextupole()", "Sextupole::Sextupole(double,double,double)"])


def test_multipole_forms_and_coefficient_columns():
    m = hx.Multipole(0.5, np.array([1.0, 2.0 - 3.0j]))
    np.testing.assert_allclose(m.get_Bn()[:, 0], [1.0, 2.0 - 3.0j], rtol=1e-15)
    np.testing.assert_allclose(m.get_strengths()[:, 0], P1 * 0.5 * np.array([1.0, 2.0 + 3.0j]), rtol=1e-15)
    K = np.array([0.1 + 0.2j, -0.5])
    k = hx.Multipole(0.0, math.nan, K)
    assert k.get_KnL(math.nan).shape == (2, 1)
    np.testing.assert_array_equal(k.get_KnL(math.nan)[:, 0], K)
    k.set_KnL(100.0, K)
    np.testing.assert_allclose(k.get_KnL(100.0)[:, 0], K, rtol=1e-15)
    assert hx.Multipole().get_Bn().shape == (0, 1)


def test_multipole_static_fields_are_columns():
    m = hx.Multipole(1.0)
    m.set_static_Efield(1.0, 2.0, 3.0)
    m.set_static_Bfield(0.1, 0.2, 0.3)
    assert m.get_static_Efield().shape == (3, 1)
    np.testing.assert_array_equal(m.get_static_Bfield()[:, 0], [0.1, 0.2, 0.3])


@pytest.mark.parametrize("name, args, message", [
    ("Multipole_set_Bn", ("m", [1.0]), f"in method 'Multipole_set_Bn', argument 2 of type '{REFUSED}"),
    ("Multipole_set_strengths", ("m", np.zeros((2, 1))), f"in method 'Multipole_set_strengths', argument 2 of type '{REFUSED}"),
    ("Multipole_set_KnL", ("m", 1.0, 2.0), f"in method 'Multipole_set_KnL', argument 3 of type '{REFUSED}"),
    ("Multipole_set_KnL", ("m", "x", np.zeros(1)), "in method 'Multipole_set_KnL', argument 2 of type 'double'"),
    ("Multipole_get_KnL", (None, 1.0), "in method 'Multipole_get_KnL', argument 1 of type 'Multipole const *'"),
    ("Multipole_get_static_Bfield", (1.0,), "in method 'Multipole_get_static_Bfield', argument 1 of type 'Multipole const *'"),
    ("Corrector_set_kick", (None, 1.0, 2.0, 3.0), "in method 'Corrector_set_kick', argument 1 of type 'Corrector *'"),
    ("Corrector_set_kick", ("c", 1.0, 2.0, "x"), "in method 'Corrector_set_kick', argument 4 of type 'double'"),
    ("Corrector_get_kick", (None, 1.0), "in method 'Corrector_get_kick', argument 1 of type 'Corrector const *'"),
    ("Sextupole_set_K2L", (None, 1.0, 2.0), "in method 'Sextupole_set_K2L', argument 1 of type 'Sextupole *'"),
    ("Sextupole_set_K2L", ("s", 1.0, "x"), "in method 'Sextupole_set_K2L', argument 3 of type 'double'"),
    ("Sextupole_get_K2", (None, 1.0), "in method 'Sextupole_get_K2', argument 1 of type 'Sextupole const *'"),
])
def test_method_messages(name, args, message):
    objects = {"m": _Halvex.new_Multipole(1.0), "c": _Halvex.new_Corrector(), "s": _Halvex.new_Sextupole()}
    args = tuple(objects[a] if isinstance(a, str) and a in objects else a for a in args)
    with pytest.raises(TypeError) as e:
        getattr(_Halvex, name)(*args)
    assert str(e.value) == message


@pytest.mark.parametrize("KnL", [[0.0, 1.2], (0.0, 1.2)], ids=["list", "tuple"])
def test_strengths_given_as_a_list_are_refused_naming_the_array_they_need(KnL):
    """What a newcomer types first: the refusal says what to give, and the
    magnet keeps its strengths."""
    with pytest.raises(TypeError) as e:
        hx.Multipole(0.5, 100.0, KnL)
    assert str(e.value).startswith(f"in method 'new_Multipole', argument 3 of type '{REFUSED}\n")
    m = hx.Multipole(0.5, 100.0, np.array(KnL))  # m, MeV/c, 1/m^n
    with pytest.raises(TypeError, match="^in method 'Multipole_set_KnL', argument 3 of type .*: takes a 1-D NumPy array"):
        m.set_KnL(100.0, KnL)
    np.testing.assert_allclose(m.get_KnL(100.0)[:, 0], KnL, rtol=1e-14)


@pytest.mark.parametrize("function, text, bad_args", [
    ("new_Multipole", MULTIPOLE, [("x",), (1.0, "x", np.zeros(1))]),
    ("new_Corrector", CORRECTOR, [("x",), (1.0, 2.0, 3.0, "x")]),
    ("new_Sextupole", SEXTUPOLE, [("x",), (1.0, 2.0, "x")]),
])
def test_constructor_messages(function, text, bad_args):
    for args in bad_args:
        position = next(i for i, a in enumerate(args) if isinstance(a, str)) + 1
        with pytest.raises(TypeError) as e:
            getattr(_Halvex, function)(*args)
        assert str(e.value) == (f"in method '{function}', argument {position} of type 'double'\n"
                                "Additional information:\n" + text)
    with pytest.raises(TypeError) as e:
        getattr(_Halvex, function)(*range(1, 7))
    assert str(e.value).endswith(text)


def test_corrector_strengths_and_kicks():
    c = hx.Corrector()
    s = c.get_strength()
    assert s.shape == (2,) and list(s) == [0.0, 0.0]
    c.set_strength(1.0, 0.0)
    np.testing.assert_allclose(c.get_strength(), [1.0, 0.0], atol=1e-15)
    c.set_kick(P1, 1.0, 0.0)
    np.testing.assert_allclose(c.get_strength(), [1.0, 0.0], atol=1e-12)
    np.testing.assert_allclose(c.get_kick(2 * P1), [0.5, 0.0], atol=1e-12)
    c.set_strength(1.0, 2.0)
    c.vary_strength(0.5, -0.5)
    np.testing.assert_allclose(c.get_strength(), [1.5, 1.5], atol=1e-12)
    c.set_kick(math.nan, 0.7, 0.2)
    np.testing.assert_allclose(c.get_kick(math.nan), [0.7, 0.2], atol=1e-15)
    four = hx.Corrector(0.5, P1, 2.0, -3.0)
    np.testing.assert_allclose(four.get_kick(P1), [2.0, -3.0], atol=1e-12)
    assert hx.Corrector(0.5, 1.0).get_Bn()[0, 0] == pytest.approx(-0.002, abs=1e-18)
    c.set_strengths(np.zeros(0, complex))  # an emptied list reads as zero
    assert list(c.get_strength()) == [0.0, 0.0] and list(c.get_kick(P1)) == [0.0, 0.0]


def test_sextupole_forms_and_relations():
    assert hx.Sextupole().get_strength() == 0.0
    s = hx.Sextupole(0.5, 100.0, 3.0)
    assert s.get_strength() == pytest.approx(150.0) and s.get_K2(100.0) == pytest.approx(3.0)
    s.set_gradient(4.0)
    assert s.get_gradient() == pytest.approx(4.0, rel=1e-14)
    assert s.get_K2L(100.0) == pytest.approx(4.0 * 0.5 * P1 / 100.0, rel=1e-14)
    s.set_K2L(math.nan, 1.5)
    assert s.get_K2(7.0) == 3.0 and s.get_K2L(7.0) == 1.5
    s.set_static_Efield(1.0, 2.0, 3.0)
    s.set_static_Bfield(0.1, 0.2, 0.3)


@pytest.mark.parametrize("make", [lambda L: hx.Corrector(L), lambda L: hx.Multipole(L, np.array([0.0, 0.0j])),
                                  lambda L: hx.Corrector(L, 0.0, 0.0)])
def test_a_thick_magnet_without_field_moves_its_particles_as_a_drift(make):
    """Straight lines, x = x0 + x' L; with an aperture and a particle of
    negative momentum, the bits of a drift of the same length and steps."""
    L, n = 0.7, 7
    M = np.zeros((n, 6))
    M[:, 0] = np.linspace(-3.0, 3.0, n)  # mm
    M[:, 1] = np.linspace(2.0, -1.0, n)  # mrad
    M[:, 2:5] = 0.3, -0.2, 0.1
    M[:, 5] = 1000.0  # MeV/c
    M[3, 5] = -1000.0
    magnet, drift = make(L), hx.Drift(L)
    out = []
    for e in (magnet, drift):
        e.set_nsteps(4)
        e.set_aperture(2.5e-3, 2.5e-3, "circular")
        line = hx.Lattice()
        line.append(e)
        out.append((line.track(hx.Bunch6d(938.272, 1.0, 1.0, M)).get_phase_space("%id %x %xp %y %yp %t %Pc"),
                    line.get_lost_particles()))
    assert np.array_equal(out[0][0], out[1][0]) and np.array_equal(out[0][1], out[1][1])
    alive = out[0][0]
    assert 0 < alive.shape[0] < n
    ids = alive[:, 0].astype(int)
    np.testing.assert_allclose(alive[:, 1], M[ids, 0] + M[ids, 1] * L, rtol=0, atol=1e-12)
    np.testing.assert_allclose(alive[:, 3], M[ids, 2] + M[ids, 3] * L, rtol=0, atol=1e-12)
