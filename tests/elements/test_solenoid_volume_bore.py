"""A solenoid's winding pushed out to an infinite (or huge) radius: its field
tends to zero everywhere (B0 h / R at the centre), which a volume then sees,
while a lattice keeps the hard-edge map of B0 over the length."""
import math

import numpy as np
import pytest

import halvex as hx

MP = 938.272088  # MeV/c^2
L, B0 = 1.0, 1.5  # m, T
POINTS = [(0.0, 0.0, 500.0), (0.0, 0.0, 0.0), (3.0, -4.0, 500.0), (1.0, 0.0, -2000.0), (20.0, 5.0, 1200.0)]  # mm


def on_axis_centre(R):
    """Bz at the centre of a one-sheet solenoid of radius R (m): B0 h / sqrt(R^2 + h^2)."""
    h = L / 2
    return B0 * h / math.hypot(R, h)


@pytest.mark.parametrize("make", [lambda R: hx.Solenoid(L, B0, R), lambda R: hx.Solenoid(L, B0, 0.1, R, 3)],
                         ids=["one sheet", "three layers out to R"])
@pytest.mark.parametrize("R", [math.inf, 1e308, 1e305, 1e300, 1e200])
def test_the_field_of_a_winding_at_infinity_is_the_limit_zero(make, R):
    s = make(R)
    B = np.array([s.get_field(x, y, z, 0.0)[1] for x, y, z in POINTS])
    assert np.all(np.isfinite(B))
    # Never above the centre's field of its innermost sheet (R / 2, or R / 6 of
    # three layers), B0 h / R, which vanishes with R.
    assert np.all(np.abs(B) <= 1.0001 * on_axis_centre(R / 6))


# Finite radii growing towards the limit: the centre's field follows the
# closed form down to it.
@pytest.mark.parametrize("R", [1e3, 1e6, 1e12])
def test_the_centre_field_falls_as_b0_h_over_r_towards_the_limit(R):
    Bz = hx.Solenoid(L, B0, R).get_field(0.0, 0.0, 500.0, 0.0)[1][2]
    assert Bz == pytest.approx(on_axis_centre(R), rel=1e-6)
    assert hx.Solenoid(L, B0, math.inf).get_field(0.0, 0.0, 500.0, 0.0)[1][2] == 0.0


def particles_t(Pz=500.0):
    """On the axis and off it, before the solenoid's entrance at z = 100 mm."""
    M = np.array([[0.0, 0.0, 0.0, 0.0, 0.0, Pz, MP, 1.0], [3.0, 10.0, -2.0, 0.0, 0.0, Pz, MP, 1.0],
                  [-40.0, 0.0, 25.0, -5.0, 0.0, Pz, MP, 1.0]])
    return hx.Bunch6dT(M), M


@pytest.mark.parametrize("R", [math.inf, 1e308, 1e300])
def test_a_volume_keeps_every_particle_through_an_infinite_bore(R):
    v = hx.Volume()
    v.add(hx.Solenoid(L, B0, R), 0, 0, 0.1)  # m
    v.set_s1(1.5)
    v.dt_mm = 10.0
    b, M = particles_t()
    out = v.track(b)
    assert v.get_lost_particles().size == 0
    P = out.get_phase_space("%X %Px %Y %Py %Pz")
    assert P.shape == (3, 5) and np.all(np.isfinite(P))
    # No field: straight lines with the momenta they came with.
    np.testing.assert_allclose(P[:, [1, 3, 4]], M[:, [1, 3, 5]], rtol=0, atol=1e-9)


def test_a_lattice_keeps_the_hard_edge_map_of_an_infinite_bore():
    line = hx.Lattice()
    line.append(hx.Solenoid(L, 1.0, math.inf))
    out = line.track(hx.Bunch6d(MP, 1.0, 1.0, np.array([[1.0, 0, 0, 0, 0, 299.792458]])))
    k = 0.5  # 1/m: B0 = 1 T at P/Q = 299.79 MeV/c
    C, S = math.cos(k * L), math.sin(k * L)
    np.testing.assert_allclose(out.get_phase_space("%x %xp %y %yp")[0], [C * C, -k * S * C, -S * C, k * S * S],
                               atol=1e-14)
