import numpy as np
import pytest
from scipy import special

import _Halvex
import halvex as hx

CLIGHT = 299792458.0  # m/s
ME = 0.51099895  # MeV/c^2
PC_ULTRA = 1e6  # MeV/c


def k_of(f):
    return 2 * np.pi * f / 2.99792458e11  # rad/mm


def phasor(m, x, y, z):
    """Complex (E, B) at t = t0 = 0 with phase 0: the map's own phasor."""
    m.set_t0(0.0)
    E, B = _Halvex.RF_Field_get_field_complex(m, x, y, z, 0.0)
    return np.asarray(E), np.asarray(B)


# ---------------------------------------------------------------- on-axis map


@pytest.mark.parametrize("cls", [hx.RF_FieldMap_1d_CINT, hx.RF_FieldMap_1d])
def test_on_axis_harmonic_matches_the_bessel_mode_off_the_axis(cls):
    # Ez = a J0(kr r) sin(kz z), Er = -(a kz/kr) J1 cos(kz z), Btheta = i a k J1 sin(kz z) / (c kr):
    # the paraxial expansion agrees to O((kr r)^4) (cubic) or O((kr r)^2) (linear, no Ez'').
    f, a = 3e9, 1e7
    k = k_of(f)
    kz = 0.5 * k
    kr = np.sqrt(k * k - kz * kz)
    lam_z = 2 * np.pi / kz
    z = np.linspace(0.0, lam_z, 801)
    m = cls(a * np.sin(kz * z), (z[1] - z[0]) / 1000.0, -1.0, f, 1.0)
    zq = 0.3 * lam_z + 0.37 * (z[1] - z[0])
    for r in (2.0, 5.0, 10.0):
        E, B = phasor(m, r, 0.0, zq)
        x = kr * r
        exact = (a * special.j0(x) * np.sin(kz * zq), -(a * kz / kr) * special.j1(x) * np.cos(kz * zq),
                 a * k * special.j1(x) * np.sin(kz * zq) / (CLIGHT * kr))
        order = 4 if cls is hx.RF_FieldMap_1d_CINT else 2
        tol = x**order / 8 + 2e-4
        assert abs(E[2] - exact[0]) < tol * a
        assert abs(E[0] - exact[1]) < tol * a
        assert abs(B[1] - 1j * exact[2]) < tol * a / CLIGHT
        assert abs(E[1]) == 0 and abs(B[0]) == 0


def test_on_axis_map_obeys_faraday_to_the_first_omitted_order():
    # Faraday for e^{i w t}: dEr/dz - dEz/dr = -i w Btheta. The expansion keeps r^3 in Er and r^2
    # in Ez, so the residual grows as r^3.
    f = 3e9
    k = k_of(f)
    z = np.linspace(0.0, 120.0, 241)
    Ez = 1e7 * np.exp(-(((z - 60.0) / 20.0) ** 2)) * np.exp(-1j * 0.7 * k * z)
    m = hx.RF_FieldMap_1d_CINT(Ez, 0.5e-3, -1.0, f, 1.0)
    zq, h = 57.3, 1e-3
    res = []
    for r in (2.0, 4.0, 8.0):
        dEr_dz = (phasor(m, r, 0, zq + h)[0][0] - phasor(m, r, 0, zq - h)[0][0]) / (2 * h)
        dEz_dr = (phasor(m, r + h, 0, zq)[0][2] - phasor(m, r - h, 0, zq)[0][2]) / (2 * h)
        Bt = phasor(m, r, 0, zq)[1][1]
        res.append(abs(dEr_dz - dEz_dr + 1j * k * CLIGHT * Bt))
    assert res[1] / res[0] == pytest.approx(8.0, rel=0.15)
    assert res[2] / res[1] == pytest.approx(8.0, rel=0.15)


def test_smoothing_is_a_mirrored_gaussian_convolution_and_never_compounds():
    rng = np.random.default_rng(3)
    n, w = 40, 2.5
    Ez = rng.normal(size=n) + 1j * rng.normal(size=n)
    m = hx.RF_FieldMap_1d_CINT(Ez, 1e-3, -1.0, 1e9, 1.0)
    N = 2 * n
    d = np.minimum(np.arange(N), N - np.arange(N))
    kern = np.exp(-((d / w) ** 2))
    kern /= kern.sum()
    signal = np.concatenate([Ez, Ez[::-1]])
    expected = np.fft.ifft(np.fft.fft(signal) * np.fft.fft(kern))[:n]
    m.set_smooth(w)
    once = m.get_Ez()[:, 0]
    np.testing.assert_allclose(once, expected, atol=1e-12)
    m.set_smooth(w)
    np.testing.assert_array_equal(m.get_Ez()[:, 0], once)
    m.set_smooth(0)
    np.testing.assert_array_equal(m.get_Ez()[:, 0], Ez)


