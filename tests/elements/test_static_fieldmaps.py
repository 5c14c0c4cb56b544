"""Static field maps against closed forms: potentials, solvers, on-axis and
(z, r) maps, and tracking through them."""

import math
import os
import sys

import numpy as np
import pytest

import halvex as hx

sys.path.insert(0, os.path.dirname(__file__))
from fieldmap_support import field, grid, loop_field, loop_on_axis  # noqa: E402

N = (6, 5, 7)
H = (2.0, 2.5, 3.0)     # mm
X0 = (-5.0, -4.0)       # mm


def potentials_map(Ax=None, Ay=None, Az=None, PhiM=None, length=-1.0):
    """A map from potentials given as functions of the node positions (mm), in T mm."""
    X, Y, Z = grid(N, H, X0)
    mesh = [np.zeros(N) if f is None else 1000.0 * f(X, Y, Z) for f in (Ax, Ay, Az, PhiM)]
    return hx.Static_Magnetic_FieldMap(*mesh, X0[0] * 1e-3, X0[1] * 1e-3, H[0] * 1e-3, H[1] * 1e-3, H[2] * 1e-3,
                                       length)


def inside_points(n=N, h=H, x0=X0, margin=1):
    """Points between the nodes, margin intervals away from every face."""
    u = np.linspace(margin, n[0] - 1 - margin, 4)
    v = np.linspace(margin, n[1] - 1 - margin, 3)
    w = np.linspace(margin, n[2] - 1 - margin, 5)
    U, V, W = np.meshgrid(u + 0.31, v + 0.17, w + 0.43, indexing="ij")
    U, V, W = (np.minimum(a, m - 1 - margin) for a, m in ((U, n[0]), (V, n[1]), (W, n[2])))
    return np.column_stack([x0[0] + h[0] * U.ravel(), x0[1] + h[1] * V.ravel(), h[2] * W.ravel()])


b, G = 0.7, 0.013  # T, T/mm


@pytest.mark.parametrize("potentials, expected", [
    (dict(Ax=lambda x, y, z: -0.5 * b * y, Ay=lambda x, y, z: 0.5 * b * x), lambda p: [0, 0, b]),
    (dict(PhiM=lambda x, y, z: -b * z), lambda p: [0, 0, b]),
    (dict(PhiM=lambda x, y, z: -G * x * y), lambda p: [G * p[1], G * p[0], 0.0]),
])
def test_potentials_give_their_field(potentials, expected):
    m = potentials_map(**potentials)
    p = inside_points(margin=0)
    E, B = field(m, p)
    np.testing.assert_allclose(B, [expected(q) for q in p], rtol=0, atol=1e-13)
    np.testing.assert_array_equal(E, 0.0)


def test_divB_is_minus_laplacian_of_PhiM():
    c = 1e-4  # T/mm^2
    m = potentials_map(PhiM=lambda x, y, z: c * (x * x + 2 * y * y - 0.5 * z * z))
    p = inside_points(margin=1)
    div = [m.get_divB(*q) for q in p]
    np.testing.assert_allclose(div, -c * (2 + 4 - 1), rtol=1e-9)
    assert m.get_divB(X0[0] - 1.0, 0.0, 3.0) == 0.0
    assert potentials_map(Ax=lambda x, y, z: x * y * z).get_divB(*p[3]) == 0.0


def test_potential_getters_give_back_the_meshes():
    rng = np.random.default_rng(3)
    meshes = [rng.normal(size=N) for _ in range(4)]
    m = hx.Static_Magnetic_FieldMap(*meshes, 0.0, 0.0, 0.001, 0.001, 0.001)
    for got, given in zip((m.get_Ax(), m.get_Ay(), m.get_Az(), m.get_PhiM()), meshes):
        assert got.shape == N
        np.testing.assert_allclose(got, given, rtol=1e-15)


