import math

import numpy as np
import pytest

import _Halvex
import halvex as hx
from field_checks import div_and_curl

MP = 938.272088  # MeV/c^2
PQ = 299.792458  # MeV/c: B0 = 1 T gives k = 0.5 1/m


def track(element, rows, nsteps=1, mass=MP, backward=False):
    element.set_nsteps(nsteps)
    line = hx.Lattice()
    line.append(element)
    b = hx.Bunch6d(mass, 1.0, 1.0, np.atleast_2d(np.asarray(rows, dtype=float)))
    out = line.btrack(b) if backward else line.track(b)
    return out.get_phase_space("%x %xp %y %yp %t")


def test_map_rotates_and_focuses_as_the_larmor_closed_form():
    out = track(hx.Solenoid(1.0, 1.0), [1.0, 0, 0, 0, 0, PQ])[0]
    k = 0.5
    C, S = math.cos(k), math.sin(k)
    assert out[:4] == pytest.approx([C * C, -k * S * C, -S * C, k * S * S], abs=1e-14)
    assert out[:4] == pytest.approx([0.770151, -0.210368, -0.420735, 0.114924], abs=1e-6)


def test_steps_compose_and_backward_tracking_undoes():
    rng = np.random.default_rng(1)
    M = np.column_stack([rng.normal(0, 2, (20, 4)), np.zeros(20), np.full(20, PQ) * rng.uniform(0.8, 1.2, 20)])
    one = track(hx.Solenoid(1.0, 1.0), M, 1)
    seven = track(hx.Solenoid(1.0, 1.0), M, 7)
    np.testing.assert_allclose(seven, one, rtol=0, atol=1e-12)
    back = track(hx.Solenoid(1.0, 1.0), np.column_stack([one, M[:, 5]]), 3, backward=True)
    np.testing.assert_allclose(back, M[:, :5], rtol=0, atol=1e-10)
    # Busch: zero entry slopes leave with zero canonical angular momentum
    M[:, 1] = M[:, 3] = 0
    x, xp, y, yp, _ = track(hx.Solenoid(1.0, 1.0), M).T
    np.testing.assert_allclose(x * yp - y * xp, 0, atol=1e-12)


def test_quarter_larmor_turn_leaves_on_the_axis():
    k = math.pi / 2  # k L = pi/2 at L = 1 m
    x0 = 2.0
    out = track(hx.Solenoid(1.0, 2 * k * PQ / 299.792458), [x0, 0, 0, 0, 0, PQ])[0]
    assert out[:4] == pytest.approx([0, 0, 0, k * x0], abs=1e-12)


@pytest.mark.parametrize("x0, B0, L", [(10.0, 2.0, 1.0), (3.0, -1.0, 0.5)])
def test_path_excess_of_the_helix(x0, B0, L):
    k = 0.5 * B0
    t = track(hx.Solenoid(L, B0), [x0, 0, 0, 0, 0, PQ], 5)[0, 4]
    beta = PQ / math.hypot(PQ, MP)
    # helix of radius x0/2 about the field line: squared slope (k x0)^2 all along
    assert t == pytest.approx((1000 * L + L * (k * x0) ** 2 / 2000) / beta, rel=1e-14)


def test_zero_radius_solenoid_has_no_aperture():
    out = track(hx.Solenoid(0.5, 0.3), [[0, 0, 0, 0, 0, PQ], [5, 1, -3, 0, 0, PQ]])
    assert out.shape == (2, 5)


def on_axis(B0, R, h, zeta):
    z1, z2 = zeta + h, zeta - h
    return B0 / 2 * (z1 / math.hypot(R, z1) - z2 / math.hypot(R, z2))


def sheet_biot_savart(B0, R, L, r, zeta, nphi=8192):
    """(Br, Bz) of a current sheet (surface current B0/mu0) by Biot-Savart, mm and T: along
    the axis the sum over loops is done in closed form, around them by the trapezoidal rule."""
    phi = np.arange(nphi) * 2 * np.pi / nphi
    dl = np.stack([-np.sin(phi), np.cos(phi), 0 * phi], 1) * R * 2 * np.pi / nphi
    a, b = r - R * np.cos(phi), -R * np.sin(phi)  # transverse separation from the wire
    rho2 = a * a + b * b
    u1, u2 = zeta + L / 2, zeta - L / 2  # axial separations from the two ends
    I_t = u1 / (rho2 * np.sqrt(rho2 + u1 * u1)) - u2 / (rho2 * np.sqrt(rho2 + u2 * u2))
    I_z = -1 / np.sqrt(rho2 + u1 * u1) + 1 / np.sqrt(rho2 + u2 * u2)
    B = np.cross(dl, np.stack([a * I_t, b * I_t, I_z], 1)).sum(0)
    return B0 / (4 * np.pi) * B[0], B0 / (4 * np.pi) * B[2]


def test_winding_field_on_and_off_the_axis():
    B0, R, L = 1.5, 100.0, 1000.0
    s = hx.Solenoid(1.0, B0, 0.1)
    for zeta in (0.0, 300.0, 500.0, 900.0):
        B = s.get_field(0, 0, 500 + zeta, 0)[1]
        assert B[2] == pytest.approx(on_axis(B0, R, L / 2, zeta), rel=2e-4)
        assert B[0] == B[1] == 0
    for r, zeta, rtol in [(250.0, 0.0, 1e-6), (300.0, 700.0, 1e-6), (30.0, 200.0, 1e-3), (150.0, 520.0, 2e-3)]:
        Br, Bz = sheet_biot_savart(B0, R, L, r, zeta)
        B = s.get_field(r, 0, 500 + zeta, 0)[1]
        assert B[2] == pytest.approx(Bz, rel=rtol, abs=1e-6 * B0)
        assert B[0] == pytest.approx(Br, rel=rtol, abs=1e-6 * B0)
        Bm = s.get_field(0, -r, 500 - zeta, 0)[1]  # entrance half: Br odd, Bz even
        assert Bm[1] == pytest.approx(Br, rel=rtol, abs=1e-6 * B0)


