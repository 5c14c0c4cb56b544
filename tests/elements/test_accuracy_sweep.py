"""Every field element kind with every integrator, along S and in a volume,
against the converged run of the same case (rk8pd, a tight tolerance, fine
steps, confirmed by halving): right at the defaults (1e-3 of the element's
effect, 1e-5 for rk4, rkf45, rkck, rk8pd and yoshida4, exact for analytic in
a uniform field), never worse as the user refines (`nsteps` along S, `dt_mm`
in a volume), and wherever the element lies in the volume.

CI runs a fixed set of seeds, each drawing steps, integrators and placements;
HALVEX_SWEEP=<n> runs seeds 0 .. n-1 instead, HALVEX_SEED=<s> seed s alone.
The electrons' draws stay as they were; every particle's are drawn apart,
from their own seeds: the species, from electrons to U28+ of either sign,
its momentum, from beta 0.05 to 7 TeV/c, the element's strength for it,
offsets up to 10 mm, pitch and yaw, and the user's tolerance from 1 to
1e-14. A uniform electric field is checked against its closed form, the
particles it stops included. A case that fails for a defect not yet mended
is listed in FAILING (PARTICLE_FAILING, UNIFORM_FAILING): a mend shows as an
XPASS, and its entry goes."""
import math
import random

import numpy as np
import pytest

import halvex as hx
from accuracy_support import (BETA, ELECTRON, INTEGRATORS, KINDS, ME, NOT_INTEGRATED_ALONG_S, PARTICLES, PC,
                              Beam, Placement, Species, along_s, bunch, case_error, constant, drift_exit, error,
                              in_volume, particle_refinement_allowed, prototype, refinement_allowed, tolerance,
                              track_in, uniform_Ez_exit)
from along_s_support import track_alone
from sweep_support import sweep_seeds

CI_SEEDS = [1, 2, 3]
ALL = "*"

# (kind, "S", "volume" or "both", check): (the integrators that fail, or ALL; why), on this build.
FAILING = {}


def failing(kind, algorithm, where, check):
    algorithms, reason = FAILING.get((kind, where, check), ("", None))
    return reason if algorithms == ALL or algorithm in algorithms.split() else None


def case(params, ident, check, strict=True):
    """A case of the parameters (kind, where, algorithm, ...), expected to fail where FAILING lists it."""
    kind, where, algorithm = params[:3]
    reason = failing(kind, algorithm, where, check)
    marks = [pytest.mark.xfail(strict=strict, reason=reason)] if reason else []
    return pytest.param(*params, id=ident, marks=marks)


def places():
    for where in ("S", "volume"):
        for kind in KINDS:
            if where == "volume" or kind not in NOT_INTEGRATED_ALONG_S:
                yield where, kind


def default_cases():
    return [case((kind, where, algorithm), f"{where}-{kind}-{algorithm}", "defaults")
            for where, kind in places() for algorithm in INTEGRATORS]


@pytest.mark.parametrize("kind, where, algorithm", default_cases())
def test_the_defaults_give_the_converged_exit(kind, where, algorithm):
    err = case_error(kind, where, algorithm)
    assert err <= tolerance(kind, algorithm), f"{err:.3g} of the element's effect"


# ---- along S and in a volume, the same field

def along_s_between_drifts(kind, before, after):
    e = KINDS[kind].make()
    if hasattr(e, "set_odeint_algorithm"):
        e.set_odeint_algorithm("rk8pd")
        e.set_odeint_epsabs(1e-12)
        e.set_nsteps(2000)
    line = hx.Lattice()
    line.append(hx.Drift(before))
    line.append(e)
    line.append(hx.Drift(after))
    return line.track(bunch()).get_phase_space("%x %xp %y %yp %Pc")


# ---- the cases the issue found first: (kind, where, integrator, step, placement), to the tolerance or,
# with a step set, to no more than the default gives