def test_on_axis_window_static_field_and_nan():
    m = hx.RF_FieldMap_1d(np.ones(11), 1e-3, 0.02, 1e9, 1.0)  # nodes up to 10 mm, window 20 mm
    m.set_static_Bfield(0.1, 0.2, 0.3)
    m.set_t0(0.0)
    E, B = m.get_field(0.0, 0.0, 15.0, 0.0)
    assert np.all(E == 0) and list(B) == [0.1, 0.2, 0.3]
    E, B = m.get_field(0.0, 0.0, 20.1, 0.0)
    assert np.all(E == 0) and np.all(B == 0)
    E, B = m.get_field(np.nan, 0.0, 5.0, 0.0)
    assert np.all(np.isnan(E)) and np.all(np.isnan(B))


# ---------------------------------------------------------------- (z, r) map


F_PB = 1.3e9
K_PB = k_of(F_PB)


def pillbox():
    c = hx.Pillbox_Cavity(np.array([[1e7]]), F_PB, 0.5, 0.2)
    c.set_t0(0.0)
    return c


def sample_rz(field, nz, nr, gap, radius):
    """Complex (Er, Ez, Bt, Bz) on (z, r) nodes, Bt along -theta."""
    zs, rs = np.linspace(0, gap, nz), np.linspace(0, radius, nr)
    out = np.zeros((4, nz, nr), complex)
    for i, z in enumerate(zs):
        for j, r in enumerate(rs):
            E, B = phasor(field, r, 0.0, z)
            out[:, i, j] = E[0], E[2], -B[1], B[2]
    return out, zs[1] - zs[0], rs[1] - rs[0]


@pytest.mark.parametrize("cls", [hx.RF_FieldMap_2d_CINT, hx.RF_FieldMap_2d])
def test_rz_map_of_a_pillbox_reproduces_the_cavity(cls):
    gap, radius = 100.0, 60.0
    (Er, Ez, Bt, Bz), hz, hr = sample_rz(pillbox(), 11, 61, gap, radius)
    m = cls(Er, Ez, Bt, Bz, hr / 1000, hz / 1000, -1.0, F_PB, 1.0)
    m.set_t0(0.0)
    cav = pillbox()
    for x, y, z, t in [(13.3, 7.1, 41.7, 55.0), (0.0, 0.0, 3.3, 120.0), (-22.0, 30.5, 88.0, 300.0)]:
        Em, Bm = m.get_field(x, y, z, t)
        Ec, Bc = cav.get_field(x, y, z, t)
        np.testing.assert_allclose(Em, Ec, atol=2e-3 * 1e7)
        np.testing.assert_allclose(Bm, Bc, atol=2e-3 * 1e7 / CLIGHT)


def test_real_tm010_samples_take_the_quarter_period_lag():
    # Ez = E0 J0(kr), Btheta = (E0/c) J1(kr), real: B is rotated by -i, so
    # Ez = E0 J0 cos(wt) and the physical Btheta = -(E0/c) J1 sin(wt) (Faraday for TM010).
    E0, R = 1e7, 2.40483 / K_PB
    nz, nr = 5, 81
    r = np.linspace(0, R, nr)
    Ez = np.tile(E0 * special.j0(K_PB * r), (nz, 1))
    Bt = np.tile(E0 / CLIGHT * special.j1(K_PB * r), (nz, 1))
    zero = np.zeros((nz, nr))
    m = hx.RF_FieldMap_2d_CINT(zero, Ez, Bt, zero, R / (nr - 1) / 1000, 0.01, -1.0, F_PB, 1.0)
    m.set_t0(0.0)
    rq, wt = 37.3, 0.7
    E, B = m.get_field(rq, 0.0, 15.0, wt / K_PB)
    assert E[2] == pytest.approx(E0 * special.j0(K_PB * rq) * np.cos(wt), rel=1e-3)
    assert B[1] == pytest.approx(-E0 / CLIGHT * special.j1(K_PB * rq) * np.sin(wt), rel=1e-3)
    # one imaginary part anywhere blocks the rotation
    Er = zero.astype(complex)
    Er[1, 1] = 1e-30j
    m2 = hx.RF_FieldMap_2d_CINT(Er, Ez, Bt, zero, R / (nr - 1) / 1000, 0.01, -1.0, F_PB, 1.0)
    m2.set_t0(0.0)
    E, B = m2.get_field(rq, 0.0, 15.0, wt / K_PB)
    assert B[1] == pytest.approx(-E0 / CLIGHT * special.j1(K_PB * rq) * np.cos(wt), rel=1e-3)


