import numpy as np
import pytest
from scipy.special import elliprd

import _Halvex as H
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
    M[:, 6], M[:, 7], M[:, 8] = mass, Q, N
    return hx.Bunch6dT(M)


def lattice_ellipsoid(a, b, c, step):
    """Nodes of a cubic lattice inside the ellipsoid: a nearly noise-free uniform charge."""
    g = np.arange(-1.0, 1.0 + 1e-12, step)
    X = np.array(np.meshgrid(g * a, g * b, g * c, indexing="ij")).reshape(3, -1).T
    X = X[((X / [a, b, c]) ** 2).sum(1) <= 1.0]
    return X + 1e-7 * np.array([1.0, 2.0, 3.0])  # off the symmetry planes of the mesh


def rel_rms(F, G):
    return np.sqrt(np.mean((F - G) ** 2) / np.mean(G**2))


def gaussian(n, sigma, seed):
    return np.random.default_rng(seed).normal(0.0, sigma, (n, 3))


@pytest.mark.parametrize("axes", [(1.0, 1.0, 1.0), (1.0, 0.6, 1.8)])
def test_uniform_ellipsoid_at_rest_has_the_linear_interior_field(axes):
    a, b, c = axes
    X = lattice_ellipsoid(a, b, c, 1 / 14)
    Q = 1e8  # e in the whole ellipsoid
    F = hx.SpaceCharge_PIC_FreeSpace(16, 16, 16).compute_force(bunchT(X, N=Q / len(X)))
    # E_i = Q x_i R_D(others, a_i^2) / (4 pi eps0), Carlson's symmetric integral
    k = [elliprd(b * b, c * c, a * a), elliprd(c * c, a * a, b * b), elliprd(a * a, b * b, c * c)]
    Fth = Q * X * k / K
    inner = ((X / axes) ** 2).sum(1) < 0.6**2
    assert rel_rms(F[inner], Fth[inner]) < 0.02


@pytest.mark.parametrize("flat", [0, 1, 2])
def test_flat_uniform_ellipse_has_the_linear_in_plane_field_and_none_across(flat):
    # the uniform ellipsoid squashed to zero thickness: the same linear field
    # in the plane with that semi-axis 0, and none across it by symmetry
    axes = np.array([1.0, 0.6, 1.8])
    X = lattice_ellipsoid(*axes, 1 / 14)
    X[:, flat] = 0.0
    Q = 1e8
    F = hx.SpaceCharge_PIC_FreeSpace(16, 16, 16).compute_force(bunchT(X, N=Q / len(X)))
    a, b, c = np.where(np.arange(3) == flat, 0.0, axes)
    k = [elliprd(b * b, c * c, a * a), elliprd(c * c, a * a, b * b), elliprd(a * a, b * b, c * c)]
    k[flat] = 0.0
    Fth = Q * X * k / K
    inner = ((np.delete(X, flat, 1) / np.delete(axes, flat)) ** 2).sum(1) < 0.6**2
    assert rel_rms(F[inner], Fth[inner]) < 0.04
    assert np.abs(F[:, flat]).max() < 1e-9 * np.abs(Fth).max()


@pytest.mark.parametrize("engine", [
    lambda: hx.SpaceCharge_PIC_FreeSpace(16, 16, 16),
    lambda: hx.SpaceCharge_PIC_LongCylinder(16, 16, 16, 1000.0),
    lambda: hx.SpaceCharge_PIC_HorizontalPlates(16, 16, 16, 1000.0),
], ids=["free", "cylinder", "plates"])
def test_bunch_flat_in_y_gains_no_vertical_momentum_along_s_or_in_a_volume(engine):
    # a close pair and two far partners, all at y = 0: nothing can push them off it
    pc = MP * 0.1 / np.sqrt(0.99)
    M = np.zeros((4, 9))
    M[:, 5], M[:, 6], M[:, 7], M[:, 8] = pc, MP, 1.0, 1e-12 / 1.602176634e-19
    M[:, 0] = [-0.006, 0.006, 200.0, -200.0]
    M[:, 4] = [8.3, 8.3, -8.3, -8.3]
    saved = hx.cvar.SC_engine
    try:
        hx.cvar.SC_engine = engine()
        d = hx.Drift(0.1)
        d.set_sc_nsteps(100)
        line = hx.Lattice()
        line.append(d)
        V = hx.Volume()
        V.add(hx.Drift(0.1), 0, 0, 0)
        V.sc_dt_mm = 1.0
        for out in (line.track(hx.Bunch6d(M)), V.track(hx.Bunch6d(M))):
            yp = out.get_phase_space("%y %yp")
            assert np.abs(yp).max() < 1e-9
    finally:
        hx.cvar.SC_engine = saved


