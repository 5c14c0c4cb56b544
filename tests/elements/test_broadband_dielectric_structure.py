"""Broadband dielectric structure: time slices of real 3-D maps, linear in
time between slices and trilinear in space, NaN outside the time window."""

import numpy as np
import pytest

import _Halvex
import halvex as hx

# Grid (mm): x nodes -10 .. 10 step 5, y nodes -4 .. 4 step 2, z nodes 0 .. 30 step 10.
X0, Y0, HX, HY, HZ, L = -0.010, -0.004, 0.005, 0.002, 0.010, 0.030  # m
NX, NY, NZ = 5, 5, 4
T0, T1, N = 0.0, 60.0, 4  # c*t mm; slices at 0, 20, 40, 60
ME = 0.51099895  # MeV/c^2
RNG = np.random.default_rng(26)
# Per component (Ex .. Bz): constant, d/dx, d/dy, d/dz (mm) and d/dt (c*t mm).
COEF = RNG.uniform(-1, 1, (6, 5)) * np.array([1e5, 1e3, 1e3, 1e3, 1e2])[None, :]
COEF[3:] *= 1e-6  # B in T


def node_coords():
    x = 1000 * X0 + 1000 * HX * np.arange(NX)
    y = 1000 * Y0 + 1000 * HY * np.arange(NY)
    z = 1000 * HZ * np.arange(NZ)
    return np.meshgrid(x, y, z, indexing="ij")


def linear(c, x, y, z, t):
    a, bx, by, bz, bt = COEF[c]
    return a + bx * x + by * y + bz * z + bt * t


def structure(slices=None, Pm=1.0, Pa=1.0):
    s = hx.BroadbandDielectricStructure(X0, Y0, HX, HY, HZ, L, T0, T1, N, Pm, Pa)
    for k, maps in enumerate(slices or []):
        s.set_field_n(k, *maps)
    return s


def linear_slices():
    x, y, z = node_coords()
    times = np.linspace(T0, T1, N)
    return [[linear(c, x, y, z, t) for c in range(6)] for t in times]


def field(s, x, y, z, t):
    E, B = s.get_field(np.atleast_1d(x).astype(float), np.atleast_1d(y).astype(float),
                       np.atleast_1d(z).astype(float), np.atleast_1d(t).astype(float))
    return np.hstack([E, B])


def inside_points(n=40):
    return (RNG.uniform(-10, 10, n), RNG.uniform(-4, 4, n), RNG.uniform(0, 30, n), RNG.uniform(T0, T1, n))


@pytest.mark.parametrize("Pm, Pa, scale, static", [(1.0, 1.0, 1.0, False), (2.0, 8.0, 2.0, True), (3.0, 3.0, 1.0, True)])
def test_linear_fields_are_reproduced_and_only_the_slices_scale(Pm, Pa, scale, static):
    s = structure(linear_slices(), Pm, Pa)
    Es, Bs = np.array([1e3, -2e3, 3e3]), np.array([0.1, -0.2, 0.3])
    if static:
        s.set_static_Efield(*Es)
        s.set_static_Bfield(*Bs)
    p = inside_points()
    want = np.column_stack([scale * linear(c, *p) for c in range(6)])
    if static:
        want += np.concatenate([Es, Bs])
    got = field(s, *p)
    assert (np.abs(got - want) <= 1e-12 * np.abs(want).max(axis=0)).all()


def test_slice_times_give_the_slice_and_the_window_is_inclusive():
    x, y, z = node_coords()
    maps = [[RNG.normal(size=(NX, NY, NZ)) for _ in range(6)] for _ in range(N)]
    s = structure(maps)
    pts = (x.ravel(), y.ravel(), z.ravel())
    for k, t in enumerate(np.linspace(T0, T1, N)):
        got = field(s, *pts, np.full(x.size, t))
        want = np.column_stack([m.ravel() for m in maps[k]])
        # at t1 the weight is (t1 - t_{N-2}) / dt: one up to rounding
        np.testing.assert_allclose(got, want, rtol=0, atol=0 if k < N - 1 else 1e-14)
    for t in (np.nextafter(T0, -1), np.nextafter(T1, 100), np.nan):
        assert np.isnan(field(s, 1.0, 1.0, 5.0, t)).all()
    assert np.isnan(field(s, np.nan, 1.0, 5.0, 10.0)).all()
    assert np.isnan(field(s, 1.0, 1.0, np.nan, 10.0)).all()


