"""Save and load of a 1e6-particle bunch against NumPy writing and reading the
same bytes, measured in one run. Target: each ratio within 2x."""
import os
import sys
import tempfile
import time

os.environ.setdefault("HALVEX_NO_UPDATE_CHECK", "1")
os.environ.setdefault("HALVEX_NOSPLASH", "1")

import numpy as np  # noqa: E402

from halvex import Bunch6d  # noqa: E402

N = 1_000_000
REPEAT = 7


def best_pair(ours, theirs):
    """Best time of each, the two alternating so that both see the same machine."""
    t_ours, t_theirs = [], []
    for _ in range(REPEAT):
        for f, times in ((ours, t_ours), (theirs, t_theirs)):
            t = time.perf_counter()
            f()
            times.append(time.perf_counter() - t)
    return min(t_ours), min(t_theirs)


def main():
    rng = np.random.default_rng(0)
    M = np.column_stack([rng.normal(size=(N, 6)), np.full(N, 0.511), -np.ones(N), np.ones(N), np.arange(N)])
    bunch = Bunch6d(M)
    with tempfile.TemporaryDirectory() as d:
        ours, theirs = os.path.join(d, "bunch.dat"), os.path.join(d, "numpy.dat")
        bunch.save(ours)
        raw = np.fromfile(ours, np.uint8)
        assert raw.size == 37 + 88 * N
        target = Bunch6d()
        results = {
            "save": best_pair(lambda: bunch.save(ours), lambda: raw.tofile(theirs)),
            "load into a new bunch": best_pair(lambda: Bunch6d().load(ours), lambda: np.fromfile(theirs, np.uint8)),
            "load into a bunch of that size": best_pair(lambda: target.load(ours),
                                                        lambda: np.fromfile(theirs, np.uint8)),
        }
    worst = 0.0
    for name, (t_ours, t_numpy) in results.items():
        ratio = t_ours / t_numpy
        worst = max(worst, ratio)
        print(f"{name:32s}: {t_ours * 1e3:8.1f} ms, numpy {t_numpy * 1e3:8.1f} ms, ratio {ratio:5.2f} (target <= 2)")
    if worst > 2.0:
        print("target missed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