ON_THE_ENTRANCE_PLANE = Placement(z=0.0)
ISSUE_CASES = {
    "orders 2 up alone": [("multipole 2", "volume", a, step, None) for a in INTEGRATORS
                                                for step in (None, 1.0)],
    "entrance plane": [("quadrupole", "volume", a, None, ON_THE_ENTRANCE_PLANE)
                                                  for a in INTEGRATORS],
    "rk4 at a user's nsteps": [("pillbox", "S", "rk4", n, None) for n in (9, 20, 25, 30, 40, 100, 128)]
    + [("travelling wave", "S", "rk4", n, None) for n in (3, 9, 30)] + [("rf map 1d", "S", "rk4", 25, None)]
    + [("static map 1d", "S", "rk4", n, None) for n in (25, 50)],
    "analytic in uniform B": [("constant B", "S", "analytic", n, None) for n in (1, 2, 20, 100)],
    # the turn at the energy where a step started: 6e-5 at one step, falling as 1 / nsteps
    "analytic in E along B": [("constant E along B", "S", "analytic", n, None) for n in (None, 1, 3, 10)]
    + [("constant E along B", "volume", "analytic", dt, None) for dt in (None, 10.0, 1.0)],
    # 0.24 + 0.06 rounds past a 0.3 m field's end: its last stage read no field
    "last stage past the end": [(k, "S", a, n, None) for k in ("constant E", "constant B")
                                for a in ("rk2", "rk4", "rk8pd") for n in (5, 7)],
    "leapfrog in B": [(k, "volume", "leapfrog", step, None) for k in
                                              ("constant B", "coil", "amd", "static map 2d") for step in (None, 1.0)],
    "user's dt_mm": [("static map 1d", "volume", a, dt, None)
                                         for a in ("leapfrog", "yoshida4", "rk4", "msadams") for dt in (1.0, 0.5, 0.25)]
    + [("undulator", "volume", "msadams", 0.3, None)],
}


def issue_cases():
    out = []
    for name, cases in ISSUE_CASES.items():
        for kind, where, algorithm, step, place in cases:
            out.append(case((kind, where, algorithm, step, place or Placement()),
                            f"{name}-{kind}-{algorithm}-{step}{'-' + str(place) if place else ''}",
                            name if step is None else f"{name} at {step:g}"))
    return out


@pytest.mark.parametrize("kind, where, algorithm, step, place", issue_cases())
def test_the_cases_found_first(kind, where, algorithm, step, place):
    err = case_error(kind, where, algorithm, step, place)
    allowed = tolerance(kind, algorithm) if step is None else refinement_allowed(kind, where, algorithm)
    if kind in ("constant B", "constant E along B") and algorithm == "analytic":
        allowed = tolerance(kind, algorithm)  # the helix, at any step
    assert err <= allowed, f"{err:.3g} of the element's effect, allowed {allowed:.3g}"


@pytest.mark.parametrize("kind, where, step", [("multipole 2", "S", n) for n in (145, 152, 160)]
                         + [("undulator", "S", n) for n in (77, 100)]
                         + [(k, "volume", dt) for k in ("sextupole", "multipole 3", "undulator") for dt in (3.0, 1.0, 0.05)])
def test_msadams_at_a_step_the_user_sets_is_no_worse_than_at_the_default(kind, where, step):
    """The multistep scheme builds each step from the steps before: a sliver
    left at the end of an element's step (nsteps 145 to 160 of a 0.1 m
    multipole: 5e-3 of its effect, ten times the default's), a volume's
    user step held to the default's tolerance, or its history dropped on
    the way back to the exit plane, each gave more than the default. Along
    an undulator, whose errors add up over its periods, nsteps 77 gave 2e-3
    of its kick."""
    allowed = refinement_allowed(kind, where, "msadams")
    err = case_error(kind, where, "msadams", step)
    assert err <= allowed, f"{err:.3g} of the element's effect, the default {allowed:.3g}"


@pytest.mark.parametrize("algorithm, nsteps", [("rk4", 125), ("rkf45", 131), ("rkf45", 140), ("yoshida4", 107),
                                              ("yoshida4", 162), ("leapfrog", 128)])
def test_an_undulator_along_s_is_no_worse_at_a_users_nsteps(algorithm, nsteps):
    """Its field reverses period after period, so the errors of the steps
    add up rather than average out: at the tolerance shared among the
    element's steps rkf45 at nsteps 131 to 140 gave 2e-6 of the kick, three
    times its default's, and rk4 at 125 more than its default. yoshida4's
    steps and leapfrog's, each of the element's rounded up to its bound,
    were fewer at 107 and 162 (and 128) than the default's 50 give."""
    allowed = refinement_allowed("undulator", "S", algorithm)
    err = case_error("undulator", "S", algorithm, nsteps)
    assert err <= allowed, f"{err:.3g} of the element's effect, the default {allowed:.3g}"


LONG_UNDULATOR = "undulator 20 periods"


@pytest.mark.parametrize("where", ["S", "volume"])
@pytest.mark.parametrize("algorithm", INTEGRATORS)
def test_an_undulators_error_does_not_grow_with_its_periods(algorithm, where):
    """The steps' errors add up over the periods: over 20, at the shares
    set for 5, leapfrog and rk2 along S were 5.7e-3 and 1.4e-3 of the
    kick, msadams in a volume 1.9e-3."""
    err = case_error(LONG_UNDULATOR, where, algorithm)
    assert err <= tolerance(LONG_UNDULATOR, algorithm), f"{err:.3g} of the element's effect"


