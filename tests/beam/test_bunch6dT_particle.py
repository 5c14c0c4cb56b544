"""ParticleT from Python: kinematics against closed forms, construction, field access and messages."""

import math

import numpy as np
import pytest

import _Halvex as H
import halvex

EXTENDED = "\nAdditional information:\n"
NEW_PARTICLET = ("Wrong number or type of arguments for overloaded function 'new_ParticleT'.\n"
                 "  Possible C/C++ prototypes are:\n"
                 "    ParticleT::ParticleT()\n"
                 "    ParticleT::ParticleT(double,double,double,double,double,double)\n")


def particle(mass, Px, Py, Pz):
    p = halvex.ParticleT()
    p.mass, p.Px, p.Py, p.Pz = mass, Px, Py, Pz
    return p


KINEMATIC_CASES = [
    (0.51099895, 0.0, 0.0, 5.0),
    (938.2720813, 30.0, -40.0, 900.0),
    (105.6583745, -2e3, 1e3, 5e4),
    (0.51099895, 1e-3, 2e-3, -3e-3),
]


@pytest.mark.parametrize("mass,Px,Py,Pz", KINEMATIC_CASES)
def test_kinematic_identities(mass, Px, Py, Pz):
    p = particle(mass, Px, Py, Pz)
    P2 = Px * Px + Py * Py + Pz * Pz
    E = math.sqrt(mass * mass + P2)
    assert p.get_total_energy() == pytest.approx(E, rel=1e-14)
    assert p.get_total_energy() ** 2 == pytest.approx(mass ** 2 + p.get_Pc() ** 2, rel=1e-13)
    assert p.get_total_energy_sqr() == pytest.approx(mass ** 2 + P2, rel=1e-14)
    assert p.get_Pc() == pytest.approx(math.sqrt(P2), rel=1e-14)
    assert p.get_kinetic_energy() == pytest.approx(E - mass, rel=1e-12)
    assert p.get_beta() == pytest.approx(math.sqrt(P2) / E, rel=1e-13)
    assert p.get_gamma() == pytest.approx(E / mass, rel=1e-13)
    assert p.get_beta_sqr() * p.get_gamma_sqr() == pytest.approx(P2 / mass ** 2, rel=1e-12)
    np.testing.assert_allclose(p.get_Vx_Vy_Vz(), np.array([[Px], [Py], [Pz]]) / E, rtol=1e-14)
    np.testing.assert_allclose(p.get_xp_yp_zp(), [[1000 * Px / Pz], [1000 * Py / Pz], [1000]], rtol=1e-14)
    np.testing.assert_allclose(p.get_four_momentum(), [[E], [Px], [Py], [Pz]], rtol=1e-14)
    u = p.get_four_velocity()[:, 0]
    assert u[0] ** 2 - u[1:] @ u[1:] == pytest.approx(1.0, rel=1e-10)  # u.u = c^2
    P0 = 0.9 * math.sqrt(P2)
    assert p.get_delta(P0) == pytest.approx((math.sqrt(P2) - P0) / P0, rel=1e-12)
    assert p.get_delta_plus_1(P0) == pytest.approx(math.sqrt(P2) / P0, rel=1e-14)
    # a difference of nearly equal energies: good to the rounding of E
    assert p.get_pt(P0) == pytest.approx((E - math.hypot(mass, P0)) * 1000 / P0, abs=1e-12 * E * 1000 / P0)
    px = p.get_px_py_pz(P0)
    assert px.shape == (3, 1)
    np.testing.assert_allclose(px[:, 0], np.array([Px, Py, Pz]) * 1000 / P0, rtol=1e-14)


@pytest.mark.parametrize("xp,yp,Pc,expected", [
    (0, 0, 100, (0, 0, 100)),
    (1000, 0, 100, (100 / math.sqrt(2), 0, 100 / math.sqrt(2))),
    (3, -4, -50, tuple(v * -50 / math.hypot(3, 4, 1000) for v in (3, -4, 1000))),
])
def test_slopes_become_a_momentum_vector(xp, yp, Pc, expected):
    p = halvex.ParticleT(1, xp, 2, yp, 3, Pc)
    assert (p.X, p.Y, p.Z) == (1, 2, 3)
    np.testing.assert_allclose((p.Px, p.Py, p.Pz), expected, rtol=1e-14, atol=1e-14)
    assert p.get_Pc() == pytest.approx(abs(Pc), rel=1e-14)
    # the slopes come back from the momenta
    np.testing.assert_allclose(p.get_xp_yp_zp()[:2, 0], (xp, yp), atol=1e-12)


