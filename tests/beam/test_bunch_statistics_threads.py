"""The statistics of both bunch kinds have the same bits at any thread count:
blocks of a fixed size are summed in parallel and merged in block order. The
phase-space tables too: rows written per chunk, moved together past the lost
particles."""

import numpy as np
import pytest

import _Halvex as H
import halvex as hx

THREADS = (1, 2, 3, 8)


def fields(cls):
    return sorted(name for name, value in vars(cls).items() if isinstance(value, property))


def space_bunch(n=3 * 4096 + 517, seed=11):
    """Several blocks' worth of particles with spread values, charge and count, some lost."""
    rng = np.random.default_rng(seed)
    M = np.empty((n, 9))
    M[:, :5] = rng.normal(size=(n, 5)) * [1.5, 0.8, 1.0, 0.6, 3.0] + [0.1, 0.0, -0.2, 0.0, 7.0]
    M[:, 5] = 1000.0 * (1 + 0.002 * rng.normal(size=n))
    M[:, 6], M[:, 7], M[:, 8] = 938.272, 1.0, rng.uniform(1.0, 3.0, size=n)
    b = hx.Bunch6d(M)
    b.set_polarization(0.5, 0.5, 0.1, 0.2, 1.0)
    for i in rng.choice(np.arange(1, n), size=n // 20, replace=False):
        b[int(i)].lost_at(0.25)
    return b


def bits(values):
    return np.array(values, dtype=np.float64).view(np.uint64).tolist()


def statistics(b, info_class, particle_class, means):
    info, average = b.get_info(), b.get_average_particle()
    return {
        "total_charge": bits([b.get_total_charge()]),
        "means": bits([m() for m in means]),
        "average_particle": bits([getattr(average, f) for f in fields(particle_class)]),
        "info": dict(zip(fields(info_class), bits([getattr(info, f) for f in fields(info_class)]))),
    }


KINDS = {
    "Bunch6d": lambda: (space_bunch(), hx.Bunch6d_info, hx.Particle, lambda b: [b.get_t_mean]),
    "Bunch6dT": lambda: (hx.Bunch6dT(space_bunch()), hx.Bunch6dT_info, hx.ParticleT,
                         lambda b: [b.get_S_mean, lambda: b.get_S_mean(0.5)]),
}


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_statistics_have_the_same_bits_at_every_thread_count(kind, threads_restored):
    b, info_class, particle_class, means = KINDS[kind]()
    assert 0 < b.get_ngood() < len(b)
    counts = [t for t in THREADS if t <= H.cvar.max_number_of_threads]
    results = {}
    for t in counts:
        H.cvar.number_of_threads = t
        results[t] = statistics(b, info_class, particle_class, means(b))
    for t in counts[1:]:
        assert results[t] == results[1], f"{t} threads"
    if len(counts) < len(THREADS):
        pytest.skip(f"only {counts} threads on this machine")


PHASE_SPACE_FORMATS = {
    "Bunch6d": ("%x %xp 2.5 %y %yp %t %Pc %id", "%x %px %E %dt %deg@750"),
    "Bunch6dT": ("%X %Px 2.5 %Y %Py %Z %Pz %id", "%xp %E %dt %V"),
}


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("first_lost", [0, 5])
def test_phase_space_rows_are_the_alive_particles_in_order_at_every_thread_count(kind, first_lost,
                                                                                  threads_restored):
    b = KINDS[kind]()[0]
    for i in range(first_lost):  # a bunch may start with lost particles
        b[i].lost_at(0.5)
    for fmt in PHASE_SPACE_FORMATS[kind]:
        H.cvar.number_of_threads = 1
        every = b.get_phase_space(fmt, "all")
        lost = np.isnan(every[:, 0])
        assert lost.sum() == len(b) - b.get_ngood() >= first_lost
        if fmt.count(" 2.5 "):
            assert np.all(every[:, 2] == 2.5)  # constants stay in lost rows
        expected = every[~lost]
        for t in [t for t in THREADS if t <= H.cvar.max_number_of_threads]:
            H.cvar.number_of_threads = t
            assert np.array_equal(b.get_phase_space(fmt), expected), f"{fmt} at {t} threads"
            assert np.array_equal(b.get_phase_space(fmt, "all"), every, equal_nan=True), f"{fmt} at {t} threads"


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_phase_space_of_a_wholly_lost_bunch_is_empty(kind, threads_restored):
    b = KINDS[kind]()[0]
    for i in range(len(b)):
        b[i].lost_at(0.5)
    for t in (1, H.cvar.max_number_of_threads):
        H.cvar.number_of_threads = t
        assert b.get_phase_space().size == 0
        assert b.get_phase_space("%x" if kind == "Bunch6d" else "%X", "all").shape == (len(b), 1)