@pytest.mark.parametrize("algorithm, nsteps", [("msadams", 150), ("msadams", 201), ("msadams", 257), ("rk2", 204)])
def test_a_long_undulator_along_s_is_no_worse_at_a_users_nsteps(algorithm, nsteps):
    """msadams at nsteps 150 and 201 gave 2e-4 of the kick where the
    default gives 3e-5."""
    allowed = refinement_allowed(LONG_UNDULATOR, "S", algorithm)
    err = case_error(LONG_UNDULATOR, "S", algorithm, nsteps)
    assert err <= allowed, f"{err:.3g} of the element's effect, the default {allowed:.3g}"


@pytest.mark.parametrize("algorithm, nsteps", [("rkck", 108), ("rkck", 133), ("rkf45", 108)])
def test_a_field_sampled_in_time_is_no_worse_at_a_finer_nsteps(algorithm, nsteps):
    """A dielectric structure's field is linear in time between its slices:
    its slope jumps where the particle's time crosses one, which no step of
    the element's lands on. A Runge-Kutta step across such a kink, whose
    error estimate sees it only in part, left 1.4e-6 to 1.8e-6 of the gain
    at nsteps 108 to 133, more than at the default 90; the converged run
    itself holds it to 1e-7."""
    allowed = refinement_allowed("dielectric", "S", algorithm)
    err = case_error("dielectric", "S", algorithm, nsteps)
    assert err <= allowed, f"{err:.3g} of the element's effect, the default {allowed:.3g}"


@pytest.mark.parametrize("algorithm, nsteps", [("rkck", 25), ("rkck", 34), ("rkf45", 30), ("rkf45", 34)])
def test_a_standing_wave_is_no_worse_at_a_finer_nsteps(algorithm, nsteps):
    """The beat, not the error estimate, sets the adaptive schemes' steps
    through it, and the default's 20 cut each pair of them short. Finer
    counts whose steps fell between those and the beat's own were taken
    whole, or at the beat's with a sliver: rkck at 34 gave 4.1e-6 of the
    effect, its default 1.4e-6; rkf45 at 30 6.1e-6, its default 2.6e-6."""
    allowed = refinement_allowed("standing wave", "S", algorithm)
    err = case_error("standing wave", "S", algorithm, nsteps)
    assert err <= allowed, f"{err:.3g} of the element's effect, the default {allowed:.3g}"


@pytest.mark.parametrize("kind, nsteps, most", [("pillbox", 20, 1e-4), ("pillbox", 37, 3e-5), ("rf map 2d", 37, 1e-5)])
def test_leapfrog_through_a_field_that_turns_in_time_and_stops_at_a_face(kind, nsteps, most):
    """Leapfrog's kicks sum the force by the trapezoid rule, whose error is
    h^2 / 12 of the change of the force's slope between the ends: nothing
    where a field fades out, but a cavity's field that stops at its faces
    while it turns in time leaves it whole, and its entrance and exit kicks
    cancel all but a few percent (a pillbox: 1.2e-3 of its effect at nsteps
    20). Second order as the steps are doubled."""
    err = case_error(kind, "S", "leapfrog", nsteps)
    finer = case_error(kind, "S", "leapfrog", 2 * nsteps)
    assert err <= most, f"{err:.3g} of the element's effect"
    assert finer <= err / 3.0, f"{err:.3g} then {finer:.3g} at twice the steps"


@pytest.mark.parametrize("kind, where, algorithm, momentum, cells", [
    case((f"slow pillbox {pc:g} MeV/c", "S", a, pc, n), f"{pc:g} MeV-c-{n:g} cells-{a}", "slow")
    for pc, n in ((1.0, 1.0), (2.0, 3.0)) for a in INTEGRATORS + ("rk8pd-tight",)])
def test_a_slow_particle_gets_no_energy_the_field_cannot_give(kind, where, algorithm, momentum, cells):
    """1.3 GHz pillbox cells of 30 MV/m: no particle leaves with more energy
    than the field gives over the structure's length at its peak, and none
    that the converged run (rk4, fine steps) loses comes out; `tight`: at a
    tolerance of 1e-12 and fine steps, which must lose them too."""
    f, E0 = 1.3e9, 3e7  # Hz, V/m
    cell = 0.5 * 299792458.0 / f  # m
    particles = np.array([[x, 0.0, 0.0, 0.0, 0.0, momentum] for x in (0.0, 1.0, 3.0)])
    most = math.sqrt((math.hypot(momentum, ME) + E0 * 1e-6 * cell * cells) ** 2 - ME ** 2)  # MeV/c
    for phase in (0.0, 90.0, 180.0, 270.0):  # deg: the crest and where the particles stop among them
        outs = {}
        tight = algorithm.endswith("-tight")
        runs = (("converged", "rk4", 4000, None), ("default", algorithm.split("-")[0], 2000 if tight else None,
                                                   1e-12 if tight else None))
        for name, algo, nsteps, epsabs in runs:
            c = hx.Pillbox_Cavity(np.array([[E0]]), f, cell, cells)
            c.set_t0(0.0)
            c.set_phid(phase)
            out = track_alone(c, particles, algo, nsteps, epsabs)
            outs[name] = out.get_phase_space("%Pc")[:, 0] if out.size() else np.zeros(0)
        assert np.all(outs["default"] <= most), (phase, outs["default"], most)
        assert len(outs["default"]) <= len(outs["converged"]), (phase, "a particle the converged run loses comes out")


