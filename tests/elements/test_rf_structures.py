import json
import os
import subprocess
import sys

import numpy as np
import pytest
from scipy import special

import _Halvex
import halvex as hx

F = 1.3e9  # Hz
K = 2 * np.pi * F / 2.99792458e11  # rad/mm
LAMBDA = 2 * np.pi / K  # mm
CLIGHT = 299792458.0  # m/s
E0 = 1e7  # V/m
ME = 0.51099895  # MeV/c^2
PC_ULTRA = 1e6  # MeV/c: beta = 1 - 1.3e-13
# The TM010 gap of the tests: a cell of 0.5 m cut to a fifth (a full cell samples 333 MB).
LC, NCELLS = 0.5, 0.2
GAP = LC * NCELLS * 1000.0  # mm


def tm010():
    c = hx.Pillbox_Cavity(np.array([[E0]]), F, LC, NCELLS)
    c.set_t0(0.0)
    return c


def on_line(x, n=4001):
    """Points along a straight line at transverse x (mm), for a particle at c with t = z."""
    z = np.linspace(0.0, GAP, n)
    return np.full(n, x), np.zeros(n), z, z.copy()


def kicks(cav, x, phid):
    """(dpx, dpz) in V of a rigid particle at speed c through the cavity at transverse x (mm)."""
    cav.set_phid(phid)
    X, Y, Z, T = on_line(x)
    E, B = cav.get_field(X, Y, Z, T)
    dz = (Z[1] - Z[0]) / 1000.0
    w = np.full(Z.size, dz)
    w[0] = w[-1] = dz / 2  # trapezoid
    return np.sum((E[:, 0] - CLIGHT * B[:, 1]) * w), np.sum(E[:, 2] * w)


def transit_time_factor(g):
    x = np.pi * g / LAMBDA
    return np.sin(x) / x


def test_tm010_fields_are_the_bessel_modes():
    c = tm010()
    R = 114742739792.8778 / F
    r = np.linspace(0.0, 0.95 * R, 9)
    kr = 2.40483 / R
    for psi, Ez_phase, B_phase in [(0.0, 1.0, 0.0), (np.pi / 2, 0.0, 1.0), (2.0, np.cos(2.0), np.sin(2.0))]:
        c.set_phi(psi)
        E, B = c.get_field(r, 0 * r, 0 * r + GAP / 2, 0 * r)
        np.testing.assert_allclose(E[:, 2], E0 * special.j0(kr * r) * Ez_phase, rtol=0, atol=3e-4 * E0)
        # Faraday: B_theta = -E0/c J1 sin(psi); on the x axis B_theta = By.
        np.testing.assert_allclose(B[:, 1], -E0 / CLIGHT * special.j1(kr * r) * B_phase, rtol=0, atol=3e-4 * E0 / CLIGHT)
        np.testing.assert_allclose(E[:, :2], 0.0, atol=1e-9 * E0)


@pytest.mark.parametrize("ncells, shift", [(0.6, 0.0), (-0.6, 0.5)], ids=["gun", "cells shifted"])
def test_the_first_longitudinal_column_alternates_the_cells_as_help_says(ncells, shift):
    """Ez of column 1 goes as cos(pi z / Lc), z + Lc/2 for ncells < 0. So it
    peaks at z = 0 and changes sign at Lc/2, a gun's cathode half cell and the
    cell after it; shifted, it is 0 at the iris z = 0 and peaks at the cell's
    centre. Six tenths of a cell show both on meshes smaller than one cell's."""
    Lc = CLIGHT / (2 * F)  # m: half an RF period at beta 1
    c = hx.Pillbox_Cavity(np.array([[0.0, E0]]), F, Lc, ncells)
    c.set_t0(0.0)
    z = np.linspace(0.0, abs(ncells) * Lc * 1000.0, 13)  # mm
    Ez = c.get_field(0 * z, 0 * z, z, 0 * z)[0][:, 2]
    np.testing.assert_allclose(Ez, E0 * np.cos(np.pi * (z / (Lc * 1000.0) + shift)), rtol=0, atol=1e-3 * E0)


def test_ctrl_c_while_sampling_a_cavity_leaves_no_mesh_and_the_cavity_as_it_was(ctrl_c_stops):
    import _halvex_probes
    c = tm010()
    before = _halvex_probes.probe_pillbox_mesh_count()
    modes = np.full((30, 40), 1e5)  # V/m: 1200 modes, seconds of sampling
    ctrl_c_stops(lambda: hx.Pillbox_Cavity(modes, F, LC, NCELLS))
    ctrl_c_stops(lambda: c.set_coefficients(modes))
    assert _halvex_probes.probe_pillbox_mesh_count() == before
    np.testing.assert_array_equal(c.get_coefficients(), [[E0]])
    R = 114742739792.8778 / F
    r = np.linspace(0.0, 0.95 * R, 5)
    E = c.get_field(r, 0 * r, 0 * r + GAP / 2, 0 * r)[0]
    np.testing.assert_allclose(E[:, 2], E0 * special.j0(2.40483 / R * r), rtol=0, atol=3e-4 * E0)
    c.set_coefficients(np.array([[2 * E0]]))  # the same mesh, scaled
    assert c.get_field(0.0, 0.0, GAP / 2, 0.0)[0][2] == pytest.approx(2 * E0, rel=3e-4)


