import numpy as np
import pytest
import scipy.constants as sc
from scipy import integrate

import _Halvex
import halvex as hx

PC = 6241509.0744607635  # elementary charges per pC
K_SR = 27.81625138611302  # pi / (Z0 c 1e-12)
C = 299792458.0


def force(effect, bunch, S=0.0, dS=0.0):
    F, secondaries = _Halvex.CollectiveEffect_compute_force(effect, bunch, S, dS)
    assert secondaries.size() == 0
    return F


def bunch(t, x=None, y=None, N=1e6, Q=-1.0, lost=()):
    """Electrons at 10 GeV/c: columns x xp y yp t Pc mass Q N."""
    n = len(t)
    M = np.zeros((n, 9))
    M[:, 0] = 0.0 if x is None else x
    M[:, 2] = 0.0 if y is None else y
    M[:, 4] = t
    M[:, 5] = 1e4
    M[:, 6] = 0.511
    M[:, 7] = Q
    M[:, 8] = N
    b = hx.Bunch6d(M)
    for i in lost:
        b.get_particle(i).S_lost = 0.0  # noqa: lost particles keep their rows
    return b


def table_wake(table, hz):
    """The linear table's wake at distance d >= 0 behind the source (m), 0 beyond it."""
    return lambda d: np.interp(d / hz, np.arange(len(table)), table, right=0.0)


def causal_forces(t, x, y, q_e, N, nbins, wt, wl):
    """Deposit, direct causal sum on the nodes and linear read-back, in NumPy."""
    q = q_e * N / PC
    t0, span = t.min(), t.max() - t.min()
    v = (t - t0) * nbins / span if span > 0 else np.zeros_like(t)
    i = np.floor(v).astype(int)
    f = v - i
    prof = np.zeros((3, nbins + 2))
    for row, val in enumerate((q, q * x, q * y)):
        np.add.at(prof[row], i, val * (1 - f))
        np.add.at(prof[row], i + 1, val * f)
    prof = prof[:, :nbins + 1]
    d = np.arange(nbins + 1) * (span / nbins / 1000.0 if nbins else 0.0)
    V = np.zeros_like(prof)
    for m in range(nbins + 1):
        back = d[m] - d[:m + 1]  # distance behind each source node
        V[0, m] = np.dot(prof[0, :m + 1], wl(back))
        V[1, m] = np.dot(prof[1, :m + 1], wt(back))
        V[2, m] = np.dot(prof[2, :m + 1], wt(back))
    Vp = np.concatenate([V, V[:, -1:]], axis=1)
    read = Vp[:, i] * (1 - f) + Vp[:, np.minimum(i + 1, nbins)] * f
    return np.stack([read[1], read[2], read[0]], axis=1) * (-q_e) / 1e6


# ---- self-wake convention

def test_lone_particle_feels_its_own_self_wake():
    Q, N = -1.0, 3e8
    lone = bunch([0.7], x=[2.0], y=[-1.0], N=N, Q=Q)
    a = 0.004
    cases = [
        (hx.Wakefield_1d(np.array([5.0, 4.0]), np.array([7.0, 3.0]), 1e-3), 7.0),
        (hx.Wakefield_1d_CINT(np.array([5.0, 4.0]), np.array([7.0, 3.0]), 1e-3), 7.0),
        (hx.ShortRangeWakefield(a, 0.003, 0.01), 0.5 * sc.mu_0 * sc.c ** 2 / (np.pi * a ** 2) * 1e-12),
        (hx.LongRangeWakefield(2.0, 3.0, 500.0), 0.5 * (C / 3e9) * 1000 * 2.0 / (2 * np.pi)),
    ]
    for effect, w0 in cases:
        F = force(effect, lone)
        # (scipy's CODATA Z0 differs from the code's in the tenth digit)
        np.testing.assert_allclose(F[0], [0.0, 0.0, -Q * Q * N * w0 / (PC * 1e6)], rtol=1e-8, atol=0)
    # a lone accepted particle among lost ones gets the same from the tables
    # and the short-range fit (all its charge on node 0)
    mixed = bunch([0.7, 0.1, 0.9], x=[2.0, 5.0, 5.0], N=N, Q=Q, lost=(1, 2))
    # (on the grid a table's node 0 also acts on the particle's own dipole)
    for (effect, w0), wt0 in zip(cases[:3], (5.0, 5.0, 0.0)):
        F = force(effect, mixed)
        np.testing.assert_allclose(F[0, 2], -Q * Q * N * w0 / (PC * 1e6), rtol=1e-8)
        np.testing.assert_allclose(F[0, 0], -Q * Q * N * 2.0 * wt0 / (PC * 1e6), rtol=1e-12, atol=1e-300)
        assert np.all(F[1:] == 0.0)
    # long range: a zero span gives zero rows
    assert np.all(force(cases[3][0], mixed) == 0.0)
    # two accepted particles at one time: all the charge on node 0, felt by both
    pair = bunch([0.3, 0.3], N=N, Q=Q)
    for effect, w0 in cases[:3]:
        np.testing.assert_allclose(force(effect, pair)[:, 2], -2 * Q * Q * N * w0 / (PC * 1e6), rtol=1e-8)
    assert np.all(force(cases[3][0], pair) == 0.0)


