import numpy as np
import pytest
from scipy import interpolate, ndimage, special

import _Halvex
import halvex as hx

F = 1.3e9  # Hz
K = 2 * np.pi * F / 2.99792458e11  # rad/mm
CLIGHT = 299792458.0  # m/s
E0 = 1e7  # V/m
R = 2.40483 / K  # mm, TM010 radius
ME = 0.51099895  # MeV/c^2
PC_ULTRA = 1e6  # MeV/c
LINT_NAME = "RF_FieldMap< TMesh3d_LINT< StaticVector< 3,fftwComplex< double > > > >"
CINT_NAME = "RF_FieldMap< TMesh3d_CINT< StaticVector< 3,fftwComplex< double > > > >"


def tm010(x, y, z):
    """TM010 phasors (E V/m, B T) at x, y, z in mm: Ez = E0 J0(kr), B = i E0/c J1(kr) theta-hat."""
    r = np.hypot(x, y)
    Ez = E0 * special.j0(K * r) + 0j
    Bt = 1j * E0 / CLIGHT * special.j1(K * r)
    with np.errstate(invalid="ignore", divide="ignore"):
        c, s = np.where(r > 0, x / r, 0.0), np.where(r > 0, y / r, 0.0)
    zero = 0 * Ez
    return (zero, zero, Ez), (-Bt * s, Bt * c, zero)


def grid(xs, ys, zs):
    return np.meshgrid(xs, ys, zs, indexing="ij")


def make_map(cls, field, xs, ys, zs, frequency=F, direction=1.0, **kw):
    X, Y, Z = grid(xs, ys, zs)
    E, B = field(X, Y, Z)
    h = [(a[1] - a[0]) / 1000 if len(a) > 1 else 1.0 for a in (xs, ys, zs)]
    m = cls(*E, *B, xs[0] / 1000, ys[0] / 1000, h[0], h[1], h[2], -1.0, frequency, direction)
    m.set_t0(0.0)
    return m


def complex_field(m, x, y, z, t=0.0):
    E, B = m.get_field_complex(float(x), float(y), float(z), float(t))
    return np.concatenate([E, B])


def analytic(field, x, y, z):
    E, B = field(np.array(x, float), np.array(y, float), np.array(z, float))
    return np.array(E + B, complex)


def scaled(v):
    """E in V/m and c*B on one scale."""
    return np.concatenate([v[:3], v[3:] * CLIGHT])


# ---- analytic fields interpolated back

def tw_harmonic(x, y, z):
    """A travelling-wave harmonic: Ez = E0 I0(kr r) e^{-i kz z}, with kz < k."""
    kz = 0.8 * K
    kr = np.sqrt(K**2 - kz**2)
    r = np.hypot(x, y)
    Ez = E0 * special.j0(kr * r) * np.exp(-1j * kz * z)
    Ex = 1j * kz / kr * E0 * special.j1(kr * r) * np.exp(-1j * kz * z) * np.where(r > 0, x / np.where(r > 0, r, 1), 0)
    zero = 0 * Ez
    return (Ex, zero, Ez), (zero, Ex / CLIGHT, zero)


@pytest.mark.parametrize("field", [tm010, tw_harmonic])
def test_linear_map_converges_as_h_squared(field):
    rng = np.random.default_rng(3)
    pts = rng.uniform([-40, -40, 1], [40, 40, 39], (20, 3))
    errors = []
    for n in (9, 17, 33):
        xs = np.linspace(-50, 50, n)
        m = make_map(hx.RF_FieldMap, field, xs, xs, np.linspace(0, 40, n))
        errors.append(max(np.max(np.abs(complex_field(m, *p) - analytic(field, *p))[[0, 2]]) for p in pts))
        # nodes are reproduced exactly
        assert np.allclose(complex_field(m, xs[2], xs[3], 40 / (n - 1) * 4), analytic(field, xs[2], xs[3], 40 / (n - 1) * 4),
                           rtol=1e-12, atol=1e-6)
    ratios = np.array(errors[:-1]) / np.array(errors[1:])
    assert np.all((ratios > 3.3) & (ratios < 4.8)), ratios


