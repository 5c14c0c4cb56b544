"""Tolerances as fine as a user may set them, along S and in a volume: one
finer than double precision holds of the particles' coordinates is held at
the finest it can, said once, and no particle is lost or handed on short of
the exit for it. Against the converged run of each case (rk8pd, fine steps,
confirmed by halving)."""
import math

import numpy as np
import pytest

import halvex as hx
from accuracy_support import (FLOOR, INTEGRATORS, PARTICLES, PC, Beam, Placement, Species, along_s, case_error,
                              drift_exit, error, in_volume, particle_refinement_allowed, tolerance, track_in)

HELD = "is finer than double precision holds"
ADAPTIVE = ("rk4", "rk8pd", "rkf45", "rkck", "msadams")
TOLERANCES = (1e-9, 1e-11, 1e-12, 1e-13, 1e-14)
MP = 938.2720813  # MeV/c^2


def particles(Pc):
    p = PARTICLES.copy()
    p[:, 5] = Pc
    return p


_references = {}


def converged(kind, where, Pc):
    """The exit of rk8pd at fine steps and 1e-12, which halving the steps leaves within FLOOR of the effect."""
    key = (kind, where, Pc)
    if key not in _references:
        ps = particles(Pc)
        if where == "S":
            steps, (_, length) = (256, 512), along_s(kind, "rk8pd", None, None, ps)
            runs = [along_s(kind, "rk8pd", n, 1e-12, ps)[0] for n in steps]
        else:
            runs = [in_volume(kind, "rk8pd", dt, 1e-12, particles=ps) for dt in (0.1, 0.05)]
            length = runs[0][1]
            runs = [r[0] for r in runs]
        drift = drift_exit(length, ps)
        assert runs[0] is not None and runs[1] is not None
        assert error(runs[0], runs[1], drift) < FLOOR
        _references[key] = runs[1], drift
    return _references[key]


# (kind, where, Pc in MeV/c of the sweep's electrons): a standing wave along S at 500 MeV/c, where rk4 at
# 1e-14 crept on to its step limit and the track was interrupted with every particle short of the exit;
# a coil in a volume, whose field flickered by 0.2 T an ulp off its axis.
CASES = [("standing wave", "S", 500.0), ("coil", "volume", PC)]


@pytest.mark.parametrize("kind, where, Pc", CASES)
@pytest.mark.parametrize("algorithm", ADAPTIVE)
def test_a_tolerance_as_fine_as_a_user_sets_keeps_every_particle_right(kind, where, Pc, algorithm, capfd):
    want, drift = converged(kind, where, Pc)
    for epsabs in TOLERANCES:
        capfd.readouterr()
        if where == "S":
            got, _ = along_s(kind, algorithm, None, epsabs, particles(Pc))
        else:
            got, _ = in_volume(kind, algorithm, None, epsabs, particles=particles(Pc))
        err = capfd.readouterr().err
        assert "tracking is interrupted" not in err and "an error occurred" not in err
        assert error(got, want, drift) <= tolerance(kind, algorithm), f"odeint_epsabs {epsabs:g}"
        if epsabs >= 1e-11:
            assert HELD not in err
        elif epsabs <= 1e-13:
            assert err.count(HELD) == 1, err


def corrector_in_a_coil():
    """A corrector whose exit face lies in a coil's field, through which the
    particles on the axis leave it by a few ulps."""
    v = hx.Volume()
    v.add(hx.Coil(0.1, 0.3, 0.05), 0.0, 0.0, 0.1)
    v.add(hx.Corrector(0.1, -PC, 1.0, 0.5), 0.0, 0.0, 0.05)
    return v