# ---- convolution against the direct causal sum

@pytest.mark.parametrize("nbins", [0, 1, 63, 255])
def test_tabulated_convolution_is_the_causal_sum(nbins):
    rng = np.random.default_rng(nbins + 7)
    n = 400
    t = rng.normal(0.0, 1.0, n)  # mm
    x, y = rng.normal(0.3, 1.0, n), rng.normal(-0.2, 0.5, n)
    Wt = rng.uniform(-1, 1, 40)
    Wl = rng.uniform(0, 2, 30)
    hz = 2e-4
    w = hx.Wakefield_1d(Wt, Wl, hz, nbins)
    F = force(w, bunch(t, x, y, N=2e6))
    ref = causal_forces(t, x, y, -1.0, 2e6, nbins, table_wake(Wt, hz), table_wake(Wl, hz))
    for col in range(3):
        np.testing.assert_allclose(F[:, col], ref[:, col], rtol=0, atol=1e-12 * np.abs(ref[:, col]).max())


@pytest.mark.parametrize("nbins", [1, 63])
def test_short_range_convolution_is_the_causal_sum(nbins):
    rng = np.random.default_rng(3)
    t, x, y = rng.normal(0, 0.5, 300), rng.normal(0, 1, 300), rng.normal(0, 1, 300)
    a, g, L = 0.004, 0.003, 0.011
    s00 = 0.41 * a ** 1.8 * g ** 1.6 / L ** 2.4
    s0 = 0.169 * a ** 1.79 * g ** 0.38 / L ** 1.17
    k = 1.0 / (K_SR * a * a)

    def wl(d):
        return np.where(d == 0, 0.5 * k, k * np.exp(-np.sqrt(d / s00)))

    def wt(d):
        r = np.sqrt(d / s0)
        return -s0 / a ** 4 * (1 - (1 + r) * np.exp(-r)) / (250 * K_SR)

    w = hx.ShortRangeWakefield(a, g, L)
    w.set_nbins(nbins)
    F = force(w, bunch(t, x, y))
    ref = causal_forces(t, x, y, -1.0, 1e6, nbins, wt, wl)
    for col in range(3):
        np.testing.assert_allclose(F[:, col], ref[:, col], rtol=0, atol=1e-12 * np.abs(ref[:, col]).max())


# ---- linearity, superposition, causality

def test_linearity_superposition_and_zero_offsets():
    rng = np.random.default_rng(11)
    t, x, y = rng.normal(0, 1, 200), rng.normal(0, 1, 200), rng.normal(0, 1, 200)
    W1t, W1l, W2t, W2l = (rng.uniform(-1, 1, 25) for _ in range(4))
    F1 = force(hx.Wakefield_1d(W1t, W1l, 1e-4), bunch(t, x, y))
    F2 = force(hx.Wakefield_1d(W2t, W2l, 1e-4), bunch(t, x, y))
    F12 = force(hx.Wakefield_1d(W1t + W2t, W1l + W2l, 1e-4), bunch(t, x, y))
    scale = np.abs(F12).max()
    np.testing.assert_allclose(F12, F1 + F2, rtol=0, atol=1e-13 * scale)
    np.testing.assert_allclose(force(hx.Wakefield_1d(W1t, W1l, 1e-4), bunch(t, x, y, N=2e6)), 2 * F1,
                               rtol=0, atol=1e-13 * scale)
    alpha = -3.0
    np.testing.assert_allclose(force(hx.Wakefield_1d(W1t, W1l, 1e-4), bunch(t, x, y, Q=-alpha)),
                               alpha ** 2 * F1, rtol=0, atol=1e-12 * scale * alpha ** 2)
    for effect in (hx.Wakefield_1d(W1t, W1l, 1e-4), hx.ShortRangeWakefield(0.004, 0.003, 0.01),
                   hx.LongRangeWakefield(np.array([1.0, 2.0]), np.array([2.0, 3.5]), np.array([900.0, 2e3]))):
        F = force(effect, bunch(t))
        assert np.all(F[:, :2] == 0.0) and np.any(F[:, 2] != 0.0)