def test_linear_map_is_exact_on_affine_fields():
    a = np.array([1.5 + 2j, -0.3 + 0.1j, 0.7 - 1j, 4.0 + 0j])

    def affine(x, y, z):
        f = a[0] * x + a[1] * y + a[2] * z + a[3]
        return (f, 2 * f, -f), (f * 1e-8, 0 * f, f * 3e-8)

    xs, ys, zs = np.linspace(-3, 5, 5), np.linspace(1, 4, 4), np.linspace(0, 6, 7)
    m = make_map(hx.RF_FieldMap, affine, xs, ys, zs)
    for p in np.random.default_rng(0).uniform([-3, 1, 0], [5, 4, 6], (25, 3)):
        np.testing.assert_allclose(complex_field(m, *p), analytic(affine, *p), rtol=1e-12, atol=1e-14)


def bspline_3d(values, point):
    """The uniform cubic B-spline with phantom end nodes, one axis at a time with scipy."""
    v = values
    for u in point:
        n = v.shape[0]
        c = np.concatenate([[2 * v[0] - v[1]], v, [2 * v[-1] - v[-2]]])
        v = interpolate.BSpline(np.arange(-3.0, n + 3.0), c, 3, extrapolate=False)(u)
    return v


def test_cubic_map_is_the_phantom_node_bspline():
    rng = np.random.default_rng(7)
    shape = (5, 6, 7)
    comps = [rng.normal(size=shape) + 1j * rng.normal(size=shape) for _ in range(6)]
    m = hx.RF_FieldMap_CINT(*comps, 0.0, 0.0, 0.001, 0.001, 0.001, -1.0, 0.0, 0.0)
    for p in rng.uniform([0, 0, 0], [4, 5, 6], (15, 3)):
        got = complex_field(m, *p)
        want = np.array([bspline_3d(c, p) for c in comps])
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)


def test_cubic_map_reproduces_tm010_within_the_spline_error():
    n, half = 17, 50.0
    xs = np.linspace(-half, half, n)
    h = xs[1] - xs[0]
    m = make_map(hx.RF_FieldMap_CINT, tm010, xs, xs, np.linspace(0, 40, 5))
    for p in np.random.default_rng(1).uniform([-40, -40, 5], [40, 40, 35], (20, 3)):
        err = np.abs(complex_field(m, *p) - analytic(tm010, *p))
        assert err[2] <= (K * h) ** 2 / 6 * E0
        assert np.max(err[3:5]) <= (K * h) ** 2 / 6 * E0 / CLIGHT


def test_maxwell_on_a_map_of_tm010():
    xs = np.linspace(-60, 60, 41)
    m = make_map(hx.RF_FieldMap_CINT, tm010, xs, xs, np.linspace(0, 40, 9))
    d = 0.5  # mm
    kc = K * 1000 * CLIGHT  # k c, 1/s (k in 1/m)
    for p in [(10.0, 5.0, 20.0), (-20.0, 13.0, 17.0), (30.0, -25.0, 22.0)]:
        D = np.zeros((3, 6), complex)  # D[axis] = d field / d axis, per m
        for a in range(3):
            e = np.zeros(3)
            e[a] = d
            D[a] = (complex_field(m, *(np.array(p) + e)) - complex_field(m, *(np.array(p) - e))) / (2 * d / 1000)
        E, B = complex_field(m, *p)[:3], complex_field(m, *p)[3:]
        div_E, div_B = D[0, 0] + D[1, 1] + D[2, 2], D[0, 3] + D[1, 4] + D[2, 5]
        curl = lambda o: np.array([D[1, o + 2] - D[2, o + 1], D[2, o] - D[0, o + 2], D[0, o + 1] - D[1, o]])
        scale = E0 * K * 1000
        assert abs(div_E) < 2e-3 * scale and abs(div_B) * CLIGHT < 2e-3 * scale
        np.testing.assert_allclose(curl(0), -1j * kc * B, atol=2e-3 * scale)
        np.testing.assert_allclose(CLIGHT * curl(3), 1j * (kc / CLIGHT) * E, atol=2e-3 * scale)