def test_a_corrector_whose_exit_lies_in_a_coils_field_keeps_its_beam_at_a_tight_tolerance(capfd):
    """rk8pd at 1e-12 lost all four particles there ("an error occurred
    integrating the equations of motion"), 1e-11 kept them."""
    runs = {dt: track_in(corrector_in_a_coil(), 0.4, "rk8pd", dt, 1e-12) for dt in (0.1, 0.05)}
    want = runs[0.05].get_phase_space("%x %xp %y %yp %Pc")
    drift = drift_exit(0.4)
    assert error(runs[0.1].get_phase_space("%x %xp %y %yp %Pc"), want, drift) < FLOOR
    for epsabs in (1e-11, 1e-12, 1e-13, 1e-14):
        capfd.readouterr()
        out = track_in(corrector_in_a_coil(), 0.4, "rk8pd", None, epsabs)
        assert "an error occurred" not in capfd.readouterr().err
        assert out.size() == 4
        assert error(out.get_phase_space("%x %xp %y %yp %Pc"), want, drift) <= 1e-5, f"odeint_epsabs {epsabs:g}"


@pytest.mark.parametrize("mass, charge, Pc", [(MP, 1.0, 1000.0), (MP, 1.0, 7e6), (0.51099895, -1.0, 500.0)])
def test_a_standing_wave_at_1e_14_is_crossed_to_its_exit(mass, charge, Pc, capfd):
    """rk4 at 1e-14 through a standing wave said "tracking is interrupted"
    and returned every particle short of the exit (a 1 GeV/c proton 1 MeV/c
    above the right momentum); a 7 TeV/c proton failed so at 1e-12."""
    def exit_Pc(algorithm, nsteps, epsabs):
        e = hx.SW_Structure(2.5e7, 2.998e9, 0.05, 2.0)
        e.set_t0(0.0)
        e.set_phid(-20.0)
        assert e.set_odeint_algorithm(algorithm)
        if nsteps:
            e.set_nsteps(nsteps)
        e.set_odeint_epsabs(epsabs)
        line = hx.Lattice()
        line.append(e)
        out = line.track(hx.Bunch6d(mass, 1.0, charge, particles(Pc)))
        return out.get_phase_space("%Pc")[:, 0]

    want, halved = exit_Pc("rk8pd", 512, 1e-9), exit_Pc("rk8pd", 256, 1e-9)
    gain = np.max(np.abs(want - Pc))
    assert np.max(np.abs(halved - want)) < FLOOR * gain
    capfd.readouterr()
    got = exit_Pc("rk4", None, 1e-14)
    err = capfd.readouterr().err
    assert "tracking is interrupted" not in err and err.count(HELD) == 1, err
    assert got.shape == (4,)
    assert np.max(np.abs(got - want)) <= 1e-5 * gain


# ---- a tolerance the user tightens holds a particle no looser than the default does: the default's is in the
# particle's measure, and a deuteron of 144 MeV/c through a coil at 3.6e-6 was 4e-5 of its effect off, 1e4 times
# the default's error

DEUTERON = Species("d", 1875.612943, 1.0)


@pytest.mark.parametrize("kind, algorithm, beam, epsabs", [("coil", "rk8pd", Beam(DEUTERON, 143.9, 1.0, 0.0186), 3.6e-6)])
def test_a_tolerance_the_user_tightens_is_never_looser_than_the_defaults(kind, algorithm, beam, epsabs):
    default = case_error(kind, "S", algorithm, beam=beam)
    err = case_error(kind, "S", algorithm, epsabs=epsabs, beam=beam)
    allowed = particle_refinement_allowed(kind, algorithm, default)
    assert err <= allowed, f"{err:.3g} of the element's effect at epsabs {epsabs}, the default {default:.3g}"


# ---- a TeV/c proton in a volume at a tolerance below the rounding of its momentum: rk4 landed it a few roundings
# short of a strong magnet's face, and the control shortened the step across until its stages no longer moved the
# particle (rk4 adds them one by one, each below an ulp of z), while the clock crept on to the step limit: every
# particle was lost ("an error occurred integrating the equations of motion")

PROTON = Species("p", MP, 1.0)
ROLLED = Placement(z=0.05, y=-2e-5, roll=-2.361)
TILTED = Placement(pitch=0.005, yaw=-0.004)