# ---------------------------------------------------------------- Python faces


def test_constructor_overload_texts():
    with pytest.raises(TypeError) as e:
        hx.RF_FieldMap_1d_CINT(np.ones(5), 1.0)
    assert str(e.value) == (
        "Wrong number or type of arguments for overloaded function 'new_RF_FieldMap_1d_CINT'.\n"
        "  Possible C/C++ prototypes are:\n"
        "    RF_FieldMap_1d< ComplexMesh1d_CINT >::RF_FieldMap_1d(ComplexMesh1d const &,double,double,double,double,double,double)\n"
        "    RF_FieldMap_1d< ComplexMesh1d_CINT >::RF_FieldMap_1d(ComplexMesh1d const &,double,double,double,double,double)\n"
        "    RF_FieldMap_1d< ComplexMesh1d_CINT >::RF_FieldMap_1d(ComplexMesh1d const &,double,double,double,double)\n"
        "    RF_FieldMap_1d< ComplexMesh1d_CINT >::RF_FieldMap_1d()\n")
    with pytest.raises(TypeError) as e:
        hx.RF_FieldMap_2d(1, 2, 3)
    lines = str(e.value).splitlines()
    assert lines[0] == "Wrong number or type of arguments for overloaded function 'new_RF_FieldMap_2d'."
    assert len(lines) == 12 and lines[-1].endswith("::RF_FieldMap_2d()")
    with pytest.raises(TypeError) as e:
        hx.RF_FieldMap_1d([1.0, 2.0], 1, 1, 1, 1)
    assert str(e.value).startswith(
        "in method 'new_RF_FieldMap_1d', argument 1 of type 'ComplexMesh1d const &'\nAdditional information:\n")
    with pytest.raises(TypeError, match="argument 2 of type 'double'"):
        hx.RF_FieldMap_1d(np.ones(4), "x", 1, 1, 1)


def test_constructor_refusals_name_the_argument():
    a, b = np.ones((5, 6)), np.ones((5, 7))
    with pytest.raises(ValueError, match="^Btheta"):
        hx.RF_FieldMap_2d(a, a, b, a, 1, 1, -1, 1e9, 1)
    with pytest.raises(ValueError, match="^Ez"):
        hx.RF_FieldMap_1d(np.ones(0), 1e-3, -1, 1e9, 1)
    with pytest.raises(ValueError, match="^Er"):
        hx.RF_FieldMap_2d(np.ones((0, 3)), np.ones((0, 3)), 0, 0, 1, 1, -1, 1e9, 1)


def test_count_dispatch_defaults_and_integer_arrays():
    m = hx.RF_FieldMap_1d(np.arange(5), 1e-3, -1, 1e9, 1, 4.0)  # int array; P_map only
    assert (m.get_P_map(), m.get_P_actual(), m.get_nz()) == (4.0, 1.0, 5.0)
    np.testing.assert_array_equal(m.get_Ez()[:, 0], np.arange(5))
    d = hx.RF_FieldMap_1d_CINT()
    assert (d.get_nz(), d.get_hz(), d.get_length(), d.get_P_map(), d.get_direction()) == (4.0, 0.0, 0.0, 0.0, 0.0)
    assert np.all(np.asarray(d.get_field(0, 0, 0, 0)) == 0)
    d2 = hx.RF_FieldMap_2d_CINT()
    assert (d2.get_nz(), d2.get_nr(), d2.get_length(), d2.get_P_map()) == (1.0, 1.0, 0.0, 1.0)
    assert d2.get_static_Bfield().shape == (3, 1)
    a = np.ones((4, 4), dtype=np.int64)
    mag = hx.RF_FieldMap_2d_CINT(0, 0, a, a, 1e-3, 1e-3, -1, 1e9, 1)  # magnetic-only by kind
    mag.set_t0(0.0)
    E, B = mag.get_field(1.0, 0.0, 1.0, 0.0)
    assert np.all(E == 0) and B[2] == pytest.approx(1.0)
    el = hx.RF_FieldMap_2d(a, a, 0.0, 0.0, 1e-3, 1e-3, -1, 1e9, 1, 2.0, 8.0)  # eleven: electric-only
    assert (el.get_P_map(), el.get_P_actual()) == (2.0, 8.0)
    m.set_direction(float("nan"))
    assert m.get_direction() == -1.0


