"""The static field maps, undulators and toroidal harmonics refuse a number
that can only give garbage (no field, a NaN field, every particle lost) where
it is given, in the name of the class the user called, and stay as they
were; what has a meaning is taken and tracks with finite numbers."""
import math

import numpy as np
import pytest

import halvex as hx
from parameter_refusals import assert_kept_and_finite, assert_refused_and_unchanged

NAN, INF = math.nan, math.inf
MP = 938.272088  # MeV/c^2
PC = 100.0  # MeV/c
M = np.array([[0.0, 0.0, 0.0, 0.0, 0.0, PC], [1.0, 0.4, -0.5, 0.2, 0.0, PC], [-0.8, -0.3, 0.6, -0.1, 0.0, PC]])
POINTS = np.array([[0.0, 0.0, 5.0], [0.4, -0.3, 20.0], [-0.2, 0.5, 70.0]])  # mm

PROFILE = 0.2 * np.sin(np.linspace(0.0, np.pi, 11))  # T, 11 nodes
GRID = (np.zeros((5, 5, 11)), np.zeros((5, 5, 11)), np.full((5, 5, 11), 0.1))  # T or V/m
GEOMETRY = (-0.002, -0.002, 0.001, 0.001, 0.01)  # x0, y0, hx, hy, hz in m


def with_node(mesh, index, value):
    m = np.array(mesh, dtype=float)
    m[index] = value
    return m


def on_axis(cls=hx.Static_Magnetic_FieldMap_1d, profile=PROFILE):
    return cls(profile, 0.01)


def cylindrical(cls=hx.Static_Magnetic_FieldMap_2d):
    return cls(np.zeros((11, 5)), np.tile(PROFILE[:, None], (1, 5)), 0.001, 0.01)


def magnetic(*fields):
    return hx.Static_Magnetic_FieldMap(*(fields or GRID), *GEOMETRY)


def electric():
    return hx.Static_Electric_FieldMap(GRID[0], GRID[1], GRID[2] * 1e4, *GEOMETRY)


def torus():
    h = hx.ToroidalHarmonics(1.0, 0.3)
    h.set_length(0.1)
    h.set_Mcc(np.array([[1e3, 2e2]]))
    h.M00 = 50.0
    return h


def tracked(element):
    line = hx.Lattice()
    line.append(element)
    return line.track(hx.Bunch6d(MP, 1.0, 1.0, M)).get_phase_space("%x %xp %y %yp %t %Pc")


def field(element):
    E, B = element.get_field(*(POINTS[:, k].copy() for k in range(3)), np.zeros(len(POINTS)))
    return np.hstack([np.asarray(E), np.asarray(B)])


def called(method, *args):
    return lambda e: getattr(e, method)(*args)


