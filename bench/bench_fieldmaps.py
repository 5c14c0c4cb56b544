#!/usr/bin/env python3
"""The field of a 64^3 static magnetic map per point (B from the tricubic
derivatives of PhiM and A, all four in one stencil pass), through the element's
point-set get_field, against SciPy's map_coordinates(order=3, prefilter=False)
giving the values of three field components on the same grid (three calls).
The two do different sums on the same stencil, so no results are compared.
Target: at least as fast per point at one thread; at all threads the map's
point loop runs in parallel and SciPy's does not.
"""
import sys

import ratios  # first: it sets the environment halvex starts in
from ratios import Case

import numpy as np  # noqa: E402
from scipy import ndimage  # noqa: E402

import halvex as hx  # noqa: E402

N = ratios.scaled(64, 8)
POINTS = ratios.scaled(200_000, 1_000)
H = 0.002  # m


def cases():
    rng = np.random.default_rng(1)
    meshes = [np.ascontiguousarray(rng.standard_normal((N, N, N))) for _ in range(4)]
    m = hx.Static_Magnetic_FieldMap(*meshes, 0.0, 0.0, H, H, H)
    g = rng.uniform(0.0, N - 1.0, size=(POINTS, 3))
    xyz = [np.ascontiguousarray(g[:, k] * H * 1000.0) for k in range(3)]  # mm
    t = np.zeros(1)
    coords = np.ascontiguousarray(g.T)

    def ours():
        return m.get_field(xyz[0], xyz[1], xyz[2], t)[1]

    def three_components():
        return [ndimage.map_coordinates(q, coords, order=3, prefilter=False, mode="nearest") for q in meshes[:3]]

    return [Case(f"static magnetic map {N}^3 get_field, {POINTS} points", ours, three_components, 1.0, 1.0,
                 repeat=5)]


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