# ---- mirror folding

SIGNS = {(-1, 1): [-1, 1, 1, 1, -1, -1], (1, -1): [1, -1, 1, -1, 1, -1], (-1, -1): [-1, -1, 1, -1, -1, 1]}


def general(x, y, z):
    """A field without symmetry of its own, to see the mirror signs."""
    f = (1 + x + 2 * y) * (1 + 0.1j * z)
    return (f, 2 * f, 3 * f), (4e-8 * f, 5e-8 * f, 6e-8 * f)


@pytest.mark.parametrize("cls", [hx.RF_FieldMap, hx.RF_FieldMap_CINT])
def test_quadrant_map_sign_table(cls):
    xs = np.linspace(0, 8, 9)
    m = make_map(cls, general, xs, xs, np.linspace(0, 4, 5))
    p = (2.3, 3.6, 1.7)
    base = complex_field(m, *p)
    for (sx, sy), signs in SIGNS.items():
        np.testing.assert_allclose(complex_field(m, sx * p[0], sy * p[1], p[2]), base * signs, rtol=1e-13)
    # the 2 Lx fold: x0 + 2 Lx + d is x0 + d; x0 + Lx + d is x0 + Lx - d with the x signs
    np.testing.assert_allclose(complex_field(m, 16 + 2.3, 3.6, 1.7), base, rtol=1e-13)
    np.testing.assert_allclose(complex_field(m, 8 + 1.5, 3.6, 1.7), complex_field(m, 8 - 1.5, 3.6, 1.7) * SIGNS[(-1, 1)],
                               rtol=1e-13)


def test_quadrant_map_of_tm010_equals_the_full_map():
    zs = np.linspace(0, 40, 5)
    q = make_map(hx.RF_FieldMap, tm010, np.linspace(0, 60, 16), np.linspace(0, 60, 16), zs)
    f = make_map(hx.RF_FieldMap, tm010, np.linspace(-60, 60, 31), np.linspace(-60, 60, 31), zs)
    for p in np.random.default_rng(2).uniform([-55, -55, 0], [55, 55, 40], (20, 3)):
        np.testing.assert_allclose(scaled(complex_field(q, *p)), scaled(complex_field(f, *p)), atol=1e-9 * E0)


# ---- cylindrical storage

def cylindrical_map(cls=hx.RF_FieldMap, r0=0.0, nr=31, P=72, field=tm010):
    """A full-turn (r, theta, z) grid holding the Cartesian components, then switched to cylindrical."""
    rs = np.linspace(r0, 60, nr)
    ths = np.arange(P + 1) * 2 * np.pi / P
    zs = np.linspace(0, 40, 5)
    Rg, Tg, Zg = np.meshgrid(rs, ths, zs, indexing="ij")
    E, B = field(Rg * np.cos(Tg), Rg * np.sin(Tg), Zg)
    m = cls(*E, *B, r0 / 1000, 0.0, (rs[1] - rs[0]) / 1000, 2 * np.pi / P, 0.01, -1.0, F, 1.0)
    m.set_t0(0.0)
    m.set_cylindrical(True)
    return m


def test_cylindrical_map_agrees_with_the_cartesian_map():
    cyl = cylindrical_map()
    assert cyl.is_cylindrical() and cyl.get_x0() == pytest.approx(-0.06) and cyl.get_x1() == pytest.approx(0.06)
    for p in np.random.default_rng(4).uniform([-40, -40, 0], [40, 40, 40], (20, 3)):
        np.testing.assert_allclose(scaled(complex_field(cyl, *p)), scaled(analytic(tm010, *p)), atol=5e-3 * E0)
    # on the axis the transverse components vanish
    assert np.all(complex_field(cyl, 0.0, 0.0, 10.0)[[0, 1, 3, 4]] == 0)
    # a small negative angle lies in the last angular interval
    np.testing.assert_allclose(scaled(complex_field(cyl, 30.0, -0.3, 10.0)), scaled(analytic(tm010, 30.0, -0.3, 10.0)),
                               atol=5e-3 * E0)