def test_tm010_energy_gain_follows_the_transit_time_factor():
    phases = np.arange(0.0, 360.0, 30.0)
    gain = []
    for phid in phases:
        c = tm010()
        c.set_phid(phid)
        c.set_nsteps(100)
        line = hx.Lattice()
        line.append(c)
        out = line.track(hx.Bunch6d(ME, 1.0, -1.0, np.array([[0, 0, 0, 0, 0, PC_ULTRA]], float)))
        gain.append(out.get_phase_space("%Pc")[0, 0] - PC_ULTRA)  # MeV
    phi = np.radians(phases)
    (a, b), *_ = np.linalg.lstsq(np.column_stack([np.cos(phi), np.sin(phi)]), np.array(gain), rcond=None)
    A, phi0 = np.hypot(a, b), np.arctan2(b, a)
    # An electron (q = -1) gains most at the crest of -Ez, half a gap of phase before the field's own crest.
    assert A == pytest.approx(E0 * GAP / 1000 * transit_time_factor(GAP) / 1e6, rel=5e-4)
    assert np.cos(phi0 - (np.pi - K * GAP / 2)) == pytest.approx(1.0, abs=1e-6)
    np.testing.assert_allclose(gain, A * np.cos(phi - phi0), atol=1e-4 * A)


def test_tm010_kicks_obey_panofsky_wenzel():
    c = tm010()
    x, dx, dphi = 1.0, 0.05, 0.01  # mm, mm, degrees
    crest = np.degrees(-K * GAP / 2)  # peak of the longitudinal kick
    for phid in crest + np.array([0.0, 30.0, 90.0, 200.0]):
        dpx, _ = kicks(c, x, phid)
        d2 = [[kicks(c, x + sx * dx, phid + sp * dphi)[1] for sp in (-1, 1)] for sx in (-1, 1)]
        mixed = (d2[1][1] - d2[1][0] - d2[0][1] + d2[0][0]) / (4 * dx * np.radians(dphi))  # V/mm/rad
        assert dpx == pytest.approx(mixed / K, rel=1e-4, abs=1e-6 * E0 * GAP / 1000 * K)
    assert abs(kicks(c, x, crest)[0]) < 1e-6 * abs(kicks(c, x, crest + 90)[0])


def random_points(R, L, n=50, seed=1):
    rng = np.random.default_rng(seed)
    r, th = 0.9 * R * np.sqrt(rng.random(n)), 2 * np.pi * rng.random(n)
    return r * np.cos(th), r * np.sin(th), L * rng.random(n), 1000 * rng.random(n)


@pytest.mark.parametrize("ncells", [3.0, -2.5])
def test_standing_wave_is_two_travelling_waves(ncells):
    a = 2e7
    sw = hx.SW_Structure(a, F, LAMBDA / 2000, ncells)
    tw = hx.TW_Structure(np.array([a / 2, -a / 2]), -1, F, np.pi, ncells)
    for s in (sw, tw):
        s.set_t0(0.0)
        s.set_phi(0.7)
    assert sw.get_length() == pytest.approx(tw.get_length(), rel=1e-15)
    R = 114742739792.8778 / F
    X, Y, Z, T = random_points(R, 1000 * sw.get_length())
    for f_sw, f_tw, scale in zip(sw.get_field(X, Y, Z, T), tw.get_field(X, Y, Z, T), (a, a / CLIGHT)):
        np.testing.assert_allclose(f_sw, f_tw, rtol=0, atol=1e-12 * scale)


@pytest.mark.parametrize("n0, v", [(0, 1.0), (1, 0.25), (-1, -0.5)])
def test_travelling_harmonic_moves_at_its_phase_velocity(n0, v):
    phi_c = 2 * np.pi / 3  # v = phi_c / (phi_c + 2 pi n0) in units of c
    s = hx.TW_Structure(1e7, n0, F, phi_c, 6.0)
    s.set_t0(0.0)
    L = 1000 * s.get_length()
    X, Y, Z, T = random_points(10.0, L / 2, seed=2)
    Z = Z + L / 4
    d = 0.37 * LAMBDA
    Ez0 = s.get_field(X, Y, Z, T)[0][:, 2]
    Ez1 = s.get_field(X, Y, Z + v * d / 4, T + d / 4)[0][:, 2]
    np.testing.assert_allclose(Ez1, Ez0, rtol=0, atol=2e-4 * 1e7)


