import math

import numpy as np
import pytest

import _Halvex
import halvex as hx

PQ = 100.0
SBEND_PROTOTYPES = (
    "Wrong number or type of arguments for overloaded function 'new_SBend'.\n"
    "  Possible C/C++ prototypes are:\n"
    "    SBend::SBend(double,double,double,double,double)\n"
    "    SBend::SBend(double,double,double,double)\n"
    "    SBend::SBend(double,double,double)\n"
    "    SBend::SBend(double)\n"
    "    SBend::SBend()\n"
)
RBEND_PROTOTYPES = (
    "Wrong number or type of arguments for overloaded function 'RBend'.\n"
    "  Possible C/C++ prototypes are:\n"
    "    RBend(double,double,double,double,double)\n"
    "    RBend(double,double,double,double)\n"
    "    RBend(double,double,double)\n"
)


@pytest.mark.parametrize("args, h, E1, E2", [((), 0.0, 0.0, 0.0), ((2.0,), 0.0, 0.0, 0.0),
                                              ((2.0, 0.4, PQ), 0.2, 0.0, 0.0), ((2.0, 0.4, PQ, 0.1), 0.2, 0.1, 0.0),
                                              ((2.0, 0.4, PQ, 0.1, -0.2), 0.2, 0.1, -0.2), ((0.0, 0.4, PQ), 0.0, 0.0, 0.0)])
def test_constructor_forms(args, h, E1, E2):
    b = hx.SBend(*args)
    assert b.get_h() == pytest.approx(h, abs=1e-15) and b.get_K0() == b.get_h()
    assert (b.get_E1(), b.get_E2()) == (E1, E2)
    assert b.get_K1() == 0.0 and b.get_K1L() == 0.0


def test_two_arguments_and_too_many_are_refused():
    with pytest.raises(TypeError) as e:
        _Halvex.new_SBend(1.0, 0.1)
    assert str(e.value) == SBEND_PROTOTYPES
    with pytest.raises(TypeError) as e:
        _Halvex.new_SBend(1.0, 0.1, PQ, 0.0, 0.0, 0.0)
    assert str(e.value) == "new_SBend expected at most 5 arguments, got 6\nAdditional information:\n" + SBEND_PROTOTYPES
    with pytest.raises(TypeError) as e:
        _Halvex.new_SBend(1.0, 0.1, "p")
    assert str(e.value) == ("in method 'new_SBend', argument 3 of type 'double'\nAdditional information:\n"
                            + SBEND_PROTOTYPES)


def test_rbend_forms_and_messages():
    b = hx.RBend(2.0, 0.2, PQ)
    assert type(b) is hx.SBend
    assert b.get_E1() == b.get_E2() == 0.1
    assert b.get_h() == pytest.approx(math.sin(0.1) / 0.1 * 0.2 / 2.0, rel=1e-15)
    assert hx.RBend(2.0, 0.2, PQ, 0.05, 0.03).get_E2() == pytest.approx(0.13, abs=1e-15)
    with pytest.raises(TypeError) as e:
        _Halvex.RBend(2.0, 0.2)
    assert str(e.value) == RBEND_PROTOTYPES
    with pytest.raises(TypeError) as e:
        _Halvex.RBend(1, 2, 3, 4, 5, 6)
    assert str(e.value) == "RBend expected at most 5 arguments, got 6\nAdditional information:\n" + RBEND_PROTOTYPES


def test_setters_keep_their_relations():
    b = hx.SBend(2.0, 0.4, PQ)
    b.set_angled(30)
    assert b.get_angled() == pytest.approx(30, rel=1e-15)
    assert b.get_angle() == pytest.approx(math.pi / 6, rel=1e-15)
    assert b.get_h() == b.get_K0() == pytest.approx(math.pi / 12, rel=1e-15)
    b.set_K0(0.1)
    assert b.get_angle() == pytest.approx(0.2) and b.get_h() == pytest.approx(math.pi / 12)
    b.set_Bfield(0.5)
    assert b.get_Bfield() == pytest.approx(0.5, rel=1e-15)
    assert b.get_h() == b.get_K0() and b.get_angle() == pytest.approx(2 * b.get_K0(), rel=1e-15)
    b.set_gradient(3.0)
    assert b.get_gradient() == pytest.approx(3.0, rel=1e-14)
    assert b.get_K1L() == pytest.approx(2 * b.get_K1(), rel=1e-15)
    b.set_K1L(0.5)
    assert b.get_K1() == 0.25
    b.set_Brho(2.0)
    assert b.get_Brho() == pytest.approx(2.0, rel=1e-15)
    assert b.get_P_over_Q() == pytest.approx(599.584916, rel=1e-15)
    b.set_E1d(10)
    b.set_E2d(-5)
    assert b.get_E1() == pytest.approx(math.pi / 18) and b.get_E2d() == pytest.approx(-5)
    b.set_hgap(0.02)
    b.set_fint(0.5)


@pytest.mark.parametrize("name, args, message", [
    ("SBend_get_angle", (None,), "in method 'SBend_get_angle', argument 1 of type 'SBend const *'"),
    ("SBend_set_angle", (None, 1.0), "in method 'SBend_set_angle', argument 1 of type 'SBend *'"),
    ("SBend_set_E1d", ("b", "x"), "in method 'SBend_set_E1d', argument 2 of type 'double'"),
    ("SBend_set_E1", ("b",), "SBend_set_E1 expected 2 arguments, got 1"),
])
def test_method_messages(name, args, message):
    args = tuple(_Halvex.new_SBend(1.0, 0.1, PQ) if a == "b" else a for a in args)
    with pytest.raises(TypeError) as e:
        getattr(_Halvex, name)(*args)
    assert str(e.value) == message


@pytest.mark.parametrize("backward", [False, True])
def test_bends_of_a_ring_in_one_run_move_particles_as_each_alone(backward):
    """Bends of two kinds in turn, many in one run of a lattice (which shares
    each particle's pass between equal bends), and the same bends each taking
    a row of its own (which keeps them out of runs): the same bits, for a
    bunch with a momentum spread, two species and a lost particle."""
    n = 5000
    rng = np.random.default_rng(5)
    M = np.zeros((n, 8))
    M[:, :4] = rng.normal(size=(n, 4))  # mm, mrad
    M[:, 5] = 1000.0 * (1 + 1e-3 * rng.normal(size=n))  # MeV/c
    M[:, 6], M[:, 7] = 938.272, 1.0
    M[::7, 6:8] = 0.510999, -1.0
    M[3, 5] = np.nan

    def track(alone):
        line = hx.Lattice()
        a, b = hx.SBend(1.0, 0.05, 1000.0), hx.SBend(0.8, -0.03, 1000.0, 0.01, 0.02)
        b.set_K1(0.2)
        for _ in range(20):
            for e in (a, hx.Drift(0.3), b, hx.Quadrupole(0.2, 1000.0, 0.5)):
                if alone and isinstance(e, hx.SBend):
                    e.set_tt_nsteps(1)
                line.append_ref(e)
        bunch = hx.Bunch6d(M)
        if backward:
            bunch.set_S(line.get_length())
        out = line.btrack(bunch) if backward else line.track(bunch)
        return out.get_phase_space("%id %x %xp %y %yp %t %Pc"), line.get_lost_particles()

    for got, want in zip(track(False), track(True)):
        assert got.shape == want.shape and got.tobytes() == want.tobytes()