@pytest.mark.parametrize("algorithm", [None, "leapfrog"])
def test_on_axis_map_tracks_in_a_lattice(algorithm):
    # A relativistic electron through a uniform Ez = E0 e^{-ikz} (a wave at c) gains E0 L cos(phi).
    f, E0, L = 3e9, 1e7, 100.0
    k = k_of(f)
    z = np.linspace(0, L, 401)
    m = hx.RF_FieldMap_1d_CINT(E0 * np.exp(-1j * k * z), (z[1] - z[0]) / 1000, -1.0, f, 1.0)
    if algorithm:
        m.set_odeint_algorithm(algorithm)
    m.set_phid(180.0 + 30.0)  # electron: crest of -Ez
    m.set_t0(0.0)  # the particle's own arrival: no autophasing
    line = hx.Lattice()
    line.append(m)
    out = line.track(hx.Bunch6d(ME, 1.0, -1.0, np.array([[0, 0, 0, 0, 0, PC_ULTRA]], float)))
    gain = out.get_phase_space("%Pc")[0, 0] - PC_ULTRA
    assert gain == pytest.approx(E0 * L / 1000 * np.cos(np.radians(30.0)) / 1e6, rel=1e-4)


def test_leapfrog_through_an_on_axis_map_is_of_second_order_off_the_axis():
    """The map's own vector lanes: 5 MeV/c electrons 1-3 mm off the axis
    through two cells of a 1.3 GHz standing wave, where the radial E and the
    B of the wave both act. The energy gain and the exit slopes against a
    converged run fall as nsteps^-2 at counts that are no powers of two (each
    of the map's 240 intervals a whole number of steps; fewer steps than
    intervals take the map's own bound, a quarter of an interval)."""
    f, L = 1.3e9, 299792458.0 / 1.3e9  # Hz, m: two half-wave cells
    z = np.linspace(0.0, L, 241)
    Ez = 2e7 * np.sin(2 * np.pi * z / L) * np.sin(np.pi * z / L)  # V/m, zero at both ends
    M = np.array([[1.0 + i, 0.5 * i - 1.0, 2.0 - i, 1.0, 0.0, 5.0] for i in range(3)] * 4)  # mm, mrad, MeV/c

    def exit_of(algorithm, nsteps, epsabs=None):
        m = hx.RF_FieldMap_1d_CINT(Ez, L / 240, -1.0, f, 1.0)
        m.set_phid(200.0)
        m.set_t0(0.0)
        m.set_odeint_algorithm(algorithm)
        m.set_nsteps(nsteps)
        if epsabs:
            m.set_odeint_epsabs(epsabs)
        line = hx.Lattice()
        line.append(m)
        out = line.track(hx.Bunch6d(ME, 1.0, -1.0, M))
        assert out.size() == len(M)
        return out.get_phase_space("%xp %yp %Pc")

    ref = exit_of("rk8pd", 4000, 1e-12)
    effect = np.abs(ref - M[:, [1, 3, 5]]).max(axis=0)  # what the cells do: mrad, mrad, MeV/c
    counts = [240, 720, 1200]
    errors = [np.max(np.abs(exit_of("leapfrog", n) - ref) / effect) for n in counts]
    order = -np.polyfit(np.log(counts), np.log(errors), 1)[0]
    assert 1.8 < order < 2.3, (errors, order)
    assert errors[-1] < 3e-6, errors
    # Beyond the 65,536 slices the lanes keep in a table, they make them as
    # they go: still the same scheme.
    far = np.max(np.abs(exit_of("leapfrog", 72000) - ref) / effect)
    assert far < 2.0 * errors[-1] * (1200 / 72000) ** 2, (far, errors)