def test_set_cylindrical_round_trip_restores_the_nodes():
    xs = np.linspace(0, 8, 5)
    m = make_map(hx.RF_FieldMap, general, xs, np.linspace(0, 1, 5), np.linspace(0, 4, 5))
    before = [complex_field(m, x, y, 2.0) for x in xs[:3] for y in (0.25, 0.5)]
    m.set_cylindrical(True)
    m.set_cylindrical(True)  # no change
    m.set_cylindrical(False)
    after = [complex_field(m, x, y, 2.0) for x in xs[:3] for y in (0.25, 0.5)]
    np.testing.assert_allclose(after, before, rtol=1e-12, atol=1e-20)


def test_cylindrical_edges():
    cyl = cylindrical_map(r0=10.0)
    # beyond the largest radius: lost, even where folding would bring it back into the box
    for p in [(59.0, 59.0, 10.0), (70.0, 0.0, 10.0), (-61.0, 0.0, 10.0)]:
        assert np.all(np.isnan(complex_field(cyl, *p).real))
    # closer to the axis than the first radial node: zero from the mesh, the static field stays
    cyl.set_static_Bfield(0.0, 0.0, 0.5)
    np.testing.assert_array_equal(complex_field(cyl, 3.0, 2.0, 10.0), [0, 0, 0, 0, 0, 0.5])


# ---- time, window and powers

def test_time_factor_window_and_amplitude():
    xs = np.linspace(0, 4, 5)
    m = make_map(hx.RF_FieldMap, general, xs, xs, np.linspace(0, 4, 5))
    quarter = np.pi / 2 / K
    np.testing.assert_allclose(complex_field(m, 1, 1, 1, quarter), 1j * complex_field(m, 1, 1, 1, 0), rtol=1e-12)
    m.set_P_map(1.0)
    base = complex_field(m, 1, 1, 1)
    m.set_P_actual(4.0)
    m.set_phid(90)
    np.testing.assert_allclose(complex_field(m, 1, 1, 1), 2j * base, rtol=1e-12)
    m.set_static_Bfield(0.1, 0.0, 0.0)
    assert np.all(complex_field(m, 1, 1, -0.001) == 0) and np.all(complex_field(m, 1, 1, 4.001) == 0)
    m.set_z0(0.001)
    assert m.get_z1() == pytest.approx(0.004) and m.get_length() == pytest.approx(0.003)
    m.set_length(-1)
    assert m.get_z1() == pytest.approx(0.004)
    m.set_length(0.002)
    assert m.get_z1() == pytest.approx(0.003)
    assert np.all(np.isnan(complex_field(m, np.nan, 1.0, 1.0).real))


def test_magnetic_only_map_passes_nan_to_e():
    B = np.ones((4, 4, 4), complex)
    B[1, 1, 1] = np.nan
    m = hx.RF_FieldMap(0, 0, 0, B, B, B, 0, 0, 0.001, 0.001, 0.001, -1, 0.0, 0.0)
    assert np.all(np.isnan(complex_field(m, 1, 1, 1)[:3].real))
    assert np.all(complex_field(m, 2, 2, 2)[:3] == 0)


# ---- energy gain and autophasing against the pillbox

def pillbox_and_map(cls):
    gap = 100.0
    pb = hx.Pillbox_Cavity(np.array([[E0]]), F, 0.5, 0.2)
    pb.set_t0(0.0)
    zs = np.linspace(0, gap, 201)
    xs = np.linspace(-2, 2, 5)

    def sampled(X, Y, Z):
        vals = np.array([complex_field(pb, x, y, z) for x, y, z in zip(X.ravel(), Y.ravel(), Z.ravel())])
        comps = [vals[:, c].reshape(X.shape) for c in range(6)]
        return comps[:3], comps[3:]

    m = make_map(cls, sampled, xs, xs, zs)
    return pb, m