# (what the user builds, a call that refuses, its message); None: a construction.
REFUSED = [
    (None, lambda: hx.Static_Magnetic_FieldMap_1d(PROFILE, 0.0),
     "Static_Magnetic_FieldMap_1d: the hz (0 m) must be finite and above 0"),
    (None, lambda: hx.Static_Magnetic_FieldMap_1d_CINT(PROFILE, 0.01, NAN),
     "Static_Magnetic_FieldMap_1d_CINT: the length (nan m) must be finite"),
    (None, lambda: on_axis(profile=with_node(PROFILE, 3, INF)),
     "Static_Magnetic_FieldMap_1d: the Bz node 3 (inf T) must be finite, or NaN where no field is known"),
    # no field, and a length to the last node plane of minus one step
    (None, lambda: hx.Static_Magnetic_FieldMap_1d(np.zeros(0), 0.01),
     "Static_Magnetic_FieldMap_1d: the Bz (0 nodes) must hold at least one node"),
    (None, lambda: hx.Static_Magnetic_FieldMap_1d_CINT(np.zeros(0), 0.01, 0.1),
     "Static_Magnetic_FieldMap_1d_CINT: the Bz (0 nodes) must hold at least one node"),
    (None, lambda: hx.Static_Magnetic_FieldMap_2d(np.zeros((0, 5)), np.zeros((0, 5)), 0.001, 0.01),
     "Static_Magnetic_FieldMap_2d: the Br (0 nodes) must hold at least one node"),
    (None, lambda: hx.Static_Magnetic_FieldMap_2d_CINT(np.zeros((11, 0)), np.zeros((11, 0)), 0.001, 0.01, 0.1),
     "Static_Magnetic_FieldMap_2d_CINT: the Br (0 nodes) must hold at least one node"),
    (on_axis, called("set_smooth", NAN), "Static_Magnetic_FieldMap_1d: the smooth (nan node steps) must be finite"),
    (on_axis, called("set_hz", -1.0), "Static_Magnetic_FieldMap_1d: the hz (-1 m) must be finite and above 0"),
    # kept in mm, 1e308 m is an infinite window
    (on_axis, called("set_length", 1e308), "Static_Magnetic_FieldMap_1d: the length (1e+308 m) must be finite"),
    (on_axis, called("set_z1", INF), "Static_Magnetic_FieldMap_1d: the z1 (inf m) must be finite"),
    (on_axis, called("set_static_Bfield", 0.0, NAN, 0.0),
     "Static_Magnetic_FieldMap_1d: the static magnetic field (0, nan, 0 T) must be finite"),
    (None, lambda: hx.Static_Magnetic_FieldMap_2d(np.zeros((11, 5)), np.ones((11, 5)), NAN, 0.01),
     "Static_Magnetic_FieldMap_2d: the hr (nan m) must be finite and above 0"),
    (lambda: cylindrical(hx.Static_Magnetic_FieldMap_2d_CINT), called("set_hr", 0.0),
     "Static_Magnetic_FieldMap_2d_CINT: the hr (0 m) must be finite and above 0"),
    (cylindrical, called("set_z0", -INF), "Static_Magnetic_FieldMap_2d: the z0 (-inf m) must be finite"),
    (None, lambda: hx.Static_Magnetic_FieldMap(*GRID, -0.002, -0.002, 0.001, NAN, 0.01),
     "Static_Magnetic_FieldMap: the hy (nan m) must be finite and above 0"),
    (None, lambda: hx.Static_Magnetic_FieldMap(*GRID, *GEOMETRY, -1.0, NAN),
     "Static_Magnetic_FieldMap: the cutoff (nan) must be finite"),
    (None, lambda: hx.Static_Magnetic_FieldMap(GRID[0], GRID[1], with_node(GRID[2], (0, 0, 0), -INF),
                                               GRID[0], *GEOMETRY),
     "Static_Magnetic_FieldMap: the Az node 0 (-inf mT mm) must be finite, or NaN where no field is known"),
    (magnetic, called("set_hz", 0.0), "Static_Magnetic_FieldMap: the hz (0 m) must be finite and above 0"),
    (magnetic, called("set_Bx_By_Bz", *GRID[:2], with_node(GRID[2], (1, 0, 0), INF)),
     "Static_Magnetic_FieldMap: the Bz node 55 (inf T) must be finite, or NaN where no field is known"),
    (None, lambda: hx.Static_Electric_FieldMap(GRID[2], NAN),
     "Static_Electric_FieldMap: the x0 (nan m) must be finite"),
    (electric, called("set_x0", INF), "Static_Electric_FieldMap: the x0 (inf m) must be finite"),
    # kept in mm: a step of 1e308 m is an infinite one, and the solve's field NaN
    (None, lambda: hx.Static_Electric_FieldMap(*GRID, -0.002, -0.002, 1e308, 0.001, 0.01),
     "Static_Electric_FieldMap: the hx (1e+308 m) must be finite and above 0"),
    # the solve mixes every sample into every node: a NaN one too
    (electric, called("set_Ex_Ey_Ez", with_node(GRID[0], (0, 0, 1), NAN), *GRID[1:]),
     "Static_Electric_FieldMap: the Ex node 1 (nan V/m) must be finite"),
    (None, lambda: hx.Undulator(NAN, 1.0, 5.0), "Undulator: the lambda_u (nan m) must be finite and above 0"),
    (None, lambda: hx.Undulator(0.02, INF, 5.0), "Undulator: the K (inf) must be finite"),
    # a NaN count of periods made a NaN length and a failed track
    (None, lambda: hx.Undulator(0.02, 1.0, NAN),
     "Undulator: the N (nan periods) must be finite, not below 0 and at most 214748364"),
    (None, lambda: hx.Undulator(0.02, 1.0, 1e308),
     "Undulator: the N (1e+308 periods) must be finite, not below 0 and at most 214748364"),
    (None, lambda: hx.Undulator(0.02, 1.0, 5.0, -INF), "Undulator: the kx2 (-inf 1/m^2) must be finite"),
    # an element of infinite length: its track never ended
    (None, lambda: hx.Undulator(1e308, 1.0, 5.0), "Undulator: the lambda_u (1e+308 m) must be small enough to keep the length lambda_u N finite"),
    (None, lambda: hx.ToroidalHarmonics(0.0, 0.0), "ToroidalHarmonics: the R (0 m) must be finite and above 0"),
    (None, lambda: hx.ToroidalHarmonics(1e308, 0.0), "ToroidalHarmonics: the R (1e+308 m) must be finite and above 0"),
    (None, lambda: hx.ToroidalHarmonics(1.0, -1.0),
     "ToroidalHarmonics: the r (-1 m) must be finite and below R in magnitude"),
    (torus, called("set_Mcc", np.array([[1.0, NAN]])), "ToroidalHarmonics: the Mcc[0][1] (nan A) must be finite"),
    (torus, lambda h: setattr(h, "M00", INF), "ToroidalHarmonics: the M00 (inf A) must be finite"),
]


