"""Backward tracks through a volume, and collective kicks that do not depend
on the step: a negative dt_mm moves the particles back whichever call is
made, no call leaves the volume's options changed, and a run without a time
bound kicks as a bounded one does."""
import math

import numpy as np
import pytest

import halvex as H

ME = 0.51099895  # MeV/c^2
MP = 938.272  # MeV/c^2
OPTIONS = ["odeint_algorithm", "odeint_epsabs", "odeint_epsrel", "backtrack_at_entrance", "verbosity", "dt_mm",
           "t_max_mm", "t_min_mm", "tt_dt_mm", "tt_select", "sc_dt_mm", "cfx_dt_mm", "emission_nsteps",
           "emission_range", "wp_dt_mm", "wp_basename", "wp_gzip"]


def options(v):
    return [getattr(v, name) for name in OPTIONS]


def drift_volume(dt_mm):
    """A field-free metre: straight lines."""
    v = H.Volume()
    v.add_ref(H.Drift(1.0), 0, 0, 0)
    v.dt_mm = dt_mm
    return v


def slanted(Z=50.0):
    """An electron of 100 MeV/c at Z mm with a slope of 10 mrad, there from the start."""
    return H.Bunch6dT(np.array([[0.0, 1.0, 0.0, 0.0, Z, 100.0, ME, 1.0, 1.0, -math.inf]]))


# Out 900 mm/c forward, then back to t = 0: the particle is where it started.
@pytest.mark.parametrize("call", ["track", "btrack"])
@pytest.mark.parametrize("dt_mm", [-1.0, -7.0])
def test_a_negative_step_takes_the_particles_back_to_where_they_were(call, dt_mm):
    v = drift_volume(1.0)
    v.t_max_mm = 900.0
    out = v.track(slanted())
    assert out.get_phase_space("%Z")[0, 0] > 900.0
    v.t_max_mm, v.t_min_mm, v.dt_mm = math.inf, 0.0, dt_mm
    before = options(v)
    back = getattr(v, call)(out)
    assert back.get_t() == 0.0
    np.testing.assert_allclose(back.get_phase_space("%X %Y %Z %Px %Pz"), [[0.0, 0.0, 50.0, 1.0, 100.0]],
                               rtol=0, atol=1e-9)
    assert options(v) == before


# A beam in space coordinates with a negative step enters at s1 and comes back
# at s0, S counted back, as a lattice tracks the volume backward.
def test_a_negative_step_takes_a_beam_from_s1_back_to_s0():
    v = drift_volume(-2.0)
    b = H.Bunch6d(ME, 1.0, 1.0, np.array([[3.0, 2.0, -1.0, 0.5, 0.0, 100.0]]))  # x mm, x' mrad at s1
    out = v.track(b)
    L = math.sqrt(1.0 + 2e-3 ** 2 + 0.5e-3 ** 2)  # m, the path
    np.testing.assert_allclose(out.get_phase_space("%x %xp %y %yp"), [[1.0, 2.0, -1.5, 0.5]], rtol=0, atol=1e-9)
    assert out.get_S() == pytest.approx(b.get_S() - L, abs=1e-9)
    assert v.dt_mm == -2.0


# Every entry point, with a step of either sign, gives the options back.
@pytest.mark.parametrize("dt_mm", [-3.0, 3.0, math.inf, -math.inf])
@pytest.mark.parametrize("call", [
    lambda v, b: v.track(b), lambda v, b: v.btrack(b), lambda v, b: v.autophase(b),
    lambda v, b: v.track(H.Bunch6d(ME, 1.0, 1.0, np.array([[0, 0, 0, 0, 0, 100.0]]))),
], ids=["track", "btrack", "autophase", "track_space"])
def test_no_call_leaves_the_volume_options_changed(call, dt_mm):
    v = drift_volume(dt_mm)
    v.tt_dt_mm = 100.0
    before = options(v)
    call(v, slanted(Z=500.0))
    assert options(v) == before


class LinearPush(H.UserEffect):
    """A force of k X MeV/m along x: kicks that depend on where the particles are."""
    def compute_force(self, bunch, dt):
        F = np.zeros((bunch.size(), 3))
        F[:, 0] = 0.2 * bunch.get_phase_space("%X")[:, 0]
        return F


def electrons_along(n=5):
    X = np.linspace(-2.0, 2.0, n)
    M = np.zeros((n, 10))
    M[:, 0], M[:, 4] = X, np.linspace(0.0, 40.0, n)  # mm
    M[:, 5], M[:, 6], M[:, 7], M[:, 8], M[:, 9] = 10.0, ME, -1.0, 1.0, -math.inf
    return H.Bunch6dT(M)


# Straight lines between kicks at the same times: the step does not matter,
# with a time bound or without (the interval being longer than a tenth of
# the volume, a run without a bound tests whether to go on between kicks).
@pytest.mark.parametrize("t_max_mm", [math.inf, 2000.0])
def test_collective_kicks_of_a_run_do_not_depend_on_the_step(t_max_mm):
    outs = []
    for k in (1, 2, 4):
        v = H.Volume()
        v.set_s1(1.0)
        v.odeint_algorithm = "leapfrog"
        v.cfx_dt_mm, v.dt_mm, v.t_max_mm = 250.0, 250.0 / k, t_max_mm
        v.add_collective_effect(LinearPush())
        v.track(electrons_along())
        outs.append(v.get_bunch_at_s1().get_phase_space("%x %xp %t"))
    for out in outs[1:]:
        np.testing.assert_allclose(out, outs[0], rtol=1e-12, atol=1e-12)


def long_proton_bunch(n=200):
    rng = np.random.default_rng(11)
    M = np.zeros((n, 10))
    M[:, [0, 2]] = rng.normal(0.0, 1.0, (n, 2))  # mm
    M[:, 4] = rng.uniform(10.0, 110.0, n)  # mm: long against its width
    M[:, 5], M[:, 6], M[:, 7], M[:, 8], M[:, 9] = 300.0, MP, 1.0, 1e8, -math.inf
    return H.Bunch6dT(M)


def sigma_x_at_exit(dt_mm, t_max_mm):
    v = H.Volume()
    v.set_s1(1.0)
    v.sc_dt_mm, v.dt_mm, v.t_max_mm = 250.0, dt_mm, t_max_mm
    v.track(long_proton_bunch())
    at_s1 = v.get_bunch_at_s1()
    assert at_s1.size() == 200
    return np.std(at_s1.get_phase_space("%x"))


# Space charge over a metre: without a time bound the exit is the bounded
# track's, at each step.
@pytest.mark.parametrize("k", [1, 2, 4])
def test_space_charge_without_a_time_bound_kicks_as_a_bounded_track(k, pic_engine):
    bounded = sigma_x_at_exit(250.0 / k, 8000.0)
    assert bounded > 1.05  # the bunch grew
    assert sigma_x_at_exit(250.0 / k, math.inf) == pytest.approx(bounded, rel=1e-12)
