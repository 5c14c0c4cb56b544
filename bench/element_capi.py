"""Loads the C entries of element_capi.cpp, linked with the built core, and
keeps a beam of the library that a benchmark tracks through one element."""

import ctypes
import glob
import os
import subprocess
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

_SIGNATURES = {
    "set_threads": [ctypes.c_size_t],
    "beam_delete": [ctypes.c_void_p],
    "beam_assign": [ctypes.c_void_p, ctypes.c_void_p],
    "beam_rows": [ctypes.c_void_p, ctypes.c_void_p],
    "drift_element": [ctypes.c_void_p, ctypes.c_double, ctypes.c_size_t, ctypes.c_double],
    "quadrupole_element": [ctypes.c_void_p, ctypes.c_double, ctypes.c_double, ctypes.c_double, ctypes.c_size_t],
    "sbend_element": [ctypes.c_void_p, ctypes.c_double, ctypes.c_double, ctypes.c_double, ctypes.c_size_t],
    "drift_bunch": [ctypes.c_void_p, ctypes.c_double],
    "line_delete": [ctypes.c_void_p],
    "line_append": [ctypes.c_void_p, ctypes.c_double, ctypes.c_double, ctypes.c_double],
    "line_track": [ctypes.c_void_p, ctypes.c_void_p],
    "constant_field_element": [ctypes.c_void_p, ctypes.c_double, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                               ctypes.c_char_p],
    "beam_loading_delete": [ctypes.c_void_p],
    "beam_loading_literal_wake": [ctypes.c_void_p],
    "rf_fieldmap_1d_cint_element": [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                    ctypes.c_double, ctypes.c_double, ctypes.c_double, ctypes.c_double,
                                    ctypes.c_size_t, ctypes.c_char_p],
}


def core_library():
    """The core that the imported module was built with: beside it (a
    developer's build), or pip's (make build); else the newest. A core built
    with a sanitizer would not link here, nor measure the same code."""
    import _Halvex
    for d in (os.path.dirname(os.path.abspath(_Halvex.__file__)), os.path.join(ROOT, "build", "py")):
        if os.path.exists(os.path.join(d, "libhalvex_core.a")):
            return os.path.join(d, "libhalvex_core.a")
    cores = sorted(glob.glob(os.path.join(ROOT, "build", "*", "libhalvex_core.a")), key=os.path.getmtime)
    if not cores:
        raise SystemExit("build the library first (make build)")
    return cores[-1]


def compiled(source):
    """bench/<source>.cpp linked with the module's core, loaded."""
    core = core_library()
    out = os.path.join(tempfile.mkdtemp(), source + ".so")
    cmd = [os.environ.get("CXX", "g++"), "-std=c++20", "-O2", "-shared", "-fPIC", "-I", ROOT,
           os.path.join(HERE, source + ".cpp"), core, "-o", out,
           "-lgsl", "-lgslcblas", "-lfftw3_threads", "-lfftw3", "-lcurl", "-lz", "-lpthread"]
    subprocess.run(cmd, check=True)
    return ctypes.CDLL(out)


def library(threads):
    lib = compiled("element_capi")
    lib.beam_new.restype = ctypes.c_void_p
    lib.beam_new.argtypes = [ctypes.c_size_t, ctypes.c_void_p, ctypes.c_double]
    lib.beam_loading_new.restype = ctypes.c_void_p
    lib.beam_loading_new.argtypes = [ctypes.c_size_t, ctypes.c_double]
    lib.beam_loading_literal_wake.restype = ctypes.c_double
    lib.line_new.restype = ctypes.c_void_p
    for name, args in _SIGNATURES.items():
        getattr(lib, name).argtypes = args
    lib.constant_field_element.restype = ctypes.c_bool
    lib.rf_fieldmap_1d_cint_element.restype = ctypes.c_bool
    lib.set_threads(threads)
    return lib


class Beam:
    """A one-bunch beam of the library made from (N, 6) rows, restored from
    its source before every timed run."""

    def __init__(self, lib, rows, mass):
        self.lib = lib
        rows = np.ascontiguousarray(rows)
        self.n = len(rows)
        self.source = lib.beam_new(self.n, rows.ctypes.data, mass)
        self.handle = lib.beam_new(self.n, rows.ctypes.data, mass)
        self.out = np.empty((self.n, 6))

    def restore(self):
        self.lib.beam_assign(self.handle, self.source)

    def rows(self):
        self.lib.beam_rows(self.handle, self.out.ctypes.data)
        return self.out.copy()


def then_rows(action, rows):
    """A timed call that runs `action` and hands back `rows`, the reader of its
    result, so that the result is read only for the check before timing."""
    def run():
        action()
        return rows
    return run


def same_rows(a, b):
    """Two results handed back by then_rows agree to rounding."""
    import ratios

    return ratios.allclose(rtol=1e-9, atol=1e-9)(a(), b())