def test_outside_a_sphere_the_field_is_coulombs():
    X = lattice_ellipsoid(1.0, 1.0, 1.0, 1 / 10)
    Q = 1e8
    # the last eight, uncharged in effect, only widen the mesh past the probes
    probes = np.array([[2.2, 0, 0], [0, -2.2, 0], [0, 0, 2.0], [1.5, 1.5, 1.0], [-1.5, 0.5, -1.2]])
    corners = 3.0 * np.array(np.meshgrid([-1, 1], [-1, 1], [-1, 1])).reshape(3, -1).T
    N = np.concatenate([np.full(len(X), Q / len(X)), np.full(len(probes) + 8, 1e-9)])
    F = hx.SpaceCharge_PIC_FreeSpace(16, 16, 16).compute_force(bunchT(np.vstack([X, probes, corners]), N=N))
    F = F[len(X):len(X) + len(probes)]
    r = np.linalg.norm(probes, axis=1)
    Fth = Q * probes / r[:, None] ** 3 / K
    np.testing.assert_allclose(F, Fth, rtol=0, atol=0.03 * np.abs(Fth).max())


@pytest.mark.parametrize("Pz", [0.0, 2000.0, 9000.0])
@pytest.mark.parametrize("in_time", [True, False])
def test_long_round_beam_feels_lambda_r_over_gamma_squared(Pz, in_time):
    # a fixed lab distribution: transverse force q lambda r / (2 pi eps0 a^2 gamma^2)
    a, ell, Q = 1.0, 40.0, 1e9
    rng = np.random.default_rng(11)
    n = 20000
    r, phi = a * np.sqrt(rng.uniform(size=n)), rng.uniform(0, 2 * np.pi, n)
    z = np.linspace(-ell / 2, ell / 2, n)
    X = np.column_stack([r * np.cos(phi), r * np.sin(phi), z])
    gamma = np.hypot(MP, Pz) / MP
    if in_time:
        F = hx.SpaceCharge_PIC_FreeSpace(16, 16, 16).compute_force(bunchT(X, [0, 0, Pz], N=Q / n))
    else:
        if Pz == 0.0:
            pytest.skip("a bunch in space coordinates moves")
        beta = Pz / np.hypot(MP, Pz)
        M = np.column_stack([X[:, 0], np.zeros(n), X[:, 1], np.zeros(n), -X[:, 2] / beta, np.full(n, Pz)])
        F = hx.SpaceCharge_PIC_FreeSpace(16, 16, 16).compute_force(hx.Bunch6d(MP, Q, 1.0, M))
    mid = np.abs(z) < ell / 4
    Fth = 2 * Q / ell * X[:, :2] / (a * a * gamma**2 * K)
    assert rel_rms(F[mid, :2], Fth[mid]) < 0.05


@pytest.mark.parametrize("in_time", [True, False])
def test_pic_agrees_with_the_pairwise_engine_on_a_gaussian_bunch(in_time):
    n, Pz = 4000, 1500.0
    X = gaussian(n, [1.0, 0.7, 2.0], 5)
    if in_time:
        bunch = bunchT(X, [0, 0, Pz], N=1e7 / n)
    else:
        beta = Pz / np.hypot(MP, Pz)
        M = np.column_stack([X[:, 0], np.zeros(n), X[:, 1], np.zeros(n), -X[:, 2] / beta, np.full(n, Pz)])
        bunch = hx.Bunch6d(MP, 1e7, 1.0, M)
    p2p = hx.SpaceCharge_P2P()
    p2p.set_Dmin(0.5)  # soften close encounters towards the mesh resolution
    Fp = p2p.compute_force(bunch)
    F = hx.SpaceCharge_PIC_FreeSpace(16, 16, 16).compute_force(bunch)
    core = (np.abs(X) < 2 * np.array([1.0, 0.7, 2.0])).all(1)
    assert rel_rms(F[core], Fp[core]) < 0.2  # the pairs' graininess dominates
    # the linear focusing strengths, where the graininess averages out
    slope = lambda G: (G[core] * X[core]).sum(0) / (X[core] ** 2).sum(0)
    np.testing.assert_allclose(slope(F), slope(Fp), rtol=0.1)  # 16 nodes over 6 sigma