@pytest.mark.parametrize("kind, where, algorithm",
                         [case(("solenoid r=0", "volume", ALL), "solenoid r=0", "as along S")])
def test_a_solenoid_of_radius_0_in_a_volume_acts_as_along_s_or_says_it_does_not(kind, where, algorithm, capfd):
    """Along S it is hard-edged and focuses every particle; in a volume the
    same, or placing it says that it has no field off its axis there. Either
    way the particle on the axis comes out."""
    try:
        got, length = in_volume("solenoid r=0", "rk8pd", 0.05, 1e-12)
    except (RuntimeError, ValueError) as e:
        assert "radius" in str(e)
        return
    said = "radius" in "".join(capfd.readouterr())
    assert got is not None, "a particle lost"
    if not said:
        want = along_s_between_drifts("solenoid r=0", Placement().z, 0.1)
        assert error(got, want, drift_exit(length)) <= 1e-6


# ---- steps the user sets, and placements, drawn by seed

def user_step(rng, kind, where):
    if where == "S":  # finer than the element's own default, any count
        return prototype(kind).get_nsteps() + rng.randint(1, 150)
    return round(math.exp(rng.uniform(math.log(0.05), math.log(3.0))), 3)  # mm/c


OFFSET = 1e-3  # m, the largest offset of a drawn placement in x and in y


def random_place(rng):
    return Placement(z=rng.choice([0.0, 0.0, 0.05, 0.1]), x=rng.choice([0.0, round(rng.uniform(-OFFSET, OFFSET), 5)]),
                     y=rng.choice([0.0, round(rng.uniform(-OFFSET, OFFSET), 5)]),
                     roll=rng.choice([0.0, round(rng.uniform(-math.pi, math.pi), 3)]), before=rng.random() < 0.3)


def sweep_strict():
    # Outside CI's seeds a listed failure may pass at a step it happens to draw.
    return sweep_seeds(CI_SEEDS) == CI_SEEDS


def refined_cases():
    out = []
    for seed in sweep_seeds(CI_SEEDS):
        rng = random.Random(seed)
        for where, kind in places():
            algorithm = rng.choice(INTEGRATORS)
            steps = tuple(sorted({user_step(rng, kind, where) for _ in range(2)}))
            out.append(case((kind, where, algorithm, steps), f"{seed}-{where}-{kind}-{algorithm}-{steps}",
                            f"refined {seed}", sweep_strict()))
    return out


@pytest.mark.parametrize("kind, where, algorithm, steps", refined_cases())
def test_a_step_the_user_sets_is_never_worse_than_the_default(kind, where, algorithm, steps):
    """Along S nsteps above the element's default, any count; in a volume
    dt_mm, which is never coarser than the default's. Measured against the default's error, at least a tenth of
    the scheme's tolerance."""
    allowed = refinement_allowed(kind, where, algorithm)
    worse = {step: err for step in steps if (err := case_error(kind, where, algorithm, step)) > allowed}
    assert not worse, f"the default {allowed:.3g}, at the user's steps {worse}"


def placement_cases():
    out = []
    for seed in sweep_seeds(CI_SEEDS):
        rng = random.Random(seed + 1000)
        for kind in KINDS:
            algorithm = rng.choice(INTEGRATORS)
            place = random_place(rng)
            out.append(case((kind, "volume", algorithm, place), f"{seed}-{kind}-{algorithm}-{place}", f"placed {seed}",
                            sweep_strict()))
    return out


@pytest.mark.parametrize("kind, where, algorithm, place", placement_cases())
def test_where_the_element_lies_in_a_volume_changes_nothing(kind, where, algorithm, place):
    """Its entrance on the volume's entrance plane, offset, rolled, after a
    quadrupole: the defaults as right as where it lies alone."""
    err = case_error(kind, where, algorithm, None, place)
    assert err <= tolerance(kind, algorithm, place), f"{err:.3g} of the element's effect"


# Toroidal harmonics' field grows as the inverse square of the distance to
# its axis: rolled and offset so that a particle bends in to within a few
# tenths of a millimetre of it, a step sized for a millimetre missed it by
# 2.5e-4 of its effect with rk4.
def test_a_particle_near_the_axis_of_toroidal_harmonics_takes_the_steps_its_field_needs():
    err = case_error("toroidal harmonics", "volume", "rk4", None, Placement(0.0, 0.00056, -0.00092, -2.099))
    assert err <= tolerance("toroidal harmonics", "rk4"), f"{err:.3g} of the element's effect"


