"""The element step driver, 1e6 particles: one step of a drift against the
bunch's own drift and the least NumPy drift (the driver's cost over the map
itself), and the cost of a step inside the driver on elements that really
step, against a call of the driver per step: a drift within an aperture
(each step's end is tested, so its steps cannot merge) and a quadrupole, 100
steps each. The rates are particle-steps per second.

Rows inside elements, 1e5 particles through 32 FODO cells (64 quadrupoles,
64 drifts) with 10 rows inside each element: what a row inside costs over the
line without them, against what the lattice's own rows at the same places
cost, the elements cut into ten pieces each, over the same line (rates in
particle-rows per second); and the line with its rows, all threads against
one (at most 0.35 of the time on four threads or more). A monitor of 0.1 m,
which reads a centroid in its middle, against a drift with the same rows, and
against a plain drift (at most 1.3 times its time; 50 of each in a line)."""

import sys

import ratios  # first: it sets the environment halvex starts in
from ratios import Case, N, allclose

import numpy as np  # noqa: E402

import _Halvex  # noqa: E402
import halvex as hx  # noqa: E402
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


ROWS_N = ratios.scaled(100_000, 2_000)
CELLS, ROWS, PIECES = 32, 10, 10
FODO = [(0.5, 1.2), (1.0, 0.0), (0.5, -1.2), (1.0, 0.0)]  # m, 1/m^2 (0: a drift)
P_FODO = 1000.0  # MeV/c
# Rows inside against the lattice's own rows: the same read (see row_cases).
ROWS_INSIDE = 1.1
MONITOR_ONE = 1.45  # a monitor against a drift at one thread (see row_cases)
# Least speed-up of all threads over one: four threads or more spread the line well.
LARGE_SPEEDUP, NEVER_SLOWER = 1.0 / 0.35, 1.0 / 1.05


def fodo_line(rows=0, pieces=1):
    line = hx.Lattice()
    for _ in range(CELLS):
        for L, K1 in FODO:
            for _ in range(pieces):
                e = hx.Quadrupole(L / pieces, P_FODO, K1) if K1 else hx.Drift(L / pieces)
                if rows:
                    e.set_tt_nsteps(rows)
                line.append(e)
    return line


def fodo_bunch():
    twiss = hx.Bunch6d_twiss()
    twiss.beta_x, twiss.alpha_x, twiss.beta_y, twiss.alpha_y = 5.2242, -1.5621, 2.7586, 0.9036
    twiss.emitt_x = twiss.emitt_y = 1.0
    twiss.sigma_pt = 1.0  # per mille: a momentum spread, so that each particle has its own maps
    return hx.Bunch6d(hx.cvar.protonmass, 1e10, 1.0, P_FODO, twiss, ROWS_N)


def row_cases():
    b = fodo_bunch()
    inside, cut, plain = fodo_line(ROWS), fodo_line(pieces=PIECES), fodo_line()

    def tracked(line):
        def run():
            line.track(b)
            return line
        return run

    def same_sizes(a, c):
        """The rows at the same places agree to rounding: the pieces' steps
        are the steps inside."""
        ta = a.get_transport_table("%S %sigma_x %sigma_y")
        tc = c.get_transport_table("%S %sigma_x %sigma_y")
        keep = np.concatenate([[True], np.diff(ta[:, 0]) > 0])  # the lattice's row repeats the last inside
        return np.allclose(ta[keep], tc, rtol=1e-9, atol=1e-12)

    row_items = float(ROWS_N * CELLS * len(FODO) * ROWS)
    speedup = LARGE_SPEEDUP if ratios.usable_cpus() >= 4 else NEVER_SLOWER
    monitors, drifts, drifts_with_rows = hx.Lattice(), hx.Lattice(), hx.Lattice()
    for _ in range(50):
        monitors.append(hx.Bpm(0.1))
        drifts.append(hx.Drift(0.1))
        d = hx.Drift(0.1)
        d.set_tt_nsteps(2)  # the rows a monitor reads
        drifts_with_rows.append(d)

    def same_bunch(a, c):
        return allclose(rtol=1e-12, atol=1e-12)(a.get_phase_space(), c.get_phase_space())

    def bunch_after(line):
        return lambda: line.track(b)

    def same_tracks(a, c):
        """The line with rows inside moves the bunch as the line without, to
        rounding (its steps end at the rows)."""
        return allclose(rtol=1e-12, atol=1e-9)(a.get_phase_space(), c.get_phase_space())

    return [
        # Both sides' rows are read from columns by the same read, so equal
        # is the best there is: landed main measured 1.00 to 1.05 (1 and 4
        # threads), and the margin is the noise of three 3 s tracks less one.
        Case("rows inside / lattice rows", tracked(inside), tracked(cut), ROWS_INSIDE, ROWS_INSIDE, same_sizes,
             ours_off=tracked(plain), reference_off=tracked(plain), repeat=5, items=row_items),
        Case("line with rows inside", bunch_after(inside), bunch_after(plain), None, None, same_tracks, repeat=5,
             speedup=speedup),
        # The monitor also sums the first bunch's charge.
        Case("monitor / drift with its rows", bunch_after(monitors), bunch_after(drifts_with_rows), 1.2, 1.2,
             same_bunch, repeat=9),
        # Its reading takes a centroid where the drift reads nothing inside:
        # the reading cuts its step in two, so the drift's kernel runs twice,
        # and the centroid's sums and the tile's charge are read besides (by
        # profile at one thread, 14 ns a particle over the drift's 45).
        # Measured 1.31 to 1.40 at one thread on the landed builds and the
        # ones before them, timed alike (1.21 once, when the centroid's sums
        # alone were new); 0.96 to 1.07 at all threads.
        Case("monitor / drift", bunch_after(monitors), bunch_after(drifts), MONITOR_ONE, 1.3, same_bunch, repeat=9),
    ]


def all_cases():
    return cases() + row_cases()


if __name__ == "__main__":
    sys.exit(ratios.main(all_cases))