def test_region_edges():
    x, y, z = node_coords()
    maps = [[np.full((NX, NY, NZ), 7.0) for _ in range(6)] for _ in range(N)]
    maps[0][0][-1, 2, 1] = 11.0  # Ex at the last x node, y = 0, z = 10
    s = structure(maps)
    s.set_static_Efield(1.0, 1.0, 1.0)
    assert field(s, 10.0, 0.0, 10.0, 0.0)[0, 0] == 12.0  # on the last node: that node, plus the static field
    np.testing.assert_array_equal(field(s, 10.0 + 1e-9, 0.0, 10.0, 0.0), 0.0)
    np.testing.assert_array_equal(field(s, 0.0, 0.0, [0.0, 30.0], 0.0)[:, 2], 8.0)
    np.testing.assert_array_equal(field(s, 0.0, 0.0, [-1e-9, 30 + 1e-9], 0.0), 0.0)  # no static field either
    # a slice mesh shorter along z than the region: 0 from that mesh only
    short = [np.full((NX, NY, 2), 3.0)] + [np.full((NX, NY, NZ), 7.0)] * 5
    s.set_field_n(0, *short)
    s.set_field_n(1, *short)
    assert field(s, 0.0, 0.0, 20.0, 10.0)[0, :2].tolist() == [1.0, 8.0]


def test_dt_acts_at_once_and_t0_at_the_next_resize():
    s = structure(linear_slices())
    f = lambda t: field(s, 2.0, 1.0, 12.0, t)[0, 2]
    lin = lambda t: linear(2, 2.0, 1.0, 12.0, t)
    assert f(10.0) == pytest.approx(lin(10.0), rel=1e-13)
    s.set_dt(40.0)
    assert s.get_dt() == 40.0
    assert f(10.0) == pytest.approx(lin(5.0), rel=1e-13)  # weight 10/40 of the slice step
    s.set_t0(30.0)
    assert s.get_t0() == 30.0
    assert np.isfinite(f(10.0))  # window unchanged
    s.resize(N)
    assert (s.get_dt(), s.get_nsteps()) == (10.0, N - 1)
    assert np.isnan(f(29.9)) and np.isfinite(f(30.0))


def test_resize_keeps_the_first_slices_and_spreads_the_times():
    const = [[np.full((NX, NY, NZ), k + 1.0)] * 6 for k in range(N)]
    s = structure(const)
    f = lambda t: field(s, 0.0, 0.0, 5.0, t)[0, 0]
    s.resize(3)
    assert (s.get_nsteps(), s.get_dt()) == (2, 30.0)
    assert [f(0.0), f(30.0), f(60.0)] == [1.0, 2.0, 3.0]
    s.resize(5)
    assert (s.get_nsteps(), s.get_dt()) == (4, 15.0)
    assert [f(0.0), f(15.0), f(30.0), f(45.0)] == [1.0, 2.0, 3.0, 0.0]


def test_fewer_than_two_slices(capfd):
    s = structure([[np.full((NX, NY, NZ), 5.0)] * 6] * N)
    s.resize(1)
    assert "error: a broadband structure needs 0 or at least 2 time slices" in capfd.readouterr().err
    assert (s.get_nsteps(), field(s, 0.0, 0.0, 5.0, 10.0)[0, 0]) == (N - 1, 5.0)
    s.set_static_Bfield(0.0, 0.0, 2.0)
    s.resize(0)
    assert s.get_nsteps() == 1
    for p in [(0.0, 0.0, 5.0, 10.0), (1e3, 0.0, -5.0, -1e9)]:
        np.testing.assert_array_equal(field(s, *p)[0], [0, 0, 0, 0, 0, 2.0])
    with pytest.raises(ValueError, match="^a broadband structure needs 0 or at least 2 time slices$"):
        hx.BroadbandDielectricStructure(X0, Y0, HX, HY, HZ, L, T0, T1, 1)


