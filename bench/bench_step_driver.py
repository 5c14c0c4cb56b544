"""A drift through the element step driver against the bunch's own drift and
the least NumPy drift, 1e6 particles: the driver's cost over the map itself,
and how it grows with the number of steps."""

import ctypes
import glob
import os
import subprocess
import sys
import tempfile

import ratios  # first: it sets the environment halvex starts in
from ratios import Case, N, allclose

import numpy as np  # noqa: E402

import _Halvex  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
L = 1.5  # m


def library():
    """The C entries of step_driver_capi.cpp linked with the built core."""
    cores = sorted(glob.glob(os.path.join(ROOT, "build", "*", "libhalvex_core.a")), key=os.path.getmtime)
    if not cores:
        raise SystemExit("build the library first (make build)")
    out = os.path.join(tempfile.mkdtemp(), "step_driver_capi.so")
    cmd = [os.environ.get("CXX", "g++"), "-std=c++20", "-O2", "-shared", "-fPIC", "-I", ROOT,
           os.path.join(HERE, "step_driver_capi.cpp"), cores[-1], "-o", out,
           "-lgsl", "-lgslcblas", "-lfftw3_threads", "-lfftw3", "-lcurl", "-lpthread"]
    subprocess.run(cmd, check=True)
    lib = ctypes.CDLL(out)
    lib.beam_new.restype = ctypes.c_void_p
    lib.beam_new.argtypes = [ctypes.c_size_t, ctypes.c_void_p, ctypes.c_double]
    for f in (lib.beam_delete,):
        f.argtypes = [ctypes.c_void_p]
    lib.beam_assign.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    lib.beam_rows.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    lib.drift_element.argtypes = [ctypes.c_void_p, ctypes.c_double, ctypes.c_size_t]
    lib.drift_bunch.argtypes = [ctypes.c_void_p, ctypes.c_double]
    lib.set_threads.argtypes = [ctypes.c_size_t]
    return lib


def cases():
    lib = library()
    lib.set_threads(_Halvex.cvar.number_of_threads)
    M = ratios.bunch_matrix([1.0, 1.0, 1.0, 1.0, 3.0])
    rows = np.ascontiguousarray(M[:, :6])
    mass = M[0, 6]
    source = lib.beam_new(N, rows.ctypes.data, mass)
    beam = lib.beam_new(N, rows.ctypes.data, mass)
    out = np.empty((N, 6))

    def restore():
        lib.beam_assign(beam, source)

    def rows_of():
        lib.beam_rows(beam, out.ctypes.data)
        return out.copy()

    def through_driver(steps):
        def run():
            lib.drift_element(beam, L, steps)
            return rows_of
        return run

    def own_drift():
        lib.drift_bunch(beam, L)
        return rows_of

    # The least NumPy drift: positions by the slopes, time by the path over beta.
    cols = [np.empty(N) for _ in range(6)]
    m = np.full(N, mass)

    def restore_numpy():
        for k, c in enumerate(cols):
            np.copyto(c, rows[:, k])

    def numpy_drift():
        x, xp, y, yp, t, Pc = cols
        x += xp * L
        y += yp * L
        path = np.sqrt(xp * xp + yp * yp + 1e6)
        path *= L
        path *= np.hypot(m, Pc) / np.abs(Pc)
        t += path
        return lambda: np.column_stack(cols)

    def same(a, b):
        return allclose(rtol=1e-12, atol=1e-9)(a(), b())

    def one_step_100_times():
        for _ in range(100):
            lib.drift_element(beam, L / 100, 1)
        return rows_of

    return [
        Case("driver 1 step / bunch drift", through_driver(1), own_drift, None, 1.2, same, restore, restore),
        Case("driver 1 step / NumPy drift", through_driver(1), numpy_drift, None, None, same, restore,
             restore_numpy),
        Case("driver 10 steps / bunch drift", through_driver(10), own_drift, None, None, same, restore, restore),
        Case("driver 100 steps / 100 x 1 step", through_driver(100), one_step_100_times, None, 1.0, same,
             restore, restore, repeat=3),
    ]


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