def test_synchronous_harmonic_has_no_transverse_force_and_gains_alike_at_every_radius():
    a, phid = 1e7, 60.0
    s = hx.TW_Structure(a, 0, F, 2 * np.pi / 3, 3.0)
    s.set_t0(0.0)
    s.set_phid(phid)
    X, Y, Z, T = random_points(30.0, 1000 * s.get_length(), seed=3)
    E, B = s.get_field(X, Y, Z, T)
    r = np.hypot(X, Y)
    Er, Bt = (E[:, 0] * X + E[:, 1] * Y) / r, (B[:, 1] * X - B[:, 0] * Y) / r
    np.testing.assert_allclose(Er - CLIGHT * Bt, 0.0, atol=1e-9 * np.max(np.abs(Er)))
    s.set_nsteps(60)
    s.disable_end_fields()  # their entrance and exit kicks are the only transverse force left
    line = hx.Lattice()
    line.append(s)
    x0 = np.array([0.0, 5.0, 12.0, 20.0])
    M = np.zeros((x0.size, 6))
    M[:, 0], M[:, 5] = x0, PC_ULTRA
    out = line.track(hx.Bunch6d(ME, 1.0, 1.0, M)).get_phase_space("%x %Pc")
    gain = a * s.get_length() * np.sin(np.radians(phid)) / 1e6  # MeV
    np.testing.assert_allclose(out[:, 1] - PC_ULTRA, gain, rtol=3e-4)
    np.testing.assert_allclose(out[:, 0], x0, atol=1e-6)


def test_autophasing_puts_a_pillbox_on_the_crest():
    c = hx.Pillbox_Cavity(np.array([[E0]]), F, LC, NCELLS)
    c.set_nsteps(100)
    line = hx.Lattice()
    line.append(c)
    out = line.track(hx.Bunch6d(ME, 1.0, -1.0, np.array([[0, 0, 0, 0, 0, PC_ULTRA]], float)))
    crest = E0 * GAP / 1000 * transit_time_factor(GAP) / 1e6
    assert out.get_phase_space("%Pc")[0, 0] - PC_ULTRA == pytest.approx(crest, rel=1e-3)


# ---- results that do not depend on what the process made before

# Makes the structures of argv[1] in turn, each (kind, amplitude V/m, Hz):
# one made at another frequency than F is moved to F and given its harmonics
# again, which keeps its radius. Prints the bits of the last one's field on a
# grid and of a short track through it.
HISTORY_CHILD = r"""
import hashlib, json, sys
import numpy as np
import halvex as hx

F = float(sys.argv[2])

def make(kind, a, f):
    if kind == "pillbox":
        return hx.Pillbox_Cavity(np.array([[a]]), f, 0.1, 0.05)
    if kind == "sw":
        return hx.SW_Structure(np.array([a, -0.2 * a]), f, 0.1, 0.5)
    return hx.TW_Structure(np.array([a, 0.2 * a]), 0, f, 2 * np.pi / 3, 0.5)

for kind, a, f in json.loads(sys.argv[1]):
    e = make(kind, a, f)
    if f != F:
        e.set_frequency(F)
        c = np.asarray(e.get_coefficients())
        e.set_coefficients(c, 0) if kind == "tw" else e.set_coefficients(c)
e.set_t0(0.0)
e.set_phid(30.0)
grid = np.meshgrid([-31.0, -2.5, 0.0, 7.25, 40.0], [-13.0, 0.0, 3.5], np.linspace(0.0, 1000 * e.get_length(), 7))
x, y, z = (v.ravel() for v in grid)
E, B = e.get_field(x, y, z, 0.5 * z)
line = hx.Lattice()
line.append(e)
rng = np.random.default_rng(1)
M = np.column_stack([rng.normal(size=(64, 5)) * [2.0, 1.0, 2.0, 1.0, 3.0], 20.0 * (1 + 1e-3 * rng.normal(size=64))])
out = line.track(hx.Bunch6d(0.51099895, 1.0, -1.0, M)).get_phase_space("%x %xp %y %yp %t %Pc")
print(json.dumps([hashlib.sha1(np.ascontiguousarray(v).tobytes()).hexdigest() for v in (E, B, out)]))
"""


def bits_in_a_fresh_process(makes):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", HISTORY_CHILD, json.dumps(makes), repr(F)], env=env, capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    return dict(zip(("E", "B", "track"), json.loads(run.stdout.splitlines()[-1])))


