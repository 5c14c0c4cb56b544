"""An RF element whose field is zero everywhere (no amplitude, no power)
bounds no step: a slow particle crosses it as it crosses a drift of the same
length, on the same straight line, with every scheme, along S and in a
volume, where its RF period and beat took a million steps or lost it."""
import numpy as np
import pytest

import halvex as hx

MPB = 938.272088  # MeV/c^2, an antiproton's
SCHEMES = ["analytic", "leapfrog", "rk2", "rk4", "yoshida4"]
H = 1e-3  # m, the maps' node step


def pillbox():
    return hx.Pillbox_Cavity(np.array([[0.0]]), 12e9, 0.1, -2)


def rf_map_1d():
    m = hx.RF_FieldMap_1d(np.full(21, 1e6 + 0j), H, 0.02, 12e9, 1.0, 1.0, 1.0)
    m.set_P_actual(0.0)
    return m


def rf_map_2d():
    return hx.RF_FieldMap_2d(np.zeros((21, 4), complex), np.zeros((21, 4), complex), np.zeros((21, 4), complex),
                             np.zeros((21, 4), complex), H, H, 0.02, 12e9, 1.0, 1.0, 1.0)


def rf_map_3d():
    zero = np.zeros((5, 5, 21), complex)
    return hx.RF_FieldMap(zero, zero, zero, zero, zero, zero, -2e-3, -2e-3, H, H, H, 0.02, 12e9, 1.0, 1.0, 1.0)


KINDS = {
    "pillbox": pillbox,
    "standing wave": lambda: hx.SW_Structure(0.0, 12e9, 0.0125, 4),
    "travelling wave": lambda: hx.TW_Structure(0.0, 0, 12e9, 2 * np.pi / 3, 4),
    "1-D map at no power": rf_map_1d,
    "2-D map of zeros": rf_map_2d,
    "3-D map of zeros": rf_map_3d,
}


def particles(Pc):
    # on the axis and off it, at a slope
    return np.array([[0.0, 0.0, 0.0, 0.0, 0.0, Pc], [1.0, 0.5, -0.3, 0.2, 0.0, Pc]])


def through_line(element, scheme, Pc):
    element.set_odeint_algorithm(scheme)
    line = hx.Lattice()
    line.append(element)
    out = line.track(hx.Bunch6d(MPB, 1.0, -1.0, particles(Pc)))
    return out.get_phase_space("%x %xp %y %yp %t %Pc"), line


@pytest.mark.parametrize("Pc", [3.12e-3, 0.1])  # MeV/c
@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("kind", KINDS)
def test_a_slow_particle_crosses_an_rf_element_without_field_as_a_drift(kind, scheme, Pc):
    element = KINDS[kind]()
    element.set_t0(0.0)
    out, line = through_line(element, scheme, Pc)
    assert len(line.get_lost_particles()) == 0
    drift, _ = through_line(hx.Drift(element.get_length()), scheme, Pc)
    # t of the slowest is 6e7 mm/c: a few ulps of the straight line's
    np.testing.assert_allclose(out, drift, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("scheme", ["analytic", "leapfrog", "rk4"])
def test_a_volume_takes_a_pillbox_without_field_as_a_drift(scheme):
    """In time the steps follow the particle's way alone: a field that
    turns at 12 GHz and acts on nothing took a step a 300th of its period."""
    def track(element):
        v = hx.Volume()
        v.add(element, 0, 0, 0.0)
        v.set_s1(element.get_length())
        v.odeint_algorithm = scheme
        out = v.track(hx.Bunch6d(MPB, 1.0, -1.0, particles(0.1)))
        return out.get_phase_space("%x %xp %y %yp %t %Pc"), v

    c = pillbox()
    c.set_t0(0.0)
    out, v = track(c)
    assert len(v.get_lost_particles()) == 0
    drift, _ = track(hx.Drift(c.get_length()))
    np.testing.assert_array_equal(out, drift)