def test_forces_at_rest_conserve_momentum():
    X = gaussian(6000, [1.0, 1.0, 1.5], 9)
    F = hx.SpaceCharge_PIC_FreeSpace(16, 16, 16).compute_force(bunchT(X, N=1e3))
    assert np.abs(F.sum(0)).max() < 0.01 * np.abs(F).sum(0).max()


@pytest.mark.parametrize("spread", [0.0, 20.0])  # MeV/c: one velocity, or currents in every slice
def test_same_forces_at_one_and_four_threads(spread):
    X = gaussian(3000, [1.0, 0.5, 2.0], 2)
    P = np.array([0, 0, 500.0]) + np.random.default_rng(3).normal(0.0, spread, (3000, 3))
    bunch = bunchT(X, P, N=1e4)
    saved = H.cvar.number_of_threads
    try:
        out = []
        for threads in (1, 4):
            H.cvar.number_of_threads = threads
            e = hx.SpaceCharge_PIC_FreeSpace(16, 16, 16)
            e.set_velocity_slices(3)
            out.append(e.compute_force(bunch))
    finally:
        H.cvar.number_of_threads = saved
    np.testing.assert_allclose(out[0], out[1], rtol=1e-10, atol=1e-12 * np.abs(out[0]).max())


@pytest.mark.parametrize("slopes", [0.0, 1.0])  # mrad: one velocity, or four potentials after the first kick
def test_drift_with_space_charge_tracks_to_the_same_bits_at_any_thread_count(slopes):
    # Staging, boost, blocked deposit, gather and kicks all split the bunch
    # by thread; none of it may show in the result.
    rng = np.random.default_rng(8)
    n = 4000
    M = np.zeros((n, 9))
    M[:, [0, 2, 4]] = rng.normal(0.0, [1.0, 1.0, 4.0], (n, 3))
    M[:, [1, 3]] = rng.normal(0.0, slopes, (n, 2))
    M[:, 5], M[:, 6], M[:, 7], M[:, 8] = 1000.0, MP, 1.0, 1e6
    drift = hx.Drift(0.5)
    drift.set_sc_nsteps(3)
    line = hx.Lattice()
    line.append(drift)
    engine = hx.SpaceCharge_PIC_FreeSpace(16, 16, 16)
    saved = H.cvar.number_of_threads, H.cvar.SC_engine
    try:
        H.cvar.SC_engine = engine
        out = []
        for threads in sorted({1, 2, 3, min(8, H.cvar.max_number_of_threads)}):
            H.cvar.number_of_threads = threads
            out.append(line.track(hx.Bunch6d(M)).get_phase_space("%x %xp %y %yp %t %Pc"))
    finally:
        H.cvar.number_of_threads, H.cvar.SC_engine = saved
    assert np.abs(out[0][:, 1] - M[:, 1]).max() > 1e-6  # the kicks did something
    for o in out[1:]:
        np.testing.assert_array_equal(o, out[0])


def test_charges_moving_alike_in_the_slice_frame_carry_their_currents():
    # The uncharged half sets the frame (the slice velocity weighs N), the
    # charged half moves through it at one velocity: its currents are the
    # charge times that velocity. Nudging one charged particle off it makes
    # the engine solve every current on its own; the forces must not change.
    n = 4000
    X = gaussian(n, [1.0, 0.8, 1.5], 21)
    charged = np.arange(n) < n // 2
    P = np.where(charged[:, None], [60.0, -40.0, 1000.0], [300.0, 0.0, 800.0])
    Q, N = np.where(charged, 1.0, 0.0), np.where(charged, 1e4, 1e6)
    e = hx.SpaceCharge_PIC_FreeSpace(16, 16, 16)
    F = e.compute_force(bunchT(X, P, Q, N))
    P[0, 0] *= 1 + 1e-12
    np.testing.assert_allclose(e.compute_force(bunchT(X, P, Q, N)), F, rtol=0, atol=1e-10 * np.abs(F).max())
    assert not F[~charged].any() and np.abs(F[charged]).min() > 0


