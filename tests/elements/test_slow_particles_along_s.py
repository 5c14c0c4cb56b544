"""Slow electrons along S through 1.3 GHz pillbox cells of 30 MV/m, where at
some phases they stop and turn round: every fixed-step scheme loses a
particle that stops, as a converged run does, and never gives one more
energy than the field can."""

import math

import numpy as np
import pytest

import halvex as H
from accuracy_support import Beam, Species, case_error, particle_refinement_allowed, tolerance, uniform_Ez_exit

ME = 0.51099895  # MeV/c^2
F = 1.3e9  # Hz
E0 = 30e6  # V/m
CELL = 299792458.0 / F / 2  # m


def track(algorithm, Pc, ncells, phid, converged=False):
    """Pc (MeV/c) of an electron on axis and one 1 mm off it, NaN where lost;
    where each was lost (mm, NaN where not); the length of a step (mm)."""
    rf = H.Pillbox_Cavity(np.array([[E0]]), F, CELL, ncells)
    rf.set_t0(0.0)
    rf.set_phid(phid)
    rf.set_odeint_algorithm(algorithm)
    if converged:
        rf.set_nsteps(400)
        rf.set_odeint_epsabs(1e-10)
    line = H.Lattice()
    line.append(rf)
    result, lost = [], []
    for x in (0.0, 1.0):
        out = line.track(H.Bunch6d(ME, 1.0, -1.0, np.array([[x, 0.0, 0.0, 0.0, 0.0, Pc]])))
        Pc_out = out.get_phase_space("%Pc").ravel()
        result.append(Pc_out[0] if Pc_out.size else np.nan)
        rows = line.get_lost_particles()
        lost.append(rows[0, 6] if len(rows) else np.nan)
    return np.array(result), np.array(lost), 1000.0 * rf.get_length() / rf.get_nsteps()


# (Pc MeV/c, cells, phase deg): passing and stopping phases.
CASES = [(1.0, 1, 60), (1.0, 1, 180), (1.0, 1, 0), (1.0, 1, 240), (1.0, 1, 300),
         (2.0, 3, 120), (2.0, 3, 180), (2.0, 3, 240), (2.0, 3, 300)]


@pytest.mark.parametrize("algorithm", ["leapfrog", "yoshida4", "rk4"])
@pytest.mark.parametrize("Pc, ncells, phid", CASES)
def test_a_slow_particle_stops_where_a_converged_run_stops_it(algorithm, Pc, ncells, phid):
    ref, ref_lost, _ = track("rk8pd", Pc, ncells, phid, converged=True)
    got, lost, step = track(algorithm, Pc, ncells, phid)
    # What the field can give at most: its peak over the cells' length.
    most = math.sqrt((math.hypot(ME, Pc) + E0 * CELL * ncells * 1e-6) ** 2 - ME**2)
    assert not np.any(got > most)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(ref))
    np.testing.assert_allclose(got, ref, rtol=2e-3)
    # Where it stops: within a step of the element (leapfrog once went on
    # through the cell for 155 mm more, kicked where the field had turned).
    np.testing.assert_allclose(lost, ref_lost, atol=step)


@pytest.mark.parametrize("algorithm", ["rk4", "rkck", "rk8pd", "msadams"])
def test_at_a_tight_tolerance_a_stopping_particle_is_lost_where_it_stops(algorithm):
    """Held to 1e-12 the steps shrink towards the stop, where the rates
    (1 / Pz) are singular, until they are below the rounding of z: the
    particle is lost there, not carried on at rest or called an error."""
    Pc, ncells, phid = 2.0, 3, 270
    _, ref_lost, _ = track("rk8pd", Pc, ncells, phid, converged=True)
    assert np.all(np.isfinite(ref_lost))
    rf = H.Pillbox_Cavity(np.array([[E0]]), F, CELL, ncells)
    rf.set_t0(0.0)
    rf.set_phid(phid)
    rf.set_odeint_algorithm(algorithm)
    rf.set_nsteps(2000)
    rf.set_odeint_epsabs(1e-12)
    line = H.Lattice()
    line.append(rf)
    out = line.track(H.Bunch6d(ME, 1.0, -1.0, np.array([[x, 0.0, 0.0, 0.0, 0.0, Pc] for x in (0.0, 1.0)])))
    assert out.size() == 0
    np.testing.assert_allclose(line.get_lost_particles()[:, 6], ref_lost, atol=1e-3)