# A sextupole's focusing grows with the distance from its axis: yoshida4's
# steps are sized to it 10 mm off, where the sweep's particles, within a
# millimetre, do not go. Four steps to its one, as before, were 1.2e-5 off.
def test_yoshida4_resolves_a_sextupole_out_to_10_mm():
    far = np.array([[1.0, 0.0, 0.0, 0.0, 0.0, PC], [10.0, 0.0, 0.0, 0.0, 0.0, PC], [0.0, 0.0, 10.0, 0.0, 0.0, PC],
                    [7.0, 1.0, 7.0, -1.0, 0.0, PC]])  # mm, mrad, MeV/c
    want, length = along_s("sextupole", "rk8pd", 400, 1e-12, far)
    got, _ = along_s("sextupole", "yoshida4", particles=far)
    err = error(got, want, drift_exit(length, far))
    assert err <= tolerance("sextupole", "yoshida4"), f"{err:.3g} of the kicks"



# A standing wave's transverse force off its axis comes from its wave that
# runs against the particle: with the element offset by the most a drawn
# placement gives, its particles pass up to 2.4 mm off the axis, and a step
# resolving only the cell gave rk4 1.9e-5 of the gain. An undulator's errors
# add up over its periods, the low-order schemes' most (rk2 drifted in |P|
# by 7.7e-2 of the floor, leapfrog's exit slope 2.4e-3), also rolled.
@pytest.mark.parametrize("kind, algorithm, place", [
    ("standing wave", "rk4", Placement(x=-OFFSET, y=OFFSET)),
    ("standing wave", "yoshida4", Placement(x=-OFFSET, y=OFFSET)),
    ("undulator", "rk2", Placement(z=0.05, x=-0.00049, roll=-2.504)),
    ("undulator", "leapfrog", Placement(z=0.05, x=-0.00049, roll=-2.504)),
    ("undulator", "rkf45", Placement(z=0.05, x=-0.00049, roll=-2.504)),
])
def test_the_default_step_holds_off_the_axis_and_through_every_period(kind, algorithm, place):
    err = case_error(kind, "volume", algorithm, None, place)
    assert err <= tolerance(kind, algorithm), f"{err:.3g} of the element's effect"


# ---- the fixtures

@pytest.mark.parametrize("kind", ["static map 3d", "electric map 3d"])
def test_the_maps_hold_every_particle_the_sweep_sends_through(kind):
    """Beyond its nodes across, a static 3-D map has no field at all: a
    particle that left one would meet a jump that bounds no scheme's step,
    and its case would measure that jump, not the integration (a quadrupole
    map that ended 4 mm off its axis: 1.5e-3 to 5e-3 of its effect at the
    defaults; the tight schemes 1e-8 once it holds them). Every particle of the sweep, offset and rolled as a drawn
    placement may put it, stays inside the nodes to the exit."""
    m = prototype(kind)
    lo, hi = 1e3 * np.array([m.get_x0(), m.get_y0()]), 1e3 * np.array([m.get_x1(), m.get_y1()])  # mm
    # The farthest start from the axis, 1 mrad over the 0.18 m ahead of the element included (mm).
    reach = np.hypot(PARTICLES[:, 0], PARTICLES[:, 2]).max() + math.hypot(OFFSET, OFFSET) * 1e3 + 0.2
    angles = np.linspace(0.0, 2.0 * math.pi, 24, endpoint=False)
    particles = [[reach * math.cos(a), 0.0, reach * math.sin(a), 0.0, 0.0, PARTICLES[0, 5]] for a in angles]
    for share in np.linspace(0.1, 1.0, 10):  # exits along the element
        e = KINDS[kind].make()
        e.set_length(share * m.get_length())
        xy = track_alone(e, particles, "rk8pd").get_phase_space("%x %y")
        assert len(xy) == len(particles)
        assert np.all((xy > lo) & (xy < hi)), f"{share:.1f} of the way: a particle at {np.abs(xy).max():.3g} mm"


# A solenoid of radius 0 is hard-edged along S only: placed in a volume it
# says that it has no field off its axis there (the test above).
SAME_FIELD = ["quadrupole", "sextupole", "multipole 0", "multipole 1", "multipole 2", "multipole 3", "multipole mixed",
              "corrector", "constant B", "constant E"]


@pytest.mark.parametrize("kind, where, algorithm", [case((k, "both", ALL), k, "same field") for k in SAME_FIELD])
def test_along_s_and_in_a_volume_the_same_field_gives_the_same_exit(kind, where, algorithm):
    """Hard-edged fields, which both trackers describe alike."""
    place = Placement()
    want, length = in_volume(kind, "rk8pd", 0.05, 1e-12, place)
    s_exit = along_s_between_drifts(kind, place.z, 0.1)
    err = error(s_exit, want, drift_exit(length)) if want is not None else math.inf
    assert err <= 1e-6, f"{err:.3g} of the element's effect"


