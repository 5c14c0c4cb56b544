"""The element step driver, 1e6 particles: one step of a drift against the
bunch's own drift and the least NumPy drift (the driver's cost over the map
itself), and the cost of a step inside the driver on elements that really
step, against a call of the driver per step: a drift within an aperture
(each step's end is tested, so its steps cannot merge) and a quadrupole, 100
steps each. The rates are particle-steps per second."""

import sys

import ratios  # first: it sets the environment halvex starts in
from ratios import Case, N, allclose

import numpy as np  # noqa: E402

import _Halvex  # noqa: E402
from element_capi import Beam, library  # noqa: E402

L = 1.5  # m
RADIUS = 3e-3  # m: the slopes of 1 mrad take about a tenth of the bunch out over L
PQ, K1 = 100.0, 1.2  # MeV/c, 1/m^2
STEPS = 100


def cases():
    lib = library(_Halvex.cvar.number_of_threads)
    M = ratios.bunch_matrix([1.0, 1.0, 1.0, 1.0, 3.0])
    rows = np.ascontiguousarray(M[:, :6])
    mass = M[0, 6]
    # Ours and the reference move beams of their own, so that the results
    # compared are each side's.
    mine, other = Beam(lib, rows, mass), Beam(lib, rows, mass)

    def drift(beam, length, steps, radius=0.0):
        def run():
            lib.drift_element(beam.handle, length, steps, radius)
            return beam.rows
        return run

    def quadrupole(beam, length, steps):
        def run():
            lib.quadrupole_element(beam.handle, length, PQ, K1, steps)
            return beam.rows
        return run

    def one_call_per_step(step):
        def run():
            for _ in range(STEPS):
                result = step()
            return result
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

    def same_lost(a, b):
        """Equal rows, and the aperture took some but not all."""
        a, b = a(), b()
        moved = np.abs(a[:, 0] - rows[:, 0] - rows[:, 1] * L) < 1e-9
        return allclose(rtol=1e-12, atol=1e-9)(a, b) and 0 < np.count_nonzero(~moved) < len(a) // 2

    steps = float(N * STEPS)
    return [
        Case("driver 1 step / bunch drift", drift(mine, L, 1), own_drift, None, 1.2, same, mine.restore,
             other.restore),
        Case("driver 1 step / NumPy drift", drift(mine, L, 1), numpy_drift, None, None, same, mine.restore,
             restore_numpy),
        Case(f"aperture drift {STEPS} steps / {STEPS} calls", drift(mine, L, STEPS, RADIUS),
             one_call_per_step(drift(other, L / STEPS, 1, RADIUS)), None, 1.0, same_lost, mine.restore,
             other.restore, repeat=3, items=steps),
        Case(f"quadrupole {STEPS} steps / {STEPS} calls", quadrupole(mine, 0.5, STEPS),
             one_call_per_step(quadrupole(other, 0.5 / STEPS, 1)), None, 1.0, same, mine.restore, other.restore,
             repeat=3, items=steps),
    ]


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
