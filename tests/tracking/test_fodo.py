"""A FODO cell against thick-lens matrices written out here."""
import numpy as np
import pytest

import halvex as hx

PQ, MP = 1000.0, 938.272  # MeV/c, MeV/c^2
CELL = [("drift", 1.0, 0.0), ("quad", 0.5, 1.2), ("drift", 1.0, 0.0), ("quad", 0.5, -1.2)]


def thick(kind, L, K1):
    if kind == "drift" or K1 == 0:
        return np.array([[1.0, L], [0.0, 1.0]])
    k = np.sqrt(abs(K1))
    if K1 > 0:
        return np.array([[np.cos(k * L), np.sin(k * L) / k], [-k * np.sin(k * L), np.cos(k * L)]])
    return np.array([[np.cosh(k * L), np.sinh(k * L) / k], [k * np.sinh(k * L), np.cosh(k * L)]])


def cell(plane=1):
    line = hx.Lattice()
    for kind, L, K1 in CELL:
        line.append(hx.Drift(L) if kind == "drift" else hx.Quadrupole(L, PQ, K1))
    maps = [thick(kind, L, plane * K1) for kind, L, K1 in CELL]
    return line, maps


def test_one_cell_equals_the_matrix_product():
    line, maps = cell()
    M = np.linalg.multi_dot(maps[::-1])
    cos_mu = 0.5 * np.trace(M)
    assert cos_mu == pytest.approx(0.685235, abs=5e-7)
    assert np.degrees(np.arccos(cos_mu)) == pytest.approx(46.746, abs=5e-4)
    assert M[0, 1] / np.sin(np.arccos(cos_mu)) == pytest.approx(2.7586, abs=5e-5)
    X = np.array([[1.0, 0.0], [0.0, 1.0], [-0.7, 0.4]])  # mm, mrad
    B = np.zeros((3, 6))
    B[:, 0:2], B[:, 2:4], B[:, 5] = X, X[:, ::-1], PQ
    out = line.track(hx.Bunch6d(MP, 1.0, 1.0, B)).get_phase_space("%x %xp %y %yp")
    My = np.linalg.multi_dot(cell(-1)[1][::-1])
    np.testing.assert_allclose(out[:, 0:2], X @ M.T, rtol=0, atol=1e-12)
    np.testing.assert_allclose(out[:, 2:4], X[:, ::-1] @ My.T, rtol=0, atol=1e-12)


def test_periodic_twiss_matches_the_transport_table():
    line, maps = cell()
    M = np.linalg.multi_dot(maps[::-1])
    mu = np.arccos(0.5 * np.trace(M))
    beta, alpha = M[0, 1] / np.sin(mu), (M[0, 0] - M[1, 1]) / (2 * np.sin(mu))
    emit = 1.0  # mm mrad
    sigma = emit * np.array([[beta, -alpha], [-alpha, (1 + alpha**2) / beta]])
    rng = np.random.default_rng(3)
    u = rng.standard_normal((20000, 2))
    u -= u.mean(axis=0)
    u = u @ np.linalg.inv(np.linalg.cholesky(np.cov(u.T, bias=True))).T  # unit covariance exactly
    X = u @ np.linalg.cholesky(sigma).T
    B = np.zeros((len(X), 6))
    B[:, 0:2], B[:, 5] = X, PQ
    line.track(hx.Bunch6d(MP, 1.0, 1.0, B))
    table = line.get_transport_table("%S %beta_x %alpha_x")
    expected, S, s = [beta], [0.0], sigma
    for T, (_, L, _) in zip(maps, CELL):
        s = T @ s @ T.T
        expected.append(s[0, 0] / emit)
        S.append(S[-1] + L)
    np.testing.assert_allclose(table[:, 0], S, atol=1e-12)
    np.testing.assert_allclose(table[:, 1], expected, rtol=1e-9)
    assert table[-1, 1] == pytest.approx(beta, rel=1e-9) and table[-1, 2] == pytest.approx(alpha, abs=1e-9)
