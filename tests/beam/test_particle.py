import math

import numpy as np
import pytest

import _Halvex
import halvex as hx

MASS = 938.272


def particle(xp, yp, Pc, mass=MASS):
    p = hx.Particle(0.5, xp, -0.25, yp, 3.0, Pc)
    p.mass = mass
    p.Q = 1.0
    p.N = 1.0
    return p


@pytest.mark.parametrize("args", [(), (1.0, 2.0, 3.0, 4.0, 5.0, 6.0)])
def test_new_particles_are_alive_with_defaults(args):
    p = hx.Particle(*args)
    assert math.isnan(p.S_lost) and p.lifetime == math.inf
    assert p.get_id() == 0 and p.get_pdg_id() == 0
    assert (p.Sx, p.Sy, p.Sz) == (0.0, 0.0, 0.0)
    assert math.isnan(p.anomalous_magnetic_moment)
    assert p.is_valid()


def test_six_argument_constructor_stores_the_coordinates():
    p = hx.Particle(1, 2, 3, 4, 5, 6)
    assert (p.x, p.xp, p.y, p.yp, p.t, p.Pc) == (1, 2, 3, 4, 5, 6)


@pytest.mark.parametrize("xp, yp, Pc", [(0, 0, 100), (1000, 0, 100), (3, -7, 2500), (0, 0, -100), (-20, 15, -50)])
def test_derived_quantities_against_numpy(xp, yp, Pc):
    p = particle(xp, yp, Pc)
    direction = np.array([xp, yp, 1000.0])
    n = np.linalg.norm(direction)
    E = math.hypot(MASS, Pc)
    P = Pc * direction / n
    np.testing.assert_allclose(p.get_Px_Py_Pz().ravel(), P, rtol=1e-13, atol=1e-12)
    np.testing.assert_allclose(p.get_Vx_Vy_Vz().ravel(), abs(Pc) / E * direction / n, rtol=1e-13, atol=1e-15)
    assert p.get_Px_Py_Pz().shape == (3, 1) and p.get_four_momentum().shape == (4, 1)
    np.testing.assert_allclose(p.get_xp_yp_zp().ravel(), direction)
    assert p.get_total_energy() == pytest.approx(E, rel=1e-15)
    assert p.get_beta() == pytest.approx(abs(Pc) / E, rel=1e-14)
    assert p.get_gamma() == pytest.approx(E / MASS, rel=1e-14)
    assert p.get_kinetic_energy() == pytest.approx(E - MASS, rel=1e-12)
    # Lorentz invariants: E^2 - P^2 = m^2, u.u = 1.
    p4 = p.get_four_momentum().ravel()
    assert p4[0] ** 2 - p4[1:] @ p4[1:] == pytest.approx(MASS**2, rel=1e-12)
    u = p.get_four_velocity().ravel()
    assert u[0] ** 2 - u[1:] @ u[1:] == pytest.approx(1.0, rel=1e-12)
    P0 = 700.0
    np.testing.assert_allclose(p.get_px_py_pz(P0).ravel(), 1000 * P / P0, rtol=1e-13, atol=1e-12)
    assert p.get_delta(P0) == pytest.approx((Pc - P0) / P0)
    assert p.get_pt(P0) == pytest.approx((E - math.hypot(MASS, P0)) * 1000 / P0)


def test_negative_momentum_moves_forward_but_points_back():
    p = particle(0, 0, -100)
    assert p.get_beta() > 0 and p.get_Vx_Vy_Vz()[2, 0] > 0 and p.get_Px_Py_Pz()[2, 0] < 0


def test_lost_at_and_lifetime_decide_alive():
    p = particle(0, 0, 10)
    p.lost_at(0.0)
    assert not p.is_valid() and p.S_lost == 0.0
    p.S_lost = math.nan
    assert p.is_valid()
    p.lifetime = 0.0
    assert not p.is_valid()


@pytest.mark.parametrize("setter", ["set_id", "set_pdg_id"])
def test_identifier_range(setter):
    p = hx.Particle()
    getattr(p, setter)(2**31 - 1)
    getattr(p, setter)(-(2**31))
    name = "Particle_" + setter
    message = "in method '%s', argument 2 of type 'int'" % name
    with pytest.raises(OverflowError, match="^" + message + "$"):
        getattr(_Halvex, name)(p, 2**31)
    with pytest.raises(TypeError, match="^" + message + "$"):
        getattr(_Halvex, name)(p, 1.0)
    assert getattr(p, "get_" + setter[4:])() == -(2**31)


def test_constructor_overload_message():
    text = ("Wrong number or type of arguments for overloaded function 'new_Particle'.\n"
            "  Possible C/C++ prototypes are:\n"
            "    Particle::Particle()\n"
            "    Particle::Particle(double,double,double,double,double,double)\n")
    with pytest.raises(TypeError) as error:
        _Halvex.new_Particle(1.0, 2.0, 3.0)
    assert str(error.value) == text
    with pytest.raises(TypeError, match="at most 6 arguments, got 7"):
        _Halvex.new_Particle(*range(7))


@pytest.mark.parametrize("function, type_name", [
    ("Particle_x_set", "Particle *"), ("Particle_lost_at", "Particle *"), ("Particle_set_id", "Particle *"),
    ("Particle_get_delta", "Particle const *"), ("Particle_get_px_py_pz", "Particle const *"),
])
def test_object_argument_messages(function, type_name):
    with pytest.raises(TypeError, match="^in method '%s', argument 1 of type '%s'$" % (function, type_name.replace("*", r"\*"))):
        getattr(_Halvex, function)(hx.Bunch6d(), 1)