def test_windows_of_a_3d_map():
    X, Y, Z = grid(N, H, X0)
    U = (0.1, -0.2, 0.3)
    m = hx.Static_Magnetic_FieldMap(*(np.full(N, u) for u in U), X0[0] * 1e-3, X0[1] * 1e-3, *(h * 1e-3 for h in H),
                                    0.030)  # longer than the 18 mm of nodes
    assert m.get_length() == pytest.approx(0.030)
    inside = (0.0, 0.0, 9.0)
    cases = [(inside, U), ((0.0, 0.0, 25.0), U),           # beyond the last plane: the uniform part
             ((X0[0] - 0.1, 0.0, 9.0), (0, 0, 0)), ((0.0, X0[1] - 0.1, 9.0), (0, 0, 0)),
             ((6.0, 0.0, 9.0), (0, 0, 0)), ((0.0, 0.0, -0.1), (0, 0, 0)), ((0.0, 0.0, 30.1), (0, 0, 0))]
    for point, expected in cases:
        E, B = field(m, point)
        np.testing.assert_allclose(B[0], expected, atol=1e-14)
    m.set_z0(0.010)  # the entrance moves, the exit stays
    assert m.get_length() == pytest.approx(0.020)
    np.testing.assert_allclose(field(m, (0.0, 0.0, 10.0))[1][0], U, atol=1e-14)


def test_nan_node_loses_only_points_that_touch_it():
    rng = np.random.default_rng(5)
    By = rng.normal(size=N) * 1e-3
    By[3, 2, 3] = np.nan
    m = hx.Static_Magnetic_FieldMap(np.zeros(N), By, np.zeros(N), X0[0] * 1e-3, X0[1] * 1e-3,
                                    *(h * 1e-3 for h in H), -1.0)
    phi = m.get_PhiM()
    assert np.isnan(phi[3, 2, 3]) and np.isnan(m.get_Ax()[3, 2, 3])
    assert np.isfinite(np.delete(phi.ravel(), np.ravel_multi_index((3, 2, 3), N))).all()
    near = (X0[0] + 3.2 * H[0], X0[1] + 2.1 * H[1], 3.3 * H[2])
    far = (X0[0] + 0.2 * H[0], X0[1] + 0.1 * H[1], 0.2 * H[2])
    E, B = field(m, [near, far])
    assert np.isnan(E[0]).all() and np.isnan(B[0, 0])
    np.testing.assert_array_equal(E[1], 0.0)
    assert np.isfinite(B[1]).all()


def test_solved_uniform_field():
    U = (0.1, -0.2, 0.3)
    meshes = [np.full(N, u) for u in U]
    geometry = (X0[0] * 1e-3, X0[1] * 1e-3, *(h * 1e-3 for h in H))
    spectral = hx.Static_Magnetic_FieldMap(*meshes, *geometry, -1.0, 1.0)
    for get in (spectral.get_PhiM, spectral.get_Ax, spectral.get_Ay, spectral.get_Az):
        np.testing.assert_allclose(get(), 0.0, atol=1e-12)
    sums = hx.Static_Magnetic_FieldMap(*meshes, *geometry, -1.0, 0.0)
    np.testing.assert_array_equal(sums.get_PhiM(), 0.0)
    assert np.abs(sums.get_Ax()).max() > 1.0
    p = inside_points(margin=1)
    np.testing.assert_allclose(field(spectral, p)[1], np.tile(U, (len(p), 1)), atol=1e-13)
    np.testing.assert_allclose(field(sums, p)[1], np.tile(U, (len(p), 1)), atol=0.1)


def loop_grid(n, h):
    """An n^3 grid around the axis of a loop of radius 25 mm 12 mm below it."""
    x0 = -(n - 1) / 2 * h
    X, Y, Z = grid((n, n, n), (h, h, h), (x0, x0))
    return x0, loop_field(X, Y, Z + 12.0, 25.0)


def test_spectral_solve_recovers_a_current_loop():
    n, h = 10, 2.0
    x0, B = loop_grid(n, h)
    m = hx.Static_Magnetic_FieldMap(*B, x0 * 1e-3, x0 * 1e-3, h * 1e-3, h * 1e-3, h * 1e-3, -1.0, 1.0)
    p = inside_points((n, n, n), (h, h, h), (x0, x0), margin=2)
    exact = np.column_stack(loop_field(p[:, 0], p[:, 1], p[:, 2] + 12.0, 25.0))
    E, Bm = field(m, p)
    assert np.abs(Bm - exact).max() < 1e-3 * np.abs(exact).max()
    # div B and curl B of the map itself, by central differences
    d = 1e-3
    def grad(component):
        return np.stack([(field(m, p + d * e)[1][:, component] - field(m, p - d * e)[1][:, component]) / (2 * d)
                         for e in np.eye(3)], axis=1)
    J = np.stack([grad(c) for c in range(3)], axis=1)  # J[:, i, j] = dB_i/dx_j
    scale = np.abs(J).max()
    assert np.abs(J[:, 0, 0] + J[:, 1, 1] + J[:, 2, 2]).max() < 2e-2 * scale
    curl = np.stack([J[:, 2, 1] - J[:, 1, 2], J[:, 0, 2] - J[:, 2, 0], J[:, 1, 0] - J[:, 0, 1]], axis=1)
    assert np.abs(curl).max() < 1e-2 * scale


