#!/usr/bin/env python3
"""Tricubic value plus gradient per point on a 64^3 mesh, against SciPy's
map_coordinates(order=3, prefilter=False) computing the value alone on the
same data padded with the phantom end nodes, both on one thread in this run.

Prints the time per point of each and the ratio; the target is a ratio
(ours / SciPy) of at most 1. Not part of the test pass/fail.
"""
import ctypes
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy import ndimage

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
N = 64
POINTS = 400_000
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


def best_time(f):
    best = float("inf")
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    rng = np.random.default_rng(1)
    q = np.ascontiguousarray(rng.standard_normal((N, N, N)))
    xyz = np.ascontiguousarray(rng.uniform(0.0, N - 1.0, size=(POINTS, 3)))
    padded = pad_with_phantoms(q)
    # SciPy's coordinates are shifted by the phantom layer; it wants (3, points).
    coords = np.ascontiguousarray((xyz + 1.0).T)

    with tempfile.TemporaryDirectory() as workdir:
        lib = build_library(workdir)
        mesh = lib.tricubic_new(N, N, N, q.ctypes.data)
        try:
            out = np.empty((POINTS, 4))
            values = np.empty(POINTS)

            def ours():
                lib.tricubic_value_gradient(mesh, POINTS, xyz.ctypes.data, out.ctypes.data)

            def scipy_value():
                return ndimage.map_coordinates(padded, coords, order=3, prefilter=False, mode="nearest")

            # Same spline: the values must agree before the timings mean anything.
            lib.tricubic_value(mesh, POINTS, xyz.ctypes.data, values.ctypes.data)
            ours()
            reference = scipy_value()
            diff = max(np.max(np.abs(values - reference)), np.max(np.abs(out[:, 0] - reference)))
            if diff > 1e-12:
                print(f"values differ from SciPy by {diff:g}", file=sys.stderr)
                return 1

            t_ours = best_time(ours)
            t_scipy = best_time(scipy_value)
        finally:
            lib.tricubic_delete(mesh)

    per_ours = t_ours / POINTS * 1e9
    per_scipy = t_scipy / POINTS * 1e9
    ratio = t_ours / t_scipy
    print(f"tricubic {N}^3, {POINTS} points, one thread")
    print(f"  value + gradient (Halvex): {per_ours:8.1f} ns/point")
    print(f"  value alone (SciPy):       {per_scipy:8.1f} ns/point")
    print(f"  ratio: {ratio:.3f} (target <= 1) {'met' if ratio <= 1.0 else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