@pytest.mark.parametrize("spread", [0.0, 20.0])  # MeV/c: charge alone, or charge and currents
def test_forces_follow_the_particles_when_the_bunch_is_reordered(spread):
    # large enough that the deposit is split into blocks: reordering moves
    # particles between them, and a block lost or counted twice would show
    n = 100000
    rng = np.random.default_rng(8)
    X = rng.normal(0.0, [1.0, 0.6, 2.0], (n, 3))
    P = np.array([0, 0, 700.0]) + rng.normal(0.0, spread, (n, 3))
    e = hx.SpaceCharge_PIC_FreeSpace(16, 16, 16)
    F = e.compute_force(bunchT(X, P, N=1e3))
    order = rng.permutation(n)
    G = np.empty_like(F)
    G[order] = e.compute_force(bunchT(X[order], P[order], N=1e3))
    np.testing.assert_allclose(G, F, rtol=0, atol=1e-12 * np.abs(F).max())


def test_two_particles_feel_opposite_forces():
    M = np.zeros((2, 6))
    M[:, 0] = [0.0, 1.0]
    M[:, 5] = 100.0
    b = hx.Bunch6d(MP, 2.0, -1.0, M)
    F0 = hx.SpaceCharge_PIC_FreeSpace(8, 8, 8).compute_force(b)
    assert F0[0, 0] == pytest.approx(-F0[1, 0])


# Cathode mirror --------------------------------------------------------------

def test_mirror_at_rest_pulls_a_small_sphere_by_its_image():
    # uniform spheres act on each other as point charges: the image sphere at -d
    d, s, Q = 1.0, 0.4, 1e8
    X = lattice_ellipsoid(s, s, s, 1 / 10) + [0, 0, d]
    e = hx.SpaceCharge_PIC_FreeSpace(16, 16, 32)
    e.set_mirror(0.0)
    F = e.compute_force(bunchT(X, N=Q / len(X)))
    assert F[:, 2].mean() == pytest.approx(-Q / (K * (2 * d) ** 2), rel=0.03)
    np.testing.assert_allclose(F[:, :2].mean(0), 0.0, atol=1e-3 * Q / (K * 4 * d * d))


def test_far_mirror_changes_nothing_and_particles_behind_it_are_marked():
    X = gaussian(500, [1.0, 1.0, 1.0], 3)
    free = hx.SpaceCharge_PIC_FreeSpace(16, 16, 16)
    e = hx.SpaceCharge_PIC_FreeSpace(16, 16, 16)
    e.set_mirror(-0.1)  # 100 mm behind a bunch of ~6 mm
    b = bunchT(X, [0, 0, 50.0], N=1e3)
    # only the rounding of the shift into the mirror frame differs
    np.testing.assert_allclose(e.compute_force(b), free.compute_force(b), rtol=1e-9, atol=0)
    # the bunch reaching behind a plane in its middle: the rows behind turn NaN
    e.set_mirror(0.0)
    F = e.compute_force(b)
    behind = X[:, 2] < 0
    assert np.isnan(F[behind]).all() and np.isfinite(F[~behind]).all()
    # a bunch in space coordinates ignores the mirror
    M = np.column_stack([X[:, 0], np.zeros(500), X[:, 1], np.zeros(500), X[:, 2], np.full(500, 50.0)])
    b6 = hx.Bunch6d(MP, 1e3, 1.0, M)
    np.testing.assert_array_equal(e.compute_force(b6), free.compute_force(b6))


