"""Bunch6d operations on 1e6 particles against the same formulas in vectorised
NumPy, measured in the same run, with the machine's threads.

Targets: drift, kick, apply_force, set_phase_space and get_phase_space take at
most half NumPy's time (ratio <= 0.5); get_info no more than NumPy's (<= 1).
A ratio is the library's time over NumPy's. Not a test: it only prints.
"""

import os

os.environ.setdefault("HALVEX_NO_UPDATE_CHECK", "1")
os.environ.setdefault("HALVEX_NOSPLASH", "1")

import numpy as np  # noqa: E402

import halvex as hx  # noqa: E402
from ratios import N, bunch_cases, bunch_matrix, print_ratios, radii  # noqa: E402


class NumpyBunch:
    """The bunch as NumPy columns, moved by the library's formulas."""

    def __init__(self, M):
        self.x, self.xp, self.y, self.yp, self.t, self.Pc, self.m, self.Q, self.N = (M[:, k].copy() for k in range(9))
        self.S_lost = np.full(len(M), np.nan)
        self.lifetime = np.full(len(M), np.inf)
        self.S = 0.0

    def alive(self):
        return np.isnan(self.S_lost) & (self.lifetime > 0)

    def drift(self, L):
        a = self.alive()
        E = np.hypot(self.m, self.Pc)
        beta = np.abs(self.Pc) / E
        l = L * np.sqrt(self.xp**2 + self.yp**2 + 1e6)
        self.x = np.where(a, self.x + self.xp * L, self.x)
        self.y = np.where(a, self.y + self.yp * L, self.y)
        self.t = np.where(a, self.t + l / beta, self.t)
        self.lifetime = np.where(a, self.lifetime - l / beta * self.m / E, self.lifetime)
        self.S += L

    def _step(self, F, D):
        E = np.hypot(self.m, self.Pc)
        n = np.sqrt(self.xp**2 + self.yp**2 + 1e6)
        Pz, Px, Py = 1000 * self.Pc / n, self.xp * self.Pc / n, self.yp * self.Pc / n
        bx, by, bz = Px / E, Py / E, Pz / E
        Fx, Fy, Fz = F[:, 0], F[:, 1], F[:, 2]
        bF = bx * Fx + by * Fy + bz * Fz
        A = 0.5 * (Fz - bz * bF) / (1000 * E)
        disc = bz * bz + 4 * A * D
        with np.errstate(invalid="ignore", divide="ignore"):
            tau = np.where(A == 0, D / bz, 2 * D / (bz + np.sqrt(disc)))
        Pz1 = Pz + Fz * tau / 1000
        ok = self.alive() & ~np.isnan(Fx) & (disc >= 0) & (Pz1 > 0)
        Px1, Py1 = Px + Fx * tau / 1000, Py + Fy * tau / 1000
        return ok, E, bx, by, bF, tau, Px1, Py1, Pz1

    def _set_momentum(self, ok, Px1, Py1, Pz1):
        self.xp = np.where(ok, 1000 * Px1 / Pz1, self.xp)
        self.yp = np.where(ok, 1000 * Py1 / Pz1, self.yp)
        self.Pc = np.where(ok, np.sqrt(Px1**2 + Py1**2 + Pz1**2), self.Pc)

    def kick(self, F, ds):
        ok, _, _, _, _, _, Px1, Py1, Pz1 = self._step(F, 1000 * ds)
        self._set_momentum(ok, Px1, Py1, Pz1)

    def apply_force(self, F, ds):
        h = ds / 1000
        ok, E, bx, by, bF, tau, Px1, Py1, Pz1 = self._step(F, 1000 * h)
        tau2 = tau * tau
        self.x = np.where(ok, self.x + 0.5 * (F[:, 0] - bx * bF) / (1000 * E) * tau2 + self.xp * h, self.x)
        self.y = np.where(ok, self.y + 0.5 * (F[:, 1] - by * bF) / (1000 * E) * tau2 + self.yp * h, self.y)
        self.t = np.where(ok, self.t + tau, self.t)
        self.lifetime = np.where(ok, self.lifetime - tau * self.m / E, self.lifetime)
        self._set_momentum(ok, Px1, Py1, Pz1)
        self.S += h

    def set_phase_space(self, M):
        self.x, self.xp, self.y, self.yp, self.t, self.Pc = (M[:, k].copy() for k in range(6))

    def get_phase_space(self):
        a = self.alive()
        return np.column_stack([self.x[a], self.xp[a], self.y[a], self.yp[a], self.t[a], self.Pc[a]])

    def get_info(self):
        a = self.alive()
        x, xp, y, yp, t, Pc, m = (v[a] for v in (self.x, self.xp, self.y, self.yp, self.t, self.Pc, self.m))
        Pref = Pc[0]
        E = np.hypot(m, Pc)
        n = np.sqrt(xp**2 + yp**2 + 1e6)
        Px, Py, Pz = xp * Pc / n, yp * Pc / n, 1000 * Pc / n
        C = np.cov(np.vstack([x, xp, y, yp, t, 1000 * E / Pref]))
        return (C, np.linalg.det(C), np.linalg.det(C[:4, :4]), Px.mean(), Py.mean(), Pz.mean(), E.std(ddof=1),
                Pc.std(ddof=1), Px.std(ddof=1), Py.std(ddof=1), radii(np.hypot(x, y)), self.N[a].sum())


def main():
    M = bunch_matrix([1.0, 1.0, 1.0, 1.0, 3.0])
    cases = bunch_cases(hx.Bunch6d(M), NumpyBunch(M), M)
    print(f"{N} particles, {hx.cvar.number_of_threads} threads")
    print_ratios(cases)


if __name__ == "__main__":
    main()