def test_set_length_and_unit_conversions():
    s = hx.BroadbandDielectricStructure(X0, Y0, HX, HY, HZ, 1.0, T0, T1, N)
    assert s.get_length() == 1.0  # not compared with the grid
    s.set_field_n(0, *[np.zeros((NX, NY, NZ))] * 6)
    s.set_length(0.5)
    assert s.get_z1() == pytest.approx(0.030)  # cut to the grid
    s.set_z0(0.01)
    s.set_length(0.005)
    assert (s.get_z0(), s.get_z1(), s.get_length()) == pytest.approx((0.01, 0.015, 0.005))
    s.set_length(-1)
    assert (s.get_z0(), s.get_z1()) == (0.0, pytest.approx(0.030))
    s.set_z1(2.0)
    assert s.get_z1() == 2.0
    for name, v in [("x0", 0.25), ("y0", -0.5), ("hx", 0.003), ("hy", 0.004), ("hz", 0.007)]:
        getattr(s, "set_" + name)(v)
        assert getattr(s, "get_" + name)() == pytest.approx(v, rel=1e-15)
    assert (s.get_t0(), s.get_t1(), s.get_P_map(), s.get_P_actual()) == (T0, T1, 1.0, 1.0)
    s.set_P_map(2.0)
    s.set_P_actual(0.5)
    assert (s.get_P_map(), s.get_P_actual()) == (2.0, 0.5)
    for v in (s.get_static_Efield(), s.get_static_Bfield()):
        assert v.shape == (3, 1) and v.dtype == np.float64


def test_grid_origin_moves_the_map():
    x, y, z = node_coords()
    s = structure(linear_slices())
    before = field(s, 2.0, 1.0, 12.0, 30.0)
    s.set_x0(X0 + 0.001)  # the map moves 1 mm along +x
    np.testing.assert_allclose(field(s, 3.0, 1.0, 12.0, 30.0), before, rtol=1e-13)


def overload_text():
    p = "    BroadbandDielectricStructure::BroadbandDielectricStructure(double,double,double,double,double,double,double,double,size_t"
    return ("Wrong number or type of arguments for overloaded function 'new_BroadbandDielectricStructure'.\n"
            "  Possible C/C++ prototypes are:\n" + p + ",double,double)\n" + p + ",double)\n" + p + ")\n")


def test_python_faces(capfd):
    with pytest.raises(TypeError) as e:
        _Halvex.new_BroadbandDielectricStructure(X0, Y0, HX, HY, HZ, L, T0, T1)
    assert str(e.value).endswith(overload_text())
    with pytest.raises(TypeError) as e:
        _Halvex.new_BroadbandDielectricStructure(X0, Y0, HX, HY, HZ, L, T0, T1, 2.5)
    assert str(e.value).startswith("in method 'new_BroadbandDielectricStructure', argument 9 of type 'size_t'")
    s = structure([[np.full((NX, NY, NZ), 4.0)] * 6] * N)
    good = [np.zeros((NX, NY, NZ))] * 6
    for n, error in [(-1, OverflowError), (1.0, TypeError)]:
        with pytest.raises(error, match=r"^in method 'BroadbandDielectricStructure_set_field_n', argument 2 of type 'size_t'$"):
            s.set_field_n(n, *good)
    with pytest.raises(TypeError, match=r"argument 4 of type 'Mesh3d const &'$"):
        s.set_field_n(0, good[0], np.zeros((NX, NY)), *good[2:])
    for bad in ("x", np.array([[[1.0 + 1j]]]), np.array([[["a"]]], dtype=object), np.zeros((2, 2, 2, 2))):
        with pytest.raises(TypeError, match=r"argument 8 of type 'Mesh3d const &'$"):
            s.set_field_n(0, *good[:5], bad)
    assert s.set_field_n(N, *good) is None
    assert capfd.readouterr().err.endswith(
        "error: first you need to call the method 'resize(N)', where 'N' is the\n       total number of time slices needed\n")
    assert (field(s, 0.0, 0.0, 5.0, 10.0) == 4.0).all()  # nothing stored
    line = hx.Lattice()
    line.append(s)
    assert line[0] is None


def uniform_ez(Ez, t0, t1):
    s = hx.BroadbandDielectricStructure(-0.05, -0.05, 0.1, 0.1, 0.1, 0.1, t0, t1, 3)
    for k in range(3):
        s.set_field_n(k, *[np.full((2, 2, 2), Ez if c == 2 else 0.0) for c in range(6)])
    line = hx.Lattice()
    line.append(s)
    return line


def test_tracking_gains_q_Ez_L_inside_the_window_and_loses_outside():
    Ez, pc = -2e6, 10.0  # V/m, MeV/c
    M = np.array([[0, 0, 0, 0, 0, pc], [1.0, 0, -2.0, 0, 0, pc]])
    out = uniform_ez(Ez, -100.0, 500.0).track(hx.Bunch6d(ME, 1.0, 1.0, M))
    E0 = np.hypot(pc, ME)
    K = out.get_phase_space("%K")  # MeV
    np.testing.assert_allclose(K[:, 0], E0 - ME + Ez * 0.1 / 1e6, rtol=1e-10)  # q Ez L, q = +1
    late = uniform_ez(Ez, 200.0, 500.0).track(hx.Bunch6d(ME, 1.0, 1.0, M))
    assert late.get_ngood() == 0