@pytest.mark.parametrize("make", [lambda: hx.ShortRangeWakefield(0.004, 0.003, 0.01),
                                  lambda: hx.Wakefield_1d(np.array([0.0, 1.0, 3.0]), 1e-3, 15),
                                  lambda: hx.LongRangeWakefield(1.0, 2.0, 1000.0)])
def test_transverse_kicks_are_proportional_to_the_offset(make):
    t = np.linspace(0.0, 2.0, 40)
    F1 = force(make(), bunch(t, x=np.full(40, 1.0)))
    F3 = force(make(), bunch(t, x=np.full(40, 3.0), y=np.full(40, -0.5)))
    assert np.any(F1[:, 0] != 0.0) and np.all(F1[:, 1] == 0.0)
    np.testing.assert_allclose(F3[:, 0], 3 * F1[:, 0], rtol=1e-12, atol=1e-15 * np.abs(F1).max())
    np.testing.assert_allclose(F3[:, 1], -0.5 * F1[:, 0], rtol=1e-12, atol=1e-15 * np.abs(F1).max())
    np.testing.assert_array_equal(F3[:, 2], F1[:, 2])


def test_causality_with_fixed_extreme_particles():
    rng = np.random.default_rng(5)
    n, nbins = 300, 63
    t = np.sort(rng.uniform(0, 10, n))
    t[0], t[-1] = 0.0, 10.0  # the grid stays put
    x = rng.normal(0, 1, n)
    moved_t, moved_x = t.copy(), x.copy()
    tail = (t > 7.0) & (t < 10.0)
    moved_t[tail] = rng.uniform(7.0, 9.9, tail.sum())
    moved_x[tail] += 3.0
    ahead = t < 7.0 - 2 * 10.0 / nbins  # two nodes clear of the moved charge
    for effect in (hx.Wakefield_1d(rng.uniform(-1, 1, 90), rng.uniform(-1, 1, 90), 1e-4, nbins),
                   hx.ShortRangeWakefield(0.004, 0.003, 0.01)):
        F = force(effect, bunch(t, x))
        G = force(effect, bunch(moved_t, moved_x))
        np.testing.assert_allclose(F[ahead], G[ahead], rtol=0, atol=1e-12 * np.abs(F).max())
        assert np.abs(F[tail] - G[tail]).max() > 1e-6 * np.abs(F).max()


# ---- short range

def test_short_range_fits_at_unit_geometry_and_random_geometries():
    w = hx.ShortRangeWakefield()
    assert w.w_long(0.0) == pytest.approx(0.5 / K_SR, rel=1e-15)
    assert w.w_long(-0.41) == pytest.approx(np.exp(-1) / K_SR, rel=1e-14)
    assert w.w_long(0.1) == 0.0 and w.w_transv(0.0) == 0.0
    assert w.w_transv(-0.169) == pytest.approx(-0.169 * (1 - 2 * np.exp(-1)) / (250 * K_SR), rel=1e-14)
    rng = np.random.default_rng(2)
    for a, g, L in rng.uniform(0.002, 0.02, (5, 3)):
        w = hx.ShortRangeWakefield(a, g, L)
        s00 = 0.41 * a ** 1.8 * g ** 1.6 / L ** 2.4
        s0 = 0.169 * a ** 1.79 * g ** 0.38 / L ** 1.17
        Z0c = sc.mu_0 * sc.c ** 2  # Z0 c
        for s in (-1e-5, -1e-4, -3e-3):
            assert w.w_long(s) == pytest.approx(Z0c / (np.pi * a * a) * np.exp(-np.sqrt(-s / s00)) * 1e-12, rel=1e-8)
            r = np.sqrt(-s / s0)
            assert w.w_transv(s) == pytest.approx(
                -4 * Z0c * s0 / (np.pi * a ** 4) * (1 - (1 + r) * np.exp(-r)) * 1e-15, rel=1e-8)
    assert hx.ShortRangeWakefield(0.005).w_long(-1e-3) == hx.ShortRangeWakefield(0.005, 1, 1).w_long(-1e-3)


