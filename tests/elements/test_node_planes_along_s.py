"""Along S a map's field has a kink at each node plane, where its
interpolation changes cell: a step of a count the user sets spans planes that
the default's steps end on. Such a step is taken cell by cell, so that any
count above the default is as right as the default and converges at the
scheme's order, with the same bits from one track to the next."""
import numpy as np
import pytest

import _Halvex as X
import halvex as hx
from accuracy_support import (ELECTRONS, KINDS, Beam, Species, bunch, case_error, particle_refinement_allowed,
                              prototype, refinement_allowed, tolerance)
from along_s_support import ME

MAPS = ("static map 1d", "rf map 1d", "static map 2d", "rf map 2d", "static map 3d", "electric map 3d", "rf map 3d")
SCHEMES = ("rk4", "rkf45", "rkck", "rk8pd", "yoshida4", "leapfrog")


def counts_across_planes(kind):
    """Finer than the default (one step a node interval), landing on no node but the ends."""
    n = prototype(kind).get_nsteps()
    return (n + 37, 3 * n // 2 + 1)


@pytest.mark.parametrize("algorithm", SCHEMES)
@pytest.mark.parametrize("kind", MAPS)
def test_a_count_the_user_sets_is_as_right_as_the_default(kind, algorithm):
    """Before, rk4 through the 1-D maps at 25 or 50 steps: 1e-4 where the
    default gave 1e-7; yoshida4 at 250 steps 1e-3 against 2e-12."""
    allowed = refinement_allowed(kind, "S", algorithm)
    worse = {n: err for n in counts_across_planes(kind) if (err := case_error(kind, "S", algorithm, n)) > allowed}
    assert not worse, f"the default {allowed:.3g}, at the user's counts {worse}"


ALPHA = Beam(Species("alpha", 3727.379, 2.0), 1119.0, 1.0, 0.645)
JUMPS = [("static map 1d", "leapfrog", 201, ELECTRONS), ("static map 1d", "leapfrog", 207, ELECTRONS),
         ("static map 1d", "leapfrog", 401, ELECTRONS), ("rf map 1d", "analytic", 221, ALPHA),
         ("rf map 1d", "analytic", 333, ALPHA), ("static map 1d", "analytic", 201, ELECTRONS)]


@pytest.mark.parametrize("kind, algorithm, nsteps, beam", JUMPS)
def test_a_fixed_step_scheme_kicks_each_side_of_a_plane_the_field_jumps_across_with_its_own_field(
        kind, algorithm, nsteps, beam):
    """The 1-D maps' radial field comes from the slope of their values, so
    it jumps at every node plane: leapfrog's steps across them gave 2e-3 of
    the static map's kick at 201 steps and 1e-3 at 401, 2e-6 at its own 200;
    the pusher's, whose field is the one halfway through each step, 8.7e-4
    of the RF map's effect on slow alphas at 221 steps, 2.4e-6 at its 100."""
    default = case_error(kind, "S", algorithm, beam=beam)
    allowed = particle_refinement_allowed(kind, algorithm, default)
    err = case_error(kind, "S", algorithm, nsteps, beam=beam)
    assert err <= allowed, f"{err:.3g} of the element's effect, the default {default:.3g}"


@pytest.mark.parametrize("kind", ["rf map 1d", "rf map 3d"])
def test_the_fixed_step_scheme_converges_at_its_order_across_planes(kind):
    """yoshida4 at counts whose steps straddle the node planes: the error falls as N^-4."""
    counts = (115, 230, 460)
    errors = [case_error(kind, "S", "yoshida4", n) for n in counts]
    measured = -np.polyfit(np.log(counts), np.log(errors), 1)[0]
    assert 3.5 < measured < 5.0, (errors, measured)


def exit_bits(kind, algorithm, nsteps, threads):
    saved = X.cvar.number_of_threads
    X.cvar.number_of_threads = threads
    try:
        e = KINDS[kind].make()
        if KINDS[kind].rf:
            e.set_t0(0.0)
        e.set_odeint_algorithm(algorithm)
        e.set_nsteps(nsteps)
        line = hx.Lattice()
        line.append(e)
        rng = np.random.default_rng(7)
        particles = np.zeros((24, 6))
        particles[:, :4] = rng.normal(size=(24, 4))
        particles[:, 5] = 5.0 * (1.0 + 1e-2 * rng.normal(size=24))
        return line.track(bunch(particles)).get_phase_space("%x %xp %y %yp %t %Pc")
    finally:
        X.cvar.number_of_threads = saved


@pytest.mark.parametrize("algorithm", ["rk4", "msadams", "yoshida4", "leapfrog"])
@pytest.mark.parametrize("kind", ["static map 1d", "static map 3d"])
def test_a_track_across_planes_repeats_bit_for_bit(kind, algorithm):
    """At 1 and 3 threads, and after a track of another count: nothing of a
    pass that splits its steps outlives it."""
    n = counts_across_planes(kind)[0]
    want = exit_bits(kind, algorithm, n, 1)
    for threads in (3, 1, 3):
        exit_bits(kind, algorithm, 7, threads)
        assert np.array_equal(exit_bits(kind, algorithm, n, threads), want), f"{threads} threads"


# 50 MeV/c electrons 10 mm off the axis, through the map's own field.
OFF_AXIS = Beam(Pc=50.0, offset=10.0, strength=1.0 / Beam(Pc=50.0).e)


def test_msadams_keeps_its_tolerance_over_the_cells_it_starts_afresh_in():
    """Off the axis of a 1-D map the field jumps at each node plane, and
    msadams starts afresh in each of its 100 cells: its errors added up over
    them, 1.8e-3 of the map's effect at the defaults and at every count."""
    default = case_error("rf map 1d", "S", "msadams", beam=OFF_AXIS)
    assert default <= tolerance("rf map 1d", "msadams"), default
    for n in (3, 40, 200):
        err = case_error("rf map 1d", "S", "msadams", n, beam=OFF_AXIS)
        assert err <= max(2.0 * default, 0.1 * tolerance("rf map 1d", "msadams")), (n, err, default)


# Particles a map throws past the sides of its box (a 3-D quadrupole map's, 24 mm off in y and 4 mm in x,
# where its field drops to none; an RF map's, 3 mm off, which mirror its field): the triple jump's stages
# reached across them, 1.8e-5 to 7.4e-4 of the effect off at the defaults, 4.2e-4 at a finer count.
PAST_THE_SIDES = {
    "3-D map, positrons 80 GeV/c, x2.58": ("static map 3d", Beam(Species("e+", ME, 1.0), 8.029e4, 1.0, 2.58)),
    "3-D map, x3": ("static map 3d", Beam(strength=3.0)),
    "3-D map, 3.9 mm off": ("static map 3d", Beam(offset=3.9)),
    "RF map, 2.9 mm off": ("rf map 3d", Beam(offset=2.9)),
}


@pytest.mark.parametrize("kind, beam", PAST_THE_SIDES.values(), ids=PAST_THE_SIDES.keys())
def test_the_triple_jump_keeps_its_stages_on_one_side_of_a_maps_sides(kind, beam):
    default = case_error(kind, "S", "yoshida4", beam=beam)
    assert default <= tolerance(kind, "yoshida4"), default
    err = case_error(kind, "S", "yoshida4", 3 * prototype(kind).get_nsteps() + 1, beam=beam)
    assert err <= particle_refinement_allowed(kind, "yoshida4", default), (err, default)