@pytest.mark.parametrize("before, measured", [
    ([("pillbox", 2.876e6, F)], ("pillbox", 1.88e6, F)),  # proportional amplitudes: one mesh
    ([("pillbox", 1.88e6, F / 2)], ("pillbox", 1.88e6, F)),  # the same key, another radius
    ([("sw", 1e6, F / 2)], ("sw", 1e6, F)),
    ([("tw", 1e6, F / 2)], ("tw", 1e6, F)),  # another cell length too
], ids=["pillbox of proportional amplitude", "pillbox moved to its frequency", "sw moved to its frequency",
        "tw moved to its frequency"])
def test_a_structure_gives_the_same_bits_whatever_the_process_made_before(before, measured):
    """A structure's field and a track through it, in a process that made
    another one first, bit for bit those of a process that made it alone."""
    alone = bits_in_a_fresh_process([measured])
    assert bits_in_a_fresh_process(before + [measured]) == alone


# ---- Python faces

PROTOS = {
    "new_Pillbox_Cavity": ["Pillbox_Cavity::Pillbox_Cavity(MatrixNd const &,double,double,double)",
                           "Pillbox_Cavity::Pillbox_Cavity()"],
    "new_SW_Structure": ["SW_Structure::SW_Structure(std::vector< double > const &,double,double,double)",
                         "SW_Structure::SW_Structure(double,double,double,double)",
                         "SW_Structure::SW_Structure()"],
    "new_TW_Structure": ["TW_Structure::TW_Structure(std::vector< double > const &,int,double,double,double)",
                         "TW_Structure::TW_Structure(double,int,double,double,double)",
                         "TW_Structure::TW_Structure()"],
}


@pytest.mark.parametrize("name", sorted(PROTOS))
def test_constructor_overload_text(name):
    with pytest.raises(TypeError) as e:
        getattr(_Halvex, name)(1.0, 2.0)
    text = ("Wrong number or type of arguments for overloaded function '%s'.\n  Possible C/C++ prototypes are:\n" % name
            + "".join("    %s\n" % p for p in PROTOS[name]))
    assert str(e.value).endswith(text)


@pytest.mark.parametrize("make", [
    lambda f: hx.Pillbox_Cavity(np.array([[1.0]]), f, 0.1, 0.05),
    lambda f: hx.SW_Structure(1.0, f, 0.1, 1.0),
    lambda f: hx.TW_Structure(np.array([1.0]), 0, f, 2.0, 1.0),
])
@pytest.mark.parametrize("f", [0.0, np.inf, np.nan])
def test_constructors_refuse_a_frequency_without_a_period(make, f):
    with pytest.raises(ValueError):
        make(f)


def test_tw_set_coefficients_wants_an_int():
    s = hx.TW_Structure(1.0, 0, F, 2.0, 1.0)
    with pytest.raises(TypeError, match=r"^in method 'TW_Structure_set_coefficients', argument 3 of type 'int'$"):
        _Halvex.TW_Structure_set_coefficients(s, np.array([1.0]), 1.5)


@pytest.mark.parametrize("name, make", [
    ("Pillbox_Cavity", lambda: hx.Pillbox_Cavity(np.array([[1.0]]), F, 0.1, 0.05)),
    ("SW_Structure", lambda: hx.SW_Structure(1.0, F, 0.1, 1.0)),
    ("TW_Structure", lambda: hx.TW_Structure(1.0, 0, F, 2.0, 1.0)),
])
def test_unset_reference_time_warns_on_every_query(diagnostics, name, make):
    s = make()
    _, err = diagnostics(lambda: s.get_field(0.0, 0.0, -1.0, 0.0))  # outside the field region too
    assert err == ("warning: the reference time 't0' is not set in %s(). "
                   "Set it or use autophase() to have Halvex set it for you.\n" % name)
    assert s.t0_is_unset()
    quiet = type(s)()  # the only one of frequency 0: its constructors and set_frequency refuse 0
    assert quiet.get_frequency() == 0.0
    _, err = diagnostics(lambda: quiet.get_field(0.0, 0.0, 1.0, 0.0))
    assert err == ""


def test_result_shapes():
    A = np.array([[1.0, 2.0, 3.0], [0.0, 0.0, 0.0]])
    c = hx.Pillbox_Cavity(A, F, 0.1, 0.05)
    assert c.get_coefficients().shape == (2, 3) and c.get_static_Bfield().shape == (3, 1)
    s = hx.SW_Structure(np.array([1.0, 2.0]), F, 0.1, 1.0)
    assert s.get_coefficients().shape == (2, 1)
    t = hx.TW_Structure(np.array([1.0, 2.0, 3.0]), -1, F, 2.0, 1.0)
    assert t.get_coefficients().shape == (3, 1)
    t.set_t0(0.0)
    EB = t.get_field_complex(1.0, 0.0, 10.0, 0.0)
    assert isinstance(EB, list) and [v.shape for v in EB] == [(3,), (3,)]
    assert all(v.dtype == np.complex128 for v in EB)