# ---- a uniform electric field along z, for particles of every kind: the energy changes by Q Ez dz exactly

MP = 938.272088  # MeV/c^2
SPECIES = {"proton": (MP, 1.0), "alpha": (3727.379, 2.0), "U28+": (221695.8, 28.0), "muon": (105.6583755, -1.0),
           "electron": (ME, -1.0), "C6+": (11174.86, 6.0), "deuteron": (1875.612943, 1.0)}
INTEGRATORS = ("rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "leapfrog", "analytic", "yoshida4")
TIGHT = ("rk4", "rkf45", "rkck", "rk8pd", "yoshida4")
# On the axis, and off it with slopes (mm, mrad).
OFFSETS = np.array([[0.0, 0.0, 0.0, 0.0], [1.0, 0.5, -0.5, 0.2]])


def kinetic(species, Pc):
    m, _ = SPECIES[species]
    return math.hypot(m, Pc) - m


def momentum(species, T):
    m, _ = SPECIES[species]
    return math.sqrt(T * (T + 2.0 * m))


def through_uniform_Ez(species, Pc, length, gain, algorithm, nsteps=None, backward=False, coordinates="%Pc"):
    """Pc (MeV/c) out of a uniform Ez over `length` (m) that gives the particles `gain` (MeV) on their
    way (`backward`: back from its exit), NaN where lost (a row of the `coordinates` for each where
    more than one); where those lost were lost (mm from its entrance)."""
    m, Q = SPECIES[species]
    c = H.ConstantField(length)
    c.set_static_Efield(0.0, 0.0, (-1.0 if backward else 1.0) * 1e6 * gain / (Q * length))
    assert c.set_odeint_algorithm(algorithm)
    if nsteps:
        c.set_nsteps(nsteps)
    line = H.Lattice()
    line.append(c)
    M = np.column_stack([OFFSETS[:, 0], OFFSETS[:, 1], OFFSETS[:, 2], OFFSETS[:, 3], 0 * OFFSETS[:, 0],
                         np.full(len(OFFSETS), Pc)])
    bunch = H.Bunch6d(m, 1.0, Q, M)
    if backward:
        bunch.set_S(line.get_length())
    out = line.btrack(bunch) if backward else line.track(bunch)
    got = np.full((len(OFFSETS), len(coordinates.split())), np.nan)
    if out.size():
        got[:out.size()] = out.get_phase_space(coordinates)
    rows = line.get_lost_particles()
    return got[:, 0] if got.shape[1] == 1 else got, rows[:, 6] if len(rows) else np.zeros(0)


@pytest.mark.parametrize("algorithm", INTEGRATORS)
@pytest.mark.parametrize("species", SPECIES)
def test_a_particle_a_uniform_field_stops_is_lost_where_it_stops(species, algorithm):
    """Stopped 0.2 m into 0.5 m (20 MeV/c protons: once out of rk4 with 823 MeV/c, of rk8pd with 690)."""
    T = 0.2 * abs(SPECIES[species][1])  # MeV: spent at 1 MV/m over 0.2 m
    Pc = 20.0 if species == "proton" else momentum(species, T)
    stop = 1000.0 * kinetic(species, Pc) / abs(SPECIES[species][1])  # mm
    got, lost = through_uniform_Ez(species, Pc, 0.5, -0.5 * abs(SPECIES[species][1]), algorithm)
    assert np.all(np.isnan(got)) and len(lost) == len(OFFSETS), got
    np.testing.assert_allclose(lost, stop, atol=0.03 * stop)


@pytest.mark.parametrize("algorithm", INTEGRATORS)
@pytest.mark.parametrize("species, Pc, gain", [("proton", 100.0, -10.0), ("alpha", 200.0, -15.0),
                                               ("electron", 1.0, -1.0)])
def test_a_particle_stopped_on_a_pass_back_is_lost_where_it_stops(species, Pc, gain, algorithm):
    """Back from the exit of 0.5 m the stop lies where the field has taken the kinetic energy (the
    adaptive schemes lost 100 MeV/c protons 20 mm to 0.23 m from it, rk8pd at the exit); on the way
    back from a slowing field, the energy it gave."""
    T = kinetic(species, Pc)
    stop = 500.0 * (1.0 - T / -gain)  # mm from the entrance
    got, lost = through_uniform_Ez(species, Pc, 0.5, gain, algorithm, backward=True)
    assert np.all(np.isnan(got)) and len(lost) == len(OFFSETS), got
    np.testing.assert_allclose(lost, stop, atol=0.01 * (500.0 - stop))
    got, _ = through_uniform_Ez(species, Pc, 0.5, -0.5 * T, algorithm, backward=True)
    want = momentum(species, 0.5 * T)
    bound = 1e-12 if algorithm == "analytic" else 1e-5 if algorithm in TIGHT else 1e-3
    assert np.max(np.abs(got - want)) <= bound * (Pc - want), got


@pytest.mark.parametrize("algorithm", ["analytic", "leapfrog"])
@pytest.mark.parametrize("nsteps", [None, 3])
@pytest.mark.parametrize("backward", [False, True])
@pytest.mark.parametrize("species, Pc, gain", [("proton", 100.0, -10.0), ("electron", 1.0, -1.0)])
def test_the_pusher_and_leapfrog_lose_a_stopped_particle_right_where_it_stops(species, Pc, gain, backward,
                                                                               nsteps, algorithm):
    """Both are lost where the energy runs out, not where the step or kick that meets the stop lies,
    at the default steps and at three (the pusher's were lost up to a step before it)."""
    T = kinetic(species, Pc)
    stop = 500.0 * (1.0 - T / -gain) if backward else 500.0 * T / -gain  # mm from the entrance
    got, lost = through_uniform_Ez(species, Pc, 0.5, gain, algorithm, nsteps=nsteps, backward=backward)
    assert np.all(np.isnan(got)) and len(lost) == len(OFFSETS), got
    np.testing.assert_allclose(lost, stop, rtol=1e-5)


# (species, Pc MeV/c, length m, gain MeV): slowed to a part of their energy, and sped up from rest's
# neighbourhood; the first two the (100 MeV/c protons were 7.7e-2 of the effect off with rk2,
# 1.5e-3 with rk4). Then the sweep's draws that come nearest their bounds at the steps graded to the
# momentum along the way (each scheme's worst of 40 seeds: 0.3 to 0.45 of its bound).
SPEED_CASES = [("proton", 100.0, 5.0, -5.0), ("proton", 20.0, 0.5, 0.5), ("U28+", 11085.0, 2.0, -250.0),
               ("alpha", 200.0, 1.0, 10.0), ("muon", 10.0, 0.5, -0.4), ("electron", 1.0, 0.5, -0.5),
               ("C6+", 987.4, 0.5, -41.06), ("alpha", 224.0, 0.5, -4.937), ("U28+", 21210.0, 0.5, -720.0),
               ("electron", 0.05773, 0.5, -0.001124), ("alpha", 257.1, 0.5, 6.73), ("deuteron", 378.3, 0.5, 94.03)]


def speed_error(species, Pc, length, gain, algorithm, nsteps=None):
    want = momentum(species, kinetic(species, Pc) + gain)
    got, _ = through_uniform_Ez(species, Pc, length, gain, algorithm, nsteps)
    return float(np.max(np.abs(got - want))) / abs(want - Pc)


@pytest.mark.parametrize("algorithm", INTEGRATORS)
@pytest.mark.parametrize("species, Pc, length, gain", SPEED_CASES)
def test_slow_particles_gain_what_the_field_gives(species, Pc, length, gain, algorithm):
    """At the defaults within the scheme's bound of the change of momentum, exact for the uniform-field
    pusher; at the steps a user sets within it too, and no more than twice the default's error."""
    bound = 1e-12 if algorithm == "analytic" else 1e-5 if algorithm in TIGHT else 1e-3
    default = speed_error(species, Pc, length, gain, algorithm)
    assert default <= bound
    for nsteps in (3, 40):
        err = speed_error(species, Pc, length, gain, algorithm, nsteps)
        assert err <= bound and err <= max(2.0 * default, 0.1 * bound), (nsteps, err, default)


# (species, Pc MeV/c, gain MeV over 0.5 m) whose slopes the steps graded to the momentum alone left off
# (0.5 mrad, of the bound: leapfrog 1.8 in the slope, yoshida4 2.9 in the position; rkck 2.2, leapfrog
# 1.3 and 1.8 where the field speeds them up a little)
SLOPE_CASES = [("proton", 100.0, -5.0), ("alpha", 224.0, -4.937), ("U28+", 61930.0, -3400.0),
               ("U28+", 61930.0, 3115.0), ("alpha", 257.1, 6.73), ("deuteron", 265.6, 5.766)]


def sloped_exit(species, Pc, length, gain):
    """x, xp, y, yp (mm, mrad) of the OFFSETS out of a uniform Ez (the closed form)."""
    return uniform_Ez_exit(SPECIES[species][0], Pc, length, gain, OFFSETS)


def slope_error(species, Pc, gain, algorithm, nsteps=None):
    want = sloped_exit(species, Pc, 0.5, gain)
    got, _ = through_uniform_Ez(species, Pc, 0.5, gain, algorithm, nsteps, coordinates="%x %xp %y %yp")
    drift = np.column_stack([OFFSETS[:, 0] + 0.5 * OFFSETS[:, 1], OFFSETS[:, 1], OFFSETS[:, 2] + 0.5 * OFFSETS[:, 3],
                             OFFSETS[:, 3]])
    return float(np.max(np.max(np.abs(got - want), axis=0) / np.max(np.abs(want - drift), axis=0)))


@pytest.mark.parametrize("algorithm", [a for a in INTEGRATORS if a != "analytic"])
@pytest.mark.parametrize("species, Pc, gain", SLOPE_CASES)
def test_slopes_through_a_uniform_field_fall_as_the_momentum_rises(species, Pc, gain, algorithm):
    """A particle's position and slopes to the scheme's bound of what the field does to them, at the
    defaults and at the steps a user sets, and then no more than twice the default's error."""
    bound = 1e-5 if algorithm in TIGHT else 1e-3
    default = slope_error(species, Pc, gain, algorithm)
    assert default <= bound
    for nsteps in (3, 40):
        err = slope_error(species, Pc, gain, algorithm, nsteps)
        assert err <= bound and err <= max(2.0 * default, 0.1 * bound), (nsteps, err, default)


# ---- slow particles through fields that barely turn them: an absolute tolerance on the transverse momentum
# lets a slow particle's slopes err by more (msadams 2.3e-3 of a solenoid map's effect on 0.24 MeV/c
# electrons, rk8pd 1.3e-5 of a travelling wave's on 0.073 MeV/c positrons)

SLOW_SLOPES = [("static map 2d", "msadams", "e-", 0.2395, 0.0128), ("travelling wave", "rk8pd", "e+", 0.07266, 0.819)]


@pytest.mark.parametrize("kind, algorithm, species, Pc, strength", SLOW_SLOPES)
def test_a_slow_particles_tolerance_follows_its_momentum(kind, algorithm, species, Pc, strength):
    beam = Beam(Species(species, ME, -1.0 if species == "e-" else 1.0), Pc, 1.0, strength)
    err = case_error(kind, "S", algorithm, beam=beam)
    assert err <= tolerance(kind, algorithm), f"{err:.3g} of the element's effect"


# ---- slow particles through RF structures: along a slow path the phase turns faster than along one at c, so
# steps held to a share of the field's beat at c let the error estimates miss it (a muon of beta 0.14 through a
# standing wave: rk2 4e-2 of its effect, 0.27 at nsteps 27; a deuteron of beta 0.14 through a pillbox: rkf45
# 4.4e-4), and yoshida4's fixed steps, a share of its period at c, fall short (a muon of beta 0.1 through a
# standing wave: 6.9e-5, 8.5e-5 at nsteps 40). A travelling wave in step with a path at c beats along a slower
# one all the same (a deuteron of beta 0.055: rkf45 2.3e-3, rk8pd 1.5e-4, leapfrog 2.3e-2); rk8pd and leapfrog
# took no share of the beat (an alpha of beta 0.095 through a standing wave: 1.5e-5, 1e-2), yoshida4 half the
# share (C6+ of beta 0.17 through a 2-D RF map: 1.3e-5), the pusher a share of the period at c (U28+ of beta
# 0.067 through a standing wave: 1.05e-3), and rk2 none where the field declares no beat at c (a deuteron of beta
# 0.08 through a 1-D RF map: 1.65e-3). A particle that falls behind the phase over the element is in step with
# no wave: the field leaves it what is left of its swings, over which the steps' errors add up, and the whole
# share of the beat let them through (a muon of beta 0.058 through a standing wave:
# rkf45 2.8e-5, 2e-5 at nsteps 200; one of beta 0.5: rk4 4.2e-5; an alpha of beta 0.09 through a 3-D RF map: rkck
# 1.8e-5; a proton of beta 0.15 through a 1-D one: rkf45 2.5e-5). msadams's tolerance, which holds a swing of the
# momentum rather than what is left of it, took no share of a weak field's swing (a deuteron of beta 0.05 through
# a standing wave: 1.8e-3), and the RF maps declared no peak field for it to share (a proton of beta 0.1 through a
# 2-D one of 0.14 MV/m: 6.6e-3).

MU = Species("mu-", 105.6583755, -1.0)
DEUTERON = Species("d", 1875.612943, 1.0)
ALPHA = Species("alpha", 3727.379, 2.0)
CARBON = Species("C6+", 11174.86, 6.0)
U28 = Species("U28+", 221742.9 - 28.0 * ME, 28.0)
POSITRON = Species("e+", ME, 1.0)
PROTON = Species("p", 938.272088, 1.0)
ELECTRON = Species("e-", ME, -1.0)
SLOW_RF = [("standing wave", "rk2", MU, 15.18, 5.0, 0.0115, None), ("standing wave", "rk2", MU, 15.18, 5.0, 0.0115, 27),
           ("standing wave", "rk4", MU, 15.18, 5.0, 0.0115, None), ("pillbox", "rkf45", DEUTERON, 273.3, 1.0, 0.0222, None),
           ("standing wave", "yoshida4", MU, 10.37, 5.0, 0.0806, None),
           ("standing wave", "yoshida4", MU, 10.37, 5.0, 0.0806, 40),
           ("travelling wave", "rkf45", DEUTERON, 103.8, 5.0, 0.0852, None),
           ("travelling wave", "rkf45", DEUTERON, 103.8, 5.0, 0.0852, 45),
           ("travelling wave", "rk8pd", DEUTERON, 103.8, 5.0, 0.0852, None),
           ("travelling wave", "leapfrog", DEUTERON, 103.8, 5.0, 0.0852, None),
           ("standing wave", "rk8pd", ALPHA, 357.3, 5.0, 0.0132, None),
           ("standing wave", "leapfrog", ALPHA, 357.3, 5.0, 0.0132, None),
           ("rf map 2d", "yoshida4", CARBON, 1920.0, 1.0, 0.15, None),
           ("rf map 2d", "yoshida4", CARBON, 2421.0, 1.0, 2.62, None),
           ("standing wave", "analytic", U28, 14860.0, 10.0, 1.43, None),
           ("rf map 1d", "rk2", DEUTERON, 151.2, 1.0, 0.0135, None),
           ("standing wave", "rkf45", MU, 6.183, 5.0, 0.309, None),
           ("standing wave", "rkf45", MU, 6.183, 5.0, 0.309, 200),
           ("standing wave", "rk4", MU, 62.33, 5.0, 0.1, None),
           ("rf map 3d", "rkck", ALPHA, 334.5, 1.0, 2.69, None),
           ("rf map 3d", "rk4", POSITRON, 0.04273, 1.0, 0.0663, None),
           ("rf map 1d", "rkf45", PROTON, 142.4, 1.0, 0.3, None),
           ("standing wave", "msadams", DEUTERON, 94.59, 10.0, 0.0362, None),
           ("standing wave", "msadams", DEUTERON, 94.59, 10.0, 0.0362, 50),
           ("rf map 1d", "msadams", PROTON, 94.3, 1.0, 0.003, None),
           ("rf map 1d", "msadams", ELECTRON, 0.1043, 1.0, 0.003, None),
           ("rf map 2d", "msadams", PROTON, 94.3, 1.0, 0.003, None),
           ("rf map 3d", "msadams", ELECTRON, 0.04101, 1.0, 0.003, None),
           ("rf map 3d", "msadams", PROTON, 191.5, 1.0, 0.003, None)]


@pytest.mark.parametrize("kind, algorithm, species, Pc, offset, strength, nsteps", SLOW_RF)
def test_a_slow_particles_steps_follow_the_phase_along_its_path(kind, algorithm, species, Pc, offset, strength,
                                                                 nsteps):
    beam = Beam(species, Pc, offset, strength)
    default = case_error(kind, "S", algorithm, beam=beam)
    err = default if nsteps is None else case_error(kind, "S", algorithm, nsteps, beam=beam)
    allowed = particle_refinement_allowed(kind, algorithm, default) if nsteps else tolerance(kind, algorithm)
    assert err <= allowed, f"{err:.3g} of the element's effect at nsteps {nsteps}, the default {default:.3g}"


# ---- a weak undulator: its kicks cancel period after period to a focusing of the square of the particle's
# swing, so an absolute tolerance that holds the swing's error to its share leaves the focusing far more off
# (msadams on electrons swinging by 3 mrad: 1.5e-2 of its effect at 0.12 MeV/c, 0.1 at epsabs 1e-8; by 1 mrad
# at 1 MeV/c: 1.3e-2, 4.8e-2 at epsabs 1e-6; by 10 mrad at 5 MeV/c: 3.2e-3), and rk2's steps, which its
# tolerance alone held, grew to the element's (3.2e-2 at 1 MeV/c, 1.2e-2 at 20 MeV/c); rk4 at more steps
# than the element's own, some split by the tolerance and some not, left 1.9e-6 of it on 416 MeV/c electrons

WEAK_UNDULATOR = [("msadams", 0.1208, 0.0311, None, None), ("msadams", 0.1208, 0.0311, 137, None),
                  ("msadams", 0.1208, 0.0311, None, 1e-8), ("msadams", 1.0, 0.01, None, None),
                  ("msadams", 1.0, 0.01, None, 1e-6), ("msadams", 5.0, 0.1, None, None),
                  ("rk2", 1.0, 0.01, None, None), ("rk2", 5.0, 0.03, None, None), ("rk2", 20.0, 0.01, None, None),
                  ("rk4", 416.1, 0.107, 97, None)]


@pytest.mark.parametrize("algorithm, Pc, strength, nsteps, epsabs", WEAK_UNDULATOR)
def test_a_weak_undulators_focusing_is_held(algorithm, Pc, strength, nsteps, epsabs):
    beam = Beam(Species("e-", ME, -1.0), Pc, 1.0, strength)
    default = case_error("undulator", "S", algorithm, beam=beam)
    if nsteps is None and epsabs is None:
        err, allowed = default, tolerance("undulator", algorithm)
    else:
        err = case_error("undulator", "S", algorithm, nsteps, epsabs=epsabs, beam=beam)
        allowed = particle_refinement_allowed("undulator", algorithm, default)
    assert err <= allowed, f"{err:.3g} of the element's effect at nsteps {nsteps} epsabs {epsabs}"