def test_point_bunch_loses_charge_times_loss_factor():
    # the loss factor of a point charge is W_L(0+)/2 = w_long(0): dE/ds = -q^2 k
    a = 0.0035
    w = hx.ShortRangeWakefield(a, 0.003, 0.0105)
    N = 1e9
    q_pC = N / PC
    k = sc.mu_0 * sc.c ** 2 / (np.pi * a * a) * 1e-12 / 2  # V/pC/m
    F = force(w, bunch([0.0], N=N))
    assert F[0, 2] * N * 1e6 == pytest.approx(-(q_pC * k) * q_pC * PC, rel=1e-8)  # eV/m over the bunch


# ---- long range

def test_long_range_resonator_wakes():
    lam = C / 2e9
    w = hx.LongRangeWakefield(1.0, 2.0, 1000.0)
    for s in (-0.01, -0.3, -2.7):
        assert w.w_x(s) == pytest.approx(np.exp(np.pi * s / (1000 * lam)) * np.sin(-2 * np.pi * s / lam), rel=1e-12)
        assert w.w_y(s) == w.w_x(s)
        # W(s) = 2 k cos(ks) with 2k = lambda 1000 A / (2 pi) (V/pC/m), damped
        assert w.w_long(s) == pytest.approx(lam * 1000 / (2 * np.pi) * np.exp(np.pi * s / (1000 * lam))
                                            * np.cos(2 * np.pi * s / lam), rel=1e-12)
    # fundamental theorem: W(0) is half the limit from behind
    assert w.w_long(0.0) == pytest.approx(0.5 * w.w_long(-1e-12), rel=1e-9)
    assert w.w_x(0.0) == 0.0 and w.w_long(1e-3) == 0.0
    # polarisation shares the planes
    p = hx.LongRangeWakefield(1.0, 2.0, 1000.0, 0.0)
    assert p.w_y(-0.1) == 0.0 and p.w_x(-0.1) == w.w_x(-0.1)
    p = hx.LongRangeWakefield(1.0, 2.0, 1000.0, 90.0)
    assert abs(p.w_x(-0.1)) < 1e-15 and p.w_y(-0.1) == w.w_x(-0.1)
    # shapes (n,) and (1, n), and a NaN polarisation matrix, give the same effect
    A, f, Q = np.array([1.0, 0.5]), np.array([2.0, 3.0]), np.array([1e3, 5e2])
    ws = [hx.LongRangeWakefield(A, f, Q), hx.LongRangeWakefield(A[None], f[None], Q[None]),
          hx.LongRangeWakefield(A, f, Q, np.full(2, np.nan))]
    assert len({v.w_x(-0.07) for v in ws}) == 1 and len({v.w_long(-0.07) for v in ws}) == 1


def test_long_range_bunch_energy_loss_is_the_double_integral():
    lam = C / 1.3e9
    A, Qf = 0.8, 50.0
    w = hx.LongRangeWakefield(A, 1.3, Qf)
    w.set_nbins(511)
    sigma, n, N = 3.0, 20001, 1e5  # mm
    from scipy.stats import norm
    t = sigma * norm.ppf((np.arange(n) + 0.5) / n)
    F = force(w, bunch(t, N=N))
    loss = np.sum(F[:, 2]) * N * 1e6  # eV/m, electrons Q = -1 so Q^2 = 1
    qtot = n * N / PC  # pC

    def wl(d):  # d >= 0 mm behind
        s = -d / 1000.0
        return lam * 1000 * A * np.exp(np.pi * s / (Qf * lam)) * np.cos(2 * np.pi * s / lam) / (2 * np.pi)

    rho = lambda u: norm.pdf(u, scale=sigma)  # noqa: E731
    val, _ = integrate.dblquad(lambda tp, tt: rho(tt) * rho(tp) * wl(tt - tp), -8 * sigma, 8 * sigma,
                               lambda tt: -8 * sigma, lambda tt: tt, epsabs=1e-12, epsrel=1e-10)
    expected = -qtot * qtot * val * PC  # eV/m: charge (e) times potential (V/m)
    assert loss == pytest.approx(expected, rel=2e-3)


