"""A volume's space-charge and collective kicks stand for the time tracked:
each for half the time to the event's neighbouring kicks, the halves at the
ends of the track included, however the interval compares with the track."""
import math

import numpy as np
import pytest

import halvex as H

ME = 0.51099895  # MeV/c^2


class ConstantPush(H.UserEffect):
    """A force of Fx MeV/m on every particle; logs Px and the interval it is handed."""
    def __init__(self, Fx):
        super().__init__()
        self.Fx = Fx
        self.Px, self.intervals = [], []

    def compute_force(self, bunch, dt):
        self.Px.append(bunch.get_phase_space("%Px")[0, 0])
        self.intervals.append(dt)
        F = np.zeros((bunch.size(), 3))
        F[:, 0] = self.Fx
        return F


def pushed_volume(interval, bound, dt_mm=1.0, Fx=1.0):
    """A field-free volume 0.05 m long whose own effect pushes along x, with a
    time bound (mm/c) in the direction of dt_mm, or none."""
    v = H.Volume()
    v.set_s1(0.05)
    v.dt_mm = dt_mm
    v.cfx_dt_mm = interval
    if dt_mm > 0:
        v.t_max_mm = bound
    else:
        v.t_min_mm = bound
    effect = ConstantPush(Fx)
    v.add_collective_effect(effect)  # a clone calling the same object
    return v, effect


def one_particle(backward=False, Pz=100.0):
    """A proton-like particle at the origin, there for the whole track."""
    t0 = math.inf if backward else -math.inf
    return H.Bunch6dT(np.array([[0.0, 0.0, 0.0, 0.0, 0.0, Pz, ME, 1.0, 1.0, t0]]))


def kicks_of(effect, out, Fx):
    """The time (mm/c) each kick stood for, from Px around the calls."""
    Px = effect.Px + [out.get_phase_space("%Px")[0, 0]]
    return np.diff(Px) * 1000.0 / Fx


# Intervals shorter than, equal to, longer than and infinitely longer than a
# track of 10 mm/c (forward, backward) or of the particle's crossing (no bound).
@pytest.mark.parametrize("interval", [3.0, 10.0, 1e6, 1e12, math.inf])
@pytest.mark.parametrize("dt_mm, bound", [(1.0, 10.0), (-1.0, -10.0), (1.0, math.inf)])
def test_a_constant_force_changes_the_momentum_by_the_force_times_the_time_tracked(interval, dt_mm, bound):
    Fx = 1.0  # MeV/m
    v, effect = pushed_volume(interval, bound, dt_mm, Fx)
    out = v.track(one_particle(dt_mm < 0))
    T = out.get_t()  # the track starts at 0
    assert T == bound if math.isfinite(bound) else 45.0 < T < 70.0  # exits 50 mm on
    kicks = kicks_of(effect, out, Fx)
    assert sum(kicks) == pytest.approx(T, rel=1e-12)
    # No kick stands for more time than the track covers, nor any interval.
    assert np.all(kicks / T >= -1e-12) and np.all(kicks / T <= 1.0 + 1e-12)
    assert np.all(np.abs(effect.intervals) <= abs(T) * (1.0 + 1e-12))


# Kicks of n dt / 2, n dt, ..., n dt, n dt / 2 in the bits of the kick
# (P += F t / 1000) when the track is a whole number of intervals.
@pytest.mark.parametrize("interval, bound", [(2.0, 10.0), (5.0, 10.0), (10.0, 10.0), (2.0, math.inf)])
def test_a_track_of_whole_intervals_keeps_the_bits_of_the_leapfrog(interval, bound):
    Fx = 0.37  # MeV/m
    v, effect = pushed_volume(interval, bound, 1.0, Fx)
    out = v.track(one_particle())
    T = out.get_t()
    k = int(round(T / interval))
    assert k * interval == T  # a run without a bound ends on a chunk of one interval
    Px = 0.0
    for t in [interval * 0.5] + [interval] * (k - 1) + [interval * 0.5]:
        Px += Fx * t / 1000.0
    assert out.get_phase_space("%Px")[0, 0] == Px
    assert effect.intervals == [interval] * (k + 1)


def electrons(n=200, Pz=10.0, N=1e7):
    rng = np.random.default_rng(7)
    M = np.zeros((n, 9))
    M[:, [0, 2, 4]] = rng.normal(0.0, 1.0, (n, 3))  # mm
    M[:, 5], M[:, 6], M[:, 7], M[:, 8] = Pz, ME, -1.0, N
    return H.Bunch6dT(M)


def space_charge_track(sc_dt_mm, t_max_mm):
    v = H.Volume()
    v.set_s1(0.1)
    v.dt_mm = 1.0
    v.sc_dt_mm = sc_dt_mm
    v.t_max_mm = t_max_mm
    out = v.track(electrons())
    return out.get_t(), out.get_phase_space("%X %Y %Z %Px %Py %Pz")


# Electrons of 10 MeV/c through a 0.1 m drift: a space-charge interval longer
# than a bounded track is one interval of the whole track, bit for bit; without
# a bound the kicks stand for the track too, and |P| stays near 10 MeV/c.
@pytest.mark.parametrize("sc_dt_mm", [1e6, 1e12, math.inf])
def test_a_space_charge_interval_longer_than_the_track_kicks_for_the_track(sc_dt_mm, pic_engine):
    t, P = space_charge_track(sc_dt_mm, 300.0)
    t_one, P_one = space_charge_track(300.0, 300.0)
    assert t == t_one == 300.0
    np.testing.assert_array_equal(P, P_one)
    t, P = space_charge_track(sc_dt_mm, math.inf)
    _, P_short = space_charge_track(10.0, math.inf)  # chunks of one interval
    assert 100.0 < t < 120.0
    np.testing.assert_allclose(np.linalg.norm(P[:, 3:], axis=1), np.linalg.norm(P_short[:, 3:], axis=1), rtol=1e-4)
