"""BeamLoading compute_force on 1e6 particles (short-range and steady terms of
the steady form) against NumPy doing the same work on the same bunch:
numpy.bincount deposit, scipy.signal.fftconvolve with the sampled wake and
numpy.interp read-back, plus the steady gradient times cos(phi). Then the
wake-function set-up of an 84-cell structure (stencil sums) against the
literal bicubic loops (C entries of element_capi.cpp), for information."""

import sys

import ratios  # first: it sets the environment halvex starts in
from ratios import N

import numpy as np  # noqa: E402
from scipy.signal import fftconvolve  # noqa: E402

import _Halvex  # noqa: E402
import halvex as hx  # noqa: E402

PC = 6241509.0744607635
NBINS = 1023
F_RF = 3e9
OMEGA = 2 * np.pi * F_RF / 2.99792458e11
Z = 500.0  # mm, kick position


def cases():
    rng = np.random.default_rng(1)
    M = np.zeros((N, 9))
    M[:, 4] = rng.normal(0, 1, N)
    M[:, 5] = 1e4
    M[:, 6] = 938.272
    M[:, 7] = 1.0
    M[:, 8] = 1e4
    bunch = hx.Bunch6d(M)
    bl = hx.BeamLoading(30, F_RF, 2 * np.pi / 3, np.array([1e4]), np.array([5e7]), np.array([0.02]),
                        1e9, 1.0, F_RF, NBINS)
    W = np.asarray(bl.get_wake_function()).ravel()
    Gs = np.asarray(bl.get_G_steady()).ravel()
    dz = bl.get_dt()
    t, Q, q = M[:, 4], M[:, 7], M[:, 7] * M[:, 8] / PC

    def reference():
        t0 = t.min()
        span = t.max() - t0
        v = (t - t0) * (NBINS / span)
        i = v.astype(np.int64)
        f = v - i
        p = np.bincount(i, q * (1 - f), NBINS + 2) + np.bincount(i + 1, q * f, NBINS + 2)
        w = np.interp(np.minimum(np.arange(NBINS + 1) * span / NBINS / dz, W.size - 1), np.arange(W.size), W)
        V = fftconvolve(p[:NBINS + 1], w)[:NBINS + 1]
        S = np.interp(Z / dz, np.arange(Gs.size), Gs)
        Fz = Q * S * np.cos(OMEGA * (t - t.mean())) / 1e6 - Q * np.interp(v, np.arange(NBINS + 1), V) / 1e6
        zero = np.zeros_like(Fz)
        return np.column_stack((zero, zero, Fz))  # the same (N, 3) force matrix

    def ours():
        return _Halvex.CollectiveEffect_compute_force(bl, bunch, Z, 0.0)[0]

    def close(a, b):
        return np.allclose(a, b, rtol=1e-9, atol=1e-9 * np.abs(b).max())

    from element_capi import library

    lib = library(1)
    kept = lib.beam_loading_new(84, 0.05)

    def setup_stencil():
        lib.beam_loading_delete(lib.beam_loading_new(84, 0.05))

    def setup_literal():
        lib.beam_loading_literal_wake(kept)

    return [ratios.Case("BeamLoading compute_force, 1e6 particles", ours, reference, 1.0, 1.0, same=close),
            ratios.Case("84-cell wake set-up, stencil vs literal bicubic loops", setup_stencil, setup_literal,
                        None, None, repeat=3)]


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