def test_long_range_refuses_time_coordinates_every_call(diagnostics):
    w = hx.LongRangeWakefield(1.0, 2.0, 1000.0)
    bT = hx.Bunch6dT(bunch([0.0, 1.0, 2.0]))
    for _ in range(2):
        (F, out), err = diagnostics(lambda: _Halvex.CollectiveEffect_compute_force(w, bT, 1.0))
        assert err == "error: Long-range wakefields cannot be used with Bunch6dT\n"
        assert F.shape == (3, 3) and np.all(F == 0.0) and out.size() == 0


# ---- tracking

def test_tracking_kicks_by_the_force_over_the_element():
    rng = np.random.default_rng(1)
    t = rng.normal(0, 0.3, 50)
    b = bunch(t, N=1e8)
    w = hx.ShortRangeWakefield(0.004, 0.003, 0.01)
    F = force(w, b)
    d = hx.Drift(2.0)
    d.set_cfx_nsteps(1)
    d.add_collective_effect(w)
    line = hx.Lattice()
    line.append(d)
    out = line.track(b)
    dP = out.get_phase_space("%Pc")[:, 0] - 1e4  # MeV/c, ultra-relativistic: dE = dPc
    np.testing.assert_allclose(dP, F[:, 2] * 2.0, rtol=1e-6)


# ---- Python faces

def prototypes(function, lines):
    return (f"Wrong number or type of arguments for overloaded function '{function}'.\n"
            "  Possible C/C++ prototypes are:\n" + "".join(f"    {p}\n" for p in lines))


W1 = "Wakefield_1d< Mesh1d_LINT >::"
WAKE_CTORS = [W1 + s for s in ("Wakefield_1d(Mesh1d const &,Mesh1d const &,double,size_t)",
                               "Wakefield_1d(Mesh1d const &,Mesh1d const &,double)",
                               "Wakefield_1d(Mesh1d const &,double,size_t)", "Wakefield_1d(Mesh1d const &,double)",
                               "Wakefield_1d(size_t)", "Wakefield_1d()")]
FORCE_FORMS = ["compute_force(std::valarray< MatrixNd > &,Beam const &,double,double,ParticleSelector const &)",
               "compute_force(std::valarray< MatrixNd > &,Beam const &,double,double)",
               "compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)",
               "compute_force(MatrixNd &,Bunch6d const &,double,double)",
               "compute_force(MatrixNd &,Bunch6dT const &,double)"]


def test_wakefield_1d_constructors_and_settings():
    tab = np.array([1, 2, 3])  # integers become doubles
    assert hx.Wakefield_1d(tab, 0.001).w_transv(-0.0015) == 2.5
    assert hx.Wakefield_1d(tab, 0.001).w_long(-0.001) == 0.0
    assert hx.Wakefield_1d(tab, np.array([4.0, 6.0]), 0.001).w_long(-0.0005) == 5.0
    c = hx.Wakefield_1d_CINT(np.array([0.0, 6.0, 0.0, 0.0, 6.0]), 1.0)
    assert c.w_transv(-1.0) == pytest.approx(4.0) and c.w_transv(-4.0) == 6.0
    w = hx.Wakefield_1d(tab, 0.001, 100)
    w.set_hz(2e-4)
    assert w.get_hz() == 2e-4 and w.w_long(1.0) == 0.0
    with pytest.raises(OverflowError) as e:
        w.set_nbins(-1)
    assert str(e.value) == "in method 'Wakefield_1d_set_nbins', argument 2 of type 'size_t'"
    with pytest.raises(TypeError) as e:
        _Halvex.Wakefield_1d_set_nbins(w, 2.0)
    assert str(e.value) == "in method 'Wakefield_1d_set_nbins', argument 2 of type 'size_t'"
    with pytest.raises(TypeError) as e:
        _Halvex.new_Wakefield_1d([1.0, 2.0], 0.001)
    assert str(e.value) == ("in method 'new_Wakefield_1d', argument 1 of type 'Mesh1d const &'\n"
                            "Additional information:\n" + prototypes("new_Wakefield_1d", WAKE_CTORS))
    with pytest.raises(TypeError) as e:
        _Halvex.Wakefield_1d_compute_force(w)
    assert str(e.value).endswith(prototypes("Wakefield_1d_compute_force", [W1 + f for f in FORCE_FORMS]))
    with pytest.raises(TypeError) as e:
        _Halvex.Wakefield_1d_CINT_w_long(w, 0.0)
    assert "argument 1 of type 'Wakefield_1d< Mesh1d_CINT > const *'" in str(e.value)