def gain(el):
    """Energy gain (MeV) of an ultrarelativistic electron on the axis."""
    line = hx.Lattice()
    line.append(el)
    out = line.track(hx.Bunch6d(ME, 1.0, -1.0, np.array([[0, 0, 0, 0, 0, PC_ULTRA]], float)))
    return out.get_phase_space("%Pc")[0, 0] - PC_ULTRA


@pytest.mark.parametrize("cls", [hx.RF_FieldMap, hx.RF_FieldMap_CINT])
def test_energy_gain_equals_the_pillbox(cls):
    pb, m = pillbox_and_map(cls)
    for el in (pb, m):
        el.set_nsteps(200)
        el.set_phid(200.0)
    gains = [gain(pb), gain(m)]
    assert gains[1] == pytest.approx(gains[0], rel=2e-3)
    # autophasing (t0 unset): both find the same crest
    for el in (pb, m):
        el.unset_t0()
        el.set_phid(0.0)
    crest = [gain(pb), gain(m)]
    assert crest[1] == pytest.approx(crest[0], rel=2e-3)
    assert crest[0] >= max(gains) * (1 - 1e-6)


# ---- smoothing

def node_values(m, shape):
    """Every node's six components through the linear map (exact at nodes), direction 0."""
    out = np.empty((6,) + shape, complex)
    for i, j, k in np.ndindex(*shape):
        out[(slice(None), i, j, k)] = complex_field(m, i, j, k)
    return out


def mirror_fft_smooth(a, s):
    """The map's Gaussian smoothing written out: even extension to twice the size, circular convolution."""
    n1, n2, n3 = a.shape
    w = np.zeros((2 * n1, 2 * n2, 2 * n3), complex)
    w[:n1, :n2, :n3] = a
    w[n1:, :, :] = w[:n1][::-1]
    w[:, n2:, :] = w[:, :n2][:, ::-1]
    w[:, :, n3:] = w[:, :, :n3][:, :, ::-1]
    K3 = np.zeros(w.shape)
    for i, j, k in np.ndindex(n1, n2, n3):
        g = np.exp(-((i / s) ** 2 + (j / s) ** 2 + (k / s) ** 2))
        for p in {i, (2 * n1 - i) % (2 * n1)}:
            for q in {j, (2 * n2 - j) % (2 * n2)}:
                for r in {k, (2 * n3 - k) % (2 * n3)}:
                    K3[p, q, r] = g
    K3 /= K3.sum()
    return np.fft.ifftn(np.fft.fftn(w) * np.fft.fftn(K3))[:n1, :n2, :n3]


def unit_map(comps, cls=hx.RF_FieldMap):
    return cls(*comps, 0.0, 0.0, 0.001, 0.001, 0.001, -1.0, 0.0, 0.0)


def test_smoothing_matches_the_mirror_extended_fft_and_gaussian_filter():
    rng = np.random.default_rng(5)
    shape = (6, 5, 7)
    comps = [rng.normal(size=shape) + 1j * rng.normal(size=shape) for _ in range(6)]
    comps[3:] = [c * 1e-8 for c in comps[3:]]
    m = unit_map(comps)
    m.set_smooth(1.3)
    got = node_values(m, shape)
    for c in range(6):
        np.testing.assert_allclose(got[c], mirror_fft_smooth(comps[c], 1.3), rtol=0, atol=1e-12 * np.abs(comps[c]).max())
    # the cubic class gives the same smoothed nodes
    mc = unit_map(comps, hx.RF_FieldMap_CINT)
    mc.set_smooth(-1.3)  # the sign does not matter
    m2 = unit_map(comps)
    m2.set_smooth(-1.3)
    np.testing.assert_allclose(node_values(m2, shape), got, rtol=0, atol=1e-12)


