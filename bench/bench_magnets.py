"""A thick quadrupole and a sector bend (1 and 10 steps) on 1e6 particles
against the same linear maps in vectorised NumPy, in real arithmetic. Each particle is moved with
its own rigidity, as the library does. The elements track through their own
driver (the C entries of element_capi.cpp): a lattice would add its table
rows and beam copies to the map's time."""

import sys

import ratios  # first: it sets the environment halvex starts in
from ratios import MASS, Case, bunch_matrix

import numpy as np  # noqa: E402

import _Halvex  # noqa: E402
from element_capi import Beam, library, same_rows, then_rows  # noqa: E402

PQ = 100.0  # MeV/c, reference rigidity (the test bunch has Q = 1, Pc ~ 100 MeV/c)


def planes(K, ds):
    """Per-particle (C, S, F) of x' = -K x over ds, in real arithmetic: the
    circular functions where K > 0, the hyperbolic ones where K < 0, each
    computed only where it is needed (a bunch of one charge has one sign)."""
    k = np.sqrt(np.abs(K))
    phase = k * ds
    C, S, F = np.empty_like(K), np.empty_like(K), np.empty_like(K)
    for where, cos, sin, sign in ((K > 0, np.cos, np.sin, 1.0), (K < 0, np.cosh, np.sinh, -1.0)):
        if where.all():
            where = slice(None)
        elif not where.any():
            continue
        sn = sin(phase[where])
        C[where], S[where], F[where] = cos(phase[where]), sn / k[where], sign * k[where] * sn
    zero = K == 0
    if zero.any():
        C[zero], S[zero], F[zero] = 1.0, ds, 0.0
    return C, S, F


class NumpyMaps:
    def __init__(self, M):
        self.M = M
        self.restore()

    def restore(self):
        self.x, self.xp, self.y, self.yp, self.t, self.Pc = (self.M[:, k].copy() for k in range(6))
        self.inv_beta = np.hypot(MASS, self.Pc) / np.abs(self.Pc)

    def rows(self):
        return np.column_stack([self.x, self.xp, self.y, self.yp, self.t, self.Pc])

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


def cases():
    lib = library(_Halvex.cvar.number_of_threads)
    M = bunch_matrix([1.0, 0.5, 1.0, 0.5, 1.0])
    beam = Beam(lib, M[:, :6], MASS)
    ref = NumpyMaps(M)

    def ours(track):
        return then_rows(track, beam.rows)

    def theirs(move):
        return then_rows(move, ref.rows)

    same = same_rows

    out = []
    for n in (1, 10):
        out.append(Case(f"quadrupole x{n}", ours(lambda n=n: lib.quadrupole_element(beam.handle, 0.5, PQ, 1.2, n)),
                        theirs(lambda n=n: ref.quadrupole(0.5, 1.2, n)), None, 0.5, same, beam.restore,
                        ref.restore, repeat=5))
        out.append(Case(f"sbend x{n}", ours(lambda n=n: lib.sbend_element(beam.handle, 1.0, 0.1, PQ, n)),
                        theirs(lambda n=n: ref.sbend(1.0, 0.1, n)), None, 0.5, same, beam.restore,
                        ref.restore, repeat=5))
    return out


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