def test_boundary_sums_converge_to_a_current_loop():
    errors = []
    for n, h in ((8, 3.0), (12, 2.0)):
        x0, B = loop_grid(n, h)
        m = hx.Static_Magnetic_FieldMap(*B, x0 * 1e-3, x0 * 1e-3, h * 1e-3, h * 1e-3, h * 1e-3, -1.0, 0.0)
        L = (n - 1) * h
        p = np.array([(x, y, z) for x in np.linspace(-L / 6, L / 6, 3) for y in (-L / 7, L / 7)
                      for z in np.linspace(L / 3, 2 * L / 3, 3)])
        exact = np.column_stack(loop_field(p[:, 0], p[:, 1], p[:, 2] + 12.0, 25.0))
        errors.append(np.abs(field(m, p)[1] - exact).max() / np.abs(exact).max())
    # the face quadrature is first order in the node step
    assert errors[0] < 1.5 / 8 and errors[1] < 0.75 * errors[0]


@pytest.mark.parametrize("nx", [8, 12])
def test_electric_solve_of_a_cosine(nx):
    Hx = 0.004  # m
    i = np.arange(nx)[:, None, None]
    Ex = np.cos(2 * np.pi * i / nx) * np.ones((nx, 5, 4))
    m = hx.Static_Electric_FieldMap(Ex, np.zeros_like(Ex), np.zeros_like(Ex), 0.0, 0.0, Hx, 0.003, 0.002)
    phi = m.get_Phi()
    np.testing.assert_allclose(phi, -(nx * Hx / (2 * np.pi)) * np.sin(2 * np.pi * i / nx) * np.ones_like(Ex),
                               atol=1e-15)
    E, B = field(m, [(4 * Hx * 1000, 3.0, 2.0)])  # node i = 4
    assert E[0, 0] == pytest.approx(np.cos(2 * np.pi * 4 / nx), abs=0.1)
    np.testing.assert_allclose(E[0, 1:], 0.0, atol=1e-12)
    np.testing.assert_array_equal(B, 0.0)


def test_electric_constant_field_and_windows():
    E0 = (100.0, -50.0, 25.0)  # V/m
    m = hx.Static_Electric_FieldMap(*(np.full((5, 4, 6), e) for e in E0), 0.0, 0.0, 0.001, 0.001, 0.002, 0.02)
    np.testing.assert_allclose(m.get_Phi(), 0.0, atol=1e-15)
    np.testing.assert_allclose(field(m, (2.2, 1.3, 4.1))[0][0], E0, atol=1e-9)
    np.testing.assert_allclose(field(m, (2.2, 1.3, 15.0))[0][0], E0, atol=1e-12)  # past the last node
    np.testing.assert_array_equal(field(m, (-0.1, 1.3, 4.1))[0][0], 0.0)
    cut = hx.Static_Electric_FieldMap(*(np.full((5, 4, 6), e) for e in E0), 0.0, 0.0, 0.001, 0.001, 0.002, -1.0, 0.0)
    np.testing.assert_array_equal(cut.get_Phi(), 0.0)


# ---- on-axis and (z, r) maps

def axis_map(kind, a=20.0, h=0.05, half=150.0):
    z = np.arange(-half, half + h / 2, h)
    return kind(loop_on_axis(z, a), h * 1e-3), half


def test_on_axis_map_gives_the_loop_on_the_axis():
    m, c = axis_map(hx.Static_Magnetic_FieldMap_1d_CINT)
    z = c + np.array([-40.0, -7.3, 0.0, 11.1, 60.0])
    B = field(m, np.column_stack([0 * z, 0 * z, z]))[1]
    np.testing.assert_allclose(B[:, 2], loop_on_axis(z - c, 20.0), rtol=1e-5)
    np.testing.assert_array_equal(B[:, :2], 0.0)