# ---- every particle: the species, its momentum, the element's strength for it, how far off the axis the
# particles start and the placement's pitch and yaw drawn too, at the defaults and at a tolerance or a step
# the user sets

MP = 938.272088  # MeV/c^2
SPECIES = (ELECTRON, Species("e+", ME, 1.0), Species("mu-", 105.6583755, -1.0), Species("p", MP, 1.0),
           Species("pbar", MP, -1.0), Species("d", 1875.612943, 1.0), Species("alpha", 3727.379, 2.0),
           Species("C6+", 11174.86, 6.0), Species("U28+", 221742.9 - 28.0 * ME, 28.0))
TOP = 7e6  # MeV/c
SLOWEST = 0.05  # beta
# Kinds whose field holds out to 10 mm off the axis. The maps sampled within a few millimetres, the fields
# that grow fast off their axis (an undulator's as cosh(2 pi y / 20 mm): 10 mm off, a converged run moved
# by 0.8 of the effect on halving) and a static 1-D map, whose field off the axis follows the kinks of its
# linear interpolation (5 mm off, 1.6e-7), take the particles to 1 mm.
WIDE = ("drift", "constant B", "constant E", "constant E along B", "quadrupole", "sextupole", "multipole 0",
        "multipole 1", "multipole 2", "multipole 3", "multipole mixed", "corrector", "sbend", "rbend", "solenoid r=0",
        "solenoid", "coil", "rf map 1d", "pillbox", "standing wave", "travelling wave",
        "amd", "python field")
# Toroidal harmonics are left to the electrons' sweep: for other particles a run in a volume takes seconds
# and its converged run minutes.
PARTICLE_KINDS = [k for k in KINDS if k != "toroidal harmonics"] + ["constant E along B"]
PARTICLE_SEEDS = [1, 2, 3]
PER_SEED = 25

# "defaults" or "refined", then the case's id: why it fails on this build (the error found), strict for
# CI's seeds.
PARTICLE_FAILING = {}


def random_beam(rng, kind):
    """Half of them slow (beta 0.05 to 0.9), half fast (beta 0.9 to 7 TeV/c): each species over its
    range of momentum, strengths from a hundredth to three times the electrons'."""
    species = rng.choice(SPECIES)
    fast = 0.9 / math.sqrt(1.0 - 0.81)  # beta gamma
    # a dielectric's field is sampled in time up to 400 mm/c: a slow particle would arrive after it
    slow = rng.random() < 0.5 and kind != "dielectric"
    low, high = (SLOWEST, fast) if slow else (fast, TOP / species.mass)
    beta_gamma = math.exp(rng.uniform(math.log(low), math.log(high)))
    offset = rng.choice([1.0, 5.0, 10.0])  # mm
    return Beam(species, float("%.4g" % (beta_gamma * species.mass)), offset if kind in WIDE else 1.0,
                float("%.3g" % math.exp(rng.uniform(math.log(0.01), math.log(3.0)))))


def tilted_place(rng):
    tilt = lambda: rng.choice([0.0, round(rng.uniform(-0.01, 0.01), 4)])  # rad
    p = random_place(rng)
    return Placement(p.z, p.x, p.y, p.roll, p.before, tilt(), tilt())


def user_setting(rng, kind, where, beam):
    """(step, epsabs): a finer step than the default, or a tolerance from 1 (the default) down to 1e-14."""
    if rng.random() < 0.5:
        return None, float("%.2g" % 10.0 ** rng.uniform(-14.0, 0.0))
    step = user_step(rng, kind, where)
    return (step if where == "S" else round(step * max(1.0, BETA / beam.beta), 3)), None


def particle_cases():
    out = []
    for seed in sweep_seeds(PARTICLE_SEEDS):
        rng = random.Random(seed + 2000)
        for i in range(PER_SEED):
            kind = rng.choice(PARTICLE_KINDS)
            where = "volume" if kind in NOT_INTEGRATED_ALONG_S else rng.choice(["S", "volume"])
            algorithm = rng.choice(INTEGRATORS)
            beam = random_beam(rng, kind)
            place = tilted_place(rng) if where == "volume" else Placement()
            step, epsabs = user_setting(rng, kind, where, beam)
            ident = f"{seed}.{i}-{where}-{kind}-{algorithm}-{beam}" + (f"-{place}" if where == "volume" else "")
            out.append((ident, (kind, where, algorithm, beam, place, step, epsabs)))
    return out


def particle_case(ident, params, check):
    reason = PARTICLE_FAILING.get(f"{check} {ident}")
    strict = sweep_seeds(PARTICLE_SEEDS) == PARTICLE_SEEDS
    return pytest.param(*params, id=ident, marks=[pytest.mark.xfail(strict=strict, reason=reason)] if reason else [])


