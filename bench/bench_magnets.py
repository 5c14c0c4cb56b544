"""A thick quadrupole and a sector bend (1 and 10 steps) on 1e6 particles
against the same linear maps in vectorised NumPy, measured in the same run,
with the machine's threads.

Target: the library takes at most half NumPy's time (ratio <= 0.5). Each
particle is moved with its own rigidity, as the library does. Not a test: it
only prints. Tracking goes through a beam line (Lattice), so the benchmark
needs the lattice's Python face; without it, it says so and stops.
"""

import os
import sys

os.environ.setdefault("HALVEX_NO_UPDATE_CHECK", "1")
os.environ.setdefault("HALVEX_NOSPLASH", "1")

import numpy as np  # noqa: E402

import halvex as hx  # noqa: E402
from ratios import MASS, bunch_matrix, print_ratios  # noqa: E402

PQ = 100.0  # MeV/c, reference rigidity (the test bunch has Q = 1, Pc ~ 100 MeV/c)


def planes(K, ds):
    """Per-particle (C, S, F) of x' = -K x over ds: complex roots cover both signs."""
    k = np.emath.sqrt(K)
    C, S, F = np.cos(k * ds).real, (np.sin(k * ds) / k).real, (k * np.sin(k * ds)).real
    return C, S, F


class NumpyMaps:
    def __init__(self, M):
        self.x, self.xp, self.y, self.yp, self.t, self.Pc = (M[:, k].copy() for k in range(6))
        self.inv_beta = np.hypot(MASS, self.Pc) / np.abs(self.Pc)

    def quadrupole(self, L, K1, n):
        K = K1 * PQ / self.Pc
        ds = L / n
        Cx, Sx, Fx = planes(K, ds)
        Cy, Sy, Fy = planes(-K, ds)
        for _ in range(n):
            x, xp, y, yp = self.x, self.xp, self.y, self.yp
            J = (0.5 * (ds + Sx * Cx) * xp * xp + 0.5 * (ds + Sy * Cy) * yp * yp + 0.5 * K * (ds - Sx * Cx) * x * x
                 - 0.5 * K * (ds - Sy * Cy) * y * y - (1 - Cx * Cx) * x * xp - (1 - Cy * Cy) * y * yp)
            self.x, self.xp = Cx * x + Sx * xp, Cx * xp - Fx * x
            self.y, self.yp = Cy * y + Sy * yp, Cy * yp - Fy * y
            self.t = self.t + (1000 * ds + J / 2000) * self.inv_beta

    def sbend(self, L, angle, n):
        h = angle / L
        k0 = h * PQ / self.Pc
        ds = L / n
        Kx, hk = h * k0, h - k0
        C, S, _ = planes(Kx, ds)
        D = (1 - C) / Kx
        for _ in range(n):
            x0, xp0, y0, yp0 = self.x / 1000, self.xp / 1000, self.y / 1000, self.yp / 1000
            I = hk - Kx * x0
            self.x = 1000 * (C * x0 + S * xp0 + D * hk)
            self.xp = 1000 * (C * xp0 + S * I)
            self.y = 1000 * (y0 + ds * yp0)
            Hx = h * (S * x0 + D * xp0 + hk * (ds - S) / Kx)
            Jx = 0.5 * (ds + S * C) * xp0 * xp0 + S * S * xp0 * I + (ds - S * C) / (2 * Kx) * I * I
            self.t = self.t + 1000 * (ds + Hx + 0.5 * (Jx + ds * yp0 * yp0)) * self.inv_beta


def main():
    if not hasattr(hx, "Lattice") or not hasattr(hx.Lattice, "track"):
        print("bench_magnets: this build has no Lattice tracking in Python yet; nothing measured")
        return 0
    M = bunch_matrix([1.0, 0.5, 1.0, 0.5, 1.0])
    bunch = hx.Bunch6d(MASS, 1.0, 1.0, np.ascontiguousarray(M[:, :6]))
    ref = NumpyMaps(M)
    cases = []
    for n in (1, 10):
        q = hx.Quadrupole(0.5, PQ, 1.2)
        q.set_nsteps(n)
        b = hx.SBend(1.0, 0.1, PQ)
        b.set_nsteps(n)
        for name, element, numpy_map in (("quadrupole", q, lambda n=n: ref.quadrupole(0.5, 1.2, n)),
                                         ("sbend", b, lambda n=n: ref.sbend(1.0, 0.1, n))):
            line = hx.Lattice()
            line.append(element)
            cases.append((f"{name} x{n}", lambda line=line: line.track(bunch), numpy_map, 0.5))
    print_ratios(cases)
    return 0


if __name__ == "__main__":
    sys.exit(main())
