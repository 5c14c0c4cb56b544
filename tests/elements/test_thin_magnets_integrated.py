"""A magnet of length 0 given an integrated strength, or a bend of length 0
given an angle, is the thin kick it means, its rigidity taken from the beam
as well as given: checked against the thin-lens closed forms."""
import math

import numpy as np
import pytest

import halvex as hx

NAN = math.nan
MP = 938.272088  # MeV/c^2
PQ = 1000.0  # MeV/c, every particle's: autophasing takes exactly this
M = np.array([[0.0, 0.0, 0.0, 0.0, 0.0, PQ], [1.0, 0.4, -0.5, 0.2, 0.0, PQ],
              [-0.8, -0.3, 0.6, -0.1, 0.0, PQ], [0.3, 0.2, 0.9, 0.3, 0.0, PQ]])


def tracked(element, B=M):
    line = hx.Lattice()
    line.append(element)
    return line.track(hx.Bunch6d(MP, 1.0, 1.0, B)).get_phase_space("%x %xp %y %yp %t %Pc")


def thin_quadrupole(P_over_Q, K1L):
    q = hx.Quadrupole(0.0, P_over_Q, 0.0)
    q.set_K1L(P_over_Q, K1L)
    return q


@pytest.mark.parametrize("P_over_Q", [NAN, PQ])
@pytest.mark.parametrize("K1L", [0.35, -1.2])
def test_thin_quadrupole_from_its_K1L_kicks_by_it(P_over_Q, K1L):
    out = tracked(thin_quadrupole(P_over_Q, K1L))
    # x' -= K1L x, y' += K1L y (mrad from mm and 1/m); the positions stay
    np.testing.assert_array_equal(out[:, [0, 2, 5]], M[:, [0, 2, 5]])
    np.testing.assert_allclose(out[:, 1], M[:, 1] - K1L * M[:, 0], rtol=1e-14, atol=1e-15)
    np.testing.assert_allclose(out[:, 3], M[:, 3] + K1L * M[:, 2], rtol=1e-14, atol=1e-15)


def test_thin_quadrupole_keeps_its_K1L_through_a_length():
    q = thin_quadrupole(NAN, 0.35)
    assert q.get_K1L(NAN) == 0.35
    q.set_length(0.5)
    np.testing.assert_allclose(tracked(q), tracked(hx.Quadrupole(0.5, PQ, 0.7)), rtol=1e-14, atol=1e-14)


@pytest.mark.parametrize("P_over_Q", [NAN, PQ])
def test_thin_sextupole_from_its_K2L_is_the_thin_sextupole_of_that_strength(P_over_Q):
    K2L = 40.0  # 1/m^2
    s = hx.Sextupole(0.0, P_over_Q, 0.0)
    s.set_K2L(P_over_Q, K2L)
    assert s.get_K2L(P_over_Q) == K2L
    out = tracked(s)
    np.testing.assert_array_equal(out, tracked(hx.Sextupole(0.0, K2L * PQ)))
    # to first order: x' -= K2L (x^2 - y^2) / 2, y' += K2L x y (mrad from mm)
    x, y = M[:, 0], M[:, 2]
    np.testing.assert_allclose(out[:, 1], M[:, 1] - K2L * (x * x - y * y) / 2000.0, rtol=0, atol=1e-6)
    np.testing.assert_allclose(out[:, 3], M[:, 3] + K2L * x * y / 1000.0, rtol=0, atol=1e-6)
    assert np.abs(out[:, 1] - M[:, 1]).max() > 1e-3  # it kicks


@pytest.mark.parametrize("P_over_Q", [NAN, PQ])
def test_thin_bend_given_its_angle_is_the_thin_bend_constructed_with_it(P_over_Q):
    angle, K1L = 0.02, 0.3  # rad, 1/m
    B = np.array(M)
    B[:, 5] = [PQ, 1010.0, 990.0, 1020.0]  # the bend deflects off-momentum particles
    ref = PQ if P_over_Q == PQ else np.mean(B[:, 5])  # autophasing takes the average particle's
    set_later = hx.SBend(0.0, 0.0, P_over_Q)
    set_later.set_angle(angle)
    set_later.set_K1L(K1L)
    built = hx.SBend(0.0, angle, P_over_Q)
    built.set_K1L(K1L)
    out = tracked(set_later, B)
    np.testing.assert_array_equal(out, tracked(built, B))
    # x' += 1000 angle (1 - P/Pc) - K1L P/Pc x, y' += K1L P/Pc y
    r = ref / B[:, 5]
    np.testing.assert_allclose(out[:, 1], B[:, 1] + 1000.0 * angle * (1.0 - r) - K1L * r * B[:, 0], rtol=1e-12,
                               atol=1e-12)
    np.testing.assert_allclose(out[:, 3], B[:, 3] + K1L * r * B[:, 2], rtol=1e-12, atol=1e-12)
    assert set_later.get_h() == 0.0 and set_later.get_angle() == angle