@pytest.mark.parametrize("function, args, message", [
    ("Wakefield_1d_compute_force", (None, hx.Bunch6d(), 0.0, 0.0),
     "invalid null reference in method 'Wakefield_1d_compute_force', argument 2 of type 'std::valarray< MatrixNd > &'"),
    ("ShortRangeWakefield_compute_force", (None, None, 0.0),
     "invalid null reference in method 'ShortRangeWakefield_compute_force', argument 2 of type 'MatrixNd &'"),
    ("ShortRangeWakefield_compute_force", (None, hx.Bunch6d(), 0.0, 0.0, None),
     "invalid null reference in method 'ShortRangeWakefield_compute_force', argument 2 of type 'MatrixNd &'"),
    ("LongRangeWakefield_compute_force", (None, hx.Beam(), 0.0, 0.0, None),  # not a list: the Bunch6d form
     "invalid null reference in method 'LongRangeWakefield_compute_force', argument 2 of type 'MatrixNd &'"),
    ("LongRangeWakefield_compute_force", (None, hx.Bunch6d(), 0.0, 0.0),
     "invalid null reference in method 'LongRangeWakefield_compute_force', argument 2 of type 'std::valarray< MatrixNd > &'"),
])
def test_compute_force_dispatch_messages(function, args, message):
    cls = function.split("_compute_force")[0]
    obj = {"Wakefield_1d": hx.Wakefield_1d, "ShortRangeWakefield": hx.ShortRangeWakefield,
           "LongRangeWakefield": lambda: hx.LongRangeWakefield(1.0, 1.0, 1.0)}[cls]()
    with pytest.raises(TypeError) as e:
        getattr(_Halvex, function)(obj, *args)
    assert str(e.value).startswith(message + "\nAdditional information:\n")


def test_short_and_long_range_python_faces():
    srw = ["ShortRangeWakefield::ShortRangeWakefield(double,double,double)",
           "ShortRangeWakefield::ShortRangeWakefield(double,double)",
           "ShortRangeWakefield::ShortRangeWakefield(double)",
           "ShortRangeWakefield::ShortRangeWakefield()",
           "ShortRangeWakefield::ShortRangeWakefield(VectorNd const &,VectorNd const &,VectorNd const &,size_t)"]
    with pytest.raises(TypeError) as e:
        _Halvex.new_ShortRangeWakefield(1, 2, 3, 4, 5)
    assert str(e.value).endswith(prototypes("new_ShortRangeWakefield", srw))
    for bad in ((np.array([1.0]), np.ones(2), np.ones(2), 4), (np.ones(2), np.ones(2), np.ones(2), 0)):
        with pytest.raises(ValueError):
            hx.ShortRangeWakefield(*bad)
    w = hx.ShortRangeWakefield(np.array([0.004, 0.003, 9.0]), np.full(2, 0.003), np.full(2, 0.01), 5)
    assert w.w_long(-1e-4) == hx.ShortRangeWakefield(0.0035, 0.003, 0.01).w_long(-1e-4)
    with pytest.raises(OverflowError) as e:
        _Halvex.ShortRangeWakefield_set_nbins(w, -1)
    with pytest.raises(TypeError) as e:
        _Halvex.ShortRangeWakefield_set_nbins(w, 2.0)
    assert str(e.value) == "in method 'ShortRangeWakefield_set_nbins', argument 2 of type 'size_t'"
    with pytest.raises(TypeError) as e:
        _Halvex.ShortRangeWakefield_compute_force(w, None, hx.Bunch6d(), 0.0)
    assert "argument 3 of type 'Bunch6dT const &'" in str(e.value) or "argument 2" in str(e.value)
    lw = hx.LongRangeWakefield(1.0, 2.0, 1000.0)
    with pytest.raises(OverflowError) as e:
        lw.set_nbins(-1)
    assert str(e.value) == "in method 'LongRangeWakefield_set_nbins', argument 2 of type 'size_t'"
    with pytest.raises(TypeError) as e:
        lw.set_nbins(2.0)
    with pytest.raises(TypeError) as e:
        _Halvex.new_LongRangeWakefield(1.0, 2.0)
    assert str(e.value).endswith(prototypes("new_LongRangeWakefield", [
        "LongRangeWakefield::LongRangeWakefield(MatrixNd const &,MatrixNd const &,MatrixNd const &,MatrixNd const &)",
        "LongRangeWakefield::LongRangeWakefield(MatrixNd const &,MatrixNd const &,MatrixNd const &)"]))


