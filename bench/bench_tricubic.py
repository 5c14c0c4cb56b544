#!/usr/bin/env python3
"""Tricubic value plus gradient per point on a 64^3 mesh, against SciPy's
map_coordinates(order=3, prefilter=False) computing the value alone on the
same data padded with the phantom end nodes. Both run on one thread whatever
number_of_threads is (the mesh code is called point by point), so the two
thread counts show the same comparison. Target: a ratio of at most 1.
"""
import ctypes
import os
import subprocess
import sys
import tempfile

import ratios  # first: it sets the environment halvex starts in
from ratios import Case, allclose

import numpy as np  # noqa: E402
from scipy import ndimage  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
N = ratios.scaled(64, 8)
POINTS = ratios.scaled(400_000, 1_000)
REPEATS = 5


def build_library(workdir):
    """Compile the C entry to the mesh code with the library's own flags."""
    out = os.path.join(workdir, "libtricubic_bench.so")
    cmd = [os.environ.get("CXX", "g++"), "-std=c++20", "-O2", "-shared", "-fPIC", "-I", ROOT,
           os.path.join(HERE, "tricubic_capi.cpp"), "-o", out]
    subprocess.run(cmd, check=True)
    lib = ctypes.CDLL(out)
    lib.tricubic_new.restype = ctypes.c_void_p
    lib.tricubic_new.argtypes = [ctypes.c_size_t] * 3 + [ctypes.c_void_p]
    lib.tricubic_delete.argtypes = [ctypes.c_void_p]
    for f in (lib.tricubic_value_gradient, lib.tricubic_value):
        f.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p]
    return lib


def pad_with_phantoms(q):
    """One phantom node beyond each end of every axis: 2 q(0) - q(1), 2 q(n-1) - q(n-2)."""
    for axis in range(q.ndim):
        first = 2 * np.take(q, [0], axis) - np.take(q, [1], axis)
        last = 2 * np.take(q, [-1], axis) - np.take(q, [-2], axis)
        q = np.concatenate([first, q, last], axis=axis)
    return q


_workdir = tempfile.TemporaryDirectory()


def cases():
    rng = np.random.default_rng(1)
    q = np.ascontiguousarray(rng.standard_normal((N, N, N)))
    xyz = np.ascontiguousarray(rng.uniform(0.0, N - 1.0, size=(POINTS, 3)))
    padded = pad_with_phantoms(q)
    # SciPy's coordinates are shifted by the phantom layer; it wants (3, points).
    coords = np.ascontiguousarray((xyz + 1.0).T)
    lib = build_library(_workdir.name)
    mesh = lib.tricubic_new(N, N, N, q.ctypes.data)  # lives as long as the run
    out = np.empty((POINTS, 4))

    def ours():
        lib.tricubic_value_gradient(mesh, POINTS, xyz.ctypes.data, out.ctypes.data)
        return out[:, 0]

    def scipy_value():
        return ndimage.map_coordinates(padded, coords, order=3, prefilter=False, mode="nearest")

    # Same spline: the values must agree before the timings mean anything.
    return [Case(f"tricubic {N}^3 value + gradient, {POINTS} points", ours, scipy_value, 1.0, 1.0,
                 same=allclose(0.0, 1e-12), repeat=REPEATS)]


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
