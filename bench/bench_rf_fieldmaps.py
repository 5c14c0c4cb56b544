#!/usr/bin/env python3
"""Field queries of a 64^3 complex RF map at 1e6 random points through the
point-set get_field: the linear map against SciPy's map_coordinates(order=1)
and the cubic map against map_coordinates(order=3, prefilter=False) on the
phantom-padded data, each on the real and imaginary parts of the six
components (the real parts are the fields at t = 0, checked against ours
before timing). Target: at least 5 times faster with the machine's threads.
Smoothing the 64^3 map against the mirror-extended NumPy FFT: at most as
slow.
"""
import sys

import ratios  # first: it sets the environment halvex starts in
from ratios import Case

import numpy as np  # noqa: E402
from scipy import ndimage  # noqa: E402

import halvex as hx  # noqa: E402

N = ratios.scaled(64, 16)
POINTS = ratios.scaled(1_000_000, 2_000)
H = 0.001  # m


def mirror_fft_smooth(a, s):
    n1, n2, n3 = a.shape
    w = np.zeros((2 * n1, 2 * n2, 2 * n3), complex)
    w[:n1, :n2, :n3] = a
    w[n1:] = w[:n1][::-1]
    w[:, n2:] = w[:, :n2][:, ::-1]
    w[:, :, n3:] = w[:, :, :n3][:, :, ::-1]
    i = np.minimum(np.arange(2 * n1), 2 * n1 - np.arange(2 * n1)) / s
    i[n1] = np.inf  # never written in the library's kernel
    g = np.exp(-(i[:, None, None] ** 2 + i[None, :, None] ** 2 + i[None, None, :] ** 2))
    g /= g.sum()
    return np.fft.ifftn(np.fft.fftn(w) * np.fft.fftn(g))[:n1, :n2, :n3]


def cases():
    rng = np.random.default_rng(1)
    comps = [rng.standard_normal((N, N, N)) + 1j * rng.standard_normal((N, N, N)) for _ in range(6)]
    lin = hx.RF_FieldMap(*comps, 0.0, 0.0, H, H, H, -1.0, 0.0, 0.0)
    cub = hx.RF_FieldMap_CINT(*comps, 0.0, 0.0, H, H, H, -1.0, 0.0, 0.0)
    g = rng.uniform(0.0, N - 1.0, size=(POINTS, 3))
    xyz = [np.ascontiguousarray(g[:, k] * H * 1000.0) for k in range(3)]  # mm
    t = np.zeros(1)
    parts = []
    padded = []
    for c in comps:
        parts += [np.ascontiguousarray(c.real), np.ascontiguousarray(c.imag)]
        p = np.pad(c, 1, mode="reflect", reflect_type="odd")  # phantom nodes 2 q0 - q1
        padded += [np.ascontiguousarray(p.real), np.ascontiguousarray(p.imag)]
    nodes = np.ascontiguousarray(g.T)
    coords = np.ascontiguousarray(g.T + 1.0)

    def real_parts(ours, theirs):
        """get_field's (E, B) at t = 0 against the interpolated real parts."""
        fields = np.hstack([np.asarray(ours[0]), np.asarray(ours[1])])
        return np.allclose(fields, np.column_stack(theirs[0::2]), rtol=1e-9, atol=1e-9)
    smooth_map = hx.RF_FieldMap(*comps, 0.0, 0.0, H, H, H, -1.0, 0.0, 0.0)

    return [
        Case(f"linear RF map {N}^3 get_field, {POINTS} points", lambda: lin.get_field(*xyz, t),
             lambda: [ndimage.map_coordinates(p, nodes, order=1) for p in parts], None, 0.2, same=real_parts,
             repeat=3),
        Case(f"cubic RF map {N}^3 get_field, {POINTS} points", lambda: cub.get_field(*xyz, t),
             lambda: [ndimage.map_coordinates(p, coords, order=3, prefilter=False) for p in padded], None, 0.2,
             same=real_parts, repeat=3),
        Case(f"smoothing a {N}^3 RF map (six components)", lambda: smooth_map.set_smooth(1.5),
             lambda: [mirror_fft_smooth(c, 1.5) for c in comps], None, 1.0, repeat=3),
    ]


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
