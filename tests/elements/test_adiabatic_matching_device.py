"""Adiabatic matching device: on-axis B0 / (1 + mu z), its paraxial expansion
to r^6, the conical aperture and the uniform static fields."""

import numpy as np
import pytest

import _Halvex
import halvex as hx
from field_checks import div_and_curl

MP = 938.272088  # MeV/c^2
PQ = 299.792458  # MeV/c per T m


def B_at(d, x, y, z):
    return np.asarray(d.get_field(x, y, z, 0.0)[1], dtype=float)


@pytest.mark.parametrize("B0, mu, Bs", [(1.0, 2.0, (0, 0, 0)), (-3.0, 0.5, (0.01, -0.02, 0.3)), (2.0, 0.0, (0, 0, 0.1))])
def test_on_axis_field(B0, mu, Bs):
    d = hx.AdiabaticMatchingDevice(1.5, B0, mu)
    d.set_static_Bfield(*Bs)
    d.set_static_Efield(1.0, 2.0, 3.0)
    for z in (0.0, 250.0, 1500.0):
        E, B = d.get_field(0.0, 0.0, z, 0.0)
        np.testing.assert_allclose(B, [Bs[0], Bs[1], B0 / (1 + mu * z / 1000) + Bs[2]], rtol=1e-15)
        np.testing.assert_array_equal(E, [1.0, 2.0, 3.0])
    # outside [0, 1000 L]: nothing, not even the static fields
    for z in (-1e-9, 1500.0 + 1e-9):
        assert not np.any(np.concatenate(d.get_field(1.0, 1.0, z, 0.0)))


def test_uniform_solenoid_when_mu_is_zero():
    d = hx.AdiabaticMatchingDevice(1.0, 1.7, 0.0)
    for p in [(3.0, -4.0, 0.0), (50.0, 20.0, 600.0)]:
        np.testing.assert_array_equal(B_at(d, *p), [0, 0, 1.7])


def test_off_axis_series_is_curl_free_and_div_falls_as_r6():
    B0, mu, z = 1.0, 10.0, 100.0
    d = hx.AdiabaticMatchingDevice(1.0, B0, mu)
    D = 1 + mu * z / 1000
    b, g = B0 / D, mu / D / 1000  # T, 1/mm
    for r in (20.0, 40.0):
        for phi in (0.0, 1.0, 2.5):
            x, y = r * np.cos(phi), r * np.sin(phi)
            div, curl, scale = div_and_curl(d, x, y, z)
            # the first omitted order leaves div B = -a3'(z) r^6 = 35/16 b g^7 r^6 exactly
            assert div == pytest.approx(35 / 16 * b * g**7 * r**6, rel=2e-4)
            assert np.abs(curl).max() < 1e-12  # T/mm: the rounding of B ~ 0.5 T over 2e-3 mm
            Bv = B_at(d, x, y, z)
            u = r * g
            Br = (Bv[0] * x + Bv[1] * y) / r
            assert Br == pytest.approx(b * (u / 2 - 3 * u**3 / 8 + 5 * u**5 / 16), rel=1e-13)
            assert Bv[2] == pytest.approx(b * (1 - u**2 / 2 + 3 * u**4 / 8 - 5 * u**6 / 16), rel=1e-14)
            assert Bv[0] * y - Bv[1] * x == pytest.approx(0.0, abs=1e-15)  # no azimuthal field
            assert Br > 0 and Bv[2] < b  # the field lines open as the field falls


def test_paraxial_br_against_minus_r_over_2_dbz_dz():
    d = hx.AdiabaticMatchingDevice(1.0, 2.0, 3.0)
    z, r, h = 300.0, 1.0, 1e-2
    dBz = (B_at(d, 0, 0, z + h)[2] - B_at(d, 0, 0, z - h)[2]) / (2 * h)
    assert B_at(d, r, 0, z)[0] == pytest.approx(-r / 2 * dBz, rel=1e-5)


@pytest.mark.parametrize("entrance, exit, r, z, lost", [
    (0.010, 0.030, 20.0, 500.0, False),
    (0.010, 0.030, 20.001, 500.0, True),
    (0.010, 0.030, 10.0, 0.0, False),
    (0.010, 0.030, 30.0, 1000.0, False),
    (0.010, -1.0, 500.0, 500.0, False),  # one radius set: no cone
    (-1.0, 0.030, 500.0, 500.0, False),
])
def test_conical_aperture(entrance, exit, r, z, lost):
    d = hx.AdiabaticMatchingDevice(1.0, 1.0, 0.5)
    d.set_entrance_aperture(entrance)
    d.set_exit_aperture(exit)
    assert (d.get_entrance_aperture(), d.get_exit_aperture()) == (entrance, exit)
    F = np.concatenate(d.get_field(r / np.sqrt(2), r / np.sqrt(2), z, 0.0))
    assert np.isnan(F).all() if lost else np.isfinite(F).all()