@pytest.mark.parametrize("make", [
    lambda s: hx.BroadbandDielectricStructure(X0, Y0, HX, HY, HZ, L, T0, T1, 2**62),
    lambda s: s.resize(2**40),
])
def test_time_slices_beyond_memory_are_refused_with_their_bytes(make):
    s = hx.BroadbandDielectricStructure(X0, Y0, HX, HY, HZ, L, T0, T1, N)
    with pytest.raises(MemoryError, match="^BroadbandDielectricStructure: [0-9]+ time slices would need .* bytes of "
                                          "physical memory$"):
        make(s)
    assert s.get_nsteps() == N - 1  # the slices it had


def sawtooth_in_time(spacing, values):
    """0.3 m of a field uniform in space whose Ez (V/m) takes `values` at slices
    `spacing` (mm/c) apart from -spacing: its slope jumps at every slice."""
    s = hx.BroadbandDielectricStructure(-0.05, -0.05, 0.1, 0.1, 0.3, 0.3, -spacing,
                                        -spacing + spacing * (len(values) - 1), len(values))
    for k, E in enumerate(values):
        s.set_field_n(k, *[np.full((2, 2, 2), E if c == 2 else 0.0) for c in range(6)])
    return s


def exit_of_uniform_ez(spacing, values, pz0, L):
    """Exit time (mm/c) and Pz (MeV/c) of an electron starting at rest in x, y
    at z = 0, t = 0 with pz0 through L mm of the field of sawtooth_in_time:
    Pz(t) is exact (Ez linear in t between slices), z(t) a Gauss-Legendre sum
    over each smooth piece, the exit its root by bisection."""
    tn = -spacing + spacing * np.arange(len(values))
    xg, wg = np.polynomial.legendre.leggauss(20)
    z, pz = 0.0, pz0
    for k in range(2, len(values)):
        a, b = max(tn[k - 1], 0.0), tn[k]  # the first piece starts at t = 0
        Ez = lambda t: values[k - 1] + (values[k] - values[k - 1]) * (t - tn[k - 1]) / spacing
        P = lambda t: pz - 1e-9 * (t - a) * (Ez(a) + Ez(t)) / 2  # MeV/c: dPz/dt = Q Ez, Q = -1
        z_at = lambda t: z + (t - a) / 2 * np.dot(wg, (lambda p: p / np.hypot(ME, p))(P(a + (t - a) * (xg + 1) / 2)))
        if z_at(b) >= L:
            lo, hi = a, b
            for _ in range(100):
                lo, hi = ((lo + hi) / 2, hi) if z_at((lo + hi) / 2) < L else (lo, (lo + hi) / 2)
            return lo, P(lo)
        z, pz = z_at(b), P(b)
    raise ValueError("the field ends before the exit")


@pytest.mark.parametrize("algorithm", ["rk2", "rk4", "rkf45", "rkck", "rk8pd"])
@pytest.mark.parametrize("spacing", [5.5, 13.0])  # mm/c
def test_in_a_volume_a_field_sampled_in_time_gives_the_exact_exit(algorithm, spacing):
    """An electron from 1 MeV/c accelerated by an Ez uniform in space whose
    slope jumps at every slice: a step across a slice takes one side's slope
    for the other's, which an error estimate sees too late (1e-4 of the gain
    for rkf45). Exit time and momentum against the exact motion."""
    values = -np.random.default_rng(7).uniform(2e6, 2e7, int(900.0 / spacing))  # V/m
    v = hx.Volume()
    v.add(sawtooth_in_time(spacing, values), 0.0, 0.0, 0.0)
    v.set_s0(0.0)
    v.set_s1(0.3)
    v.odeint_algorithm = algorithm
    out = v.track(hx.Bunch6d(ME, 1.0, -1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 1.0]])))
    t_exit, pz = exit_of_uniform_ez(spacing, values, 1.0, 300.0)
    P, t = out.get_phase_space("%Pz %t")[0]
    assert P - 1.0 == pytest.approx(pz - 1.0, rel=1e-6)
    assert t == pytest.approx(t_exit, rel=2e-7)