def test_turning_bunch_and_mirror_together_turns_the_forces():
    X = gaussian(800, [0.5, 0.5, 1.0], 4) + [0, 0, 3.0]
    Pz = MP * np.sqrt(8.0)  # gamma = 3
    P = np.tile([0, 0, Pz], (800, 1)) + np.random.default_rng(1).normal(0, 5.0, (800, 3))
    e = hx.SpaceCharge_PIC_FreeSpace(16, 16, 16)
    e.set_mirror(0.0)
    F = e.compute_force(bunchT(X, P, N=1e4))
    # about y by +90 degrees: z -> x, x -> -z
    Ry = np.array([[0, 0, 1], [0, 1, 0], [-1, 0, 0]], float)
    t = hx.SpaceCharge_PIC_FreeSpace(16, 16, 16)
    t.set_mirror(0, 0, 0, 0, 0, np.pi / 2)
    Ft = t.compute_force(bunchT(X @ Ry.T, P @ Ry.T, N=1e4))
    np.testing.assert_allclose(Ft, F @ Ry.T, rtol=0, atol=1e-6 * np.abs(F).max())


# Conducting cylinder and plates ----------------------------------------------

def test_wide_cylinder_and_plates_equal_free_space():
    X = gaussian(2000, [1.0, 0.8, 1.5], 6)
    b = bunchT(X, [0, 0, 300.0], N=1e4)
    Ff = hx.SpaceCharge_PIC_FreeSpace(16, 16, 16).compute_force(b)
    for e in (hx.SpaceCharge_PIC_LongCylinder(16, 16, 16, 1.0), hx.SpaceCharge_PIC_HorizontalPlates(16, 16, 16, 1.0)):
        np.testing.assert_allclose(e.compute_force(b), Ff, rtol=0, atol=1e-3 * np.abs(Ff).max())


def test_long_round_beam_in_a_cylinder_keeps_its_transverse_force():
    a, ell, Q, n = 1.0, 40.0, 1e9, 20000
    rng = np.random.default_rng(12)
    r, phi = a * np.sqrt(rng.uniform(size=n)), rng.uniform(0, 2 * np.pi, n)
    z = np.linspace(-ell / 2, ell / 2, n)
    X = np.column_stack([r * np.cos(phi), r * np.sin(phi), z])
    b = bunchT(X, N=Q / n)
    Ff = hx.SpaceCharge_PIC_FreeSpace(16, 16, 16).compute_force(b)
    Fc = hx.SpaceCharge_PIC_LongCylinder(16, 16, 16, 0.003).compute_force(b)
    mid = np.abs(z) < ell / 4
    assert rel_rms(Fc[mid, :2], Ff[mid, :2]) < 0.02
    # a wall at 3 mm pulls the longitudinal field of the ends much closer in
    assert np.abs(Fc[:, 2]).max() < np.abs(Ff[:, 2]).max()


def test_plates_add_the_images_of_a_charge_on_the_mid_plane():
    # a small sphere at the origin and uncharged probes on the y axis
    X = lattice_ellipsoid(0.3, 0.3, 0.3, 1 / 8)
    Q, g = 1e8, 2.0
    probes = np.array([[0, 1.0, 0], [0, -1.5, 0], [0, 1.5, 0.5]])
    corners = 1.8 * np.array(np.meshgrid([-1, 1], [-1, 1], [-1, 1])).reshape(3, -1).T
    N = np.concatenate([np.full(len(X), Q / len(X)), np.full(len(probes) + 8, 1e-9)])
    b = bunchT(np.vstack([X, probes, corners]), N=N)
    F = hx.SpaceCharge_PIC_HorizontalPlates(16, 16, 16, g / 1000).compute_force(b)[len(X):len(X) + 3]
    # images at y = 2 j g with charge (-1)^j, summed far past convergence
    j = np.concatenate([np.arange(-20000, 0), np.arange(1, 20001)])
    src = np.column_stack([np.zeros(len(j)), 2 * j * g, np.zeros(len(j))])
    qs = (-1.0) ** np.abs(j)
    Fth = np.array([Q * p / np.linalg.norm(p) ** 3 + Q * (qs[:, None] * (p - src)
                    / (np.linalg.norm(p - src, axis=1) ** 3)[:, None]).sum(0) for p in probes]) / K
    np.testing.assert_allclose(F, Fth, rtol=0, atol=0.02 * np.abs(Fth).max())
    # the images weaken the field against free space by a visible amount
    Ff = hx.SpaceCharge_PIC_FreeSpace(16, 16, 16).compute_force(b)[len(X):len(X) + 3]
    assert np.abs(Ff - Fth).max() > 0.1 * np.abs(Fth).max()


