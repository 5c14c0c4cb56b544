"""A particle at rest moves along no line: along S it is lost where it
stands, at the line's entrance, with the coordinates it came with, whatever
the elements and their lengths; the living particles are tracked as without
it and the table's statistics of them stay finite."""
import numpy as np
import pytest

import halvex as hx

MP = 938.272088  # MeV/c^2
PQ = 100.0  # MeV/c
MOVING = [0.5, 0.2, -0.3, 0.1, 0.0, PQ]
AT_REST = [1.0, 0.4, -2.0, -0.3, 0.0, 0.0]


def thin_and_thick(L):
    return [
        hx.Drift(L),
        hx.ConstantField(L),
        hx.Quadrupole(L, PQ, 1.0),
        hx.Sextupole(L, PQ, 2.0),
        hx.SBend(L, 0.01, PQ),
        hx.Solenoid(L, 0.1, 0.05),
        hx.Multipole(L, PQ, np.array([0.0, 0.01j])),
        hx.Corrector(L, PQ, 0.1, -0.1),
    ]


LINES = [pytest.param([e], id="%s(%g)" % (type(e).__name__, L)) for L in (0.0, 0.1) for e in thin_and_thick(L)]
LINES.append(pytest.param(thin_and_thick(0.0), id="only zero-length elements"))


def line_of(elements):
    line = hx.Lattice()
    for e in elements:
        line.append(e)
    return line


@pytest.mark.parametrize("backward", [False, True], ids=["track", "btrack"])
@pytest.mark.parametrize("elements", LINES)
def test_a_particle_at_rest_is_lost_where_it_stands(elements, backward):
    line = line_of(elements)
    M = np.array([MOVING, AT_REST])
    track = line.btrack if backward else line.track
    out = track(hx.Bunch6d(MP, 1.0, 1.0, M))
    # The moving one as it goes alone.
    alone = line_of(elements)
    expected = (alone.btrack if backward else alone.track)(hx.Bunch6d(MP, 1.0, 1.0, M[:1]))
    np.testing.assert_array_equal(out.get_phase_space("%x %xp %y %yp %t %Pc"),
                                  expected.get_phase_space("%x %xp %y %yp %t %Pc"))
    lost = line.get_lost_particles()
    assert lost.shape[0] == 1
    # x mm, xp mrad, y mm, yp mrad, t mm/c, Pc MeV/c as it came; S_lost at the entrance
    np.testing.assert_array_equal(lost[0, :6], AT_REST)
    assert lost[0, 6] == 0.0
    table = line.get_transport_table("%mean_xp %mean_yp %sigma_px %sigma_x %emitt_x")
    assert np.all(np.isfinite(table))