def test_smoothing_a_large_map_is_a_gaussian_filter():
    rng = np.random.default_rng(6)
    shape = (24, 20, 22)
    a = ndimage.gaussian_filter(rng.normal(size=shape), 2.0)
    m = unit_map([a, a, a, 0 * a, 0 * a, 0 * a])
    s = 0.6
    m.set_smooth(s)
    got = np.array([complex_field(m, i, j, k)[0].real for i, j, k in np.ndindex(*shape)]).reshape(shape)
    want = ndimage.gaussian_filter(a, s / np.sqrt(2), mode="reflect", truncate=8.0)
    np.testing.assert_allclose(got, want, atol=1e-3 * np.abs(a).max())


def test_smoothing_keeps_constants_and_smooth_fields_and_removes_a_spike():
    shape = (8, 8, 8)
    const = np.full(shape, 3.0 - 2.0j)
    m = unit_map([const] * 6)
    m.set_smooth(1.5)
    np.testing.assert_allclose(node_values(m, shape), 3.0 - 2.0j, rtol=1e-12)
    # cos(a (x + 1/2)) with a = pi/8 is its own mirror extension: smoothing scales it by the
    # kernel's discrete cosine sum, and changes it by less than 1 - exp(-a^2 s^2 / 4) (+1%)
    x, a, s = np.arange(8.0), np.pi / 8, 1.0
    smooth = np.cos(a * (x + 0.5))[:, None, None] * np.ones(shape)
    spiky = smooth.copy()
    spiky[4, 4, 4] += 1.0
    m = unit_map([smooth, spiky, smooth] + [0 * smooth] * 3)
    m.set_smooth(s)
    got = node_values(m, shape)
    n = np.arange(-7, 8)
    g = np.exp(-(n / s) ** 2)
    np.testing.assert_allclose(got[0], np.sum(g * np.cos(a * n)) / g.sum() * smooth, atol=1e-12)
    assert np.max(np.abs(got[0] - smooth)) < 1.01 * (1 - np.exp(-(a * s) ** 2 / 4))
    assert abs(got[1][4, 4, 4] - smooth[4, 4, 4]) < 0.3


def test_smoothing_nan_nodes_and_cylindrical_maps():
    rng = np.random.default_rng(8)
    shape = (5, 5, 5)
    a = rng.normal(size=shape) + 0j
    a[2, 2, 2] = np.nan
    b = a.copy()
    b[2, 2, 2] = 0
    c = rng.normal(size=shape) + 1j * rng.normal(size=shape)
    c[1, 3, 2] = complex(0.0, np.nan)  # a NaN imaginary part must not spread
    m = unit_map([a, b, c, 0 * b, 0 * b, 0 * b])
    m.set_smooth(1.0)
    got = node_values(m, shape)
    assert np.isnan(got[0][2, 2, 2].real)
    # a linear read at a node next to a NaN node weighs it by 0, which is NaN: compare the others
    mask = np.isfinite(got[0])
    assert mask.sum() >= a.size - 8
    np.testing.assert_allclose(got[0][mask], got[1][mask], rtol=1e-12)
    assert np.isnan(got[2][1, 3, 2].real) and np.sum(np.isnan(got[2])) <= 8
    cyl = cylindrical_map(nr=5, P=8)
    before = [complex_field(cyl, 20.0, 10.0, z) for z in (0.0, 5.0)]
    cyl.set_smooth(1.0)
    np.testing.assert_array_equal([complex_field(cyl, 20.0, 10.0, z) for z in (0.0, 5.0)], before)


# ---- Python faces

def prototypes(cls_name):
    M = "ComplexMesh3d const &"
    eb, b, e = [M] * 6, ["double"] * 3 + [M] * 3, [M] * 3 + ["double"] * 3
    lines = []
    for head in (eb, b, e):
        for n in (10, 9, 8):
            lines.append("    %s::RF_FieldMap(%s)\n" % (cls_name, ",".join(head + ["double"] * n)))
    lines.append("    %s::RF_FieldMap()\n" % cls_name)
    return lines


