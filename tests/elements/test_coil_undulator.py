import math

import numpy as np
import pytest

import _Halvex
import halvex as hx
from accuracy_support import error
from along_s_support import track_alone
from field_checks import div_and_curl

ME = 0.51099895  # MeV/c^2


def loop_biot_savart(B0, R, r, zeta, nphi=8192):
    """B (T) of a loop with mu0 I / (2 R) = B0 at r, zeta mm, by Biot-Savart."""
    phi = np.arange(nphi) * 2 * np.pi / nphi
    dl = np.stack([-np.sin(phi), np.cos(phi), 0 * phi], 1) * R * 2 * np.pi / nphi
    d = np.stack([r - R * np.cos(phi), -R * np.sin(phi), np.full(nphi, zeta)], 1)
    B = (np.cross(dl, d) / np.linalg.norm(d, axis=1)[:, None] ** 3).sum(0)
    return B0 * R / (2 * np.pi) * B


def test_coil_from_radius_and_current():
    c = hx.Coil(0.4, 0.0, 0.0)
    c.set_R_and_current(0.1, 1000)
    assert c.get_B0() == pytest.approx(6.283185e-3, rel=1e-7)
    assert c.get_R() == 0.1
    B0, R = c.get_B0(), 100.0
    for zeta in (0.0, 100.0, -250.0):
        assert c.get_field(0, 0, 200 + zeta, 0)[1][2] == pytest.approx(B0 * R**3 / (R * R + zeta * zeta) ** 1.5,
                                                                   rel=1e-14)
    assert c.get_field(0, 0, 300, 0)[1][2] == pytest.approx(2.221441e-3, rel=1e-6)
    for r, zeta in [(30.0, 20.0), (90.0, -15.0), (160.0, 40.0), (400.0, 300.0)]:
        B = c.get_field(r, 0, 200 + zeta, 0)[1]
        np.testing.assert_allclose(B, loop_biot_savart(B0, R, r, zeta), rtol=1e-7, atol=1e-9 * B0)
    # reach: about 21.52 R from the loop
    F = 100.0 * math.sqrt(10 ** (8 / 3) - 1)
    assert F == pytest.approx(2152.1, abs=0.05)
    assert c.get_field(0, 0, 200 + F + 1, 0)[1][2] == 0 and c.get_field(0, 0, 200 + F - 1, 0)[1][2] > 0


def test_coil_on_the_wire_loses_and_negative_radius_acts_as_its_magnitude():
    c = hx.Coil(0.0, 1.0, 0.1)
    E, B = c.get_field(100.0, 0, 0, 0)
    assert math.isnan(E[0])
    n = hx.Coil(0.0, 1.0, -0.1)
    np.testing.assert_array_equal(n.get_field(30.0, 20.0, 40.0, 0)[1], c.get_field(30.0, 20.0, 40.0, 0)[1])


@pytest.mark.parametrize("x, y, z", [(30.0, 10.0, 210.0), (-80.0, 50.0, 150.0), (120.0, 0.0, 200.0)])
def test_coil_field_is_free_of_divergence_and_curl(x, y, z):
    c = hx.Coil(0.4, 1.0, 0.1)
    div, curl, scale = div_and_curl(c, x, y, z)
    assert abs(div) < 1e-6 * scale and np.abs(curl).max() < 1e-6 * scale


def test_energy_is_conserved_through_the_coil():
    c = hx.Coil(1.0, 0.5, 0.05)
    c.set_nsteps(200)
    line = hx.Lattice()
    line.append(c)
    M = np.array([[10.0, 2.0, -5.0, 1.0, 0.0, 50.0], [20.0, -3.0, 15.0, 0.0, 0.0, 80.0]])
    out = line.track(hx.Bunch6d(ME, 1.0, -1.0, M)).get_phase_space("%x %xp %y %yp %t %Pc")
    np.testing.assert_allclose(out[:, 5], M[:, 5], rtol=1e-9)
    assert np.abs(out[:, 1] - M[:, 1]).max() > 1  # the coil did bend them


@pytest.mark.parametrize("rho", [1e-16, 1e-12, 1e-9, 1e-6, 1e-4, 2e-3])
def test_a_coils_field_near_its_axis_is_its_series(rho):
    """Off the axis by rho of the loop's radius, the closed form's Br was the
    rounding of a difference over r: 0.16 T at 1e-16 (the field 1e-17 T).
    The leading terms of the series of the on-axis field
    b = B0 a^3 / (z^2 + a^2)^(3/2) hold it to (rho)^2."""
    B0, a, zeta = 0.3, 50.0, 20.0  # T, mm, mm from the loop
    c = hx.Coil(0.1, B0, a / 1e3)
    r = rho * a
    x, y = 0.6 * r, 0.8 * r
    d2 = zeta ** 2 + a ** 2
    b = B0 * a ** 3 / d2 ** 1.5
    db = -3.0 * b * zeta / d2  # T/mm
    d2b = 3.0 * b * (4.0 * zeta ** 2 - a ** 2) / d2 ** 2  # T/mm^2
    B = np.asarray(c.get_field(x, y, 50.0 + zeta, 0.0)[1])
    Br = -0.5 * r * db
    np.testing.assert_allclose(np.hypot(B[0], B[1]), Br, rtol=max(1e-9, 10 * rho ** 2))
    assert B[0] * y == pytest.approx(B[1] * x, rel=1e-12)
    assert B[2] == pytest.approx(b - 0.25 * r * r * d2b, rel=1e-10)


