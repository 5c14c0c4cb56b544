"""Field elements tracked along S at their own default steps against a converged run of the same element."""
import functools

import numpy as np
import pytest

import halvex as hx
from along_s_support import track_alone

ME = 0.51099895  # MeV/c^2
F = 2.998e9  # Hz, S-band
W = 2 * np.pi * F / 2.99792458e11  # rad/mm
E0 = 25e6  # V/m
PC = 5.0  # MeV/c


def phasor_samples(el, X, Y, Z):
    """Complex (E, B) of an RF element at phase 0 from its real field a quarter period apart."""
    el.set_t0(0.0)
    el.set_phid(0.0)
    E0_, B0_ = el.get_field(X, Y, Z, 0 * Z)
    E1_, B1_ = el.get_field(X, Y, Z, 0 * Z + (np.pi / 2) / W)
    return np.asarray(E0_) - 1j * np.asarray(E1_), np.asarray(B0_) - 1j * np.asarray(B1_)


def sw():
    return hx.SW_Structure(E0, F, 0.05, 20)  # 1 m of pi-mode cells


def on_axis_map(cls=hx.RF_FieldMap_1d):
    hz = 1e-3
    z = np.arange(0, 1.0 + hz / 2, hz)
    return cls(E0 * np.cos(np.pi / 0.05 * z) + 0j, hz, -1.0, F, 1.0)  # 1 m standing-wave profile


def map_3d():
    xs, zs = np.arange(-3.0, 4.0), np.arange(0.0, 201.0)  # mm: the first 4 cells of the structure
    X, Y, Z = np.meshgrid(xs, xs, zs, indexing="ij")
    E, B = phasor_samples(sw(), X.ravel(), Y.ravel(), Z.ravel())
    parts = [c.reshape(X.shape) for c in (*E.T, *B.T)]
    return hx.RF_FieldMap(*parts, -3e-3, -3e-3, 1e-3, 1e-3, 1e-3, -1.0, F, 1.0)


def solenoid_profile():
    s = hx.Solenoid(0.2, 0.1, 0.02)  # 0.2 m, 0.1 T, 20 mm bore
    z = np.arange(-100.0, 301.0)  # mm, the fringes included
    return np.asarray(s.get_field(0 * z, 0 * z, z, 0 * z)[1])[:, 2]


def solenoid_map_2d():
    s = hx.Solenoid(0.2, 0.1, 0.02)
    Z, R = np.meshgrid(np.arange(-100.0, 301.0), np.arange(0.0, 11.0), indexing="ij")
    B = np.asarray(s.get_field(R.ravel(), 0 * R.ravel(), Z.ravel(), 0 * Z.ravel())[1])
    return hx.Static_Magnetic_FieldMap_2d(B[:, 0].reshape(Z.shape), B[:, 2].reshape(Z.shape), 1e-3, 1e-3)