def test_fringe_extent_and_scaling_of_the_table():
    s = hx.Solenoid(1.0, 1.0, 0.1)
    # F: where the sheet's axis field is 1e-4 of its centre value (about 3251 mm)
    F = 3251.0
    assert s.get_field(0, 0, 500 + 500 + F + 5, 0)[1][2] == 0
    assert s.get_field(0, 0, 500 + 500 + F - 5, 0)[1][2] > 0
    s.set_KS(0.8, PQ)  # B0 = 1.6 T, the table scales with it
    table = s.get_field(0, 200.0 - 1e-6, 800, 0)[1]
    exact = s.get_field(0, 200.0 + 1e-6, 800, 0)[1]
    np.testing.assert_allclose(table, exact, rtol=2e-4, atol=1e-5)
    # close to the bore every value is finite
    for r in np.linspace(99.0, 100.0, 50, endpoint=False):
        assert np.all(np.isfinite(s.get_field(r, 0, 500, 0)[1]))
    assert np.all(np.isfinite(s.get_field(100.0, 0, 500, 0)[1]))


def test_set_length_rebuilds_the_field():
    s = hx.Solenoid(0.2, 1.0, 0.05)
    s.set_length(1.0)
    assert s.get_field(0, 0, 500, 0)[1][2] == pytest.approx(on_axis(1.0, 50, 500, 0), rel=1e-6)
    c = s.clone() if hasattr(s, "clone") else s
    assert c.get_field(0, 30, 300, 0)[1][2] == s.get_field(0, 30, 300, 0)[1][2]


@pytest.mark.parametrize("x, y, z", [(260.0, 0.0, 500.0), (150.0, 230.0, 1200.0), (0.0, 300.0, -200.0)])
def test_exact_field_is_free_of_divergence_and_curl(x, y, z):
    s = hx.Solenoid(1.0, 1.0, 0.1)
    div, curl, scale = div_and_curl(s, x, y, z, h=1e-2)
    assert abs(div) < 1e-6 * scale and np.abs(curl).max() < 1e-6 * scale


def test_multilayer_field_is_the_mean_of_its_sheets():
    s = hx.Solenoid(1.0, 1.0, 0.1, 0.2, 4)
    radii = [112.5, 137.5, 162.5, 187.5]
    B = s.get_field(0, 0, 700, 0)[1][2]
    assert B == pytest.approx(np.mean([on_axis(1.0, R, 500, 200) for R in radii]), rel=2e-4)
    assert (s.get_inner_R(), s.get_outer_R()) == (0.1, 0.2)


def test_strength_setters_round_trip():
    s = hx.Solenoid(2.0, 0.0, 0.1, 0.2, 1)
    s.set_KS(0.3, 500.0)
    assert s.get_KS(500.0) == pytest.approx(0.3, rel=1e-15)
    s.set_max_current(1e5)
    assert s.get_max_current() == pytest.approx(1e5, rel=1e-15)
    s.set_current_density(7.0)
    assert s.get_current_density() == pytest.approx(7.0, rel=1e-15)


def test_overload_texts_and_int_overflow():
    text = ("Wrong number or type of arguments for overloaded function 'new_Solenoid'.\n"
            "  Possible C/C++ prototypes are:\n"
            "    Solenoid::Solenoid()\n"
            "    Solenoid::Solenoid(double,double,double)\n"
            "    Solenoid::Solenoid(double,double)\n"
            "    Solenoid::Solenoid(double)\n"
            "    Solenoid::Solenoid(double,double,double,double,int)\n")
    with pytest.raises(TypeError) as e:
        _Halvex.new_Solenoid(1.0, "x")
    assert str(e.value) == "in method 'new_Solenoid', argument 2 of type 'double'\nAdditional information:\n" + text
    with pytest.raises(TypeError) as e:
        _Halvex.new_Solenoid(1, 2, 3, 4)
    assert str(e.value) == text
    with pytest.raises(OverflowError) as e:
        _Halvex.new_Solenoid(1.0, 1.0, 0.1, 0.2, 2**40)
    assert str(e.value).startswith("in method 'new_Solenoid', argument 5 of type 'int'")
    s = hx.Solenoid(1.0)
    with pytest.raises(TypeError) as e:
        _Halvex.Solenoid_set_R(s, 1, "x")
    assert str(e.value).endswith("Wrong number or type of arguments for overloaded function 'Solenoid_set_R'.\n"
                            "  Possible C/C++ prototypes are:\n"
                            "    Solenoid::set_R(double,double)\n"
                            "    Solenoid::set_R(double)\n")


def test_the_tabulated_field_is_smooth_between_its_nodes():
    """Steps that span the table's nodes integrate at their scheme's order only
    where the field's slope does not jump there: tabulated linearly, the
    second differences of Bz and Br were nil between the nodes and spiked at
    each, and a volume's rk4 through the solenoid at a dt_mm of 5 missed by
    7e-5 of its effect, rkf45 at the defaults by 2e-4 at a tolerance of 1e-8."""
    s = hx.Solenoid(0.1, 0.1, 0.02)
    z = np.linspace(120.0, 128.0, 4001)  # mm, in the exit fringe, over several nodes
    for r in (0.0, 3.0, 7.0):
        B = np.array([s.get_field(r, 0.0, zi, 0.0)[1] for zi in z])
        for column in (0, 2) if r else (2,):
            d2 = np.abs(np.diff(B[:, column], 2))
            assert d2.max() < 3.0 * np.median(d2), (r, column)