@pytest.mark.parametrize("rho", [1e-5, 1e-3, 1.1e-3, 2e-3, 0.05, 0.29, 0.31, 0.8, 1.5])
@pytest.mark.parametrize("zeta", [-130.0, 0.0, 7.0, 60.0])
def test_a_coils_field_is_its_closed_form_to_rounding(rho, zeta):
    """Against the closed form in 40 digits: near the axis the closed form's
    Br in doubles is the difference of two nearly equal terms, 7.9e-10 of
    itself off at a thousandth of the radius."""
    mpmath = pytest.importorskip("mpmath")
    mpmath.mp.dps = 40
    B0, a = 0.3, 50.0  # T, mm
    c = hx.Coil(0.1, B0, a / 1e3)
    r = rho * a
    p, q = mpmath.mpf(rho), mpmath.mpf(zeta) / a
    o2, g = (1 + p) ** 2 + q * q, (1 - p) ** 2 + q * q
    K, E = mpmath.ellipk(4 * p / o2), mpmath.ellipe(4 * p / o2)
    v = B0 / (mpmath.pi * mpmath.sqrt(o2))
    Bz = float(v * (K + (1 - p * p - q * q) / g * E))
    Br = float(mpmath.mpf(zeta) / r * v * ((1 + p * p + q * q) / g * E - K))
    B = np.asarray(c.get_field(0.6 * r, 0.8 * r, 50.0 + zeta, 0.0)[1])
    assert np.hypot(B[0], B[1]) * np.sign(B[0]) == pytest.approx(Br, rel=1e-13, abs=1e-300)
    assert B[2] == pytest.approx(Bz, rel=1e-13)


def test_coil_texts():
    text = ("Wrong number or type of arguments for overloaded function 'new_Coil'.\n"
            "  Possible C/C++ prototypes are:\n"
            "    Coil::Coil()\n"
            "    Coil::Coil(double,double,double)\n")
    with pytest.raises(TypeError) as e:
        _Halvex.new_Coil(1.0, 2.0)
    assert str(e.value) == text
    with pytest.raises(TypeError) as e:
        _Halvex.new_Coil(1.0, 2.0, "x")
    assert str(e.value) == "in method 'new_Coil', argument 3 of type 'double'\nAdditional information:\n" + text
    c = hx.Coil()
    np.testing.assert_array_equal(c.get_static_Bfield(), np.zeros((3, 1)))
    c.set_static_Bfield(0, 0, 0.5)
    np.testing.assert_array_equal(c.get_field(1, 2, 3, 0)[1], [0, 0, 0.5])


def test_undulator_parameters_and_field():
    u = hx.Undulator(0.05, 1.0, 10)
    ku = 2 * math.pi / 0.05
    B0 = ku * 1.0 / 586.6792055068462
    assert u.get_length() == 0.5 and u.get_nsteps() == 100
    assert B0 == pytest.approx(0.214195, rel=1e-5)
    assert u.get_field(0, 0, 0, 0)[1][1] == pytest.approx(B0, rel=1e-15)
    for Y, Z in [(0.002, 0.013), (-0.004, 0.031)]:
        B = u.get_field(0, 1000 * Y, 1000 * Z, 0)[1]
        np.testing.assert_allclose(B, [0, B0 * math.cos(ku * Z) * math.cosh(ku * Y),
                                       -B0 * math.sin(ku * Z) * math.sinh(ku * Y)], rtol=1e-13, atol=1e-16)
    n = hx.Undulator(0.05, 1.0, 10, -100.0)
    X, Y, Z = 0.003, 0.002, 0.007
    ky = math.sqrt(ku * ku + 100)
    assert n.get_field(1000 * X, 1000 * Y, 1000 * Z, 0)[1][0] == pytest.approx(
        -10 * B0 * math.cos(ku * Z) * math.sin(10 * X) * math.sinh(ky * Y) / ky, rel=1e-12)
    u.set_static_Bfield(0, 0.1, 0)
    assert u.get_field(0, 0, 600, 0)[1][1] == 0.1
    assert u.get_field(0, 0, 0, 0)[1][1] == pytest.approx(B0 + 0.1, rel=1e-15)


@pytest.mark.parametrize("kx2", [-100.0, 0.0, 400.0, 2000.0, (2 * math.pi / 0.05) ** 2, 20000.0])
def test_undulator_field_is_free_of_divergence_and_curl(kx2):
    u = hx.Undulator(0.05, 1.0, 10, kx2)
    for x, y, z in [(1.0, 2.0, 7.0), (-3.0, 0.5, 123.0)]:
        div, curl, scale = div_and_curl(u, x, y, z)
        assert np.all(np.isfinite(u.get_field(x, y, z, 0)[1]))
        assert abs(div) < 1e-6 * scale and np.abs(curl).max() < 1e-6 * scale


