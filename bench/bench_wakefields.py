"""Tabulated wakefield forces on 1e6 particles (1023 bins) against NumPy doing
the same work on the same bunch: linear deposit with numpy.bincount,
scipy.signal.fftconvolve of the binned profiles with the sampled wakes, and
numpy.interp read-back. Then the convolution alone (a two-particle bunch, so
the grid and the transforms are all the work) against numpy.convolve and
fftconvolve of the three profiles."""

import sys

import ratios  # first: it sets the environment halvex starts in
from ratios import N

import numpy as np  # noqa: E402
from scipy.signal import fftconvolve  # noqa: E402

import _Halvex  # noqa: E402
import halvex as hx  # noqa: E402

PC = 6241509.0744607635
NBINS = 1023
HZ = 1e-5  # m


def bunch_columns(n, rng):
    M = np.zeros((n, 9))
    M[:, 0] = rng.normal(0, 1, n)
    M[:, 2] = rng.normal(0, 1, n)
    M[:, 4] = rng.normal(0, 1, n)  # c t, mm
    M[:, 5] = 1e4
    M[:, 6] = 0.511
    M[:, 7] = -1.0
    M[:, 8] = 1e4
    return M


class NumpyWake:
    def __init__(self, M, Wt, Wl):
        self.t, self.x, self.y = M[:, 4].copy(), M[:, 0].copy(), M[:, 2].copy()
        self.Q, self.q = M[:, 7].copy(), M[:, 7] * M[:, 8] / PC
        self.Wt, self.Wl = Wt, Wl

    def forces(self, convolve=fftconvolve):
        t0 = self.t.min()
        span = self.t.max() - t0
        v = (self.t - t0) * (NBINS / span)
        i = v.astype(np.int64)
        f = v - i
        n = NBINS + 2
        profiles = []
        for val in (self.q, self.q * self.x, self.q * self.y):
            p = np.bincount(i, val * (1 - f), n)
            p += np.bincount(i + 1, val * f, n)
            profiles.append(p[:NBINS + 1])
        s = np.arange(NBINS + 1) * (span / NBINS / 1000.0 / HZ)
        nodes = np.arange(len(self.Wt))
        wt = np.interp(s, nodes, self.Wt, right=0.0)
        wl = np.interp(s, np.arange(len(self.Wl)), self.Wl, right=0.0)
        grid = np.arange(NBINS + 1)
        V = [convolve(profiles[k], w)[:NBINS + 1] for k, w in ((1, wt), (2, wt), (0, wl))]
        scale = -self.Q / 1e6
        return np.column_stack([np.interp(v, grid, Vk) * scale for Vk in V])


def cases():
    rng = np.random.default_rng(1)
    M = bunch_columns(N, rng)
    Wt = np.cumsum(rng.uniform(-1, 1, 600))
    Wl = np.exp(-np.arange(600) / 200.0)
    wake = hx.Wakefield_1d(Wt, Wl, HZ, NBINS)
    bunch = hx.Bunch6d(M)
    ref = NumpyWake(M, Wt, Wl)

    pair = bunch_columns(2, rng)
    pair[:, 4] = [0.0, 1.0]
    two = hx.Bunch6d(pair)
    ref_pair = NumpyWake(pair, Wt, Wl)

    def ours():
        return _Halvex.CollectiveEffect_compute_force(wake, bunch, 0.0, 0.0)[0]

    def ours_pair():
        return _Halvex.CollectiveEffect_compute_force(wake, two, 0.0, 0.0)[0]

    def close(a, b):
        return np.allclose(a, b, rtol=1e-9, atol=1e-12 * np.abs(b).max())

    return [
        ratios.Case("Wakefield_1d compute_force, 1e6 particles", ours, ref.forces, None, 1.0, same=close),
        ratios.Case("convolution alone vs fftconvolve", ours_pair, ref_pair.forces, None, 1.0, same=close),
        ratios.Case("convolution alone vs numpy.convolve", ours_pair, lambda: ref_pair.forces(np.convolve),
                    None, 1.0, same=close),
    ]


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