def test_rf_field_phase_and_frequency():
    s = hx.SW_Structure(1.0, F, 0.1, 1.0)
    s.set_phid(180.0)
    assert s.get_phi() == np.pi and s.get_phid() == 180.0
    s.set_frequency(1e9)
    assert s.get_period() == 299.792458 and s.get_frequency() == 1e9
    s.set_t0(0.0)
    x, y, z, t = 3.0, -2.0, 20.0, 5.0
    E, B = s.get_field(x, y, z, t)
    Ec, Bc = s.get_field_complex(x, y, z, t)
    np.testing.assert_array_equal(E, Ec.real)
    np.testing.assert_array_equal(B, Bc.real)


def test_lattice_returns_the_rf_classes():
    line = hx.Lattice()
    for e in (hx.SW_Structure(1.0, F, 0.1, 1.0), hx.TW_Structure(1.0, 0, F, 2.0, 1.0),
              hx.Pillbox_Cavity(np.array([[1.0]]), F, 0.1, 0.05)):
        line.append(e)
    names = [type(line[i]).__name__ for i in range(3)]
    assert names == ["SW_Structure", "TW_Structure", "Pillbox_Cavity"]


@pytest.mark.parametrize("ncells", [2.0, -2.0])
def test_closed_forms_of_one_harmonic(ncells):
    a, Lc = 1e7, 100.0  # V/m, mm
    sw = hx.SW_Structure(a, F, Lc / 1000, ncells)
    tw = hx.TW_Structure(a, 0, F, 2 * np.pi / 3, ncells)
    for s in (sw, tw):
        s.set_t0(0.0)
        s.set_phi(0.4)
    z = np.linspace(1.0, 1000 * sw.get_length() - 1.0, 37)
    shift = Lc / 2 if ncells < 0 else 0.0  # a negative count moves the cells by half a cell
    E = sw.get_field(0 * z, 0 * z, z, 0 * z)[0]
    kz = np.pi / Lc
    np.testing.assert_allclose(E[:, 2], a * np.sin(kz * (z + shift)) * np.cos(0.4), atol=3e-4 * a)
    # The synchronous harmonic: kr = 0, so Ez is the same at every radius.
    Ltw, Lc_tw = 1000 * tw.get_length(), 1000 * tw.get_cell_length()
    X, Y, Z, T = random_points(40.0, Ltw, seed=4)
    E, B = tw.get_field(X, Y, Z, T)
    arg = 0.4 + K * T - K * (Z + (Lc_tw / 2 if ncells < 0 else 0.0))
    r = np.hypot(X, Y)
    np.testing.assert_allclose(E[:, 2], a * np.sin(arg), atol=3e-4 * a)
    np.testing.assert_allclose((E[:, 0] * X + E[:, 1] * Y) / r, a * K * r / 2 * np.cos(arg), atol=3e-4 * a * K * 40)
    np.testing.assert_allclose((B[:, 1] * X - B[:, 0] * Y) / r, a * K / CLIGHT * r / 2 * np.cos(arg),
                               atol=3e-4 * a * K * 40 / CLIGHT)


# ---- Many harmonics

R_MESH = 114742739792.8778 / F  # mm, the radius of every structure at F


def harmonic_sums(kind, a, kz, r, z):
    """(Ez, Er, Btheta) phasors of the harmonic sums at (r, z) in mm, with a bound
    of each sum's magnitude (the sum of its terms' magnitudes)."""
    r, z = np.asarray(r, float)[:, None], np.asarray(z, float)[:, None]
    x = r * np.sqrt(np.abs(K ** 2 - kz ** 2))
    fast = np.abs(K / kz) >= 1.0 if kind == "tw" else K >= kz
    B0 = np.where(fast, special.j0(x), special.i0(x))
    g = np.where(fast, special.j1(x), special.i1(x)) / np.where(x > 0, x, 1.0)
    g = np.where(x > 0, g, 0.5)
    E, R_, B = a * B0, a * kz * r * g, a * K / CLIGHT * r * g
    if kind == "sw":
        s, c = np.sin(kz * z), np.cos(kz * z)
        terms = (E * s, -R_ * c, 1j * B * s)
    else:
        w = np.exp(-1j * kz * z)
        terms = (-1j * E * w, R_ * w, B * w)
    return [(t.sum(axis=1), np.abs(t).sum(axis=1)) for t in terms]


def padded(a, N=3000):
    return np.concatenate([a, np.zeros(N - len(a))])


