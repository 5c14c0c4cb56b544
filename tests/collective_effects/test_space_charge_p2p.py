import numpy as np
import pytest

import halvex as hx

MP = 938.272088  # MeV/c^2
K = 694461572.063762  # 4 pi eps0 / e: e^2/mm^2 -> MeV/m


def bunchT(X, P=None, Q=1.0, N=1.0, mass=MP):
    """Bunch6dT at positions X (n, 3) mm with momenta P (n, 3) MeV/c."""
    X = np.atleast_2d(np.asarray(X, float))
    n = len(X)
    P = np.zeros((n, 3)) if P is None else np.broadcast_to(np.asarray(P, float), (n, 3))
    M = np.zeros((n, 9))
    M[:, 0], M[:, 2], M[:, 4] = X.T
    M[:, 1], M[:, 3], M[:, 5] = P.T
    M[:, 6], M[:, 7], M[:, 8] = mass, Q, N  # Q, N: numbers or one per particle
    return hx.Bunch6dT(M)


def coulomb_rest(X, Q, N, U=None):
    """Rest-frame pair force on one real particle, summed in a double loop (MeV/m)."""
    n = len(X)
    U = np.zeros((n, 3)) if U is None else U
    F = np.zeros((n, 3))
    for j in range(n):
        for k in range(n):
            if j != k:
                d = X[j] - X[k]
                F[j] += N[k] * Q[j] * Q[k] * (1 - U[j] @ U[k]) * d / np.linalg.norm(d) ** 3
    return F / K


def test_two_unit_charges_at_rest_repel_by_coulombs_law():
    F = hx.SpaceCharge_P2P().compute_force(bunchT([[0, 0, 0], [1, 0, 0]]))
    np.testing.assert_allclose(F, [[-1 / K, 0, 0], [1 / K, 0, 0]], rtol=1e-14, atol=0)
    # the population of the source multiplies only the force it exerts
    F = hx.SpaceCharge_P2P().compute_force(bunchT([[0, 0, 0], [1, 0, 0]], N=np.array([1.0, 1000.0])))
    np.testing.assert_allclose(F, [[-1000 / K, 0, 0], [1 / K, 0, 0]], rtol=1e-14, atol=0)


def test_force_falls_linearly_inside_dmin_and_is_continuous_there():
    p = hx.SpaceCharge_P2P()
    p.set_Dmin(0.5)
    assert p.get_Dmin() == 0.5
    f = lambda r: p.compute_force(bunchT([[0, 0, 0], [r, 0, 0]]))[1, 0]
    for r in (0.1, 0.25, 0.4):
        assert f(r) == pytest.approx(r / 0.5**3 / K, rel=1e-13)
    assert f(0.5) == pytest.approx(1 / 0.25 / K, rel=1e-13)
    assert f(0.5 * (1 + 1e-9)) == pytest.approx(1 / 0.25 / K, rel=1e-8)
    assert f(2.0) == pytest.approx(1 / 4.0 / K, rel=1e-13)


def test_newtons_third_law_and_double_loop_at_rest():
    rng = np.random.default_rng(3)
    n = 40
    X = rng.normal(0, 1.0, (n, 3))
    Q = rng.choice([-1.0, 1.0, 2.0], n)
    N = rng.uniform(0.5, 3.0, n)
    # small symmetric velocities: the mean momentum is zero, so the frame is the lab
    P = rng.normal(0, 20.0, (n // 2, 3))
    P = np.vstack([P, -P])
    E = np.sqrt(MP**2 + (P**2).sum(1))
    F = hx.SpaceCharge_P2P().compute_force(bunchT(X, P, Q=Q, N=N))
    np.testing.assert_allclose(F, coulomb_rest(X, Q, N, P / E[:, None]), rtol=1e-11, atol=1e-22)
    Fs = hx.SpaceCharge_P2P().compute_force(bunchT(X, Q=Q, N=N))
    np.testing.assert_allclose((N[:, None] * Fs).sum(0), 0.0, atol=1e-12 * np.abs(N[:, None] * Fs).max())


@pytest.mark.parametrize("Pz", [100.0, 3000.0, 1e5])
def test_boosted_bunch_feels_the_lorentz_transformed_rest_frame_field(Pz):
    rng = np.random.default_rng(5)
    X = rng.normal(0, [1.0, 0.7, 0.5], (30, 3))
    gamma = np.hypot(MP, Pz) / MP
    F = hx.SpaceCharge_P2P().compute_force(bunchT(X, [0, 0, Pz]))
    # rest frame: z stretched by gamma, charges at rest, Coulomb's law; the
    # lab force on a co-moving charge is E'_par along beta and E'_perp / gamma across
    Fr = coulomb_rest(X * [1, 1, gamma], np.ones(30), np.ones(30))
    np.testing.assert_allclose(F[:, 2], Fr[:, 2], rtol=1e-10, atol=1e-12 * np.abs(Fr).max())
    np.testing.assert_allclose(F[:, :2], Fr[:, :2] / gamma, rtol=1e-10, atol=1e-12 * np.abs(Fr).max())


def test_bunch6d_on_one_plane_feels_the_transverse_field_over_gamma():
    rng = np.random.default_rng(7)
    n, Pc = 25, 2000.0
    x, y = rng.normal(0, 1.0, n), rng.normal(0, 1.0, n)
    M = np.column_stack([x, np.zeros(n), y, np.zeros(n), np.zeros(n), np.full(n, Pc)])
    F = hx.SpaceCharge_P2P().compute_force(hx.Bunch6d(MP, n, 1.0, M))
    gamma = np.hypot(MP, Pc) / MP
    Fr = coulomb_rest(np.column_stack([x, y, np.zeros(n)]), np.ones(n), np.ones(n))
    np.testing.assert_allclose(F, Fr / gamma, rtol=1e-9, atol=1e-12 * np.abs(Fr).max())


def test_uncharged_particles_exert_and_feel_nothing():
    X = [[0, 0, 0], [1, 0, 0], [0, 2, 0], [0, 0, 3]]
    F = hx.SpaceCharge_P2P().compute_force(bunchT(X, Q=np.array([1.0, 1.0, 0.0, 1.0])))
    np.testing.assert_allclose(F[2], 0.0)  # Q = 0: no force on it...
    np.testing.assert_allclose(F[:2], coulomb_rest(np.array(X, float)[[0, 1, 3]], np.ones(3), np.ones(3))[:2],
                               rtol=1e-13)  # ...and none from it


def test_empty_and_single_particle_bunches():
    p = hx.SpaceCharge_P2P()
    assert p.compute_force(hx.Bunch6dT(np.zeros((0, 9)))).shape == (0, 0)
    np.testing.assert_array_equal(p.compute_force(bunchT([[1, 2, 3]])), [[0, 0, 0]])


def test_same_forces_for_every_thread_count():
    import _Halvex as H
    rng = np.random.default_rng(9)
    b = bunchT(rng.normal(0, 1, (200, 3)), [0, 0, 500.0])
    saved = H.cvar.number_of_threads
    try:
        H.cvar.number_of_threads = 1
        one = hx.SpaceCharge_P2P().compute_force(b)
        H.cvar.number_of_threads = min(4, H.cvar.max_number_of_threads)
        many = hx.SpaceCharge_P2P().compute_force(b)
    finally:
        H.cvar.number_of_threads = saved
    np.testing.assert_allclose(many, one, rtol=1e-12, atol=1e-15 * np.abs(one).max())