@pytest.mark.parametrize("kind, beam, place, epsabs", [
    ("rbend", Beam(PROTON, 3.035e6, 1.0, 1.98), ROLLED, 3e-14),
    ("rbend", Beam(PROTON, 7e6, 1.0, 1.0), TILTED, 1e-12),
    ("sbend", Beam(PROTON, 7e6, 1.0, 1.98), TILTED, 1e-12),
    ("quadrupole", Beam(PROTON, 7e6, 1.0, 1.0), ROLLED, 1e-14),
])
def test_a_tev_proton_crosses_a_strong_fields_face_in_a_volume_at_a_tolerance_below_rounding(kind, beam, place,
                                                                                            epsabs, capfd):
    default = case_error(kind, "volume", "rk4", place=place, beam=beam)
    capfd.readouterr()
    err = case_error(kind, "volume", "rk4", place=place, epsabs=epsabs, beam=beam)
    said = capfd.readouterr().err
    assert "an error occurred" not in said and said.count(HELD) == 1, said
    allowed = particle_refinement_allowed(kind, "rk4", default)
    assert err <= allowed, f"{err:.3g} of the element's effect at epsabs {epsabs}, the default {default:.3g}"


# ---- a TeV/c alpha a fiftieth of a millimetre from a coil's axis: the closed form's Br, a difference of two nearly
# equal terms, flickered by some 4e-10 of itself there, which rk8pd's tight steps met as noise that no step could get
# under: every particle on the axis was lost ("an error occurred integrating the equations of motion")

ALPHA = Species("alpha", 3727.379, 2.0)


@pytest.mark.parametrize("epsabs", [2.5e-13, 1e-14])
def test_a_tev_alpha_beside_a_coils_axis_is_kept_at_a_tolerance_below_rounding(epsabs, capfd):
    beam, place = Beam(ALPHA, 3.975e6, 10.0, 2.44), Placement(z=0.1, y=1e-4)
    default = case_error("coil", "volume", "rk8pd", place=place, beam=beam)
    capfd.readouterr()
    err = case_error("coil", "volume", "rk8pd", place=place, epsabs=epsabs, beam=beam)
    said = capfd.readouterr().err
    assert "an error occurred" not in said and said.count(HELD) == 1, said
    assert err <= particle_refinement_allowed("coil", "rk8pd", default), f"{err:.3g}, the default {default:.3g}"


# ---- every scheme, rk2 included: its default is not shared among the element's steps, and a tolerance set below
# 1e-4 stood as set, not in the particle's measure: a 6.355 MeV/c muon 10 mm off a weak coil's axis was 4.5e-4 of
# its effect off at 5.2e-5, the default 2.6e-7; through a solenoid's 2-D map 2.5e-2, the default 3.9e-9

MUON = Species("mu-", 105.6583755, -1.0)
WEAK_FOR_MUONS = Beam(MUON, 6.355, 10.0, 0.0365)
TIGHTER = (1e-4, 9.9e-5, 5.2e-5, 1.7e-5, 3.7e-6, 4.1e-7, 1.9e-7, 1.3e-7, 6.1e-8, 1e-8, 1e-10, 1e-12)


@pytest.mark.parametrize("kind", ["coil", "static map 2d"])
@pytest.mark.parametrize("algorithm", INTEGRATORS)
def test_a_tolerance_tightened_from_the_default_never_errs_more_than_the_default(kind, algorithm):
    # Below FLOOR the converged run tells no error from another.
    default = case_error(kind, "S", algorithm, beam=WEAK_FOR_MUONS)
    allowed = max(1.05 * default, FLOOR)
    errors = {epsabs: case_error(kind, "S", algorithm, epsabs=epsabs, beam=WEAK_FOR_MUONS) for epsabs in TIGHTER}
    worse = {f"{epsabs:g}": f"{err:.2g}" for epsabs, err in errors.items() if not err <= allowed}
    assert not worse, f"the default {default:.2g} of the element's effect; at odeint_epsabs {worse}"