# The first harmonics of 20 mm standing-wave cells (slow: I0 and I1), and a
# travelling wave at c with a slow backward harmonic. Zeros up to harmonic
# 3000 lie where I0 overflows within the radius (from about 50 and 100 on).
SW_FEW = (np.array([6.28]), lambda a: hx.SW_Structure(a, F, 0.02, 2.0),
          lambda s, a: s.set_coefficients(a))
TW_FEW = (np.array([3e5, 1e6]), lambda a: hx.TW_Structure(a, -1, F, 2 * np.pi / 3, 2.0),
          lambda s, a: s.set_coefficients(a, -1))


@pytest.mark.parametrize("kind, few", [("sw", SW_FEW), ("tw", TW_FEW)])
def test_zero_harmonics_add_nothing_where_i0_overflows(kind, few):
    a, build, set_coefficients = few

    def make(a):
        s = build(a)
        s.set_t0(0.0)
        s.set_phi(0.3)
        return s

    s = make(a)
    Lc = 1000 * s.get_cell_length()
    n = np.arange(len(a)) + (1 if kind == "sw" else -1)
    kz = n * np.pi / Lc if kind == "sw" else (2 * np.pi / 3 + 2 * np.pi * n) / Lc
    X, Y, Z, T = random_points(30.0, 1000 * s.get_length(), seed=5)
    r = np.hypot(X, Y)
    E, B = s.get_field(X, Y, Z, T)
    P = np.exp(1j * (K * T + 0.3))
    # The cubic mesh smooths I0(kr r) by about (kr h)^2 / 6, 3e-3 with h = R / 100.
    for got, (want, bound) in zip((E[:, 2], (E[:, 0] * X + E[:, 1] * Y) / r, (B[:, 1] * X - B[:, 0] * Y) / r),
                                  harmonic_sums(kind, a, kz, r, Z)):
        assert np.all(np.abs(got - (want * P).real) <= 4e-3 * bound)
    set_coefficients(s, padded(a))
    for before, after, built in zip((E, B), s.get_field(X, Y, Z, T), make(padded(a)).get_field(X, Y, Z, T)):
        np.testing.assert_array_equal(after, before)
        np.testing.assert_array_equal(built, before)


@pytest.mark.parametrize("kind, few, last", [("sw", SW_FEW, 3000), ("tw", TW_FEW, 2998)])
def test_harmonics_beyond_the_range_of_doubles_are_refused_and_change_nothing(kind, few, last):
    a, build, set_coefficients = few
    s = build(a)
    s.set_t0(0.0)
    X, Y, Z, T = random_points(R_MESH, 1000 * s.get_length(), seed=6)
    before = s.get_field(X, Y, Z, T)
    overflowing = padded(a)
    overflowing[-1] = 1e-6  # V/m: I0 of some 1e4 at the radius
    message = (r"the E0\[2999\] \(1e-06 V/m\) must be small enough to keep the field of harmonic %d within the "
               r"limit of 1e\+300 V/m inside the radius .* mm \(it grows as I0\(kr r\) up to kr r = " % last)
    with pytest.raises(ValueError, match=message):
        set_coefficients(s, overflowing)
    with pytest.raises(ValueError, match=message):
        build(overflowing)
    np.testing.assert_array_equal(s.get_coefficients()[:, 0], a)
    for f_before, f_after in zip(before, s.get_field(X, Y, Z, T)):
        np.testing.assert_array_equal(f_after, f_before)


