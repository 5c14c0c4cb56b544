"""Slow electrons along S through 1.3 GHz pillbox cells of 30 MV/m, where at
some phases they stop and turn round: every fixed-step scheme loses a
particle that stops, as a converged run does, and never gives one more
energy than the field can."""

import math

import numpy as np
import pytest

import halvex as H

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
