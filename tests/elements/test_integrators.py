"""Python faces of the field-defined elements: constructors and their overload
texts, ODE settings, static fields, end fields and reference times."""

import numpy as np
import pytest

import _Halvex
import halvex as hx


def overload_text(name, cls):
    return (f"Wrong number or type of arguments for overloaded function '{name}'.\n"
            f"  Possible C/C++ prototypes are:\n    {cls}::{cls}(double)\n    {cls}::{cls}()\n")


@pytest.mark.parametrize("cls", ["ConstantField", "Drift", "TimeDependent_Field"])
def test_constructors_and_overload_texts(cls):
    make = getattr(_Halvex, f"new_{cls}")
    assert getattr(hx, cls)(2.5).get_length() == 2.5
    assert getattr(hx, cls)().get_length() == 0.0
    with pytest.raises(TypeError) as e:
        make(1.0, 2.0)
    assert str(e.value).endswith(overload_text(f"new_{cls}", cls))
    with pytest.raises(TypeError) as e:
        make("a")
    assert str(e.value) == (f"in method 'new_{cls}', argument 1 of type 'double'\n"
                            f"Additional information:\n" + overload_text(f"new_{cls}", cls))


def test_new_element_defaults():
    d = hx.Drift(1.0)
    assert d.get_nsteps() == 1
    assert (d.get_odeint_algorithm(), d.get_odeint_epsabs(), d.get_odeint_epsrel()) == ("rk4", 1.0, 0.0)
    for getter in (d.get_static_Efield, d.get_static_Bfield):
        v = getter()
        assert v.shape == (3, 1) and v.dtype == np.float64 and not v.any()


def test_static_fields_are_stored_unscaled():
    c = hx.ConstantField(0.3)
    c.set_static_Efield(1, 2, 3)
    c.set_static_Bfield(0.1, -0.2, 0.3)
    np.testing.assert_array_equal(c.get_static_Efield(), [[1], [2], [3]])
    np.testing.assert_array_equal(c.get_static_Bfield(), [[0.1], [-0.2], [0.3]])
    with pytest.raises(TypeError, match=r"^in method 'ConstantField_set_static_Bfield', argument 3 of type 'double'$"):
        c.set_static_Bfield(1.0, "x", 2.0)
    np.testing.assert_array_equal(c.get_static_Bfield(), [[0.1], [-0.2], [0.3]])


def test_clone_keeps_fields_length_and_algorithm():
    d = hx.Drift(0.7)
    d.set_static_Bfield(0, 0, 1.5)
    d.set_odeint_algorithm("yoshida4")
    c = d.clone()
    assert type(c) is hx.Drift
    d.set_static_Bfield(0, 0, 0)
    d.set_length(2.0)
    d.set_odeint_algorithm("analytic")
    assert c.get_length() == 0.7
    assert c.get_static_Bfield()[2, 0] == 1.5
    assert c.get_odeint_algorithm() == "yoshida4"