def test_cubic_on_axis_map_errors_grow_as_r4_and_r5():
    m, c = axis_map(hx.Static_Magnetic_FieldMap_1d_CINT)
    z = c + np.linspace(-30.0, 30.0, 41)
    err = {}
    for r in (3.0, 6.0):
        B = field(m, np.column_stack([np.full_like(z, r), 0 * z, z]))[1]
        exact = loop_field(np.full_like(z, r), 0 * z, z - c, 20.0)
        err[r] = np.abs(B[:, 2] - exact[2]).max(), np.abs(B[:, 0] - exact[0]).max()
    assert 3.5 < math.log2(err[6.0][0] / err[3.0][0]) < 4.5
    assert 4.5 < math.log2(err[6.0][1] / err[3.0][1]) < 5.7


def test_linear_ramp_gives_minus_half_slope():
    a, h = 0.02, 0.004  # T per node, m
    m = hx.Static_Magnetic_FieldMap_1d(a * np.arange(11.0), h)
    hz = h * 1000
    for x, y, z in [(1.5, -0.7, 3.3), (-2.0, 0.4, 17.0), (0.3, 0.3, 40.0)]:  # z = 40 mm: the last node
        E, B = field(m, (x, y, z))
        np.testing.assert_allclose(B[0], [-x * a / (2 * hz), -y * a / (2 * hz), a * z / hz], rtol=1e-13)
        np.testing.assert_array_equal(E, 0.0)


def test_smoothing_is_the_normalised_gaussian_sum():
    N1, w, spike = 40, 2.5, 17
    profile = np.zeros(N1)
    profile[spike] = 1.0
    m = hx.Static_Magnetic_FieldMap_1d(profile, 0.001)
    m.set_smooth(w)
    Gm = np.exp(-(np.arange(N1 + 1) / w) ** 2)
    S = 1 + 2 * Gm[1:N1].sum() + Gm[N1]
    z = np.arange(N1) * 1.0
    Bz = field(m, np.column_stack([0 * z, 0 * z, z]))[1][:, 2]
    np.testing.assert_allclose(Bz, Gm[np.abs(np.arange(N1) - spike)] / S, atol=1e-15)
    m.set_smooth(0.0)
    np.testing.assert_array_equal(field(m, np.column_stack([0 * z, 0 * z, z]))[1][:, 2], profile)


@pytest.mark.parametrize("kind", [hx.Static_Magnetic_FieldMap_2d, hx.Static_Magnetic_FieldMap_2d_CINT])
def test_cylindrical_map_turns_br_into_bx_by(kind):
    rng = np.random.default_rng(11)
    Br, Bz = rng.normal(size=(6, 5)), rng.normal(size=(6, 5))
    m = kind(Br, Bz, 0.002, 0.003)
    assert (m.get_nz(), m.get_nr(), m.get_length()) == (6.0, 5.0, pytest.approx(0.015))
    for x, y, z in [(1.1, 2.3, 4.4), (-3.0, 1.0, 7.9), (0.5, -0.2, 0.0)]:
        E, B = field(m, (x, y, z))
        r = math.hypot(x, y)
        br = (B[0, 0] * x + B[0, 1] * y) / r
        assert B[0, 0] ** 2 + B[0, 1] ** 2 == pytest.approx(br ** 2, rel=1e-12)
        assert B[0, 0] * y == pytest.approx(B[0, 1] * x, rel=1e-12)  # radial
    # bilinear: the interpolated Br at r = 3 mm, z = 4.5 mm computed here
    if kind is hx.Static_Magnetic_FieldMap_2d:
        gz, gr = 4.5 / 3.0, 3.0 / 2.0
        i, j, fz, fr = 1, 1, 0.5, 0.5
        br = ((1 - fz) * ((1 - fr) * Br[i, j] + fr * Br[i, j + 1]) + fz * ((1 - fr) * Br[i + 1, j] + fr * Br[i + 1, j + 1]))
        B = field(m, (0.0, 3.0, 4.5))[1][0]
        assert B[1] == pytest.approx(br, rel=1e-12) and abs(B[0]) < 1e-15
    # on the axis: the first radial column (node 1 along z: the spline's (1, 4, 1)/6 blend)
    on_axis = Bz[1, 0] if kind is hx.Static_Magnetic_FieldMap_2d else (Bz[0, 0] + 4 * Bz[1, 0] + Bz[2, 0]) / 6
    np.testing.assert_allclose(field(m, (0.0, 0.0, 3.0))[1][0], [0, 0, on_axis], rtol=1e-12)
    np.testing.assert_array_equal(field(m, (9.0, 0.0, 3.0))[1][0], 0.0)  # beyond the last radial node