def test_no_modes_without_rows_or_columns():
    for A in (np.zeros(0), np.zeros((0, 3))):
        w = hx.LongRangeWakefield(A, np.zeros(0), np.zeros(0))
        assert w.w_long(0.0) == 0.0 and w.w_x(-0.1) == 0.0
        assert np.all(force(w, bunch([0.0, 1.0, 2.0], x=[1.0, 2.0, 3.0])) == 0.0)


def test_shape_mismatch_message(diagnostics):
    w, err = diagnostics(lambda: hx.LongRangeWakefield(np.ones((2, 3)), np.full((2, 2), 2.0), np.full((2, 3), 1e3)))
    assert err == "error: in LongRangeWakefield(), A, f1, Q, and polarization must be matrices with the same size\n"
    # the third mode's f1 reads NaN and drops out
    assert w.w_x(-0.05) == hx.LongRangeWakefield(np.ones((2, 2)), np.full((2, 2), 2.0),
                                                 np.full((2, 2), 1e3)).w_x(-0.05)


def test_resonator_wake_between_two_tracked_bunches():
    # a leading and a trailing point bunch d apart in a single-mode resonator:
    # W(s) = 2k exp(pi s / (Q lambda)) cos(2 pi s / lambda), 2k = lambda 1000 A / (2 pi),
    # and a bunch sees half of W(0+) of its own charge
    A, f1, Qf, d, L = 0.7, 1.5, 300.0, 80.0, 2.0  # V/pC/mm/m, GHz, -, mm, m
    lam = C / (f1 * 1e9)
    two_k = lam * 1000 * A / (2 * np.pi)

    def W(s):
        return two_k * np.exp(np.pi * s / (Qf * lam)) * np.cos(2 * np.pi * s / lam)

    N1, N2 = 2e9, 5e8
    beam = hx.Beam(bunch([0.0], x=[1.0], N=N1))
    beam.append(bunch([d], x=[-2.0], N=N2))
    drift = hx.Drift(L)
    drift.set_cfx_nsteps(1)
    drift.add_collective_effect(hx.LongRangeWakefield(A, f1, Qf))
    line = hx.Lattice()
    line.append(drift)
    out = line.track(beam)
    q1, q2 = N1 / PC, N2 / PC
    lead = out[0].get_phase_space("%Pc")[0, 0] - 1e4
    trail = out[1].get_phase_space("%Pc")[0, 0] - 1e4
    # F = -Q V / 1e6 with V = (Q q) W: dPc = -Q^2 q W L / 1e6 whatever the sign of the charge
    assert lead == pytest.approx(-q1 * W(0.0) / 2 / 1e6 * L, rel=1e-6)
    assert trail == pytest.approx(-(q1 * W(-d / 1000) + q2 * W(0.0) / 2) / 1e6 * L, rel=1e-6)
    # the trailing bunch is kicked by the leading bunch's dipole moment q1 x1
    w_x = A * np.exp(np.pi * (-d / 1000) / (Qf * lam)) * np.sin(2 * np.pi * d / 1000 / lam)
    Fx = -(-1.0) * (-q1 * 1.0 * w_x) / 1e6  # MeV/m, -Q V_x / 1e6 with Q = -1
    assert out[1].get_phase_space("%xp")[0, 0] == pytest.approx(1000 * Fx * L / 1e4, rel=1e-5)
    assert out[0].get_phase_space("%xp")[0, 0] == 0.0  # no transverse self-wake at s = 0
