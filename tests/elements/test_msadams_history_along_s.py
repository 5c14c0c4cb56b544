"""msadams along S through an element whose table rows end its integration in
pieces: each particle goes on with its own history from piece to piece."""
import halvex as hx
import numpy as np
import pytest

from accuracy_support import PARTICLES, converged, element, error, exits, tolerance
from along_s_support import track_alone


def through(kind, rows, particles=PARTICLES):
    e = element(kind, 0.0)
    if rows:
        e.set_tt_nsteps(rows)
    return exits(track_alone(e, particles, "msadams"), len(particles))


@pytest.mark.parametrize("kind", ["sextupole", "undulator", "coil"])
def test_rows_inside_an_element_never_make_msadams_worse(kind):
    """Started afresh at each piece it climbed from first order every time: a
    sextupole with 10 and 100 rows was 1.4e-3 and 4e-3 of its kick off, 3.6e-4
    without; a coil with 1,000, 7.8e-4 against 2.9e-5."""
    want, drift = converged(kind, "S")
    allowed = max(error(through(kind, 0), want, drift), 0.1 * tolerance(kind, "msadams"))
    worse = {rows: err for rows in (10, 100, 1000) if (err := error(through(kind, rows), want, drift)) > allowed}
    assert not worse, f"without rows {allowed:.3g}, with {worse}"


def test_each_particle_of_a_bunch_keeps_its_own_history_at_any_number_of_threads():
    """A bunch of 32 through a sextupole with 100 rows: its exits are its
    particles' alone, to the bit, on one thread and on three."""
    lone = np.vstack([through("sextupole", 100, p[None, :]) for p in PARTICLES])
    particles = np.tile(PARTICLES, (8, 1))
    threads = hx.cvar.number_of_threads
    try:
        for n in (1, 3):
            hx.cvar.number_of_threads = n
            np.testing.assert_array_equal(through("sextupole", 100, particles), np.tile(lone, (8, 1)),
                                          err_msg=f"{n} threads")
    finally:
        hx.cvar.number_of_threads = threads
