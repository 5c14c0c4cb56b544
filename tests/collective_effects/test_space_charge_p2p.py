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


def along_s_bunch(rng, n=200):
    """Particles on one plane at arrival times 30 mm/c apart."""
    M = np.column_stack([rng.normal(0, 1, (n, 4)), rng.normal(0, 30, n), np.full(n, 500.0)])
    return hx.Bunch6d(MP, 1.0, 1.0, M)


@pytest.mark.parametrize("make", [lambda rng: bunchT(rng.normal(0, 1, (200, 3)), [0, 0, 500.0]), along_s_bunch],
                         ids=["volume", "along_s"])
def test_same_forces_for_every_thread_count(make):
    import _Halvex as H
    rng = np.random.default_rng(9)
    b = make(rng)
    saved = H.cvar.number_of_threads
    try:
        H.cvar.number_of_threads = 1
        one = hx.SpaceCharge_P2P().compute_force(b)
        H.cvar.number_of_threads = min(4, H.cvar.max_number_of_threads)
        many = hx.SpaceCharge_P2P().compute_force(b)
    finally:
        H.cvar.number_of_threads = saved
    np.testing.assert_allclose(many, one, rtol=1e-12, atol=1e-15 * np.abs(one).max())


# Protons at beta 0.1 through a 0.1 m drift, as a Lattice tracks them (along S)
# and as a Volume does with the same number of kicks.
PC_01 = MP * 0.1 / np.sqrt(0.99)  # MeV/c
E_CHARGE = 1.602176634e-19  # C


@pytest.fixture
def p2p_engine():
    """The pairwise engine as the global one, on one thread: a few hundred
    particles kicked thousands of times take longer to start workers than to sum."""
    saved = hx.cvar.SC_engine, hx.cvar.number_of_threads
    hx.cvar.SC_engine, hx.cvar.number_of_threads = hx.SpaceCharge_P2P(), 1
    yield
    hx.cvar.SC_engine, hx.cvar.number_of_threads = saved


def along_s_and_in_a_volume(M, kicks, columns):
    drift = hx.Drift(0.1)
    drift.set_sc_nsteps(kicks)
    line = hx.Lattice()
    line.append(drift)
    v = hx.Volume()
    v.set_s1(0.1)
    v.sc_dt_mm = 1000.0 / kicks  # the transit takes 1000 mm/c
    return (line.track(hx.Bunch6d(M)).get_phase_space(columns),
            v.track(hx.Bunch6d(M)).get_phase_space(columns))


def pair_deflection_from_energy(separation, N):
    """xp (mrad) and Pc (MeV/c) of either particle of a pair of macro-particles
    of N protons released 12 um apart at rest in the frame of PC_01, once they
    are `separation` (mm) apart: each real proton takes half the potential energy."""
    T = N * 1e-3 / K * (1 / 0.012 - 1 / separation) / 2  # MeV, rest frame
    p = np.sqrt((MP + T)**2 - MP**2)  # across the motion: the same in the lab
    Pc = np.sqrt((np.hypot(MP, PC_01) / MP * (MP + T))**2 - MP**2)
    return 1000 * p / np.sqrt(Pc**2 - p**2), Pc


# A pair 12 um apart with partners 400 mm away that put the mean time 8.3 mm/c
# off the pair's: along S the pair must push itself apart as it would at the
# mean time, never moved past itself, converging with the kicks like the volume.
@pytest.mark.parametrize("kicks, rtol_energy, rtol_volume", [(100, 0.04, 0.15), (400, 3e-3, 0.01), (2000, 2e-4, 1e-3)])
@pytest.mark.parametrize("t_pair", [-8.3, 0.0, 8.3])  # mm/c: ahead of, at and behind the mean time
def test_a_close_pair_off_the_mean_time_conserves_energy_along_s(t_pair, kicks, rtol_energy, rtol_volume, p2p_engine):
    M = np.zeros((4, 9))
    M[:, 5], M[:, 6], M[:, 7], M[:, 8] = PC_01, MP, 1.0, 1e-12 / E_CHARGE
    M[:, 0] = [-0.006, 0.006, 200.0, -200.0]
    M[:, 4] = [t_pair, t_pair, -t_pair, -t_pair]
    s, v = along_s_and_in_a_volume(M, kicks, "%x %xp %Pc")
    xp, Pc = pair_deflection_from_energy(s[1, 0] - s[0, 0], M[0, 8])
    np.testing.assert_allclose(s[:2, 1], [-xp, xp], rtol=rtol_energy)
    np.testing.assert_allclose(s[:2, 2] - PC_01, Pc - PC_01, rtol=2 * rtol_energy)
    np.testing.assert_allclose(s[:2, 1], v[:2, 1], rtol=rtol_volume)


# 300 protons of 1 nC, 1 mm and 30 mm/c rms: along S no particle is scattered
# beyond what the volume gives it (seed 3 sent one to 283 mrad, the volume 13).
@pytest.mark.parametrize("seed", [2, 3])
def test_a_bunch_halo_along_s_agrees_with_the_volume(seed, p2p_engine):
    n = 300
    rng = np.random.default_rng(seed)
    M = np.zeros((n, 9))
    M[:, [0, 2, 1, 3]] = rng.normal(0.0, 1.0, (n, 4))  # mm, mrad
    M[:, 4] = rng.normal(0.0, 30.0, n)  # mm/c
    M[:, 5] = PC_01 * (1 + rng.normal(0.0, 1e-3, n))
    M[:, 6], M[:, 7], M[:, 8] = MP, 1.0, 1e-9 / E_CHARGE / n
    s, v = along_s_and_in_a_volume(M, 400, "%xp %yp")
    ds, dv = np.abs(s - M[:, [1, 3]]), np.abs(v - M[:, [1, 3]])
    assert ds.max() == pytest.approx(dv.max(), rel=0.02)
    assert np.abs(s - v).max() < 0.05 * dv.max()
