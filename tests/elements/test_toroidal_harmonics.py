import math

import numpy as np
import pytest

import _Halvex
import halvex as hx
from field_checks import div_and_curl

mpmath = pytest.importorskip("mpmath")
INV_MU0 = 795.774715023846  # A/(T mm)


def potential(a, M00, C, x, y, z):
    """Phi (A) from its definition, with mpmath's Legendre functions of the second kind."""
    rho = math.hypot(x, y)
    d1, d2 = math.hypot(rho + a, z), math.hypot(rho - a, z)
    eta = math.log(d1 / d2)
    xi = math.copysign(math.acos(max(-1.0, min(1.0, (rho * rho + z * z - a * a) / (d1 * d2)))), z)
    phi = math.atan2(y, x)
    D = math.cosh(eta) - math.cos(xi)
    Mcc, Mcs, Msc, Mss = C
    s = 0.0
    for n in range(Mcc.shape[0]):
        for m in range(Mcc.shape[1]):
            # Q^m_(n-1/2) with the phase (-1)^m of type 3 removed
            Q = float(mpmath.re(mpmath.legenq(n - 0.5, m, math.cosh(eta), type=3))) * (-1) ** m
            T = (Mcc[n, m] * math.cos(n * xi) * math.cos(m * phi) + Mcs[n, m] * math.sin(n * xi) * math.cos(m * phi)
                 + Msc[n, m] * math.cos(n * xi) * math.sin(m * phi) + Mss[n, m] * math.sin(n * xi) * math.sin(m * phi))
            s += Q * T
    return M00 * phi + math.sqrt(D) * s


def make(seed):
    rng = np.random.default_rng(seed)
    C = [rng.normal(0, 100, (3, 3)) for _ in range(4)]
    t = hx.ToroidalHarmonics(0.5, 0.3)
    for name, M in zip(("Mcc", "Mcs", "Msc", "Mss"), C):
        getattr(t, "set_" + name)(M)
    t.M00 = 37.0
    return t, C


def test_focal_radius_and_line_current():
    t = hx.ToroidalHarmonics(0.5, 0.3)
    assert t.get_a() == pytest.approx(0.4, rel=1e-15)
    assert t.M00 == 0.0
    t.M00 = 50.0
    for x, y, z in [(100.0, 0.0, 30.0), (300.0, 400.0, -200.0)]:
        B = t.get_field(x, y, z, 0)[1]
        rho = math.hypot(x, y)
        Bphi = -50.0 / (INV_MU0 * rho)
        np.testing.assert_allclose(B, [-y / rho * Bphi, x / rho * Bphi, 0], rtol=1e-12, atol=1e-15)
    np.testing.assert_array_equal(t.get_field(0, 0, 50, 0)[1], [0, 0, 0])


@pytest.mark.parametrize("x, y, z", [(250.0, 100.0, 120.0), (-500.0, 300.0, -80.0)])
def test_field_is_minus_the_gradient_of_the_potential(x, y, z):
    t, C = make(3)
    a, h = 400.0, 1e-3
    grad = []
    for d in np.eye(3) * h:
        p = np.array([x, y, z])
        grad.append((potential(a, 37.0, C, *(p + d)) - potential(a, 37.0, C, *(p - d))) / (2 * h))
    B = t.get_field(x, y, z, 0)[1]
    np.testing.assert_allclose(B, -np.array(grad) / INV_MU0, rtol=1e-6, atol=1e-9 * np.abs(B).max())


@pytest.mark.parametrize("x, y, z", [(250.0, 100.0, 120.0), (-500.0, 300.0, -80.0), (100.0, -50.0, 10.0)])
def test_field_is_free_of_divergence_and_curl(x, y, z):
    t, _ = make(5)
    div, curl, scale = div_and_curl(t, x, y, z)
    assert abs(div) < 1e-6 * scale and np.abs(curl).max() < 1e-6 * scale


def test_missing_coefficients_count_as_zero_and_singularities_lose():
    t = hx.ToroidalHarmonics(0.5, 0.3)
    t.set_Mcc(np.array([[1.0, 2.0], [3.0, 4.0]]))
    t.set_Msc(np.array([[5.0]]))
    B = t.get_field(200.0, 100.0, 50.0, 0)[1]
    assert np.all(np.isfinite(B))
    Bm = t.get_field(200.0, 100.0, -50.0, 0)[1]  # cosines of n xi only: Bz odd, Bx, By even
    np.testing.assert_allclose(Bm, [B[0], B[1], -B[2]], rtol=1e-9)
    E, _ = t.get_field(400.0, 0.0, 0.0, 0)  # the focal ring
    assert math.isnan(E[0])


def test_matrix_members():
    t = hx.ToroidalHarmonics(0.5, 0.3)
    assert _Halvex.ToroidalHarmonics_Mcc_get(t).shape == (0, 0)
    t.set_Mcc(np.array([1.0, 2.0, 3.0]))
    got = _Halvex.ToroidalHarmonics_Mcc_get(t)
    assert got.shape == (1, 3)
    got[0, 0] = 9
    assert _Halvex.ToroidalHarmonics_Mcc_get(t)[0, 0] == 1.0
    with pytest.raises(TypeError) as e:
        _Halvex.ToroidalHarmonics_Mcc_set(t, np.zeros((2, 2)))
    assert str(e.value) == "in method 'ToroidalHarmonics_Mcc_set', argument 2 of type 'MatrixNd'"