@pytest.mark.parametrize("make, refused, message", REFUSED, ids=[c[2].split(" must ")[0] for c in REFUSED])
def test_a_number_that_can_only_give_garbage_is_refused_and_changes_nothing(make, refused, message):
    assert_refused_and_unchanged(make, refused, message, field, tracked)


def after(element, method, *args):
    getattr(element, method)(*args)
    return element


def smoothed(w):
    return after(on_axis(hx.Static_Magnetic_FieldMap_1d_CINT), "set_smooth", w)


# (what the user builds, what it means; None: only finite tracking)
KEPT = [
    # only the square of the width enters the Gaussian
    (lambda: smoothed(-1.5), lambda: smoothed(1.5)),
    # a length below 0 reaches the last node plane, as the default does
    (lambda: hx.Static_Magnetic_FieldMap_1d(PROFILE, 0.01, -1.0), on_axis),
    # a NaN node marks where no field is known: a particle there is lost
    (lambda: magnetic(GRID[0], GRID[1], with_node(GRID[2], (4, 4, 10), NAN)), None),
    # an entrance before the first node plane: no field until it
    (lambda: after(cylindrical(), "set_z0", -0.01), None),
    # a cutoff of 0 or below solves by boundary sums
    (lambda: hx.Static_Magnetic_FieldMap(*GRID, *GEOMETRY, -1.0, -1.0), None),
    (lambda: hx.Undulator(0.02, 0.0, 0.0), None),  # no period: a thin nothing
    (lambda: hx.Undulator(0.02, -1.0, 5.0, -4.0), None),  # a reversed field, cosine across x
    # r and -r make one torus
    (lambda: hx.ToroidalHarmonics(1.0, -0.3), lambda: hx.ToroidalHarmonics(1.0, 0.3)),
]


@pytest.mark.parametrize("meant, same", KEPT)
def test_a_number_with_a_meaning_is_kept_and_tracks_finite(meant, same):
    assert_kept_and_finite(meant(), same, tracked, field)