def test_reversed_or_infinite_field_region_is_lost():
    d = hx.AdiabaticMatchingDevice(2.0, 1.0, -1.0)  # 1 + mu z vanishes at z = 1 m
    assert np.isfinite(np.concatenate(d.get_field(1.0, 0.0, 999.0, 0.0))).all()
    for z in (1000.0, 1500.0, np.nan):
        assert np.isnan(np.concatenate(d.get_field(1.0, 0.0, z, 0.0))).all()


def test_zero_b0_gives_the_static_fields_only():
    d = hx.AdiabaticMatchingDevice(1.0, 0.0, 5.0)
    d.set_static_Bfield(0.1, 0.2, 0.3)
    d.set_static_Efield(4.0, 5.0, 6.0)
    E, B = d.get_field(30.0, -40.0, 700.0, 123.0)
    np.testing.assert_array_equal(np.concatenate([E, B]), [4, 5, 6, 0.1, 0.2, 0.3])


def track(d, rows, nsteps):
    d.set_nsteps(nsteps)
    line = hx.Lattice()
    line.append(d)
    return line.track(hx.Bunch6d(MP, 1.0, 1.0, np.atleast_2d(np.asarray(rows, float))))


def test_larmor_helix_in_the_uniform_case():
    B, L, pt, pz = 2.0, 0.5, 3.0, 300.0  # T, m, MeV/c
    d = hx.AdiabaticMatchingDevice(L, B, 0.0)
    d.set_odeint_algorithm("rk4")
    xp = 1000 * pt / pz  # mrad
    out = track(d, [0, xp, 0, 0, 0, np.hypot(pt, pz)], 200).get_phase_space("%x %y %Px %Py %Pz")[0]
    theta = PQ * B * L / pz  # rotation angle of the transverse momentum
    R = 1000 * pt / (PQ * B)  # mm
    want = [R * np.sin(theta), -R * (1 - np.cos(theta)), pt * np.cos(theta), -pt * np.sin(theta), pz]
    np.testing.assert_allclose(out, want, rtol=0, atol=1e-7)


def test_momentum_is_conserved_through_the_taper():
    d = hx.AdiabaticMatchingDevice(1.0, 3.0, 4.0)
    rng = np.random.default_rng(3)
    M = np.column_stack([rng.normal(0, 3, (8, 4)), np.zeros(8), np.full(8, 200.0)])
    P = track(d, M, 100).get_phase_space("%Px %Py %Pz")
    np.testing.assert_allclose(np.linalg.norm(P, axis=1), 200.0, rtol=1e-9)


def test_python_faces():
    text = ("Wrong number or type of arguments for overloaded function 'new_AdiabaticMatchingDevice'.\n"
            "  Possible C/C++ prototypes are:\n" + "".join(
                f"    AdiabaticMatchingDevice::AdiabaticMatchingDevice({a})\n"
                for a in ("double,double,double", "double,double", "double", "")))
    with pytest.raises(TypeError) as e:
        _Halvex.new_AdiabaticMatchingDevice(1.0, 2.0, 3.0, 4.0)
    assert str(e.value).endswith("\n" + text)
    for args, want in [((), (0.0, 0.0, 0.0)), ((1.5,), (1.5, 0.0, 0.0)), ((1.5, 2.0), (1.5, 2.0, 0.0)),
                       ((1.5, 2.0, 3.0), (1.5, 2.0, 3.0))]:
        d = hx.AdiabaticMatchingDevice(*args)
        assert (d.get_length(), d.get_B0(), d.get_mu()) == want
    assert (d.get_entrance_aperture(), d.get_exit_aperture()) == (-0.001, -0.001)
    d.set_B0(0.5)
    d.set_mu(-0.25)
    d.set_entrance_aperture(0.02)
    assert (d.get_B0(), d.get_mu(), d.get_entrance_aperture()) == (0.5, -0.25, 0.02)
    d.set_static_Efield(1, 2, 3)
    for v in (d.get_static_Efield(), d.get_static_Bfield()):
        assert v.shape == (3, 1) and v.dtype == np.float64
    np.testing.assert_array_equal(d.get_static_Efield(), [[1], [2], [3]])
    line = hx.Lattice()
    line.append(d)
    back = line[0]
    assert type(back) is hx.AdiabaticMatchingDevice and back.get_B0() == 0.5
    assert type(d.clone()) is hx.AdiabaticMatchingDevice