# ---- tracking

def test_energy_is_kept_through_a_static_magnetic_map_in_a_lattice():
    n, h = 8, 4.0  # nodes, mm
    x0 = -(n - 1) / 2 * h
    X, Y, Z = grid((n, n, n), (h, h, h), (x0, x0))
    bs = 0.5  # T, solenoid-like with a quadrupole part
    A = [-0.5 * bs * Y * 1000, 0.5 * bs * X * 1000, np.zeros_like(X)]
    PhiM = -0.01 * X * Y * 1000
    m = hx.Static_Magnetic_FieldMap(*A, PhiM, x0 * 1e-3, x0 * 1e-3, h * 1e-3, h * 1e-3, h * 1e-3)
    m.set_nsteps(40)
    line = hx.Lattice()
    line.append(m)
    rng = np.random.default_rng(2)
    M = np.zeros((20, 8))
    M[:, 0:4] = rng.normal(size=(20, 4)) * [1.0, 5.0, 1.0, 5.0]
    M[:, 5] = 50.0
    M[:, 6] = 0.51099895
    M[:, 7] = -1.0
    out = line.track(hx.Bunch6d(M))
    P = out.get_phase_space("%Px %Py %Pz")
    np.testing.assert_allclose(np.linalg.norm(P, axis=1), 50.0, rtol=1e-9)
    x = out.get_phase_space("%x %y")
    assert np.abs(x - M[:, [0, 2]]).max() > 0.05  # the field did act


@pytest.mark.parametrize("where", ["S", "volume"])
@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_a_particle_that_leaves_a_map_across_drifts_on_from_where_it_left(where, sign):
    """A uniform By over x in [-4, 4] mm bends a 5 MeV/c electron on a
    circle until it reaches the last node across; beyond it the map has no
    field, and the particle goes on straight, neither lost nor pushed by a
    field carried past the nodes."""
    pc, by, x_start, edge, length = 5.0, 0.1 * sign, 1.0 * sign, 4.0 * sign, 100.0  # MeV/c, T, mm, mm, mm
    X, Y, Z = grid((9, 9, 51), (1.0, 1.0, 2.0), (-4.0, -4.0))
    zero = np.zeros_like(X)
    m = hx.Static_Magnetic_FieldMap(zero, zero, zero, -1000.0 * by * Y, -4e-3, -4e-3, 1e-3, 1e-3, 2e-3)
    R = pc / (0.299792458 * abs(by))  # mm, the circle's radius
    phi = math.acos(1.0 - (edge - x_start) / R * sign)  # rad, turned where it leaves
    z_left = R * math.sin(phi)  # mm from the entrance
    particle = np.array([[x_start, 0.0, 0.0, 0.0, 0.0, pc, 0.51099895, -1.0]])
    if where == "S":
        m.set_odeint_algorithm("rk8pd")
        m.set_odeint_epsabs(1e-12)
        line = hx.Lattice()
        line.append(m)
        out, beyond = line.track(hx.Bunch6d(particle)), length - z_left
    else:
        v = hx.Volume()
        v.add(m, 0.0, 0.0, 0.1)
        v.set_s0(0.0)
        v.set_s1(0.3)
        v.odeint_algorithm, v.dt_mm, v.odeint_epsabs = "rk8pd", 0.05, 1e-12
        out, beyond = v.track(hx.Bunch6d(particle)), 200.0 - z_left
    assert out.size() == 1
    slope = sign * math.tan(phi)
    x, xp = out.get_phase_space("%x %xp")[0]
    np.testing.assert_allclose([x, xp], [edge + slope * beyond, 1000.0 * slope], rtol=1e-8)