@pytest.mark.parametrize("kind, where, algorithm, beam, place, step, epsabs",
                         [particle_case(i, p, "defaults") for i, p in particle_cases()])
def test_every_particle_at_the_defaults(kind, where, algorithm, beam, place, step, epsabs):
    err = case_error(kind, where, algorithm, None, place, None, beam)
    assert err <= tolerance(kind, algorithm, place), f"{err:.3g} of the element's effect"


@pytest.mark.parametrize("kind, where, algorithm, beam, place, step, epsabs",
                         [particle_case(i, p, "refined") for i, p in particle_cases()])
def test_every_particle_as_the_user_refines(kind, where, algorithm, beam, place, step, epsabs):
    """Within the scheme's bound, and no more than twice the default's error
    (or a tenth of the bound, where the default is better)."""
    default = case_error(kind, where, algorithm, None, place, None, beam)
    allowed = particle_refinement_allowed(kind, algorithm, default, place)
    err = case_error(kind, where, algorithm, step, place, epsabs, beam)
    assert err <= allowed, (f"{err:.3g} of the element's effect at step {step} epsabs {epsabs}, "
                            f"the default {default:.3g}")


# rk4's steps through an undulator, equal where its scales bound them, err
# by the same over each period, which cancels there. A slow particle's
# chunks end among the periods: the step cut short there, and the steps
# going on from it, left 560 MeV/c alphas 1.5e-5 to 2.5e-5 of the effect off
# as the drift ahead placed the chunks' ends (1.6e-6 from the volume's
# entrance, on it). A tolerance the user tightens has its control split
# some steps and not others: up to 5.5e-6.
SLOW_ALPHAS = Beam(SPECIES[6], 560.8, 1.0, 0.0343)


@pytest.mark.parametrize("algorithm, beam", [
    ("leapfrog", Beam(SPECIES[5], 272.0, 1.0, 0.614)),
    ("leapfrog", Beam(SPECIES[2], 15.62, 5.0, 0.0192)),
    ("rk2", Beam(SPECIES[4], 48.78, 10.0, 1.12))], ids=str)
def test_a_slow_particle_through_the_beats_of_a_standing_wave_at_the_defaults(algorithm, beam):
    """Particles of beta 0.05 to 0.15 slip through many beats of the wave:
    what it leaves them is a small part of the swings their steps err by
    (at first 1.5e-3 to 2.8e-3 of it off)."""
    err = case_error("standing wave", "S", algorithm, None, Placement(), None, beam)
    assert err <= tolerance("standing wave", algorithm), f"{err:.3g} of the element's effect"


def test_leapfrog_through_a_pitched_undulator_holds_the_slope_across_its_plane():
    """The undulator moves y and yp; xp, which it leaves, is judged at a
    hundredth of the largest effect, and leapfrog's error there adds up over
    the periods (at a third of the fields' scales: 1.1e-3 of it off)."""
    beam = Beam(SPECIES[7], 25290.0, 1.0, 0.0337)
    place = Placement(z=0.0, y=-0.0008, pitch=0.0009)
    err = case_error("undulator", "volume", "leapfrog", None, place, None, beam)
    assert err <= tolerance("undulator", "leapfrog", place), f"{err:.3g} of the element's effect"


def test_msadams_at_a_finer_step_errs_by_at_most_twice_the_default_for_a_slow_deuteron():
    """Its error follows its tolerance more than its steps: through a 3-D RF
    map 237 steps gave three times the error of the default's 200."""
    beam = Beam(SPECIES[5], 473.7, 1.0, 0.0739)
    default = case_error("rf map 3d", "S", "msadams", None, Placement(), None, beam)
    finer = case_error("rf map 3d", "S", "msadams", 237, Placement(), None, beam)
    assert finer <= particle_refinement_allowed("rf map 3d", "msadams", default), (finer, default)


@pytest.mark.parametrize("z", [0.0, 0.03, 0.05, 0.1])
def test_rk4_through_an_undulator_holds_wherever_the_chunks_end(z):
    place = Placement(z=z, x=-0.00095, pitch=-0.0052)
    default = case_error("undulator", "volume", "rk4", None, place, None, SLOW_ALPHAS)
    assert default <= tolerance("undulator", "rk4"), f"{default:.3g} of the element's effect"
    tight = case_error("undulator", "volume", "rk4", None, place, 3.9e-9, SLOW_ALPHAS)
    allowed = particle_refinement_allowed("undulator", "rk4", default)
    assert tight <= allowed, f"{tight:.3g} of the element's effect at epsabs 3.9e-9, the default {default:.3g}"


# ---- a uniform electric field along z: the energy it gives is Q Ez L, and a particle it stops is lost
# where it stops (the closed forms)