def test_electron_wiggles_with_the_first_order_trajectory():
    Pc, K, lam = 100.0, 1.0, 0.05
    gamma = math.hypot(Pc, ME) / ME
    beta = Pc / math.hypot(Pc, ME)
    ku = 2 * math.pi / lam
    theta = K / (beta * gamma)  # rad, peak angle
    assert K / gamma * 1000 == pytest.approx(5.11, abs=0.005)
    assert K / (gamma * ku) * 1e6 == pytest.approx(40.7, abs=0.05)
    for periods in (0.25, 0.5, 10.0):
        u = hx.Undulator(lam, K, periods)
        u.set_nsteps(int(40 * periods))
        line = hx.Lattice()
        line.append(u)
        out = line.track(hx.Bunch6d(ME, 1.0, -1.0, np.array([[0, 0, 0, 0, 0, Pc]])))
        x, xp, y, yp = out.get_phase_space("%x %xp %y %yp")[0]
        z = periods * lam
        # x' = theta sin(ku z), x = theta/ku (1 - cos(ku z)) (mm, mrad)
        assert xp == pytest.approx(1000 * theta * math.sin(ku * z), abs=0.01 * 1000 * theta)
        assert x == pytest.approx(1000 * theta / ku * (1 - math.cos(ku * z)), abs=0.01 * 1000 * theta / ku)
        assert y == 0 and yp == 0


def test_undulator_texts():
    text = ("Wrong number or type of arguments for overloaded function 'new_Undulator'.\n"
            "  Possible C/C++ prototypes are:\n"
            "    Undulator::Undulator(double,double,double,double)\n"
            "    Undulator::Undulator(double,double,double)\n")
    with pytest.raises(TypeError) as e:
        _Halvex.new_Undulator(1.0, 2.0)
    assert str(e.value) == text
    with pytest.raises(TypeError) as e:
        _Halvex.new_Undulator("x", 1.0, 2.0)
    assert str(e.value) == "in method 'new_Undulator', argument 1 of type 'double'\nAdditional information:\n" + text
    np.testing.assert_array_equal(hx.Undulator(0.05, 1, 2).get_static_Efield(), np.zeros((3, 1)))


# ---- a coil along S for particles of other momenta than the sweep's 5 MeV/c electrons: what it does to them
# shrinks as their turn does, and an absolute tolerance let them through with more of it off (rk4 at 200 MeV/c
# 7e-5 of the effect, at 7 TeV/c 7e-3)

MP = 938.272088  # MeV/c^2
COIL_INTEGRATORS = ("rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "leapfrog", "analytic", "yoshida4")
COIL_TIGHT = ("rk4", "rkf45", "rkck", "rk8pd", "yoshida4")
# (length m, B0 T, mass MeV/c^2, charge e, Pc MeV/c)
COILS = [(0.2, 0.3, ME, -1.0, 50.0), (0.2, 0.3, ME, -1.0, 200.0), (1.0, 4.0, MP, 1.0, 7e6)]
# Not yet within the bound: rkf45, whose error does not follow its tolerance.
COIL_NOT_YET = {(50.0, "rkf45"): "1.4e-5 of the effect"}


def coil_cases():
    for L, B0, mass, Q, Pc in COILS:
        for algorithm in COIL_INTEGRATORS:
            reason = COIL_NOT_YET.get((Pc, algorithm))
            yield pytest.param(L, B0, mass, Q, Pc, algorithm, id=f"{Pc:g}MeV-{algorithm}",
                               marks=[pytest.mark.xfail(strict=True, reason=reason)] if reason else [])


@pytest.mark.parametrize("L, B0, mass, Q, Pc, algorithm", coil_cases())
def test_a_coil_is_right_at_every_momentum_with_every_integrator(L, B0, mass, Q, Pc, algorithm):
    M = np.array([[0.0, 0.0, 0.0, 0.0, 0.0, Pc], [1.0, 0.0, 0.0, 0.0, 0.0, Pc], [0.0, 0.0, 1.0, 0.0, 0.0, Pc],
                  [0.5, 1.0, -0.5, -0.5, 0.0, Pc]])
    cols = "%x %xp %y %yp %Pc"

    def exit_of(algorithm, nsteps=None, epsabs=None):
        return track_alone(hx.Coil(L, B0, 0.05), M, algorithm, nsteps, epsabs, mass, Q).get_phase_space(cols)

    drift = hx.Lattice()
    drift.append(hx.Drift(L))
    want = exit_of("rk8pd", 4000, 1e-13)
    along_drift = drift.track(hx.Bunch6d(mass, 1.0, Q, M)).get_phase_space(cols)
    bound = 1e-5 if algorithm in COIL_TIGHT else 1e-3
    default = error(exit_of(algorithm), want, along_drift)
    assert default <= bound, f"{default:.3g} of the coil's effect"
    # Refined, no worse than twice the default, or a tenth of the bound where the default is better.
    for nsteps in (3, 40):
        err = error(exit_of(algorithm, nsteps), want, along_drift)
        assert err <= max(2.0 * default, 0.1 * bound), (nsteps, err, default)