KEYWORDS = ["analytic", "leapfrog", "rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "yoshida4"]
ALGORITHMS = ", ".join(KEYWORDS[:-1]) + " and " + KEYWORDS[-1]  # as a volume's warning lists them


def test_ode_settings(capfd):
    s = hx.Parallel_ODE_Solver()
    for k in KEYWORDS:
        assert s.set_odeint_algorithm(k) is True
        assert s.get_odeint_algorithm() == k
    assert s.set_odeint_algorithm("RK4") is False
    assert f"unknown ODE integration algorithm 'RK4'; the algorithms are {ALGORITHMS}\n" in capfd.readouterr().err
    assert s.get_odeint_algorithm() == "yoshida4"
    s.set_odeint_epsabs(1e-9)
    s.set_odeint_epsrel(0.0)
    with pytest.raises(ValueError, match=r"^Parallel_ODE_Solver: the odeint_epsrel \(-1\) must be a number not below 0$"):
        s.set_odeint_epsrel(-1.0)  # GSL makes no driver of it
    assert (s.get_odeint_epsabs(), s.get_odeint_epsrel()) == (1e-9, 0.0)
    with pytest.raises(TypeError, match=r"^in method 'Parallel_ODE_Solver_set_odeint_algorithm', argument 2 of type 'char const \*'$"):
        s.set_odeint_algorithm(None)
    with pytest.raises(TypeError, match=r"^in method 'Parallel_ODE_Solver_set_odeint_epsabs', argument 2 of type 'double'$"):
        s.set_odeint_epsabs("x")
    with pytest.raises(TypeError, match=r"^in method 'Parallel_ODE_Solver_set_odeint_epsrel', argument 2 of type 'double'$"):
        s.set_odeint_epsrel("x")
    # a field element is a solver too
    c = hx.ConstantField(1.0)
    assert _Halvex.Parallel_ODE_Solver_set_odeint_algorithm(c, "rk8pd") is True
    assert c.get_odeint_algorithm() == "rk8pd"


def test_generic_field_functions():
    c = hx.ConstantField(1.0)
    c.set_length(2.25)
    assert c.get_length() == 2.25
    with pytest.raises(TypeError, match=r"^in method 'GenericField_set_length', argument 2 of type 'double'$"):
        c.set_length("x")
    assert c.enable_end_fields() is None
    assert c.disable_end_fields() is None


def test_time_dependent_field_t0_states():
    a, b, c = hx.TimeDependent_Field(1.0), hx.TimeDependent_Field(), hx.TimeDependent_Field()
    assert a.t0_is_unset() and not a.t0_is_set() and not a.t0_is_synchronized()
    assert a.get_t0() == 0.0
    a.synchronize_with(b)
    b.synchronize_with(c)
    c.set_t0(12.5)
    assert a.t0_is_synchronized() and a.get_t0() == 12.5
    a.synchronize_with(a)
    assert a.t0_is_synchronized()
    a.unset_t0()
    assert a.t0_is_unset() and a.get_t0() == 0.0
    with pytest.raises(TypeError, match=r"^in method 'TimeDependent_Field_set_t0', argument 2 of type 'double'$"):
        a.set_t0("x")


def test_synchronize_with_refuses_none_and_cycles(capfd):
    a, b = hx.TimeDependent_Field(), hx.TimeDependent_Field()
    with pytest.raises(TypeError) as e:
        a.synchronize_with(None)
    assert str(e.value) == ("in method 'TimeDependent_Field_synchronize_with', argument 2 of type "
                            "'std::shared_ptr< TimeDependent_Field >'")
    assert a.t0_is_unset()
    a.synchronize_with(b)
    b.set_t0(3.0)
    b.synchronize_with(a)
    assert "cycle" in capfd.readouterr().err
    assert b.t0_is_set() and a.get_t0() == 3.0


def test_time_dependent_field_clone_shares_partner():
    a, b = hx.TimeDependent_Field(), hx.TimeDependent_Field()
    a.synchronize_with(b)
    c = a.clone()
    assert type(c) is hx.TimeDependent_Field
    b.set_t0(4.0)
    assert c.t0_is_synchronized() and c.get_t0() == 4.0


@pytest.mark.parametrize("E", [(0.0, 0.0, 0.0), (1e-8, 0.0, 0.0)], ids=["magnetic", "crossed"])
def test_the_pusher_keeps_its_digits_in_a_field_too_weak_to_turn(E):
    """In 1e-15 T a 5 MeV/c electron's guiding centre lies 1e16 mm away: the
    step taken as the difference of the turned and unturned radii lost every
    digit, a 1 m step 0.02 mm off the straight line and a short one
    nothing at all (a particle near a multipole's axis in a volume stood
    still, its clock running, for ever)."""
    ME = 0.51099895
    for dt_mm in (None, 1e-3):
        v = hx.Volume()
        v.set_static_Bfield(0.0, 1e-15, 2e-15)
        v.set_static_Efield(*E)
        v.set_s0(0.0)
        v.set_s1(0.01 if dt_mm else 1.0)
        v.odeint_algorithm = "analytic"
        if dt_mm:
            v.dt_mm = dt_mm
        out = v.track(hx.Bunch6d(ME, 1.0, -1.0, np.array([[1.0, 2.0, -1.0, 0.5, 0.0, 5.0]])))
        x, xp, y, yp = out.get_phase_space("%x %xp %y %yp")[0]
        L = 1000.0 * (0.01 if dt_mm else 1.0)  # mm
        assert (x, xp, y, yp) == pytest.approx((1.0 + 2e-3 * L, 2.0, -1.0 + 0.5e-3 * L, 0.5), abs=1e-9)


@pytest.mark.parametrize("make", [
    lambda: hx.Multipole(0.1, 100.0, np.array([0.0, 1.0])),
    lambda: hx.Pillbox_Cavity(np.array([[1e6]]), 1.3e9, 0.1, 0.05),
    lambda: hx.ConstantField(0.5),
    hx.Parallel_ODE_Solver,
], ids=["Multipole", "Pillbox_Cavity", "ConstantField", "Parallel_ODE_Solver"])
def test_an_element_refuses_an_unknown_integrator_naming_those_it_knows(diagnostics, make):
    e = make()
    assert e.set_odeint_algorithm("rk8pd") is True
    known, err = diagnostics(lambda: e.set_odeint_algorithm("rk5"))
    assert known is False
    assert err == f"error: unknown ODE integration algorithm 'rk5'; the algorithms are {ALGORITHMS}\n"
    assert e.get_odeint_algorithm() == "rk8pd"
