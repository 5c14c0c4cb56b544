"""Timing helpers of the benchmarks: the best of a few runs, and a table of
the library's time over its peer's against a target; and the test bunch and
the operations that the two bunch benchmarks share. Running it does nothing."""

import timeit

import numpy as np

N = 1_000_000
MASS = 938.272


def best(action, repeat=5):
    return min(timeit.repeat(action, number=1, repeat=repeat))


def print_ratios(cases, peer="NumPy"):
    """cases: (name, library action, peer action, largest acceptable ratio)."""
    for name, ours, theirs, target in cases:
        t_ours, t_peer = best(ours), best(theirs)
        ratio = t_ours / t_peer
        verdict = "ok" if ratio <= target else "MISSED"
        print(f"{name:16s} {1e3 * t_ours:8.2f} ms  {peer} {1e3 * t_peer:8.2f} ms  ratio {ratio:5.2f} "
              f"(target <= {target}) {verdict}")


def bunch_matrix(scales):
    """N rows of five normal coordinates times scales, Pc about 100 MeV/c, then
    mass, charge and N: the same numbers in every run."""
    rng = np.random.default_rng(5)
    M = np.empty((N, 9))
    M[:, :5] = rng.normal(size=(N, 5)) * scales
    M[:, 5] = 100.0 * (1 + 0.01 * rng.normal(size=N))
    M[:, 6], M[:, 7], M[:, 8] = MASS, 1.0, 1.0
    return M


def radii(r):
    """The 90, 99 and 99.9 % radii and the largest, by partition as get_info finds them."""
    L = len(r)
    return np.partition(r, [int(p * (L - 1)) for p in (0.9, 0.99, 0.999)] + [L - 1])


def bunch_cases(b, nb, M):
    """The operations both bunches share, on the library's bunch b and the NumPy
    one nb, with a constant force on every particle and M's first six columns."""
    F = np.tile([0.3, -0.2, 0.5], (N, 1))
    M6 = np.ascontiguousarray(M[:, :6])
    return [
        ("drift", lambda: b.drift(0.1), lambda: nb.drift(0.1), 0.5),
        ("kick", lambda: b.kick(F, 0.01), lambda: nb.kick(F, 0.01), 0.5),
        ("apply_force", lambda: b.apply_force(F, 10.0), lambda: nb.apply_force(F, 10.0), 0.5),
        ("set_phase_space", lambda: b.set_phase_space(M6), lambda: nb.set_phase_space(M6), 0.5),
        ("get_phase_space", lambda: b.get_phase_space(), lambda: nb.get_phase_space(), 0.5),
        ("get_info", lambda: b.get_info(), lambda: nb.get_info(), 1.0),
    ]
