"""Bunch6dT operations on 1e6 particles against the same formulas in vectorised
NumPy, measured in the same run, with the machine's threads.

Targets as for Bunch6d: drift, kick, apply_force, set_phase_space and
get_phase_space take at most half NumPy's time (ratio <= 0.5); get_info and the
conversion from a Bunch6d no more than NumPy's (<= 1). A ratio is the
library's time over NumPy's. Not a test: it only prints.
"""

import os

os.environ.setdefault("HALVEX_NO_UPDATE_CHECK", "1")
os.environ.setdefault("HALVEX_NOSPLASH", "1")

import numpy as np  # noqa: E402

import halvex as hx  # noqa: E402
from ratios import N, bunch_cases, bunch_matrix, print_ratios, radii  # noqa: E402


class NumpyBunchT:
    """The bunch as NumPy columns, moved by the library's formulas."""

    def __init__(self, M):
        self.r = M[:, [0, 2, 4]].copy()
        self.P = M[:, [1, 3, 5]].copy()
        self.m, self.N = M[:, 6].copy(), M[:, 8].copy()
        self.t_lost = np.full(len(M), np.nan)
        self.lifetime = np.full(len(M), np.inf)
        self.t = 0.0

    def alive(self):
        return np.isnan(self.t_lost) & (self.lifetime > 0)

    def drift(self, dt):
        a = self.alive()[:, None]
        E = np.sqrt(self.m ** 2 + (self.P ** 2).sum(1))
        self.r = np.where(a, self.r + self.P / E[:, None] * dt, self.r)
        self.lifetime = np.where(a[:, 0], self.lifetime - dt * self.m / E, self.lifetime)
        self.t += dt

    def kick(self, F, dt):
        ok = (self.alive() & ~np.isnan(F[:, 0]))[:, None]
        self.P = np.where(ok, self.P + F * dt / 1000, self.P)

    def apply_force(self, F, dt):
        ok = (self.alive() & ~np.isnan(F[:, 0]))[:, None]
        E = np.sqrt(self.m ** 2 + (self.P ** 2).sum(1))[:, None]
        V = self.P / E
        w = (V * F).sum(1)[:, None]
        a = (F - V * w) / (1000 * E)
        self.r = np.where(ok, self.r + (V + 0.5 * a * dt) * dt, self.r)
        self.lifetime = np.where(ok[:, 0], self.lifetime - dt * self.m / E[:, 0], self.lifetime)
        self.P = np.where(ok, self.P + F * dt / 1000, self.P)
        self.t += dt

    def set_phase_space(self, M):
        self.r = M[:, [0, 2, 4]].copy()
        self.P = M[:, [1, 3, 5]].copy()

    def get_phase_space(self):
        a = self.alive()
        return np.column_stack([self.r[a, 0], self.P[a, 0], self.r[a, 1], self.P[a, 1], self.r[a, 2], self.P[a, 2]])

    def get_info(self):
        a = self.alive()
        X = np.column_stack([self.r[a, 0], self.P[a, 0], self.r[a, 1], self.P[a, 1], self.r[a, 2], self.P[a, 2]])
        E = np.sqrt(self.m[a] ** 2 + (self.P[a] ** 2).sum(1))
        C = np.cov(X.T)
        return (C, np.linalg.det(C), np.linalg.det(C[:4, :4]), X.mean(0), E.mean(), E.std(ddof=1),
                radii(np.hypot(X[:, 0], X[:, 2])), self.N[a].sum())


def numpy_conversion(M, S):
    """Bunch6d columns (x xp y yp t Pc ...) to time coordinates at the plane S."""
    k = M[:, 5] / np.sqrt(M[:, 1] ** 2 + M[:, 3] ** 2 + 1e6)
    return np.column_stack([M[:, 0], M[:, 1] * k, M[:, 2], M[:, 3] * k, np.full(len(M), 1000 * S), 1000 * k,
                            M[:, 4]]), M[:, 4].min()


def main():
    M = bunch_matrix([1.0, 0.1, 1.0, 0.1, 3.0])
    space = np.ascontiguousarray(M[:, :9])
    space[:, 1] *= 10  # slopes in mrad
    b6 = hx.Bunch6d(space)
    cases = bunch_cases(hx.Bunch6dT(M[:, :8]), NumpyBunchT(M), M) + [
        ("from Bunch6d", lambda: hx.Bunch6dT(b6, 1.0), lambda: numpy_conversion(space, 1.0), 1.0),
    ]
    print(f"{N} particles, {hx.cvar.number_of_threads} threads")
    print_ratios(cases)


if __name__ == "__main__":
    main()