def test_defaults_are_defined_and_alive():
    for p in (halvex.ParticleT(), halvex.ParticleT(0, 0, 0, 0, 0, 1)):
        assert p.t0 == -math.inf and math.isnan(p.t_lost) and p.lifetime == math.inf
        assert p.get_id() == 0 and p.get_pdg_id() == 0 and (p.Sx, p.Sy, p.Sz) == (0, 0, 0)
        assert math.isnan(p.anomalous_magnetic_moment)
        assert p.is_valid()
    p = halvex.ParticleT()
    assert (p.mass, p.Q, p.N, p.X, p.Px, p.Y, p.Py, p.Z, p.Pz) == (0,) * 9


def test_loss_marker_and_identifiers():
    p = halvex.ParticleT()
    p.lost_at(3.5)
    assert not p.is_valid() and p.t_lost == 3.5
    p.t_lost = math.nan
    assert p.is_valid()
    p.set_id(True)
    assert p.get_id() == 1
    p.set_pdg_id(-2 ** 31)
    assert p.get_pdg_id() == -2 ** 31
    with pytest.raises(OverflowError, match=r"^in method 'ParticleT_set_id', argument 2 of type 'int'$"):
        p.set_id(2 ** 31)
    with pytest.raises(TypeError, match=r"^in method 'ParticleT_set_id', argument 2 of type 'int'$"):
        p.set_id(1.0)
    assert p.get_id() == 1


@pytest.mark.parametrize("call,exception,message", [
    (lambda: H.new_ParticleT(1, 2, 3), TypeError, NEW_PARTICLET),
    (lambda: H.new_ParticleT(*range(7)), TypeError,
     "new_ParticleT expected at most 6 arguments, got 7" + EXTENDED + NEW_PARTICLET),
    (lambda: H.new_ParticleT(1, 2, 3, 4, 5, "6"), TypeError,
     "in method 'new_ParticleT', argument 6 of type 'double'" + EXTENDED + NEW_PARTICLET),
    (lambda: H.ParticleT_mass_set(H.new_ParticleT(), "1"), TypeError,
     "in method 'ParticleT_mass_set', argument 2 of type 'double'"),
    (lambda: H.ParticleT_mass_get(H.new_Bunch6dT()), TypeError,
     "in method 'ParticleT_mass_get', argument 1 of type 'ParticleT *'"),
    (lambda: H.ParticleT_get_Pc(H.new_Bunch6dT()), TypeError,
     "in method 'ParticleT_get_Pc', argument 1 of type 'ParticleT const *'"),
    (lambda: H.ParticleT_lost_at(None, 1.0), TypeError,
     "in method 'ParticleT_lost_at', argument 1 of type 'ParticleT *'"),
    (lambda: H.ParticleT_get_delta(H.new_ParticleT(), 1, 2), TypeError,
     "ParticleT_get_delta expected 2 arguments, got 3"),
])
def test_messages(call, exception, message):
    with pytest.raises(exception) as error:
        call()
    assert str(error.value) == message


def test_setter_with_none_does_nothing():
    assert H.ParticleT_X_set(None, 1.0) is None


def test_drift_at_rest_and_at_light_speed():
    p = particle(2.0, 0, 0, 0)
    p.lifetime = 10.0
    b = halvex.Bunch6dT(1)
    view = b[0]
    view.mass, view.lifetime = 2.0, 10.0
    b.drift(4.0)
    assert (view.X, view.Y, view.Z) == (0, 0, 0) and view.lifetime == 6.0
    view.mass, view.Pz, view.lifetime = 0.0, 3.0, 10.0
    b.drift(4.0)
    assert view.Z == 4.0 and view.lifetime == 10.0
