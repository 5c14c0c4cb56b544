"""Bunch6dT operations on 1e6 alive particles against the least NumPy that
gives the same result (in-place column updates, one copy of the (N, 6) array,
the mean, centred covariance, determinants and twiss of an (N, 6) array), and
the conversion from a Bunch6d against the same formulas in NumPy."""

import sys

import ratios  # first: it sets the environment halvex starts in
from ratios import N, Case, allclose, bunch_cases, bunch_matrix, centred_covariance, twiss_of

import numpy as np  # noqa: E402

import halvex as hx  # noqa: E402


class NumpyBunchT:
    """The bunch as NumPy columns (X, Px, Y, Py, Z, Pz), moved in place by the library's formulas."""

    def __init__(self, M):
        self.M6 = np.ascontiguousarray(M[:, :6])
        self.m = M[:, 6].copy()
        self.r = [np.empty(N) for _ in range(3)]
        self.P = [np.empty(N) for _ in range(3)]
        self.lifetime = np.empty(N)
        self.restore()

    def restore(self):
        for k in range(3):
            np.copyto(self.r[k], self.M6[:, 2 * k])
            np.copyto(self.P[k], self.M6[:, 2 * k + 1])
        self.lifetime.fill(np.inf)

    def state(self):
        return np.column_stack([c for k in range(3) for c in (self.r[k], self.P[k])])

    def _energy(self):
        E = self.m * self.m
        for P in self.P:
            E += P * P
        return np.sqrt(E, out=E)

    def drift(self, dt):
        E = self._energy()
        for r, P in zip(self.r, self.P):
            r += P / E * dt
        self.lifetime -= dt * self.m / E

    def kick(self, F, dt):
        for k, P in enumerate(self.P):
            P += F[:, k] * dt / 1000

    def apply_force(self, F, dt):
        E = self._energy()
        V = [P / E for P in self.P]
        w = V[0] * F[:, 0] + V[1] * F[:, 1] + V[2] * F[:, 2]
        for k in range(3):
            a = (F[:, k] - V[k] * w) / (1000 * E)
            self.r[k] += (V[k] + 0.5 * a * dt) * dt
        self.lifetime -= dt * self.m / E
        self.kick(F, dt)

    def info(self):
        return centred_covariance(self.M6)


def same_info(info, theirs):
    mean, C = theirs
    m_ref = info_mass[0]
    e_x, _, _, e_y, _, _, e_z, _, _, e_4d, e_6d = twiss_of(C, 1000.0 / m_ref)
    ours = [info.mean_X, info.mean_Px, info.mean_Y, info.mean_Py, info.mean_Z, info.mean_Pz,
            info.emitt_x, info.emitt_y, info.emitt_z, info.emitt_4d, info.emitt_6d]
    return np.allclose(ours, list(mean) + [e_x, e_y, e_z, e_4d, e_6d], rtol=1e-9, atol=1e-12)


info_mass = []


def numpy_conversion(M, S):
    """Bunch6d columns (x xp y yp t Pc) to (X Px Y Py Z Pz t0) at the plane S."""
    k = M[:, 5] / np.sqrt(M[:, 1] * M[:, 1] + M[:, 3] * M[:, 3] + 1e6)
    out = np.empty((len(M), 7))
    out[:, 0], out[:, 2], out[:, 6] = M[:, 0], M[:, 2], M[:, 4]
    np.multiply(M[:, 1], k, out=out[:, 1])
    np.multiply(M[:, 3], k, out=out[:, 3])
    out[:, 4] = 1000 * S
    np.multiply(k, 1000, out=out[:, 5])
    return out


def cases():
    M = bunch_matrix([1.0, 0.1, 1.0, 0.1, 3.0])
    info_mass[:] = [M[0, 6]]
    space = np.ascontiguousarray(M[:, :9])
    space[:, 1] *= 10  # slopes in mrad
    b6 = hx.Bunch6d(space)
    force = np.tile([0.3, -0.2, 0.5], (N, 1))
    nb = NumpyBunchT(M)
    converted = Case("from Bunch6d", lambda: hx.Bunch6dT(b6, 1.0), lambda: numpy_conversion(space, 1.0), 2.0, 1.0,
                     same=lambda bt, theirs: allclose(1e-12, 1e-12)(bt.get_phase_space("%X %Px %Y %Py %Z %Pz %t0"),
                                                                  theirs))
    # The kick moves Px, Py (first cache line of the particle) and Pz (second),
    # reading both lines of 128 bytes where NumPy's columns hold the momenta
    # alone: bound by memory at one thread (1.37 to 1.42), not at all.
    return bunch_cases(hx.Bunch6dT(M[:, :8]), nb, nb.M6, force, same_info, kick_one=1.5) + [converted]


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