KINDS = {
    "standing-wave": sw,
    "travelling-wave": lambda: hx.TW_Structure(E0, 0, F, 2 * np.pi / 3, 30),
    "pillbox": lambda: hx.Pillbox_Cavity(np.array([[E0]]), F, 0.05, 2),
    "rf-map-1d": on_axis_map,
    "rf-map-1d-cubic": lambda: on_axis_map(hx.RF_FieldMap_1d_CINT),
    "rf-map-3d": map_3d,
    "solenoid-map-1d": lambda: hx.Static_Magnetic_FieldMap_1d(solenoid_profile(), 1e-3),
    "solenoid-map-1d-cubic": lambda: hx.Static_Magnetic_FieldMap_1d_CINT(solenoid_profile(), 1e-3),
    "solenoid-map-2d": solenoid_map_2d,
}
INTEGRATORS = ["rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "leapfrog", "yoshida4", "analytic"]


def track(el, algorithm, converged=False):
    """(energy gain on the axis in MeV, exit x in mm of a particle entering 1 mm off the axis)."""
    if hasattr(el, "set_phid"):
        el.set_t0(0.0)
        el.set_phid(-20.0)
    el.set_odeint_algorithm(algorithm)
    if converged:
        el.set_nsteps(16 * el.get_nsteps())
        el.set_odeint_epsabs(1e-10)
    line = hx.Lattice()
    line.append(el)
    out = line.track(hx.Bunch6d(ME, 1.0, -1.0, np.array([[0, 0, 0, 0, 0, PC], [1, 0, 0, 0, 0, PC]], float)))
    ps = out.get_phase_space("%x %Pc")
    return np.hypot(ps[0, 1], ME) - np.hypot(PC, ME), ps[1, 0]


_converged = {}


def converged(kind):
    if kind not in _converged:
        _converged[kind] = track(KINDS[kind](), "rk4", converged=True)
    return _converged[kind]


@pytest.mark.parametrize("algorithm", INTEGRATORS)
@pytest.mark.parametrize("kind", KINDS)
def test_default_steps_give_the_converged_exit(kind, algorithm):
    gain, x = track(KINDS[kind](), algorithm)
    gain_ref, x_ref = converged(kind)
    if gain_ref == 0.0:
        assert gain == 0.0  # a static magnetic field keeps the energy
    else:
        assert abs(gain - gain_ref) < 1e-3 * abs(gain_ref)
    assert abs(x - x_ref) < 1e-2 * abs(x_ref)


@pytest.mark.parametrize("make", [lambda: hx.Solenoid(0.2, 0.1, 0.02), lambda: hx.Quadrupole(0.2, 2.0)],
                         ids=["solenoid", "quadrupole"])
def test_magnets_moved_by_their_maps_need_no_steps(make):
    def exit_x(nsteps):
        el = make()
        if nsteps:
            el.set_nsteps(nsteps)
        line = hx.Lattice()
        line.append(el)
        out = line.track(hx.Bunch6d(ME, 1.0, -1.0, np.array([[1, 0, 0, 0, 0, PC]], float)))
        return out.get_phase_space("%x %xp")[0]

    np.testing.assert_allclose(exit_x(None), exit_x(1000), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("algorithm, order, nsteps", [("rk4", 4, 32), ("leapfrog", 2, 40), ("yoshida4", 4, 40),
                                                      ("analytic", 2, 40)])
def test_each_scheme_converges_at_its_order_through_hard_edges(algorithm, order, nsteps):
    """The pillbox's field starts and ends at full strength: halving the step
    divides the error by 2^order. Below 32 steps rk4's tolerance along S
    holds its error (7e-6 of the effect at 8) far below its steps' own, and
    below 32 the fixed-step schemes take the field's own bound on their
    steps: their order shows where the counts set the steps."""
    def exit_state(algorithm, nsteps, epsabs=1.0):
        el = KINDS["pillbox"]()
        el.set_t0(0.0)
        el.set_phid(-20.0)
        out = track_alone(el, [[1, 0, 0, 0, 0, PC]], algorithm, nsteps, epsabs)
        return out.get_phase_space("%xp %Pc")[0]

    ref = exit_state("rk8pd", 400, 1e-13)
    coarse, fine = (np.abs(exit_state(algorithm, n) - ref) for n in (nsteps, 2 * nsteps))
    measured = np.log2(coarse / fine)  # of the slope and the momentum
    assert measured.min() > order - 0.4 and measured[0] < order + 0.4, measured


def at_count(kind, algorithm, nsteps):
    """The kind's (gain, exit x) at a step count the user sets."""
    el = KINDS[kind]()
    el.set_nsteps(nsteps)
    return np.array(track(el, algorithm))


@pytest.mark.parametrize("nsteps", [9, 20, 25, 30, 100])
def test_rk4_at_a_user_count_keeps_the_last_stage_of_each_step(nsteps):
    """The structure's length, 0.99997 m, rounds past its last cell's end in mm:
    before, at 25 and 100 steps the exit stage read the field beyond it and
    the last step lost its share, 2.7e-3 and 6.8e-4 in the gain."""
    error = np.abs(at_count("travelling-wave", "rk4", nsteps) / np.array(converged("travelling-wave")) - 1.0)
    assert error.max() < 1e-5, error


@pytest.mark.parametrize("algorithm, order, counts", [("rk4", 4, [21, 27, 35]), ("rk4", 4, [30, 40, 50])])
def test_user_counts_converge_at_the_scheme_order(algorithm, order, counts):
    """Counts that are no powers of two, from the pillbox's own 20 up: its
    error falls as N^-order (a coarser count steps as its own)."""
    ref = np.array(converged("pillbox"))
    errors = [abs(at_count("pillbox", algorithm, n)[0] / ref[0] - 1.0) for n in counts]
    measured = -np.polyfit(np.log(counts), np.log(errors), 1)[0]
    assert order - 0.5 < measured < order + 0.7, (errors, measured)


def uniform_bz():
    el = hx.ConstantField(0.3)
    el.set_static_Bfield(0.0, 0.0, 0.1)
    return el


MAGNETS = {  # one step by default; the momentum (MeV/c) of the electron
    "uniform Bz": (uniform_bz, 5.0),
    "coil": (lambda: hx.Coil(0.1, 0.3, 0.05), 5.0),
    "adiabatic matching device": (lambda: hx.AdiabaticMatchingDevice(0.2, 5, 30), 10.0),
}
ENTRY = np.array([2.0, 10.0, 0.0, 0.0])  # x, xp, y, yp of the electron (mm, mrad)


def magnet_exit(kind, algorithm, nsteps=None, epsabs=None):
    make, pc = MAGNETS[kind]
    out = track_alone(make(), [[*ENTRY, 0.0, pc]], algorithm, nsteps, epsabs)
    return out.get_phase_space("%x %xp %y %yp")[0]


@functools.lru_cache(maxsize=None)
def magnet_converged(kind):
    ref = magnet_exit(kind, "rk8pd", 2000, 1e-12)
    np.testing.assert_allclose(magnet_exit(kind, "rk8pd", 4000, 1e-12), ref, rtol=1e-10, atol=1e-12)
    return ref


# The uniform-field pusher is of first order: 1.5e-3 to 2.5e-3 in the coil's and the device's fields.
@pytest.mark.parametrize("kind, algorithm", [(k, a) for k in MAGNETS for a in INTEGRATORS if a != "analytic"])
def test_a_magnet_s_single_default_step_is_resolved(kind, algorithm):
    """A uniform field, a coil and a matching device take one step by default:
    before, the fixed-step schemes took that one step and the adaptive ones a
    tolerance of 1 that bounds nothing, 0.7 % to 52 times the effect off."""
    ref = magnet_converged(kind)
    error = np.abs(magnet_exit(kind, algorithm) - ref).max() / np.abs(ref - ENTRY).max()
    assert error < 1e-3


# Weak fields (a hundredth to a half of the electrons'), on fast heavy particles too. A uniform Bz couples
# the field's bend into y, which moves by little and is weighed against the slope: leapfrog's few
# steps, bounded by the turn alone, left y off by 1.4e-3 to 2.4e-3 of the effect. A weak coil's ends
# cancel each other's kick, and steps its length alone bounds left what remains off by a fixed share
# (leapfrog 1.7e-3, yoshida4 1.9e-5).
MP, MU = 938.27208816, 221742.9 - 28.0 * ME
WEAK_FIELDS = [("constant B", "leapfrog", "p", MP, 1.0, 572.2, 5.0, 0.015),
               ("constant B", "leapfrog", "d", 1875.612943, 1.0, 414.3, 5.0, 0.0761),
               ("constant E along B", "leapfrog", "alpha", 3727.379, 2.0, 3.97e6, 1.0, 0.0171),
               ("constant E along B", "leapfrog", "pbar", MP, -1.0, 1.793e5, 10.0, 0.053),
               ("coil", "leapfrog", "U28+", MU, 28.0, 4.867e6, 5.0, 0.0969),
               ("coil", "yoshida4", "e-", ME, -1.0, PC, 10.0, 0.5)]


@pytest.mark.parametrize("kind, algorithm, species, mass, Q, Pc, offset, strength", WEAK_FIELDS)
def test_fixed_steps_through_a_weak_field_keep_its_effect(kind, algorithm, species, mass, Q, Pc, offset,
                                                          strength):
    from accuracy_support import Beam, Species, case_error, tolerance  # which takes its kinds' maps from here

    beam = Beam(Species(species, mass, Q), Pc, offset, strength)
    for nsteps in (None, 2):
        err = case_error(kind, "S", algorithm, nsteps, beam=beam)
        assert err <= tolerance(kind, algorithm), (nsteps, f"{err:.3g} of the element's effect")


# A uniform E along B slows the particle as B turns it, faster as it slows: even steps, each turned by its
# share where the particle enters, turn by more towards its exit (protons of 1 GeV/c and U28+ of 46 GeV/c
# slowed by 40 % to 50 %). Over a small whole turn what the turn couples into y is of its square: the
# deuterons' single step of 0.14 rad.
SLOWED = [("rk4", "d", 1875.612943, 1.0, 109.6, 5.0, 0.0769),
          ("rkf45", "U28+", MU, 28.0, 46000.0, 5.0, 3.0),
          ("rk8pd", "U28+", MU, 28.0, 46000.0, 5.0, 3.0),
          ("yoshida4", "U28+", MU, 28.0, 46000.0, 5.0, 3.0),
          ("yoshida4", "p", MP, 1.0, 1000.0, 5.0, 2.8),
          ("leapfrog", "p", MP, 1.0, 1000.0, 5.0, 2.8)]


@pytest.mark.parametrize("algorithm, species, mass, Q, Pc, offset, strength", SLOWED)
def test_steps_through_a_uniform_field_that_slows_and_turns_keep_its_effect(algorithm, species, mass, Q, Pc,
                                                                            offset, strength):
    from accuracy_support import Beam, Species, case_error, particle_refinement_allowed, tolerance

    kind = "constant E along B"
    beam = Beam(Species(species, mass, Q), Pc, offset, strength)
    default = case_error(kind, "S", algorithm, beam=beam)
    assert default <= tolerance(kind, algorithm), f"{default:.3g} of the element's effect"
    allowed = particle_refinement_allowed(kind, algorithm, default)
    for nsteps in (2, 7):
        err = case_error(kind, "S", algorithm, nsteps, beam=beam)
        assert err <= allowed, (nsteps, f"{err:.3g} of the element's effect, the default {default:.3g}")


# The adaptive schemes' steps and tolerance follow what the element does to the particle. A Python field
# declares no strength to size a tolerance by: held to the absolute one, a weak field's adaptive steps grew
# until each erred by it, and its ends' kicks, which cancel, left a proton 2.5e-4 of its effect off with
# rkf45 (rk4 2.8e-5, rkck on a positron 9.3e-5). Held to the share of a field at full strength, msadams
# left a weak coil's and a weak solenoid map's effect 4.7e-3 and 1.3e-3 off. A weak coil's focusing, of the
# square of its turn, is what its ends' kicks leave: held to the turn alone, 5 MeV/c electrons through a
# coil at 3 % were 2.2e-4 (rkf45) and 2.1e-5 (rk4) of it off, 20 MeV/c protons at a tenth 2e-5 (rkck);
# an antiproton of 933 MeV/c, whose tolerance in momentum tilts its slopes by less, checks the share
# relaxed for it.
COARSER = ((2, None), (5, None), (None, 1e-7))
WEAK_FIELDS = [("coil", "rkf45", "e-", ME, -1.0, PC, 1.0, 0.03, COARSER),
               ("coil", "rk4", "e-", ME, -1.0, PC, 1.0, 0.03, COARSER),
               ("coil", "rkck", "p", MP, 1.0, 20.0, 1.0, 0.1, COARSER),
               ("coil", "rkf45", "pbar", MP, -1.0, 932.6, 10.0, 0.0314, COARSER),
               ("python field", "rkf45", "p", MP, 1.0, 493.1, 10.0, 0.019, COARSER),
               ("python field", "rk4", "p", MP, 1.0, 493.1, 10.0, 0.019, COARSER),
               ("python field", "rkf45", "C6+", 11174.86, 6.0, 6230.0, 1.0, 0.0335, COARSER),
               ("python field", "rkck", "e+", ME, 1.0, 1.844, 1.0, 0.0555, COARSER),
               ("coil", "msadams", "mu-", 105.6583755, -1.0, 10.73, 1.0, 0.0105, ((138, None),)),
               ("static map 2d", "msadams", "d", 1875.612943, 1.0, 294.9, 1.0, 0.0635, ((303, None),))]


@pytest.mark.parametrize("kind, algorithm, species, mass, Q, Pc, offset, strength, settings", WEAK_FIELDS)
def test_adaptive_steps_through_a_weak_field_keep_its_effect(kind, algorithm, species, mass, Q, Pc, offset,
                                                             strength, settings):
    from accuracy_support import Beam, Species, case_error, particle_refinement_allowed, tolerance

    beam = Beam(Species(species, mass, Q), Pc, offset, strength)
    default = case_error(kind, "S", algorithm, beam=beam)
    assert default <= tolerance(kind, algorithm), f"{default:.3g} of the element's effect"
    allowed = particle_refinement_allowed(kind, algorithm, default)
    for nsteps, epsabs in settings:
        err = case_error(kind, "S", algorithm, nsteps, epsabs=epsabs, beam=beam)
        assert err <= allowed, (nsteps, epsabs, f"{err:.3g} of the element's effect, the default {default:.3g}")
