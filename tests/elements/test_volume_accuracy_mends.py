"""A volume's schemes where its default steps missed the contract: analytic
takes the field halfway through each step (second order) and moves exactly
in a uniform electric field; msadams keeps the tolerance it keeps along S;
a toroidal harmonics element, which has no length, bounds the steps where
its field acts; steps land on a field map's node planes, where the field's
slope jumps (and off the axis of a 1-D map the field itself). Each against the converged run of the case
(rk8pd, tolerance 1e-12, 0.1 and 0.05 mm/c, agreeing to 1e-7)."""
import math

import halvex as hx
import numpy as np
import pytest

from accuracy_support import (BETA, DEFAULT_PLACE, FLOOR, MARGIN, PARTICLES, Beam, Placement, Species, case_error, converged, drift_exit, element,
                              ELECTRON, ELECTRONS, error, exits, in_volume, particle_refinement_allowed, prototype, rf_map_1d,
                              tolerance, track_in)
from along_s_support import ME


def test_analytic_in_a_volume_is_of_second_order_where_the_field_varies():
    """A 3 GHz pillbox: halving dt_mm (below the default's step) quarters the error."""
    want, drift = converged("pillbox", "volume")
    steps = (0.12, 0.06, 0.03)
    errs = [error(in_volume("pillbox", "analytic", dt)[0], want, drift) for dt in steps]
    orders = [math.log2(a / b) for a, b in zip(errs, errs[1:])]
    assert all(1.8 < p < 2.3 for p in orders), (errs, orders)
    assert case_error("pillbox", "volume", "analytic") < 1e-4


@pytest.mark.parametrize("dt_mm", [None, 50.0, 7.0, 0.3])
def test_analytic_in_a_uniform_electric_field_is_exact_at_any_step(dt_mm):
    want, drift = converged("constant E", "volume")
    assert error(in_volume("constant E", "analytic", dt_mm)[0], want, drift) < 1e-8


@pytest.mark.parametrize("kind", ["multipole 0", "multipole 1", "corrector", "undulator"])
def test_msadams_in_a_volume_keeps_at_most_the_tolerance_it_keeps_along_s(kind):
    """A looser tolerance left it of first order: 1e-3 of a multipole's kick."""
    loose, _ = in_volume(kind, "msadams", None, 1.0)
    capped, _ = in_volume(kind, "msadams", None, 1e-7)
    assert (loose == capped).all()
    assert case_error(kind, "volume", "msadams") < 1e-3


def lone_exits(kind, rows=None):
    """Each particle alone through the case's volume by msadams, with `rows`
    transport table rows over the crossing when given."""
    got = []
    for p in PARTICLES:
        v, place = hx.Volume(), DEFAULT_PLACE
        e = element(kind, 0.0, fresh=False)
        v.add(e, place.x, place.y, place.z, place.roll, 0.0, 0.0)
        exit_plane = place.z + e.get_length() + MARGIN  # m
        if rows:
            v.tt_dt_mm = exit_plane * 1e3 / rows
        got.append(exits(track_in(v, exit_plane, "msadams", particles=p[None, :]), 1)[0])
    return np.array(got)


@pytest.mark.parametrize("kind", ["sextupole", "undulator", "coil"])
def test_msadams_keeps_its_history_from_chunk_to_chunk_of_a_lone_particle(kind):
    """A table row every thousandth of the crossing ends a chunk there: each
    chunk started it afresh from first order, 1.4e-3 of a sextupole's effect
    and 7.5e-3 of an undulator's, against 6e-5 and 4e-4 without rows."""
    want, drift = converged(kind, "volume")
    plain = error(lone_exits(kind), want, drift)
    rows = error(lone_exits(kind, 1000), want, drift)
    assert rows <= max(2.0 * plain, 1e-6) and rows <= tolerance(kind, "msadams"), (plain, rows)


def rows_volume(kind):
    """The case's volume, with a 12 mm bore and a table row every thousandth of the crossing (m to its exit)."""
    v, place = hx.Volume(), DEFAULT_PLACE
    e = element(kind, 0.0)
    e.set_aperture(0.012, 0.012, "circular")
    v.add(e, place.x, place.y, place.z, place.roll, 0.0, 0.0)
    exit_plane = place.z + e.get_length() + MARGIN  # m
    v.tt_dt_mm = exit_plane * 1e3 / 1000
    return v, exit_plane


@pytest.mark.parametrize("kind", ["sextupole", "undulator"])
def test_msadams_keeps_each_particles_history_in_a_bunch_at_any_number_of_threads(kind):
    """A thread's driver kept the history of the last particle it took, so
    that of several on a thread none went on: a bunch of 32 with rows every
    thousandth was 1.4e-3 of a sextupole's effect off and 7.5e-3 of an
    undulator's, and its exits changed with the number of threads. Each
    particle now goes on with its own, also when others are lost before it
    and the bunch closes up: its exits are its particles' alone, to the bit,
    on one thread and on three."""
    lone = []
    for p in PARTICLES:
        v, exit_plane = rows_volume(kind)
        lone.append(exits(track_in(v, exit_plane, "msadams", particles=p[None, :]), 1)[0])
    lost = np.array([[15.0, 0.0, 0.0, 0.0, 0.0, PARTICLES[0, 5]]])  # outside the bore: lost at the entrance
    particles = np.vstack([lost, np.tile(PARTICLES, (8, 1)), lost])
    threads = hx.cvar.number_of_threads
    try:
        for n in (1, 3):
            hx.cvar.number_of_threads = n
            v, exit_plane = rows_volume(kind)
            out = track_in(v, exit_plane, "msadams", particles=particles)
            got = exits(out, len(particles) - 2)
            assert got is not None, f"{n} threads: a particle lost"
            # Closing up moves the last particles into the places of the lost.
            rows = lambda a: a[np.lexsort(a.T[::-1])]
            np.testing.assert_array_equal(rows(got), rows(np.tile(np.array(lone), (8, 1))), err_msg=f"{n} threads")
    finally:
        hx.cvar.number_of_threads = threads


MP = 938.272088  # MeV/c^2