# Harmonics of cells many wavelengths long, all within the range of doubles
# at the radius: some 1.3 s of sampling on two threads.
MANY = 1.0 / np.arange(1, 24001)  # V/m
LONG_CELLS = {
    "sw": (lambda a: hx.SW_Structure(a, F, 15.0, 4.0), lambda s, a: s.set_coefficients(a), "sw_structure"),
    # harmonics -12000 .. 11999 of 400 rad cells
    "tw": (lambda a: hx.TW_Structure(a, -(len(a) // 2), F, 400.0, 4.0),
           lambda s, a: s.set_coefficients(a, -(len(a) // 2)), "tw_structure"),
}


@pytest.mark.parametrize("kind", sorted(LONG_CELLS))
def test_ctrl_c_while_sampling_harmonics_leaves_no_mesh_and_the_structure_as_it_was(kind, ctrl_c_stops,
                                                                                   threads_restored):
    import _halvex_probes
    build, set_coefficients, table = LONG_CELLS[kind]
    count = getattr(_halvex_probes, "probe_%s_mesh_count" % table)
    _Halvex.cvar.number_of_threads = 2
    s = build(np.array([6.28]))
    s.set_t0(0.0)
    X, Y, Z, T = random_points(R_MESH, 1000 * s.get_length(), seed=7)
    before, meshes = s.get_field(X, Y, Z, T), count()
    ctrl_c_stops(lambda: set_coefficients(s, MANY))
    ctrl_c_stops(lambda: build(MANY))
    assert count() == meshes
    np.testing.assert_array_equal(s.get_coefficients()[:, 0], [6.28])
    for f_before, f_after in zip(before, s.get_field(X, Y, Z, T)):
        np.testing.assert_array_equal(f_after, f_before)


# ---- Values that would leave a structure no region or a NaN field

# Each kind at a defined state: a field region cut at both ends, a static
# field, a phase and t0 (the cavity's mode shares the mesh of tm010()).
NAME = {"sw": "SW_Structure", "tw": "TW_Structure", "pillbox": "Pillbox_Cavity"}
BUILD = {
    "sw": lambda: hx.SW_Structure(np.array([1e6, -2e5]), F, 0.1, 2.0),
    "tw": lambda: hx.TW_Structure(np.array([3e5, 1e6]), -1, F, 2 * np.pi / 3, 2.0),
    "pillbox": lambda: hx.Pillbox_Cavity(np.array([[E0]]), F, LC, NCELLS),
}
INSIDE = (np.array([0.0, 5.0, -20.0, 40.0]), np.array([0.0, -3.0, 10.0, 0.0]),  # mm, within every region
          np.array([30.0, 45.0, 60.0, 80.0]), np.array([0.0, 50.0, 100.0, 7.0]))


def defined(kind):
    s = BUILD[kind]()
    s.set_t0(0.0)
    s.set_phid(25.0)
    s.set_static_Bfield(0.01, -0.02, 0.03)
    s.set_z1(0.09)
    s.set_z0(0.02)
    return s


def state(s):
    """All that a refusal must leave as it was, the field bit for bit."""
    return [s.get_coefficients(), s.get_cell_length(), s.get_length(), s.get_z0(), s.get_z1(),
            s.get_static_Bfield(), s.get_frequency(), s.get_phi(), *s.get_field(*INSIDE)]


def harmonic(kind, name, value):
    return r"^%s: the %s \(%s V/m\) must be finite$" % (NAME[kind], name.replace("[", r"\[").replace("]", r"\]"), value)


REFUSED_SETTINGS = [
    ("sw", lambda s: s.set_coefficients(np.array([1e6, np.nan])), harmonic("sw", "E0[1]", "nan")),
    ("sw", lambda s: s.set_coefficients(np.array([np.nan])), harmonic("sw", "E0", "nan")),
    ("tw", lambda s: s.set_coefficients(np.array([3e5, np.nan]), -1), harmonic("tw", "E0[1]", "nan")),
    ("tw", lambda s: s.set_coefficients(np.array([0.0, 1e6, -np.inf]), 4), harmonic("tw", "E0[2]", "-inf")),
    ("pillbox", lambda s: s.set_coefficients(np.array([[E0], [np.nan]])),
     r"^Pillbox_Cavity: mode n = 1, p = 0 \(nan V/m\) is not finite$"),
    ("pillbox", lambda s: s.set_coefficients(np.array([[E0, np.inf]])),
     r"^Pillbox_Cavity: mode n = 0, p = 1 \(inf V/m\) is not finite$"),
] + [(kind, lambda s, Lc=Lc: s.set_cell_length(Lc),
      r"^%s: the cell length \(%s m\) must be finite and above 0$" % (NAME[kind], text))
     for kind in ("sw", "pillbox") for Lc, text in [(np.nan, "nan"), (np.inf, "inf"), (0.0, "0"), (-0.1, "-0.1")]
] + [(kind, call, "^%s: %s$" % (NAME[kind], message)) for kind in sorted(NAME) for call, message in [
    (lambda s: s.set_z0(np.nan), r"the z0 \(nan m\) must be a number"),
    (lambda s: s.set_z1(np.nan), r"the z1 \(nan m\) must be a number"),
    (lambda s: s.set_static_Bfield(0.0, np.nan, 0.0), r"the static magnetic field \(0, nan, 0 T\) must be finite"),
    (lambda s: s.set_static_Bfield(-np.inf, 0.0, 1.0), r"the static magnetic field \(-inf, 0, 1 T\) must be finite"),
    # the setters that every RF element shares name the element's own class too
    (lambda s: s.set_frequency(np.nan), r"the RF frequency \(nan Hz\) must be finite and above 0"),
    (lambda s: s.set_frequency(-np.inf), r"the RF frequency \(-inf Hz\) must be finite and above 0"),
    # what their constructors refuse: no period, or a negative radius
    (lambda s: s.set_frequency(0.0), r"the RF frequency \(0 Hz\) must be finite and above 0"),
    (lambda s: s.set_frequency(-1.3e9), r"the RF frequency \(-1.3e\+09 Hz\) must be finite and above 0"),
    (lambda s: s.set_phi(np.nan), r"the RF phase \(nan rad\) must be finite"),
    (lambda s: s.set_phid(np.inf), r"the RF phase \(inf degrees\) must be finite"),
]]


@pytest.mark.parametrize("kind, refused, message", REFUSED_SETTINGS)
def test_setting_that_is_not_finite_or_no_length_is_refused_and_changes_nothing(kind, refused, message):
    s = defined(kind)
    before = state(s)
    with pytest.raises(ValueError, match=message):
        refused(s)
    for now, then in zip(state(s), before):
        np.testing.assert_array_equal(now, then)


def refused_construction(kind, message):
    return r"^%s: %s$" % (NAME[kind], message)


@pytest.mark.parametrize("make, message", [
    (lambda: hx.SW_Structure(np.array([1e6, np.nan]), F, 0.1, 2.0), harmonic("sw", "E0[1]", "nan")),
    (lambda: hx.TW_Structure(np.array([np.nan, 1e6]), -1, F, 2.0, 2.0), harmonic("tw", "E0[0]", "nan")),
    (lambda: hx.Pillbox_Cavity(np.array([[E0, 0.0], [0.0, np.nan]]), F, LC, NCELLS),
     refused_construction("pillbox", r"mode n = 1, p = 1 \(nan V/m\) is not finite")),
] + [(lambda Lc=Lc: hx.SW_Structure(1e6, F, Lc, 2.0),
      refused_construction("sw", r"the cell length \(%s m\) must be finite and above 0" % text))
     for Lc, text in [(np.nan, "nan"), (np.inf, "inf"), (0.0, "0"), (-0.1, "-0.1")]
] + [(lambda Lc=Lc: hx.Pillbox_Cavity(np.array([[E0]]), F, Lc, 1.0),
      refused_construction("pillbox", r"the cell length \(%s m\) must be finite and above 0" % text))
     for Lc, text in [(np.nan, "nan"), (0.0, "0"), (-0.5, "-0.5")]
] + [(lambda pa=pa: hx.TW_Structure(1e6, 0, F, pa, 2.0),
      refused_construction("tw", r"the phase advance \(%s rad\) must be finite and above 0" % text))
     for pa, text in [(np.nan, "nan"), (np.inf, "inf"), (0.0, "0"), (-2.0, "-2")]
] + [(make, refused_construction(kind, r"the number of cells \(%s\) must be finite" % text))
     for n, text in [(np.nan, "nan"), (-np.inf, "-inf")] for kind, make in [
         ("sw", lambda n=n: hx.SW_Structure(1e6, F, 0.1, n)), ("tw", lambda n=n: hx.TW_Structure(1e6, 0, F, 2.0, n)),
         ("pillbox", lambda n=n: hx.Pillbox_Cavity(np.array([[E0]]), F, LC, n))]
] + [(make, refused_construction(kind, r"the RF frequency \(-1.3e\+09 Hz\) must be finite and above 0"))
     for kind, make in [("sw", lambda: hx.SW_Structure(1e6, -F, 0.1, 2.0)),
                        ("tw", lambda: hx.TW_Structure(1e6, 0, -F, -2.0, 2.0)),  # a positive cell length
                        ("pillbox", lambda: hx.Pillbox_Cavity(np.array([[E0]]), -F, LC, NCELLS))]
])
def test_constructor_refuses_what_gives_no_region_or_a_nan_field_and_leaves_no_mesh(make, message):
    import _halvex_probes
    counts = [getattr(_halvex_probes, "probe_%s_mesh_count" % t)() for t in ("pillbox", "sw_structure",
                                                                             "tw_structure")]
    with pytest.raises(ValueError, match=message):
        make()
    assert [getattr(_halvex_probes, "probe_%s_mesh_count" % t)() for t in ("pillbox", "sw_structure",
                                                                           "tw_structure")] == counts


@pytest.mark.parametrize("kind", sorted(NAME))
def test_infinite_region_ends_are_clamped_like_any_out_of_range_end(kind):
    s = defined(kind)
    full = s.get_cell_length() * {"sw": 2.0, "tw": 2.0, "pillbox": NCELLS}[kind]
    s.set_z0(np.inf)
    assert s.get_z0() == 0.0
    s.set_z1(-np.inf)
    assert s.get_z1() == pytest.approx(full, rel=1e-15)
    s.set_z1(0.09)
    s.set_z0(-np.inf)
    assert (s.get_z0(), s.get_z1()) == (0.0, 0.09)
    s.set_z1(np.inf)
    assert s.get_z1() == pytest.approx(full, rel=1e-15)