# Settings and Python face ---------------------------------------------------

def test_new_engine_settings_and_round_trips():
    e = hx.SpaceCharge_PIC_FreeSpace(8, 8, 8)
    m = e.get_mirror()
    assert m.shape == (1, 7) and np.isnan(m[0, :3]).all() and list(m[0, 3:]) == [1, 0, 0, 0]
    assert e.get_velocity_slices() == 1 and e.get_smooth() == 0.0
    e.set_velocity_slices(0)
    assert e.get_velocity_slices() == 1
    e.set_velocity_slices(5)
    assert e.get_velocity_slices() == 5
    e.set_smooth(1)
    assert e.get_smooth() == 1.0


@pytest.mark.parametrize("args, expected", [
    ((0.5,), [0, 0, 500, 1, 0, 0, 0]),
    ((np.array([0.5]),), [0, 0, 500, 1, 0, 0, 0]),
    ((0, 0, 0.5), [0, 0, 500, 1, 0, 0, 0]),
    ((1,), [0, 0, 1000, 1, 0, 0, 0]),
    ((0.001, 0.002, 0.003, 0, 0, 0), [1, 2, 3, 1, 0, 0, 0]),
    ((0, 0, 0, 0.4, 0, 0), [0, 0, 0, np.cos(0.2), 0, 0, np.sin(0.2)]),  # about z
    ((0, 0, 0, 0, 0.4, 0), [0, 0, 0, np.cos(0.2), np.sin(0.2), 0, 0]),  # about x
    ((0, 0, 0, 0, 0, 0.4), [0, 0, 0, np.cos(0.2), 0, np.sin(0.2), 0]),  # about y
    ((np.array([7.0, 8, 9, 0.6, 0.8, 0, 0]),), [7, 8, 9, 0.6, 0.8, 0, 0]),
])
def test_mirror_forms(args, expected):
    e = hx.SpaceCharge_PIC_FreeSpace(8, 8, 8)
    e.set_mirror(*args)
    np.testing.assert_allclose(e.get_mirror(), [expected], rtol=1e-15, atol=1e-15)
    other = hx.SpaceCharge_PIC_LongCylinder_T(8, 8, 8)
    other.set_mirror(e.get_mirror())
    np.testing.assert_array_equal(other.get_mirror(), e.get_mirror())


@pytest.mark.parametrize("bad", [np.zeros(0), np.zeros(2), np.zeros(6), np.zeros((2, 3))])
def test_mirror_matrix_of_the_wrong_size_is_refused(bad):
    e = hx.SpaceCharge_PIC_FreeSpace(8, 8, 8)
    e.set_mirror(0.2)
    with pytest.raises(ValueError):
        e.set_mirror(bad)
    np.testing.assert_array_equal(e.get_mirror(), [[0, 0, 200, 1, 0, 0, 0]])


def test_smoothing_zero_equals_none_and_copies_take_sizes_only():
    X = gaussian(800, [1.0, 1.0, 2.0], 1)
    b = bunchT(X, N=1e3)
    plain = hx.SpaceCharge_PIC_FreeSpace(8, 8, 8)
    e = hx.SpaceCharge_PIC_FreeSpace(8, 8, 8)
    e.set_smooth(2.0)
    assert not np.array_equal(e.compute_force(b), plain.compute_force(b))
    e.set_smooth(0)
    np.testing.assert_array_equal(e.compute_force(b), plain.compute_force(b))
    e.set_smooth(2.0), e.set_velocity_slices(4), e.set_mirror(0.3)
    c = hx.SpaceCharge_PIC_FreeSpace(e)
    assert c.get_smooth() == 0 and c.get_velocity_slices() == 1 and np.isnan(c.get_mirror()[0, 0])
    np.testing.assert_array_equal(c.compute_force(b), plain.compute_force(b))
    # assignment takes the size and keeps the settings; the result shares the engine
    big = hx.SpaceCharge_PIC_FreeSpace(16, 16, 16)
    r = H.SpaceCharge_PIC_FreeSpace___assign__(e, big)
    assert e.get_smooth() == 2.0 and e.get_velocity_slices() == 4
    e.set_smooth(0), e.set_velocity_slices(1), e.set_mirror(float("nan"), 0, 0)
    np.testing.assert_array_equal(e.compute_force(b), big.compute_force(b))
    del e
    assert r.get_smooth() == 0.0


