import numpy as np
import pytest

import _Halvex as H
import halvex as hx

MP = 938.272088  # MeV/c^2
EPS0 = 8.8541878128e-12  # F/m
QE = 1.602176634e-19  # C
C = 299792458.0  # m/s


def bunchT(X, Pz=0.0, N=1.0):
    X = np.asarray(X, float)
    M = np.zeros((len(X), 9))
    M[:, 0], M[:, 2], M[:, 4] = X.T
    M[:, 5], M[:, 6], M[:, 7], M[:, 8] = Pz, MP, 1.0, N
    return hx.Bunch6dT(M)


def lattice_sphere(a, spacing):
    g = np.arange(-a, a + spacing / 2, spacing)
    X = np.array(np.meshgrid(g, g, g, indexing="ij")).reshape(3, -1).T
    return X[(X**2).sum(1) <= a * a]


def coulomb(Q, r_mm):  # V/m of Q elementary charges at r mm
    return Q * QE / (4 * np.pi * EPS0 * (r_mm * 1e-3) ** 2)


@pytest.mark.parametrize("nodes, tol", [(16, 0.06), (32, 0.03)])
def test_uniform_sphere_at_rest(nodes, tol):
    a, Nmacro = 1.0, 1e5
    X = lattice_sphere(a, 0.08)
    Q = len(X) * Nmacro
    f = hx.SpaceCharge_Field(bunchT(X, N=Nmacro), nodes, nodes, nodes)
    r = np.linspace(0.1, 0.7, 7)
    Ex = np.array([np.ravel(f.get_field(x, 0.0, 0.0, 0.0)[0])[0] for x in r])
    slope = np.polyfit(r, Ex, 1)[0]
    expected = Q * QE / (4 * np.pi * EPS0 * (a * 1e-3) ** 3) * 1e-3  # V/m per mm
    assert slope == pytest.approx(expected, rel=tol)
    # beyond two box sizes: the point charge; no dipole (expanded about the
    # centroid), no quadrupole (cubic symmetry); the lattice's l = 4 term is
    # below 1e-4 of the charge's field there
    for p in ([5.0, 0, 0], [0, -4.0, 3.0], [3.0, 3.0, -3.0]):
        E, B = f.get_field(*p, 0.0)
        rr = np.linalg.norm(p)
        np.testing.assert_allclose(E.ravel(), coulomb(Q, rr) * np.array(p) / rr, rtol=1e-4,
                                   atol=1e-8 * coulomb(Q, rr))
        np.testing.assert_allclose(B.ravel(), 0.0, atol=1e-20)
    assert f.get_length() == 0.0


def test_far_field_times_charge_is_the_pairwise_force_on_a_probe():
    rng = np.random.default_rng(11)
    X = rng.uniform(-1, 1, (300, 3)) * [1.0, 0.5, 2.0]
    f = hx.SpaceCharge_Field(bunchT(X, N=1e4), 16, 16, 16)
    # far enough that the fifth-order expansion is good to ~(2.3/12)^6
    probes = np.array([[12.0, 1.0, 0.5], [-2.0, 10.0, -12.0], [0.3, -0.2, 20.0]])
    Xp = np.vstack([X, probes])
    M = np.zeros((len(Xp), 9))
    M[:, 0], M[:, 2], M[:, 4] = Xp.T
    M[:, 6], M[:, 7] = MP, 1.0
    M[:, 8] = np.r_[np.full(len(X), 1e4), np.zeros(len(probes))]
    F = hx.SpaceCharge_P2P().compute_force(hx.Bunch6dT(M))[len(X):]  # MeV/m on each probe (N = 0)
    for p, Fp in zip(probes, F):
        E = f.get_field(*p, 0.0)[0].ravel()
        np.testing.assert_allclose(E * 1e-6, Fp, rtol=1e-4, atol=1e-6 * np.abs(Fp).max())


@pytest.mark.parametrize("Pz", [300.0, 5000.0])
def test_bunch_without_velocity_spread_has_b_equal_beta_cross_e_over_c(Pz):
    rng = np.random.default_rng(12)
    X = rng.normal(0, [1.0, 1.0, 1.5], (400, 3))
    f = hx.SpaceCharge_Field(bunchT(X, Pz=Pz, N=1e4), 12, 12, 12)
    beta = np.array([0, 0, Pz / np.hypot(MP, Pz)])
    for p in ([0.3, -0.2, 0.1], [1.0, 0.5, -0.5], [9.0, 2.0, 1.0], [0.5, -8.0, 6.0]):
        E, B = f.get_field(*p, 0.0)
        np.testing.assert_allclose(B.ravel(), np.cross(beta, E.ravel()) / C, rtol=1e-9,
                                   atol=1e-12 * np.abs(E).max() / C)


def test_ultra_relativistic_slice_is_a_line_charge_per_slab():
    gamma, Nz = 2e4, 16
    Pz = MP * np.sqrt(gamma**2 - 1)
    z = np.linspace(-1.0, 1.0, 101)
    X = np.column_stack([np.zeros_like(z), np.zeros_like(z), z])
    Nmacro = 1e6
    f = hx.SpaceCharge_Field(bunchT(X, Pz=Pz, N=Nmacro), 8, 8, Nz)
    L = 1.1 * 2.0
    z0, hz = -L / 2, L / (Nz - 1)
    slab = np.floor((z - z0) / hz + 0.5).astype(int)  # halves up: no particle sits on a half
    beta = Pz / np.hypot(MP, Pz)
    for j in (3, 7, 12):
        Qj = Nmacro * np.count_nonzero(slab == j)
        for r in (2.0, 5.0):
            E, B = f.get_field(r, 0.0, z0 + j * hz, 0.0)
            line = Qj * QE / (hz * 1e-3) / (2 * np.pi * EPS0 * r * 1e-3)
            np.testing.assert_allclose(E.ravel(), [line, 0, 0], rtol=1e-10, atol=1e-12 * line)
            np.testing.assert_allclose(B.ravel(), [0, beta * line / C, 0], rtol=1e-10, atol=1e-20)
    # beyond the outer slabs the slice adds nothing
    np.testing.assert_array_equal(f.get_field(3.0, 0.0, 5.0, 0.0)[0].ravel(), 0.0)


def test_charge_density_and_velocity_queries():
    X = lattice_sphere(1.0, 0.2)
    f = hx.SpaceCharge_Field(bunchT(X, Pz=100.0, N=10.0), 8, 8, 8)
    assert f.get_Q(5.0, 0.0, 0.0) == 0.0
    np.testing.assert_array_equal(f.get_V(5.0, 0.0, 0.0), np.zeros((3, 1)))
    beta = 100.0 / np.hypot(MP, 100.0)
    np.testing.assert_allclose(f.get_V(0.0, 0.0, 0.0).ravel(), [0, 0, beta], rtol=1e-12)
    assert f.get_Q(0.0, 0.0, 0.0) > 0.0
