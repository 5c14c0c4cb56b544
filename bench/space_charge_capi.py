"""Loads the C entries of space_charge_capi.cpp, linked with the built core."""

import ctypes

from element_capi import compiled

_SIGNATURES = {
    "set_threads": ([ctypes.c_size_t], None),
    "convolutions_new": ([ctypes.c_size_t, ctypes.c_double, ctypes.c_void_p], ctypes.c_void_p),
    "convolutions_delete": ([ctypes.c_void_p], None),
    "convolutions_run": ([ctypes.c_void_p], None),
    "convolutions_result": ([ctypes.c_void_p, ctypes.c_void_p], None),
    "convolutions_green": ([ctypes.c_void_p, ctypes.c_void_p], None),
    "bare_new": ([ctypes.c_size_t, ctypes.c_void_p], ctypes.c_void_p),
    "bare_delete": ([ctypes.c_void_p], None),
    "bare_run": ([ctypes.c_void_p], None),
    "bare_result": ([ctypes.c_void_p, ctypes.c_void_p], None),
}


def library(threads):
    lib = compiled("space_charge_capi")
    for name, (args, result) in _SIGNATURES.items():
        getattr(lib, name).argtypes = args
        getattr(lib, name).restype = result
    lib.set_threads(threads)
    return lib