def thinned_exits(particles):
    """Protons of 1 GeV/c through 0.2 m of a uniform B (0, 0.05, 0.5) T whose
    0.7 x 0.46 mm aperture stops most of them, at its entrance or on the way,
    by msadams with a table row every 5 mm: the survivors' exits, in order."""
    v = hx.Volume()
    field = hx.ConstantField(0.2)
    field.set_static_Bfield(0.0, 0.05, 0.5)
    field.set_aperture(0.35e-3, 0.23e-3, "rectangular")
    v.add(field, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
    v.set_s0(0.0)
    v.set_s1(0.2)
    v.odeint_algorithm = "msadams"
    v.tt_dt_mm = 5.0
    out = v.track(hx.Bunch6d(MP, 1.0, 1.0, particles))
    return out.get_phase_space("%x %xp %y %yp %t %Pc").reshape(-1, 6) if out.get_ngood() else np.zeros((0, 6))


def test_msadams_goes_on_from_its_own_rates_in_a_bunch_an_aperture_thins():
    """A particle went on from the rates its thread's driver held last, of
    another particle or, where the thread had tracked none, never written:
    a bunch an aperture thinned gave other exits in 17 to 22 of 100 runs at 8
    threads, once 1 survivor for 2. Here the 8 particles that pass its
    entrance are the first, and the 56 behind them are lost there, so that
    once the bunch closes up each goes on on a thread that has tracked
    nothing. Each particle now goes on from its own: the bunch's exits are
    its particles' alone, to the bit, at 1, 3 and 8 threads, run after run."""
    particles = np.zeros((64, 6))
    particles[:, 0], particles[:, 5] = 1.0, 1000.0  # mm, MeV/c
    particles[:8, 0], particles[:8, 1] = np.linspace(-0.3, 0.0, 8), np.linspace(-1.0, 1.0, 8)  # mm, mrad
    particles[:8, 2] = np.linspace(-0.1, 0.1, 8)  # mm
    rows = lambda a: a[np.lexsort(a.T[::-1])]
    lone = rows(np.vstack([thinned_exits(p[None, :]) for p in particles[:8]]))
    assert 0 < len(lone) < 8
    threads = hx.cvar.number_of_threads
    try:
        for n in (1, 3) + (8,) * 30:
            hx.cvar.number_of_threads = min(n, hx.cvar.max_number_of_threads)
            np.testing.assert_array_equal(rows(thinned_exits(particles)), lone, err_msg=f"{n} threads")
    finally:
        hx.cvar.number_of_threads = threads


@pytest.mark.parametrize("algorithm", ["yoshida4", "msadams"])
def test_a_toroidal_harmonics_element_bounds_a_volumes_step(algorithm):
    """Of length 0 along S, its field acts all around it: unbounded, the
    default steps crossed it in one (0.8 of its effect for yoshida4)."""
    assert case_error("toroidal harmonics", "volume", algorithm) < (1e-5 if algorithm == "yoshida4" else 1e-3)


@pytest.mark.parametrize("kind", ["static map 1d", "static map 2d"])
def test_leapfrog_through_a_field_map_is_of_second_order_as_dt_mm_is_refined(kind):
    """A solenoid sampled on 1 mm nodes: a step across a node plane took one
    side's slope for the whole step, and dt_mm of 1, 0.5 and 0.25 gave the
    same 4e-3 of the 1-D map's effect. Below the default's step each halving
    now quarters the error."""
    want, drift = converged(kind, "volume")
    steps = (0.24, 0.12, 0.06)
    errs = [error(in_volume(kind, "leapfrog", dt)[0], want, drift) for dt in steps]
    orders = [math.log2(a / b) for a, b in zip(errs, errs[1:])]
    assert all(1.6 < p < 2.4 for p in orders), (errs, orders)


MP, MU = 938.27208816, 931.49410242  # MeV/c^2: a proton, an atomic mass unit


def species_exits(make, P, mass, Q, algorithm, dt_mm=None, epsabs=None, place=(0.0, 0.0, 0.1, 0.0, 0.0, 0.0)):
    """The exits of PARTICLES at P (MeV/c), of the mass (MeV/c^2) and charge (e), through the element `make`
    gives placed at (x, y, z, roll, pitch, yaw) (m, rad), an RF phase set to their arrival; the exit plane (m)."""
    particles = PARTICLES.copy()
    particles[:, 5] = P
    e = make()
    z = place[2]
    if isinstance(e, hx.RF_Field):
        e.set_t0(z * 1e3 * math.hypot(P, mass) / P)
        e.set_phid(-20.0)
    v = hx.Volume()
    v.add(e, *place)
    exit_plane = z + e.get_length() + MARGIN
    out = exits(track_in(v, exit_plane, algorithm, dt_mm, epsabs, particles, Beam(Species("ion", mass, Q), P)), len(particles))
    if out is not None:
        out[:, 4] *= PARTICLES[0, 5] / P  # error() weighs the momentum in per mille of its own
    return out, exit_plane, particles


_species_references = {}


def species_error(case, algorithm, dt_mm=None):
    """Of the case (name: make, P, mass, Q, place), the error of the run against its converged run."""
    make, P, mass, Q, place = SPECIES_CASES[case]
    if case not in _species_references:
        coarse = species_exits(make, P, mass, Q, "rk8pd", 0.1, 1e-12, place)[0]
        fine, exit_plane, particles = species_exits(make, P, mass, Q, "rk8pd", 0.05, 1e-12, place)
        drift = drift_exit(exit_plane - place[2], particles)
        drift[:, 4] *= PARTICLES[0, 5] / P
        assert fine is not None and error(coarse, fine, drift) < 1e-7, case
        _species_references[case] = fine, drift
    want, drift = _species_references[case]
    return error(species_exits(make, P, mass, Q, algorithm, dt_mm, None, place)[0], want, drift)


def slow_pillbox(P, mass, f, cells):
    """Cells that the particle crosses in 0.9 of a period, where little of the field's swing is left as gain."""
    beta = P / math.hypot(P, mass)
    cell = 0.9 * beta * 299792458.0 / f / cells  # m
    return lambda: hx.Pillbox_Cavity(np.array([[1e7]]), f, cell, cells)


ORIGIN = (0.0, 0.0, 0.1, 0.0, 0.0, 0.0)
U238 = 238.0507884 * MU
SPECIES_CASES = {
    "protons 300 MeV/c, 3 cells at 352 MHz": (slow_pillbox(300.0, MP, 352e6, 3), 300.0, MP, 1.0, ORIGIN),
    "U28+ at beta 0.08, 2 cells at 108 MHz": (slow_pillbox(0.08 * U238, U238, 108e6, 2), 0.08 * U238, U238, 28.0,
                                              ORIGIN),
    "U28+ at beta 0.1, a 3 GHz cell": (lambda: prototype("pillbox").clone(), 0.1 / math.sqrt(0.99) * U238, U238, 28.0,
                                      ORIGIN),
    "electrons 50 MeV/c, 1-D RF map 10 mm off its axis": (rf_map_1d, 50.0, ME, -1.0, (0.01, 0.0, 0.1, 0.0, 0.0, 0.0)),
    # Weak beside the protons' rigidity: its strength alone bounds their steps little.
    "protons 1 GeV/c, sextupole pitched 10 mrad": (lambda: hx.Sextupole(0.1, 1e3, -10.0), 1e3, MP, 1.0,
                                                   (0.0, 0.0, 0.1, 0.0, 0.01, 0.0)),
    "protons 1 GeV/c, sextupole yawed 10 mrad": (lambda: hx.Sextupole(0.1, 1e3, -10.0), 1e3, MP, 1.0,
                                                 (0.0, 0.0, 0.1, 0.0, 0.0, 0.01)),
    "protons 1 GeV/c, multipole rolled, pitched and yawed": (
        lambda: hx.Multipole(0.1, 1e3, np.array([-5e-6, -1e-3j, -0.5, -250j])), 1e3, MP, 1.0,
        (0.0, 0.0, 0.1, 0.3, 0.01, 0.01)),
}


@pytest.mark.parametrize("case", ["protons 300 MeV/c, 3 cells at 352 MHz", "U28+ at beta 0.08, 2 cells at 108 MHz",
                                  "U28+ at beta 0.1, a 3 GHz cell"])
@pytest.mark.parametrize("algorithm", ["leapfrog", "yoshida4"])
def test_slow_ions_through_pillbox_cells_land_on_the_faces(case, algorithm):
    """A step towards a face was bounded by the momentum before its kick,
    whose first half closes the last step: a slow particle's drift then
    moved faster than the bound took and landed past the exit, where the
    field beyond stood for the part of the step inside. 1.1e-2 of the
    protons' gain off at the defaults, 2.4e-3 at dt_mm 1; 1.8e-2 of the
    ions'. And leapfrog's errors add up over the periods a slow particle
    spends in the field: through five, 1.4e-3 of the ions' net gain at any
    dt_mm down to a hundredth of a period. Refined, within the bound and
    never worse than twice the default: with the steps running through the
    chunks, the end terms' rates, each a step's secant, off by half a step
    of the swing's change, left the ions 3.6e-4 of it off at dt_mm 2."""
    default = species_error(case, algorithm)
    assert default <= tolerance("pillbox", algorithm), default
    for dt_mm in (2.0, 1.0, 0.5, 0.2):
        err = species_error(case, algorithm, dt_mm)
        assert err <= max(2.0 * default, 0.1 * tolerance("pillbox", algorithm)), (dt_mm, err, default)


@pytest.mark.parametrize("dt_mm", [None, 2.0, 0.5])
def test_yoshida4_lands_on_the_slices_of_a_field_sampled_in_time(dt_mm):
    """The field's slope jumps at each slice; the triple jump stepped over
    them, 2.9e-6 of the structure's effect off at the defaults and 4.6e-6
    at each dt_mm down to 0.5, where the Runge-Kutta schemes, which land on
    them, are within what the converged run is trusted to."""
    want, drift = converged("dielectric", "volume")
    assert error(in_volume("dielectric", "yoshida4", dt_mm)[0], want, drift) < FLOOR


def test_msadams_keeps_its_tolerance_over_the_cells_it_starts_afresh_in():
    """Off the axis of a 1-D map the field jumps at each node plane, and
    msadams starts afresh in each of its 100 cells: its errors added up
    over them, 1.7e-3 of the map's effect at the defaults."""
    case = "electrons 50 MeV/c, 1-D RF map 10 mm off its axis"
    default = species_error(case, "msadams")
    assert default <= tolerance("rf map 1d", "msadams"), default
    for dt_mm in (2.0, 1.0, 0.5):
        err = species_error(case, "msadams", dt_mm)
        assert err <= max(2.0 * default, 0.1 * tolerance("rf map 1d", "msadams")), (dt_mm, err, default)


TILTED = [c for c in SPECIES_CASES if "pitched" in c or "yawed" in c]


@pytest.mark.parametrize("algorithm", ["leapfrog", "yoshida4", "rk4", "msadams"])
@pytest.mark.parametrize("case", TILTED)
def test_a_pitch_or_a_yaw_bounds_the_steps_through_a_field_that_varies_across_its_axis(case, algorithm):
    """Crossed at an angle, a multipole's field varies along the path as
    across it; bounded by its strength alone, leapfrog's steps through a
    sextupole pitched by 10 mrad were 1.1e-3 of its effect off, through a
    multipole rolled, pitched and yawed 1.1e-3."""
    default = species_error(case, algorithm)
    most = tolerance("sextupole", algorithm)
    assert default <= most, default
    for dt_mm in (2.0, 0.5):
        err = species_error(case, algorithm, dt_mm)
        assert err <= max(2.0 * default, 0.1 * most), (dt_mm, err, default)


def slow_beam(species, beta, strength):
    """Of the species at beta, 1 mm off the axis, the element `strength` times as strong as for the sweep's electrons."""
    return Beam(species, float("%.4g" % (beta / math.sqrt(1.0 - beta * beta) * species.mass)), 1.0, strength)


U28 = Species("U28+", U238 - 28.0 * ME, 28.0)
SLOW_RF_MAPS = {
    "rf map 2d, U28+ at beta 0.1": ("rf map 2d", slow_beam(U28, 0.1, 0.1)),
    "rf map 3d, protons at beta 0.1": ("rf map 3d", slow_beam(Species("p", MP, 1.0), 0.1, 1.0)),
}


@pytest.mark.parametrize("case", SLOW_RF_MAPS)
def test_leapfrog_keeps_a_slow_particles_net_gain_over_the_periods_of_an_rf_map(case):
    """Five to ten periods in the field, of whose swing the net gain is a
    few hundredths: the kicks' trapezoid sum broke where the step changed
    length (the face, each chunk's end), its half-step momentum kept an
    offset from the face on and the arrival drifted. The protons were
    2.3e-3 of the gain off at the defaults; the ions 3.5e-4, and 9.2e-4 at
    any dt_mm from 5 to 0.5, whose chunks cut the steps every 25 mm/c."""
    kind, beam = SLOW_RF_MAPS[case]
    most = tolerance(kind, "leapfrog")
    default = case_error(kind, "volume", "leapfrog", beam=beam)
    assert default <= most, default
    for dt_mm in (5.0, 1.0, 0.5):
        err = case_error(kind, "volume", "leapfrog", dt_mm, beam=beam)
        assert err <= max(2.0 * default, 0.1 * most), (dt_mm, err, default)


def test_analytic_keeps_a_slow_particles_net_gain_through_an_rf_map_at_any_dt_mm():
    """Protons at beta 0.1 through two standing-wave cells, ten periods, of
    whose swing the net gain is a thousandth: steps cut at each step of the
    grid left pieces whose midpoint errors followed the grid, 1.4e-3 of the
    gain at dt_mm 5 and 1.1e-3 at 1 (1.9e-4 at the defaults)."""
    beam = slow_beam(Species("p", MP, 1.0), 0.1, 0.3)
    most = tolerance("rf map 3d", "analytic")
    for dt_mm in (None, 5.0, 1.0, 0.5):
        err = case_error("rf map 3d", "volume", "analytic", dt_mm, beam=beam)
        assert err <= most, (dt_mm, err)


MMU = 105.6583755  # MeV/c^2
SLOW_MUONS = Beam(Species("mu-", MMU, -1.0), 8.0, 10.0, 3.0)
SLOW_ELECTRONS = Beam(Species("e-", ME, -1.0), 0.03, 1.0, 0.3)
SPECIES_CASES.update({
    "muons 8 MeV/c, 1-D RF map 10 mm off its axis": (lambda: rf_map_1d(SLOW_MUONS.e), 8.0, MMU, -1.0,
                                                     (0.01, 0.0, 0.1, 0.0, 0.0, 0.0)),
    "electrons 30 keV/c, 1-D RF map": (lambda: rf_map_1d(SLOW_ELECTRONS.e), 0.03, ME, -1.0, ORIGIN),
})


@pytest.mark.parametrize("algorithm", ["rkf45", "rk4", "rk8pd", "rkck"])
@pytest.mark.parametrize("case", ["muons 8 MeV/c, 1-D RF map 10 mm off its axis", "electrons 30 keV/c, 1-D RF map"])
def test_no_stage_of_a_step_onto_a_node_plane_takes_the_far_cells_field(case, algorithm):
    """Off its axis a 1-D RF map's field jumps at each node plane, and a step
    lands just short of it. Measured by the path's bending where it starts,
    a slow particle's field grows within the step, and a stage of rkf45
    strayed past the plane: 1.7e-3 of the muons' effect off at the
    defaults (rk4 2.9e-4, rk8pd 4.2e-5), and the converged run of the
    electrons moved by more than 1e-7 as its step halved."""
    default = species_error(case, algorithm)
    assert default <= tolerance("rf map 1d", algorithm), default
    for dt_mm in (2.0, 0.5):
        err = species_error(case, algorithm, dt_mm)
        assert err <= max(2.0 * default, 0.1 * tolerance("rf map 1d", algorithm)), (dt_mm, err, default)


def sloped_error(make, slope, algorithm, dt_mm=None, epsabs=None):
    """Of 1 GeV/c protons crossing the axis of the element `make` gives
    (aligned, at z 0.1 m) at the slope (rad) in x, in y and in both, the
    error of the run against the converged run."""
    P, s = 1e3, 1e3 * slope  # MeV/c, mrad
    particles = np.array([[-0.1 * s - 1.0, s, 0.5, 0.0, 0.0, P], [1.0, 0.0, -0.15 * s, s, 0.0, P],
                          [-0.15 * s, s, -0.1 * s + 2.0, s, 0.0, P], [0.12 * s, -s, 1.0, 0.3 * s, 0.0, P]])

    def run(algorithm, dt_mm, epsabs):
        v = hx.Volume()
        v.add(make(), 0.0, 0.0, 0.1, 0.0, 0.0, 0.0)
        out = exits(track_in(v, 0.3, algorithm, dt_mm, epsabs, particles, Beam(Species("p", MP, 1.0), P)),
                    len(particles))
        if out is not None:
            out[:, 4] *= PARTICLES[0, 5] / P  # error() weighs the momentum in per mille of its own
        return out

    drift = drift_exit(0.3, particles)
    drift[:, 4] *= PARTICLES[0, 5] / P
    want = run("rk8pd", 0.05, 1e-12)
    assert error(run("rk8pd", 0.1, 1e-12), want, drift) < 1e-7
    return error(run(algorithm, dt_mm, epsabs), want, drift)


SLOPED = {"sextupole": lambda: hx.Sextupole(0.1, 1e3, -10.0),
          "multipole": lambda: hx.Multipole(0.1, 1e3, np.array([0.0, -1e-3j, -0.5, -250j]))}


@pytest.mark.parametrize("algorithm", ["leapfrog", "rk4", "rkf45", "yoshida4"])
@pytest.mark.parametrize("slope", [0.1, 0.3])
@pytest.mark.parametrize("kind", SLOPED)
def test_a_particles_own_slope_bounds_its_steps_through_a_field_that_varies_across_its_axis(kind, slope, algorithm):
    """An aligned sextupole or multipole crossed at a slope of 0.1 or 0.3
    rad varies along the path as across it, as where it is pitched: bounded
    by its strength alone, leapfrog's steps were 1.3e-2 of a sextupole's
    effect off and 3e-2 of a multipole's, rk4's 1.2e-4, yoshida4's 9.5e-5."""
    default = sloped_error(SLOPED[kind], slope, algorithm)
    most = tolerance("sextupole", algorithm)
    assert default <= most, default
    for dt_mm in (5.0, 1.0):
        err = sloped_error(SLOPED[kind], slope, algorithm, dt_mm)
        assert err <= max(2.0 * default, 0.1 * most), (dt_mm, err, default)


TEV_IONS = Beam(U28, 2.322e6, 10.0, 0.376)
TILTED_MAP = Placement(0.1, -0.00048, 0.0, 0.0, False, 0.0082, -0.0099)


@pytest.mark.parametrize("epsabs", [1.5e-12, 1e-14])
def test_msadams_at_a_tight_tolerance_crosses_a_strong_fields_tilted_face(epsabs):
    """U28+ at 2.3 TeV/c through a pitched and yawed 1-D RF map scaled to
    their rigidity: the step across its face, whose field jumps by some
    GV/m, errs by the jump times its length, and held to 1.5e-12 it shrank
    below the rounding of time: every particle was lost."""
    default = case_error("rf map 1d", "volume", "msadams", None, TILTED_MAP, None, TEV_IONS)
    err = case_error("rf map 1d", "volume", "msadams", None, TILTED_MAP, epsabs, TEV_IONS)
    assert err <= max(2.0 * default, 0.1 * tolerance("rf map 1d", "msadams")), (err, default)


SLOW_POSITRONS = Beam(Species("e+", ME, 1.0), 0.04088, 1.0, 0.192)


@pytest.mark.parametrize("place", [Placement(0.1, 0.0, 0.00076, -1.268, True), DEFAULT_PLACE])
def test_msadams_holds_a_slow_particle_to_its_own_share_of_the_tolerance(place):
    """Positrons of 0.04 MeV/c through an RF map (behind a quadrupole): held
    to the tolerance in MeV/c of a fast particle, their net change, a small
    share of it, was 2.2e-3 of its effect off."""
    default = case_error("rf map 3d", "volume", "msadams", None, place, None, SLOW_POSITRONS)
    assert default <= tolerance("rf map 3d", "msadams"), default


# Half way out to the winding of a 20 mm bore, past its ends, where its field varies on the distance to
# the ring its current ends in: steps of a quarter of the bore left these 1.2e-5 to 5.5e-5 of the effect.
# A loop's field, the slope of a winding end's, varies faster still near its wire: a weak coil, whose steps
# its radius alone bounds, left 1.2e-5 to 2.9e-5 off.
SLOW_PROTONS = Beam(Species("p", MP, 1.0), 101.9, 10.0, 0.385)
WEAK_COIL = Beam(Species("p", MP, 1.0), 60.06, 5.0, 0.231)
ON_THE_AXIS = Placement(0.0, -0.00096, 0.00016)
NEAR_THE_WINDING = [("solenoid", SLOW_PROTONS, Placement(0.0, pitch=-0.0045), "rkf45", 0.12),
                    ("solenoid", SLOW_PROTONS, Placement(0.0, pitch=-0.0045), "rkck", None),
                    ("solenoid", Beam(offset=10.0), DEFAULT_PLACE, "rkf45", 1e-3),
                    ("coil", WEAK_COIL, ON_THE_AXIS, "rk4", None),
                    ("coil", WEAK_COIL, ON_THE_AXIS, "rkf45", 1e-6),
                    ("coil", WEAK_COIL, ON_THE_AXIS, "yoshida4", None),
                    ("coil", Beam(offset=10.0, strength=0.05), ON_THE_AXIS, "rkf45", None)]


@pytest.mark.parametrize("kind, beam, place, algorithm, epsabs", NEAR_THE_WINDING)
def test_a_windings_steps_follow_the_distance_to_the_rings_its_current_ends_in(kind, beam, place, algorithm,
                                                                               epsabs):
    for tol in (None, epsabs):
        err = case_error(kind, "volume", algorithm, None, place, tol, beam)
        assert err <= tolerance(kind, algorithm), (tol, f"{err:.3g} of the element's effect")


# Weak coils, whose length alone bounds leapfrog's steps, where a track starts in the field of the loop
# 50 mm ahead (or the loop lies 100 mm in): leapfrog's end terms took the electric force's change
# alone, and the first half kick's error in the magnetic force stayed in the momentum all the way.
WEAK_LOOPS = {
    "protons 60 MeV/c, 5 mm off, x0.231": (WEAK_COIL, ON_THE_AXIS),
    "protons 60 MeV/c, 10 mm off, x0.01": (Beam(Species("p", MP, 1.0), 60.05, 10.0, 0.01), ON_THE_AXIS),
    "electrons 5 MeV/c, 10 mm off, x0.05": (Beam(offset=10.0, strength=0.05), ON_THE_AXIS),
    "U28+ at beta 0.06, 1 mm off, x0.05": (Beam(U28, 1.33e4, 1.0, 0.05), Placement(0.05, -0.00096, 0.00016)),
}


@pytest.mark.parametrize("case", WEAK_LOOPS)
def test_leapfrogs_end_terms_take_the_change_of_a_weak_coils_magnetic_force(case):
    """3e-3 of the coil's effect off at the defaults (1.1e-3 to 3.6e-3 for
    every species and speed). Refined, within the bound and never worse
    than twice the default."""
    beam, place = WEAK_LOOPS[case]
    most = tolerance("coil", "leapfrog")
    default = case_error("coil", "volume", "leapfrog", None, place, None, beam)
    assert default <= most, default
    for dt_mm in (1.0, 0.5):
        step = dt_mm * max(1.0, BETA / beam.beta)
        err = case_error("coil", "volume", "leapfrog", step, place, None, beam)
        assert err <= max(2.0 * default, 0.1 * most), (step, err, default)


# C6+ of 6.1 GeV/c (beta 0.479), for whom a 2 mm cell of the 2-D RF map takes a 24th of its period, on
# the axis and yawed by 8.3 mrad: their steps per cell change from 4 to 5 and back inside the map, where
# leapfrog's end terms took the change of the electric force alone and the magnetic force's offset
# stayed in the momentum, 1.4e-3 of the map's effect off at the defaults (2e-4 and 3e-4 at beta 0.473
# and 0.482).
STEPS_PER_CELL_CHANGE = {
    "on the axis": DEFAULT_PLACE,
    "yawed": Placement(0.0, yaw=0.0083),
}


@pytest.mark.parametrize("case", STEPS_PER_CELL_CHANGE)
def test_leapfrogs_end_terms_take_the_magnetic_force_where_an_rf_maps_steps_per_cell_change(case):
    """At the defaults and at dt_mm 1 and 0.5, within the bound and never worse than twice the default."""
    place, beam = STEPS_PER_CELL_CHANGE[case], Beam(Species("C6+", 11174.86, 6.0), 6096.0, 1.0, 0.127)
    most = tolerance("rf map 2d", "leapfrog")
    errs = {dt: case_error("rf map 2d", "volume", "leapfrog", dt, place, None, beam) for dt in (None, 1.0, 0.5)}
    allowed = max(2.0 * errs[None], 0.1 * most)
    assert errs[None] <= most and errs[1.0] <= allowed and errs[0.5] <= allowed, errs


# A weak uniform field of mostly Bz with a little By, which bends x into y by little: leapfrog's steps,
# bounded by the turn alone, left y off by 1e-3 to 1.3e-3 of the effect (pitched antiprotons of 180 MeV/c,
# electrons of 5 MeV/c), as the same steps did along S.
WEAK_BEND = [(Beam(Species("pbar", MP, -1.0), 180.3, 10.0, 0.0429), Placement(0.1, 0.0, 0.00091, pitch=-0.007)),
             (Beam(offset=10.0, strength=0.05), DEFAULT_PLACE)]


@pytest.mark.parametrize("beam, place", WEAK_BEND)
def test_leapfrog_keeps_a_weak_uniform_fields_bend_as_along_s(beam, place):
    most = tolerance("constant B", "leapfrog")
    default = case_error("constant B", "volume", "leapfrog", None, place, None, beam)
    assert default <= most, default
    for dt_mm in (200.0, 300.0):
        err = case_error("constant B", "volume", "leapfrog", dt_mm, place, None, beam)
        assert err <= max(2.0 * default, 0.1 * most), (dt_mm, err, default)


# With a step the user sets the run goes in chunks of about a tenth of the volume; leapfrog's steps,
# bounded below that step by a static field, took each chunk's end as a track's end and the next chunk's
# start as a track's start, whose end terms' rates, taken on either side, left h^3/12 of the force's
# curvature at each: an undulator's chunks, a period apart, added it up to 3.5 times the default's error, a
# solenoid's to 2.1 times.
CHUNK_ENDS = [("undulator", Beam(Species("pbar", MP, -1.0), 16100.0, 1.0, 0.217), Placement(0.0, 0.00089, 0.00016,
                                                                                          yaw=-0.0079), 1.108),
              ("solenoid", Beam(Species("mu-", MMU, -1.0), 532.8, 1.0, 0.1),
               Placement(0.0, 0.0, -0.0008, 1.636, pitch=0.0084), 1.029),
              # a field that turns in time, whose chunks ended afresh: 2.4 times the default's error
              ("standing wave", Beam(Species("p", MP, 1.0), 7.41e5, 10.0, 0.0772),
               Placement(0.1, 0.0, -4e-05, 0.0, True), 1.637),
              # among a mesh's node planes, where the default's grid steps ended stretches: 2.6 times its error
              ("rf map 2d", Beam(Species("C6+", 11174.86, 6.0), 2205.0, 1.0, 1.74),
               Placement(0.0, -0.00041, 0.0, 1.23, True), 12.58)]


@pytest.mark.parametrize("kind, beam, place, dt_mm", CHUNK_ENDS)
def test_leapfrogs_chunks_leave_its_track_as_one_run_would(kind, beam, place, dt_mm):
    most = tolerance(kind, "leapfrog")
    default = case_error(kind, "volume", "leapfrog", None, place, None, beam)
    err = case_error(kind, "volume", "leapfrog", dt_mm, place, None, beam)
    assert err <= min(most, max(2.0 * default, 0.1 * most)), (err, default)


# yoshida4 through a 3-D RF map, whose node planes its steps land on: a chunk's end left the next chunk's
# steps between them, 8 times the default's error at any dt_mm (1.2e-6 in one run).
ROWS = [("leapfrog", *CHUNK_ENDS[0]), ("leapfrog", *CHUNK_ENDS[2]),
        ("yoshida4", "rf map 3d", Beam(Species("pbar", MP, -1.0), 104.5, 1.0, 0.55),
         Placement(0.0, -1e-05, 0.0, -2.997, pitch=-0.0076), 24.724)]


def test_yoshida4s_default_among_node_planes_leaves_the_track_of_one_run():
    """Where the default's chunks ended had set its error (4.2e-7), three
    times below what one run gives at any step the user sets."""
    algorithm, kind, beam, place, dt_mm = ROWS[2]
    most = tolerance(kind, algorithm)
    default = case_error(kind, "volume", algorithm, None, place, None, beam)
    err = case_error(kind, "volume", algorithm, dt_mm, place, None, beam)
    assert default <= most and err <= max(2.0 * default, 0.1 * most), (err, default)


def test_yoshida4s_steps_run_through_the_grid_with_a_step_the_user_sets():
    """Cut at each step of the time grid too, the pieces' errors followed the
    grid rather than the field: through a standing wave at dt_mm 1.021, 1.09e-6
    of its effect, the default 4.8e-7."""
    default = case_error("standing wave", "volume", "yoshida4")
    err = case_error("standing wave", "volume", "yoshida4", 1.021)
    assert err <= max(default, 0.1 * tolerance("standing wave", "yoshida4")), (err, default)


@pytest.mark.parametrize("algorithm, kind, beam, place, dt_mm", ROWS)
def test_table_rows_do_not_move_the_track(algorithm, kind, beam, place, dt_mm):
    """Rows end the chunks at their own times: the exits stay as they are
    without rows, to the rounding of the exit plane's crossing."""
    got = []
    for rows in (None, 7, 30):
        v, z = hx.Volume(), place.z
        e = element(kind, z * 1e3 / beam.beta, fresh=False, beam=beam)
        v.add(e, place.x, place.y, z, place.roll, place.pitch, place.yaw)
        exit_plane = z + e.get_length() + MARGIN  # m
        if rows:
            v.tt_dt_mm = exit_plane * 1e3 / beam.beta / rows
        got.append(exits(track_in(v, exit_plane, algorithm, dt_mm, None, beam.particles, beam),
                         len(beam.particles)))
    for other in got[1:]:
        np.testing.assert_allclose(other, got[0], rtol=0.0, atol=1e-12)


@pytest.mark.parametrize("dt_mm", [0.067, 0.05])
def test_yoshida4s_turns_keep_the_momentum_over_thousands_of_steps(dt_mm):
    """Through a static magnetic field |P| stays as it was: the matrix of
    each turn kept it to a rounding of one sign, which over 4500 to 6000
    steps of a multipole added up to 1.1e-6 to 1.6e-6 of its effect, more
    than the default's steps leave (1.3e-8)."""
    beam, place = Beam(Species("e+", ME, 1.0), 122.8, 1.0, 0.89), Placement(0.1, 1e-5)
    default = case_error("multipole 2", "volume", "yoshida4", None, place, None, beam)
    err = case_error("multipole 2", "volume", "yoshida4", dt_mm, place, None, beam)
    assert err <= max(2.0 * default, 0.1 * tolerance("multipole 2", "yoshida4")), (err, default)


SLOWER_MUONS = Beam(Species("mu-", MMU, -1.0), 7.355, 1.0, 1.15)


@pytest.mark.parametrize("place", [DEFAULT_PLACE, Placement(0.0, roll=2.97, pitch=-0.0086)])
def test_no_stage_of_rkf45_strays_past_a_node_plane_its_step_lands_short_of(place):
    """Muons of beta 0.07 1 mm off the axis of a 1-D RF map: at some steps a
    stage of rkf45 reached past the plane its step landed short of, by more
    than ten times the path's bending where the step starts, and took the
    far cell's field: 3.5e-3 of the effect off at the defaults, 1.3e-4
    pitched and rolled (1.8e-3 at dt_mm 7.2)."""
    default = case_error("rf map 1d", "volume", "rkf45", None, place, None, SLOWER_MUONS)
    assert default <= tolerance("rf map 1d", "rkf45"), default
    for dt_mm in (7.2, 2.9):
        err = case_error("rf map 1d", "volume", "rkf45", dt_mm, place, None, SLOWER_MUONS)
        assert err <= max(2.0 * default, 0.1 * tolerance("rf map 1d", "rkf45")), (dt_mm, err, default)


WEAK_UNDULATORS = {
    "electrons 0.3 MeV/c, an undulator of 2.7 mT": (
        "undulator", Beam(Species("e-", ME, -1.0), 0.3037, 1.0, 0.0817), Placement(0.1, -0.00078, 0.00031, 1.427, yaw=0.0045),
        None, 5.5e-6),
    "positrons 2.6 MeV/c, an undulator of 9.3 mT": (
        "undulator", Beam(Species("e+", ME, 1.0), 2.589, 1.0, 0.0335), Placement(0.1, roll=1.209, yaw=-0.002),
        None, 1.3e-9),
    "electrons 5 MeV/c, an undulator of a tenth the sweep's": ("undulator", Beam(strength=0.1), DEFAULT_PLACE, 2.0,
                                                                None),
    "muons 11.5 MeV/c, a pillbox of 0.14 MV/m": (
        "pillbox", Beam(Species("mu-", MMU, -1.0), 11.52, 5.0, 0.0223),
        Placement(0.1, 0.0, -0.00085, 0.782, True, 0.002, 0.0046), 5.0, None),
    "protons of beta 0.1, a 2-D RF map of 0.14 MV/m": (
        "rf map 2d", slow_beam(Species("p", MP, 1.0), 0.1, 0.003), DEFAULT_PLACE, 1.0, None),
    "protons of beta 0.1, a 3-D RF map at 0.6 % of its field": (
        "rf map 3d", slow_beam(Species("p", MP, 1.0), 0.1, 0.003), DEFAULT_PLACE, 1.0, None),
}


@pytest.mark.parametrize("kind, beam, place, dt_mm, epsabs", WEAK_UNDULATORS.values(), ids=WEAK_UNDULATORS.keys())
def test_msadams_through_a_weak_undulator_keeps_what_is_left_of_its_swings(kind, beam, place, dt_mm, epsabs):
    """msadams errs by about its tolerance wherever it starts, however weak
    the field; an undulator leaves little of its swings, which that error
    swamped: 1.5e-3 of the slow electrons' and positrons' effect, 1.3e-2 of
    the 5 MeV/c electrons'; so does a weak RF field crossed over several of
    its periods (1.26e-2 of the muons' of beta 0.11), and through an RF map
    that declared no peak field (2.9e-3 and 2.3e-3 of the protons')."""
    default = case_error(kind, "volume", "msadams", None, place, None, beam)
    assert default <= tolerance(kind, "msadams"), default
    err = case_error(kind, "volume", "msadams", dt_mm, place, epsabs, beam)
    assert err <= max(2.0 * default, 0.1 * tolerance(kind, "msadams")), (err, default)


STRONG_KICKS = {
    "protons 28.7 GeV/c 10 mm off, rkf45": ("rkf45", Beam(Species("p", MP, 1.0), 28690.0, 10.0, 1.14),
                                            Placement(0.1, 0.00075, 0.0, 1.262, pitch=0.0029, yaw=0.0063), 0.296, None),
    "protons 39.5 GeV/c 10 mm off, rkck": ("rkck", Beam(Species("p", MP, 1.0), 39520.0, 10.0, 1.35),
                                           Placement(0.0, 0.0, -0.00041, 0.0, True, 0.0037), None, 3.4e-7),
    "electrons 251.5 MeV/c 10 mm off, rk4": ("rk4", Beam(Species("e-", ME, -1.0), 251.5, 10.0, 0.938),
                                             Placement(0.05, 0.00076, -0.00064, pitch=-0.0074), 0.233, None),
    "positrons 3.8 GeV/c 5 mm off, rkf45": ("rkf45", Beam(Species("e+", ME, 1.0), 3822.0, 5.0, 2.34),
                                            Placement(0.0, 0.0, 5e-05, 2.263, True, yaw=-0.0054), None, 1e-5),
    "C6+ 5.7 TeV/c 10 mm off, rkf45": ("rkf45", Beam(Species("C6+", 11174.86, 6.0), 5.724e6, 10.0, 0.0265),
                                       Placement(0.1, pitch=0.0069, yaw=0.0079), 0.091, None),
}


@pytest.mark.parametrize("algorithm, beam, place, dt_mm, epsabs", STRONG_KICKS.values(), ids=STRONG_KICKS.keys())
def test_a_standing_waves_strong_kick_off_its_axis_is_held_as_along_s(algorithm, beam, place, dt_mm, epsabs):
    """Held to the volume's tolerance in every coordinate, the transverse
    momentum's errors added up over the steps to 1.2e-5 to 4e-5 of kicks of
    up to 55 MeV/c (at 1 mm off the axis 5e-6); held as along S, the
    transverse coordinates to a hundredth of the rest, to within 7e-6."""
    default = case_error("standing wave", "volume", algorithm, None, place, None, beam)
    assert default <= tolerance("standing wave", algorithm), default
    err = case_error("standing wave", "volume", algorithm, dt_mm, place, epsabs, beam)
    assert err <= max(2.0 * default, 0.1 * tolerance("standing wave", algorithm)), (err, default)


# Fields that end across their axis: the sweep's 3-D quadrupole map, strong enough, throws particles past
# the sides of its box (24 mm off in y, 4 mm in x), where its field ends at a jump; a 2-D solenoid map ends
# 10 mm off its axis, and an RF map's box (3 mm) mirrors its field. Steps across them lost their order:
# yoshida4 3.1e-5 and 1.1e-5 of the effect off through the quadrupole map at any dt_mm, rkf45 1.3e-5;
# every scheme 1e-3 to 3.7e-3 through the solenoid map, and rk4, rkf45 and leapfrog 1.4e-3 to 4.4e-3
# through the RF map.
PAST_THE_SIDES = {
    "3-D map, positrons 80 GeV/c, x2.58, yawed": ("static map 3d", Beam(Species("e+", ME, 1.0), 8.029e4, 1.0, 2.58),
                                                  Placement(0.1, 0.0, 0.00069, yaw=0.0066), 5.0),
    "3-D map, electrons 45 keV/c, x2.22": ("static map 3d", Beam(Species("e-", ME, -1.0), 0.04458, 1.0, 2.22),
                                           Placement(0.1, 0.0, -0.00014, pitch=-0.0091, yaw=0.0067), 21.783),
    "3-D map, 3.9 mm off, yawed": ("static map 3d", Beam(offset=3.9), Placement(0.1, yaw=0.01), 5.0),
    "2-D map, 9.5 mm off, x3": ("static map 2d", Beam(offset=9.5, strength=3.0), Placement(0.1, yaw=-0.01), 5.0),
    "RF map, 2.9 mm off, yawed": ("rf map 3d", Beam(offset=2.9), Placement(0.1, yaw=0.01), 2.0),
}


@pytest.mark.parametrize("algorithm", ["yoshida4", "leapfrog", "rk4", "rkf45"])
@pytest.mark.parametrize("kind, beam, place, dt_mm", PAST_THE_SIDES.values(), ids=PAST_THE_SIDES.keys())
def test_steps_land_on_the_sides_of_a_field_that_ends_across_its_axis(kind, beam, place, dt_mm, algorithm):
    most = tolerance(kind, algorithm)
    default = case_error(kind, "volume", algorithm, None, place, None, beam)
    assert default <= most, default
    err = case_error(kind, "volume", algorithm, dt_mm, place, None, beam)
    assert err <= max(2.0 * default, 0.1 * most), (err, default)


# Cases where the Runge-Kutta schemes' steps are long beside what the field does to the particle: (kind, beam,
# placement). A slow particle through an RF map, whose net gain is a few thousandths of its swing; one of
# beta 0.5, whose transverse force is as large as its gain; and a weak standing wave for a fast particle.
WEAK_OR_SLOW_RF = {
    "electrons 0.043 MeV/c through a 3-D RF map after a quadrupole, 12 periods": (
        "rf map 3d", Beam(ELECTRON, 0.04256, 1.0, 1.42), Placement(0.0, 0.0, -0.00085, 0.0, True, 0.0015, 0.0)),
    "C6+ 6588 MeV/c through a 3-D RF map, rolled and pitched": (
        "rf map 3d", Beam(Species("C6+", 11174.86, 6.0), 6588.0, 1.0, 0.706),
        Placement(0.05, 0.00035, 0.00086, 1.322, False, -0.0099, 0.0)),
    "alphas 43 GeV/c 5 mm off the axis of a standing wave of 0.02 of the strength": (
        "standing wave", Beam(Species("alpha", 3727.379, 2.0), 43410.0, 5.0, 0.0199),
        Placement(0.0, 0.00099, 0.0, 1.532, False, -0.0032, 0.0)),
}


@pytest.mark.parametrize("algorithm", ["rk4", "rkf45", "rkck", "rk8pd"])
@pytest.mark.parametrize("case", WEAK_OR_SLOW_RF)
def test_each_particle_takes_the_tolerance_and_the_steps_its_rf_field_asks(case, algorithm):
    """Held to one absolute tolerance and to a share of the period whatever
    the particle: rkf45 was 1.8e-4, 1.2e-5 and 2.1e-5 of the effect off."""
    kind, beam, place = WEAK_OR_SLOW_RF[case]
    most = tolerance(kind, algorithm)
    default = case_error(kind, "volume", algorithm, None, place, None, beam)
    assert default <= most, default
    err = case_error(kind, "volume", algorithm, None, place, 1e-9, beam)
    assert err <= max(2.0 * default, 0.1 * most), (err, default)


# A magnetic field turns the momentum and keeps its magnitude; the Runge-Kutta schemes' steps let it drift.
# Fast protons through an undulator swing by a thousandth of a radian, so rk2's tolerance rather than the
# field's scales sets their steps: |P| drifted by 3.1e-7 of itself, 1.85e-3 of the undulator's effect at the
# defaults and 1.14e-3 at dt_mm 0.064.
FAST_PROTONS = Beam(Species("p", MP, 1.0), 1276.0, 1.0, 2.51)
YAWED = Placement(0.0, -0.00091, 0.0, 0.0, False, 0.0, 0.0041)


def test_rk2_takes_fast_protons_through_an_undulator_within_the_bound():
    default = case_error("undulator", "volume", "rk2", None, YAWED, None, FAST_PROTONS)
    assert default <= tolerance("undulator", "rk2"), f"{default:.3g} of the element's effect"
    refined = case_error("undulator", "volume", "rk2", 0.064, YAWED, None, FAST_PROTONS)
    allowed = particle_refinement_allowed("undulator", "rk2", default)
    assert refined <= allowed, f"{refined:.3g} of the element's effect at dt_mm 0.064, the default {default:.3g}"


@pytest.mark.parametrize("kind, beam, place", [("undulator", FAST_PROTONS, YAWED), ("undulator", ELECTRONS, YAWED),
                                               ("solenoid", ELECTRONS, DEFAULT_PLACE)],
                         ids=["protons 1276 MeV-c, undulator", "electrons 5 MeV-c, undulator",
                              "electrons 5 MeV-c, solenoid"])
def test_rk2_keeps_the_momentum_through_a_magnetic_field_in_a_volume(kind, beam, place):
    got, _ = in_volume(kind, "rk2", place=place, beam=beam)
    assert got is not None
    drift = np.abs(got[:, 4] / beam.Pc - 1.0)
    assert drift.max() < 1e-13, drift
