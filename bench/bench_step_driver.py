"""A drift through the element step driver against the bunch's own drift and
the least NumPy drift, 1e6 particles: the driver's cost over the map itself,
and how it grows with the number of steps."""

import sys

import ratios  # first: it sets the environment halvex starts in
from ratios import Case, N, allclose

import numpy as np  # noqa: E402

import _Halvex  # noqa: E402
from element_capi import Beam, library  # noqa: E402

L = 1.5  # m


def cases():
    lib = library(_Halvex.cvar.number_of_threads)
    M = ratios.bunch_matrix([1.0, 1.0, 1.0, 1.0, 3.0])
    rows = np.ascontiguousarray(M[:, :6])
    mass = M[0, 6]
    # Ours and the bunch's own drift move beams of their own, so that the
    # results compared are each side's.
    mine, other = Beam(lib, rows, mass), Beam(lib, rows, mass)

    def through_driver(steps):
        def run():
            lib.drift_element(mine.handle, L, steps)
            return mine.rows
        return run

    def own_drift():
        lib.drift_bunch(other.handle, L)
        return other.rows

    # The least NumPy drift: positions by the slopes, time by the path over beta.
    cols = [np.empty(N) for _ in range(6)]
    m = np.full(N, mass)

    def restore_numpy():
        for k, c in enumerate(cols):
            np.copyto(c, rows[:, k])

    def numpy_drift():
        x, xp, y, yp, t, Pc = cols
        x += xp * L
        y += yp * L
        path = np.sqrt(xp * xp + yp * yp + 1e6)
        path *= L
        path *= np.hypot(m, Pc) / np.abs(Pc)
        t += path
        return lambda: np.column_stack(cols)

    def same(a, b):
        return allclose(rtol=1e-12, atol=1e-9)(a(), b())

    def one_step_100_times():
        for _ in range(100):
            lib.drift_element(other.handle, L / 100, 1)
        return other.rows

    return [
        Case("driver 1 step / bunch drift", through_driver(1), own_drift, None, 1.2, same, mine.restore, other.restore),
        Case("driver 1 step / NumPy drift", through_driver(1), numpy_drift, None, None, same, mine.restore,
             restore_numpy),
        Case("driver 10 steps / bunch drift", through_driver(10), own_drift, None, None, same, mine.restore, other.restore),
        Case("driver 100 steps / 100 x 1 step", through_driver(100), one_step_100_times, None, 1.0, same,
             mine.restore, other.restore, repeat=3),
    ]


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
