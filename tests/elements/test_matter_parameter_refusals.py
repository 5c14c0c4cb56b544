"""The numbers given to the matter elements (absorbers, electron coolers,
laser beams) and to the time-dependent field they stand on: a refusal names
the class, the parameter and the value and leaves the element as it was;
what has a meaning tracks with finite numbers."""

import math

import numpy as np
import pytest

import _Halvex  # noqa: F401  (makes the probes module)
import _halvex_probes as P
import halvex as hx
from three_protons import COLUMNS, bunch, tracked

NAN, INF = math.nan, math.inf

MAKERS = {
    "Absorber": lambda L=0.5: P.probe_Absorber(L),
    "LaserBeam": lambda L=0.5: P.probe_LaserBeam(L),
    "ElectronCooler": lambda L=None: P.probe_ElectronCooler(),
    "TimeDependent_Field": lambda L=0.5: hx.TimeDependent_Field(L),
}


@pytest.mark.parametrize("cls, L", [(cls, L) for cls in ("Absorber", "LaserBeam", "TimeDependent_Field")
                                    for L in (NAN, INF, -INF)])
def test_a_length_that_is_not_finite_is_refused_where_the_element_is_built(cls, L):
    # A laser beam or a time-dependent field took a NaN length that
    # set_length refuses, and an infinite one failed every track.
    with pytest.raises(ValueError) as err:
        MAKERS[cls](L)
    assert str(err.value) == "%s: the length (%s m) must be finite" % (cls, repr(L).replace("math.", ""))


REFUSED = [  # (class, call on the element, message after "<class>: ")
    ("LaserBeam", lambda e: e.set_length(NAN), "the length (nan m) must be finite"),
    ("Absorber", lambda e: e.set_length(-INF), "the length (-inf m) must be finite"),
    ("LaserBeam", lambda e: e.set_odeint_epsabs(-1.0), "the odeint_epsabs (-1) must be a number not below 0"),
    ("Absorber", lambda e: e.set_odeint_epsrel(NAN), "the odeint_epsrel (nan) must be a number not below 0"),
    ("ElectronCooler", lambda e: e.set_nsteps(2**40), "the nsteps (1099511627776) must be at most 2147483647"),
    ("Absorber", lambda e: e.set_tt_nsteps(2**31), "the tt_nsteps (2147483648) must be at most 2147483647"),
    ("LaserBeam", lambda e: e.set_sc_nsteps(2**63), "the sc_nsteps (9223372036854775808) must be at most 2147483647"),
    ("ElectronCooler", lambda e: e.set_cfx_nsteps(2**64 - 1),
     "the cfx_nsteps (18446744073709551615) must be at most 2147483647"),
]


@pytest.mark.parametrize("cls, call, message", REFUSED)
def test_a_setting_that_can_only_give_garbage_is_refused_and_the_element_tracks_as_its_twin(cls, call, message):
    element, twin = MAKERS[cls](), MAKERS[cls]()
    with pytest.raises(ValueError) as err:
        call(element)
    assert str(err.value) == cls + ": " + message
    assert element.get_length() == twin.get_length()
    assert element.get_nsteps() == twin.get_nsteps() and element.get_tt_nsteps() == twin.get_tt_nsteps()
    np.testing.assert_array_equal(tracked(element), tracked(twin))


# Kept: the matter is not modelled, so each element moves particles as a
# drift of its length does, whatever its sign; an element of length 0 is
# thin and leaves them where they are.
@pytest.mark.parametrize("cls", ["Absorber", "LaserBeam", "TimeDependent_Field"])
@pytest.mark.parametrize("L", [0.0, -1.0, 0.25, 1e-12])
def test_a_field_free_matter_element_of_any_finite_length_is_a_drift(cls, L):
    out, M = tracked(MAKERS[cls](L)), bunch().get_phase_space(COLUMNS)
    assert np.isfinite(out).all()
    np.testing.assert_allclose(out[:, 0], M[:, 0] + L * M[:, 1], rtol=1e-12, atol=1e-12)  # mm, mrad, m
    np.testing.assert_allclose(out[:, 2], M[:, 2] + L * M[:, 3], rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(out, tracked(hx.Drift(L)), rtol=1e-12, atol=1e-12)  # t and Pc too


@pytest.mark.parametrize("cls", ["Absorber", "LaserBeam", "ElectronCooler"])
@pytest.mark.parametrize("count, n", [("nsteps", 0), ("nsteps", 7), ("tt_nsteps", 3), ("sc_nsteps", 0),
                                      ("cfx_nsteps", 2)])
def test_step_counts_with_a_meaning_are_kept(cls, count, n):
    element = MAKERS[cls]()
    getattr(element, "set_" + count)(n)
    assert getattr(element, "get_" + count)() == n
    assert np.isfinite(tracked(element)).all()