@pytest.mark.parametrize("fn,cls_name", [("new_RF_FieldMap", LINT_NAME), ("new_RF_FieldMap_CINT", CINT_NAME)])
def test_constructor_overload_texts(fn, cls_name):
    text = ("Wrong number or type of arguments for overloaded function '%s'.\n  Possible C/C++ prototypes are:\n" % fn
            + "".join(prototypes(cls_name)))
    f = getattr(_Halvex, fn)
    with pytest.raises(TypeError) as e:
        f(*([0.0] * 13))
    assert str(e.value) == text
    with pytest.raises(TypeError) as e:
        f(*([0.0] * 17))
    assert str(e.value) == "%s expected at most 16 arguments, got 17\nAdditional information:\n%s" % (fn, text)
    a = np.ones((4, 4, 4))
    with pytest.raises(TypeError) as e:
        f(a, a, a, 0, 0, 0, 0, "x", 1, 1, 1, 1, 1, 1)
    assert str(e.value).startswith("in method '%s', argument 8 of type 'double'\nAdditional information:\n" % fn)
    with pytest.raises(TypeError) as e:
        f([1.0], a, a, a, a, a, 0, 0, 1, 1, 1, 1, 1, 1)
    assert str(e.value).startswith("in method '%s', argument 1 of type 'ComplexMesh3d const &'" % fn)


@pytest.mark.parametrize("cls,loud", [(hx.RF_FieldMap, True), (hx.RF_FieldMap_CINT, False)])
def test_the_array_message_of_the_16_argument_electric_form(diagnostics, cls, loud):
    a = np.ones((4, 4, 4))
    m, err = diagnostics(lambda: cls(a, a, a, 0, 0, 0, 0, 0, 1, 1, 1, -1, 0, 0, 2.0, 3.0))
    assert err == ("error: input data should be a Float or a Complex array.\n" if loud else "")
    assert m.get_P_map() == 2.0 and m.get_P_actual() == 3.0
    for args in [(a, a, a, 0, 0, 0, 0, 0, 1, 1, 1, -1, 0, 0), (a, a, a, 0, 0, 0, 0, 0, 1, 1, 1, -1, 0, 0, 2.0),
                 (0, 0, 0, a, a, a, 0, 0, 1, 1, 1, -1, 0, 0), (a,) * 6 + (0, 0, 1, 1, 1, -1, 0, 0, 1, 1)]:
        _, err = diagnostics(lambda: cls(*args))
        assert err == "", len(args)
    def int_array_b8():
        with pytest.raises(TypeError, match="argument 1 of type 'ComplexMesh3d const &'"):
            cls(0, 0, 0, a.astype(np.int64), a, a, 0, 0, 1, 1, 1, -1, 0, 0)

    _, err = diagnostics(int_array_b8)
    assert err == "error: input data should be a Float or a Complex array.\n"


@pytest.mark.parametrize("cls", [hx.RF_FieldMap, hx.RF_FieldMap_CINT])
def test_shape_refusals(cls):
    a, b = np.ones((4, 4, 5)), np.ones((4, 5, 5))
    with pytest.raises(ValueError, match="argument 2"):
        cls(a, b, a, 0, 0, 0, 0, 0, 1, 1, 1, -1, 0, 0)
    with pytest.raises(ValueError, match="argument 4"):
        cls(0, 0, 0, np.ones((0, 4, 4)), a, a, 0, 0, 1, 1, 1, -1, 0, 0)
    small = np.ones((3, 4, 4))
    if cls is hx.RF_FieldMap_CINT:
        with pytest.raises(ValueError, match="argument 1"):
            cls(small, small, small, 0, 0, 0, 0, 0, 1, 1, 1, -1, 0, 0)
    else:
        assert cls(small, small, small, 0, 0, 0, 0, 0, 1, 1, 1, -1, 0, 0).get_nx() == 3.0


@pytest.mark.parametrize("cls,prefix,name", [(hx.RF_FieldMap, "RF_FieldMap", LINT_NAME),
                                             (hx.RF_FieldMap_CINT, "RF_FieldMap_CINT", CINT_NAME)])
