"""Timing helpers of the benchmarks: the best of a few runs, and a table of
the library's time over its peer's against a target. Running it does nothing."""

import timeit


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
