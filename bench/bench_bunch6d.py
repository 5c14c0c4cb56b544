"""Bunch6d operations on 1e6 alive particles against the least NumPy that gives
the same result: in-place column updates for the moves, one copy of the
(N, 6) array for the phase-space exchange, and the mean, centred covariance,
determinants and twiss of an (N, 6) array for get_info."""

import sys

import ratios  # first: it sets the environment halvex starts in
from ratios import N, bunch_cases, bunch_matrix, centred_covariance, twiss_of

import numpy as np  # noqa: E402

import halvex as hx  # noqa: E402


class NumpyBunch:
    """The bunch as NumPy columns, moved in place by the library's formulas."""

    def __init__(self, M):
        self.M6 = np.ascontiguousarray(M[:, :6])
        self.m = M[:, 6].copy()
        self.columns = [np.empty(N) for _ in range(6)]
        self.lifetime = np.empty(N)
        Pc = self.M6[:, 5]
        self.bg = Pc[0] / self.m[0]
        self.X = self.M6.copy()  # (x, xp, y, yp, t, d) with d = 1000 E / P_ref
        self.X[:, 5] = 1000 * np.hypot(self.m, Pc) / Pc[0]
        self.restore()

    def restore(self):
        for k, c in enumerate(self.columns):
            np.copyto(c, self.M6[:, k])
        self.lifetime.fill(np.inf)

    def state(self):
        return np.column_stack(self.columns)

    def drift(self, L):
        x, xp, y, yp, t, Pc = self.columns
        E = np.hypot(self.m, Pc)
        l = xp * xp
        l += yp * yp
        l += 1e6
        np.sqrt(l, out=l)
        l *= L
        l /= np.abs(Pc) / E  # the path over beta
        x += xp * L
        y += yp * L
        t += l
        l *= self.m
        l /= E
        self.lifetime -= l

    def _step(self, F, D):
        x, xp, y, yp, t, Pc = self.columns
        E = np.hypot(self.m, Pc)
        n = np.sqrt(xp * xp + yp * yp + 1e6)
        Pz, Px, Py = 1000 * Pc / n, xp * Pc / n, yp * Pc / n
        bx, by, bz = Px / E, Py / E, Pz / E
        Fx, Fy, Fz = F[:, 0], F[:, 1], F[:, 2]
        bF = bx * Fx + by * Fy + bz * Fz
        A = 0.5 * (Fz - bz * bF) / (1000 * E)
        tau = 2 * D / (bz + np.sqrt(bz * bz + 4 * A * D))
        return E, bx, by, bF, tau, Px + Fx * tau / 1000, Py + Fy * tau / 1000, Pz + Fz * tau / 1000

    def _set_momentum(self, Px, Py, Pz):
        x, xp, y, yp, t, Pc = self.columns
        np.multiply(Px, 1000 / Pz, out=xp)
        np.multiply(Py, 1000 / Pz, out=yp)
        np.sqrt(Px * Px + Py * Py + Pz * Pz, out=Pc)

    def kick(self, F, ds):
        *_, Px, Py, Pz = self._step(F, 1000 * ds)
        self._set_momentum(Px, Py, Pz)

    def apply_force(self, F, ds):
        x, xp, y, yp, t, Pc = self.columns
        h = ds / 1000
        E, bx, by, bF, tau, Px, Py, Pz = self._step(F, 1000 * h)
        tau2 = tau * tau
        x += 0.5 * (F[:, 0] - bx * bF) / (1000 * E) * tau2 + xp * h
        y += 0.5 * (F[:, 1] - by * bF) / (1000 * E) * tau2 + yp * h
        t += tau
        self.lifetime -= tau * self.m / E
        self._set_momentum(Px, Py, Pz)

    def info(self):
        mean, C = centred_covariance(self.X)
        return mean, twiss_of(C, self.bg)


def same_info(info, theirs):
    mean, twiss = theirs
    e_x, e_y, e_z, e_4d, e_6d = twiss[0], twiss[3], twiss[6], twiss[9], twiss[10]
    ours = [info.mean_x, info.mean_xp, info.mean_y, info.mean_yp, info.mean_t,
            info.emitt_x, info.emitt_y, info.emitt_z, info.emitt_4d, info.emitt_6d]
    return np.allclose(ours, list(mean[:5]) + [e_x, e_y, e_z, e_4d, e_6d], rtol=1e-9, atol=1e-12)


def cases():
    M = bunch_matrix([1.0, 1.0, 1.0, 1.0, 3.0])
    force = np.tile([0.3, -0.2, 0.5], (N, 1))
    nb = NumpyBunch(M)
    return bunch_cases(hx.Bunch6d(M), nb, nb.M6, force, same_info)


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
