"""Thin magnets and the multipole kick lose a particle whose coordinates they
would leave infinite or NaN, at the place where they stand, instead of
passing it on to poison every mean and sigma."""
import math

import numpy as np
import pytest

import halvex as hx

MP = 938.272088  # MeV/c^2
PQ = 1000.0  # MeV/c


def multipole(k):
    m = hx.Multipole(0.0)
    m.set_KnL(PQ, np.array([0, k, 0.5 * k]))
    return m


def corrector(k):
    c = hx.Corrector(0.0)
    c.set_kick(PQ, 0.1, k)
    return c


def thin_bend(k):
    b = hx.SBend(0.0, 0.01, PQ)
    b.set_K1L(k)
    return b


def kick_on_a_drift(k):
    """The kick acts at the drift's two ends, the first at its entrance."""
    d = hx.Drift(0.2)
    d.set_cfx_nsteps(1)
    d.add_collective_effect(hx.MultipoleKick(np.array([1e-3 * k, 0.3 * k])))  # T, T/m
    return d


# (make the element from a strength in 1/m^n or mrad, a finite strength)
ELEMENTS = [(multipole, 0.05), (corrector, 0.2), (lambda k: hx.Sextupole(0.0, k * PQ), 0.5),
            (lambda k: hx.Quadrupole(0.0, k * PQ), 0.05), (thin_bend, 0.05), (kick_on_a_drift, 1.0)]
IDS = ["Multipole", "Corrector", "Sextupole", "Quadrupole", "SBend", "MultipoleKick"]
# A NaN strength of a sextupole or quadrupole asks for autophasing instead.
BAD = [(make, good, bad) for (make, good), name in zip(ELEMENTS, IDS)
       for bad in ((math.inf, -math.inf) if name in ("Sextupole", "Quadrupole") else (math.inf, math.nan))]
BAD_IDS = ["%s-%s" % (name, bad) for name in IDS
           for bad in (("inf", "-inf") if name in ("Sextupole", "Quadrupole") else ("inf", "nan"))]
M = np.array([[0, 0, 0, 0, 0, 1000.0], [1.0, 0.1, 0.5, -0.2, 0, 1010.0], [-1.0, 0.3, 0.5, 0.2, 0, 990.0],
              [0.4, -0.2, -0.7, 0.1, 0, 1000.0]])


def line_around(element):
    """The element between two drifts, with rows of statistics in them."""
    line = hx.Lattice()
    for e in (hx.Drift(0.5), element, hx.Drift(0.5)):
        e.set_tt_nsteps(2)
        line.append(e)
    return line


STATISTICS = "%mean_x %sigma_x %mean_xp %sigma_px %mean_y %sigma_y %mean_yp %sigma_py %emitt_x %emitt_y"


@pytest.mark.parametrize("make, good, bad", BAD, ids=BAD_IDS)
def test_strength_that_is_not_finite_is_refused_where_it_is_given(make, good, bad):
    """It could only lose every particle where the element stands."""
    with pytest.raises(ValueError, match=r"must be finite"):
        make(bad)


@pytest.mark.parametrize("make, good", ELEMENTS, ids=IDS)
def test_particles_that_reach_a_thin_element_not_finite_are_lost_there_and_the_others_pass_as_alone(make, good):
    line = line_around(make(good))
    alone = line.track(hx.Bunch6d(MP, 1.0, 1.0, M))
    bad = np.array([[math.nan, 0, 0.5, 0, 0, 1000.0], [0.5, 0, math.inf, 0, 0, 1000.0]])
    out = line.track(hx.Bunch6d(MP, 1.0, 1.0, np.vstack([M, bad])))
    assert out.size() == len(M) and out.get_nlost() == 0
    # lost where the bunch is made (S = 0), before they reach the line
    np.testing.assert_allclose(line.get_lost_particles()[:, 6], [0.0, 0.0], rtol=1e-15)  # mm
    np.testing.assert_array_equal(out.get_phase_space("%x %xp %y %yp %t %Pc"),
                                  alone.get_phase_space("%x %xp %y %yp %t %Pc"))
    info = np.array([getattr(out.get_info(), s[1:]) for s in STATISTICS.split()])
    assert np.all(np.isfinite(info)) and abs(info[2]) > 0  # the survivors were kicked