def test_accessors(cls, prefix, name):
    m = cls()
    assert m.get_nx() == 1.0 and m.get_length() == 0.0 and not m.is_cylindrical()
    assert np.all(complex_field(m, 0.0, 0.0, 0.0) == 0)
    for d, want in [(-0.5, -1.0), (0, 0.0), (7, 1.0), (float("nan"), -1.0)]:
        m.set_direction(d)
        assert m.get_direction() == want
    a = np.ones((4, 5, 6), np.complex64)
    m = cls(a, a, a, 7, 8, 9, 0.001, 0.002, 0.001, 0.001, 0.001, -1, F, 1, 3.0)
    assert (m.get_nx(), m.get_ny(), m.get_nz(), m.get_P_map(), m.get_P_actual()) == (4.0, 5.0, 6.0, 3.0, 1.0)
    m.set_hx(0.002)
    assert m.get_hx() == 0.002 and m.get_x1() == pytest.approx(0.001 + 3 * 0.002)
    x0, y1 = m.get_x0(), m.get_y1()
    m.set_z0(0.1)
    assert (m.get_x0(), m.get_y1(), m.get_z0()) == (x0, y1, 0.1)
    m.set_static_Bfield(0, 0, 0.5)
    B = m.get_static_Bfield()
    assert B.dtype == np.float64 and B.shape == (3, 1) and list(B[:, 0]) == [0, 0, 0.5]
    with pytest.raises(TypeError) as e:
        m.set_cylindrical(1)
    assert str(e.value) == "in method '%s_set_cylindrical', argument 2 of type 'bool'" % prefix
    assert not m.is_cylindrical()
    m.set_cylindrical(True)
    assert m.is_cylindrical() is True
    with pytest.raises(TypeError) as e:
        getattr(_Halvex, prefix + "_get_hx")(None)
    assert str(e.value) == "in method '%s_get_hx', argument 1 of type '%s const *'" % (prefix, name)
    with pytest.raises(TypeError) as e:
        getattr(_Halvex, prefix + "_set_hx")(m, "x")
    assert str(e.value) == "in method '%s_set_hx', argument 2 of type 'double'" % prefix


def test_lattice_returns_the_map_classes():
    line = hx.Lattice()
    line.append(hx.RF_FieldMap())
    line.append(hx.RF_FieldMap_CINT())
    assert [type(line[i]).__name__ for i in range(2)] == ["RF_FieldMap", "RF_FieldMap_CINT"]


# ---- the point-set query

def point_set_maps(cls):
    xs = np.linspace(0, 8, 5)
    cart = make_map(cls, general, xs, np.linspace(0, 6, 4), np.linspace(0, 12, 7))
    cart.set_static_Bfield(0.0, 0.2, 0.0)
    cart.set_P_actual(3.0)
    cart.set_phid(40.0)
    cart.set_z0(0.002)
    B = np.ones((4, 4, 4), complex)
    B[1, 1, 1] = np.nan
    magnetic = cls(0, 0, 0, B, B, B, 0, 0, 0.001, 0.001, 0.001, -1, F, -1.0)
    magnetic.set_t0(1.5)
    return [cart, cylindrical_map(cls, r0=10.0), magnetic]


@pytest.mark.parametrize("cls", [hx.RF_FieldMap, hx.RF_FieldMap_CINT])
def test_point_set_field_equals_the_one_point_field(cls):
    rng = np.random.default_rng(9)
    n = 400
    # inside, folded across the box faces, beyond the z window and the largest radius, NaN
    x, y = rng.uniform(-70, 70, n), rng.uniform(-70, 70, n)
    z, t = rng.uniform(-2, 42, n), rng.uniform(-300, 300, n)
    x[:5] = np.nan
    for m in point_set_maps(cls):
        for tt in (t, t[7:8]):
            E, B = m.get_field(x, y, z, tt)
            assert E.shape == B.shape == (n, 3)
            for i in range(n):
                e, b = m.get_field(float(x[i]), float(y[i]), float(z[i]), float(tt[i % len(tt)]))
                np.testing.assert_array_equal(E[i], e)
                np.testing.assert_array_equal(B[i], b)
        assert np.isnan(E).any() and (E != 0).any()