FIELD_LENGTH = 0.5  # m
# On the axis, off it, and with slopes (mm, mrad, mm/c), whose way a field that changes the momentum bends
AT_REST = np.array([[0.0, 0.0, 0.0, 0.0, 0.0], [1.0, 0.0, 0.0, 0.0, 0.0], [0.0, 0.0, -1.0, 0.0, 0.0],
                    [1.0, 0.5, -0.5, 0.2, 0.0], [-2.0, -2.0, 1.0, 1.5, 0.0]])


def uniform_draws():
    """(species, Pc (MeV/c), gain (MeV)): the issue's protons first, then for each seed a species and a
    speed, and a field that stops the particles within the element, one that slows them and one that
    speeds them up. A loss of more than the kinetic energy stops them at the share of the field's length
    that it is of the loss."""
    proton = SPECIES[3]
    out = [(proton, 20.0, -0.5), (proton, 100.0, -5.0), (proton, 20.0, 0.5)]
    for seed in sweep_seeds(PARTICLE_SEEDS):
        rng = random.Random(seed + 3000)
        species = rng.choice(SPECIES)
        beta_gamma = math.exp(rng.uniform(math.log(SLOWEST), math.log(2.0)))
        kinetic = species.mass * (math.hypot(1.0, beta_gamma) - 1.0)
        pc = float("%.4g" % (species.mass * beta_gamma))
        gains = (-kinetic / rng.uniform(0.3, 0.95), -kinetic * rng.uniform(0.2, 0.95), kinetic * rng.uniform(0.2, 3.0))
        out += [(species, pc, float("%.4g" % gain)) for gain in gains]
    return out


UNIFORM_FAILING = {}


def uniform_cases():
    out = []
    for species, pc, gain in uniform_draws():
        for where in ("S", "volume"):
            for algorithm in INTEGRATORS:
                ident = f"{where}-{species}-{pc:g} MeV-c-{gain:+g} MeV-{algorithm}"
                reason = UNIFORM_FAILING.get(ident)
                out.append(pytest.param(species, pc, gain, where, algorithm, id=ident,
                                        marks=[pytest.mark.xfail(strict=True, reason=reason)] if reason else []))
    return out


@pytest.mark.parametrize("species, pc, gain, where, algorithm", uniform_cases())
def test_a_uniform_electric_field_gives_what_it_gives_and_stops_whom_it_stops(species, pc, gain, where, algorithm):
    """The exit momentum from the energy Q Ez L, and the positions and slopes
    from the way P_z takes, each to the scheme's bound of the change; a
    particle whose kinetic energy the field takes is lost, along S within a
    hundredth of the length of where it stops, and never comes out."""
    m = species.mass
    kinetic = math.hypot(pc, m) - m
    field = constant(E=(0.0, 0.0, gain * 1e6 / (species.Q * FIELD_LENGTH)))
    field.set_length(FIELD_LENGTH)
    particles = np.column_stack([AT_REST, np.full(len(AT_REST), pc)])
    around = 0.0 if where == "S" else 0.1  # m of drift before and after the field
    if where == "S":
        line = hx.Lattice()
        out = track_alone(field, particles, algorithm, mass=m, charge=species.Q, line=line)
    else:
        v = hx.Volume()
        v.add(field, 0.0, 0.0, 0.1)
        out = track_in(v, FIELD_LENGTH + 0.2, algorithm, particles=particles,
                       beam=Beam(species, pc))
    came_out = np.asarray(out.get_phase_space("%Pc")).reshape(-1)
    if kinetic + gain <= 0.0:
        stop = -kinetic / gain * FIELD_LENGTH  # m
        assert len(came_out) == 0, f"stopped after {stop:.3g} m, came out with {came_out} MeV/c"
        if where == "S":
            stops = line.get_lost_particles()[:, 6] / 1e3  # m
            assert len(stops) == len(particles) and np.allclose(stops, stop, atol=1e-2 * FIELD_LENGTH), stops
        return
    want = math.sqrt((kinetic + gain + m) ** 2 - m * m)
    assert len(came_out) == len(particles), f"{len(came_out)} of {len(particles)} came out"
    err = np.max(np.abs(came_out - want)) / abs(want - pc)
    assert err <= tolerance("constant E", algorithm), f"{err:.3g} of the change, {came_out} for {want:.6g} MeV/c"
    got = np.asarray(out.get_phase_space("%x %xp %y %yp"))
    want = uniform_Ez_exit(m, pc, FIELD_LENGTH, gain, AT_REST, around, around)
    change = np.max(np.abs(want - drift_exit(FIELD_LENGTH + 2 * around, particles)[:, :4]), axis=0)
    err = np.max(np.max(np.abs(got - want), axis=0) / change)
    assert err <= tolerance("constant E", algorithm), f"{err:.3g} of the change in x, xp, y or yp"