def test_bounded_engines_accessors_and_conversions():
    c = hx.SpaceCharge_PIC_LongCylinder(8, 8, 8, 0.05)
    assert c.get_aperture() == 0.05
    c.set_aperture(0.02)
    assert c.get_aperture() == 0.02
    # a wall at a negative radius gives NaN potentials: refused as the constructor refuses it
    with pytest.raises(ValueError, match=r"^SpaceCharge_PIC_LongCylinder: the radius R \(-1 m\) must be"):
        c.set_aperture(-1)
    assert c.get_aperture() == 0.02
    assert hx.SpaceCharge_PIC_HorizontalPlates().get_half_gap() == 1.0
    p = hx.SpaceCharge_PIC_HorizontalPlates(8, 8, 8, 0.01)
    # the derived classes take the accessors of their template instance
    H.SpaceCharge_PIC_HorizontalPlates_T_set_velocity_slices(p, 3)
    assert H.SpaceCharge_PIC_HorizontalPlates_T_get_velocity_slices(p) == 3


def test_engine_with_too_few_nodes_gives_zero_forces(capfd):
    b = bunchT(gaussian(50, 1.0, 2), N=1e3)
    F = hx.SpaceCharge_PIC_LongCylinder().compute_force(b)  # 1 x 1 x 1 nodes
    assert F.shape == (50, 3) and not F.any()
    assert capfd.readouterr().err.count("\n") == 1


def test_derived_engine_serves_as_the_global_engine():
    e = hx.SpaceCharge_PIC_LongCylinder(16, 16, 16, 1.0)
    saved = H.cvar.SC_engine
    try:
        H.cvar.SC_engine = e
    finally:
        H.cvar.SC_engine = saved


@pytest.mark.parametrize("fn, args, exc, overload_text", [
    (H.new_SpaceCharge_PIC_FreeSpace, (-1,), OverflowError, False),
    (H.new_SpaceCharge_PIC_FreeSpace, (2.0,), TypeError, True),
    (H.new_SpaceCharge_PIC_LongCylinder, (8, 8, 8, "x"), TypeError, True),
    (H.SpaceCharge_PIC_FreeSpace_set_velocity_slices, ("e", 2.0), TypeError, False),
    (H.SpaceCharge_PIC_FreeSpace_get_smooth, (None,), TypeError, False),
])
def test_argument_errors(fn, args, exc, overload_text):
    if args and isinstance(args[0], str) and args[0] == "e":
        args = (hx.SpaceCharge_PIC_FreeSpace(8, 8, 8),) + args[1:]
    with pytest.raises(exc) as err:
        fn(*args)
    assert ("Wrong number or type of arguments" in str(err.value)) == overload_text


@pytest.mark.parametrize("py, cpp", [
    ("SpaceCharge_PIC_FreeSpace", "IntegratedCoulomb"),
    ("SpaceCharge_PIC_LongCylinder_T", "IntegratedCoulomb_LongCylinder"),
    ("SpaceCharge_PIC_HorizontalPlates_T", "IntegratedCoulomb_HorizontalPlates"),
])
def test_copy_of_none_is_a_null_reference(py, cpp):
    # None picks the copy form and fails there, without the list of forms
    with pytest.raises(TypeError) as err:
        getattr(H, "new_" + py)(None)
    assert str(err.value) == (f"invalid null reference in method 'new_{py}', argument 1 of type "
                              f"'SpaceCharge_PIC< GreensFunction::{cpp} > const &'")
    copy = getattr(H, "new_" + py)(getattr(H, "new_" + py)(8, 8, 8))  # a real engine still copies
    assert copy is not None
