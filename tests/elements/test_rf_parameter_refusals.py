"""The RF field maps and RF elements refuse a number that can only give
garbage (a NaN amplitude, an empty bunch) where it is given, constructor and
setter alike, in the name of the class the user called, and stay as they
were; what has a meaning (a static map of frequency 0, a power of 0, a NaN
direction) is taken and tracks with finite numbers."""
import math

import numpy as np
import pytest

import halvex as hx
from parameter_refusals import assert_kept_and_finite, assert_refused_and_unchanged

NAN, INF = math.nan, math.inf
ME = 0.51099895  # MeV/c^2
F = 1e9  # Hz
M = np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 10.0], [0.3, 0.1, -0.2, 0.05, 0.0, 10.0], [-0.2, -0.1, 0.1, -0.05, 0.0, 10.0]])
POINTS = np.array([[0.0, 0.0, 5.0], [0.3, -0.2, 40.0], [-0.1, 0.2, 80.0]])  # mm

EZ = 1e6 * np.sin(np.linspace(0.0, np.pi, 11)) + 0j  # V/m
RZ = np.tile(EZ[:, None], (1, 5))
GRID = np.zeros((5, 5, 11), complex)
ONE = np.array([1.0])


def on_axis(cls=hx.RF_FieldMap_1d, *tail):
    return cls(EZ, 0.01, -1.0, F, 1.0, *tail)


def cylindrical(cls=hx.RF_FieldMap_2d, *tail):
    return cls(np.zeros_like(RZ), RZ, 0.0, 0.0, 0.001, 0.01, -1.0, F, 1.0, *tail)


def cartesian(cls=hx.RF_FieldMap, *tail):
    Ez = GRID + EZ[None, None, :]
    return cls(GRID, GRID, Ez, GRID, GRID, GRID, -0.002, -0.002, 0.001, 0.001, 0.01, -1.0, F, 1.0, *tail)


def steady(P0=2e7, Q=ONE * 1e4, RQ=ONE * 5e3, vg=ONE * 0.02, f=3e9):
    return hx.TW_Field(P0, Q, RQ, vg, f, 2 * np.pi / 3, 3)


def broadband(*numbers):
    return hx.BroadbandDielectricStructure(*(numbers or (-0.002, -0.002, 0.001, 0.001, 0.01, 0.1, 0.0, 100.0)), 2)


def timed(element):
    if hasattr(element, "set_t0"):
        element.set_t0(0.0)
    return element


def tracked(element):
    line = hx.Lattice()
    line.append(timed(element))
    return line.track(hx.Bunch6d(ME, 1.0, -1.0, M)).get_phase_space("%x %xp %y %yp %t %Pc")


def field(element):
    timed(element)
    return np.array([np.hstack([np.ravel(v) for v in element.get_field(x, y, z, 0.0)]) for x, y, z in POINTS])


def called(method, *args):
    return lambda e: getattr(e, method)(*args)


# (what the user builds, a call that refuses, its message); None: a construction.
REFUSED = [
    (None, lambda: on_axis(hx.RF_FieldMap_1d_CINT, 0.0), "RF_FieldMap_1d_CINT: the P_map (0 W) must be finite and above 0"),
    (None, lambda: cylindrical(hx.RF_FieldMap_2d, 1.0, -1.0),
     "RF_FieldMap_2d: the P_actual (-1 W) must be finite and not below 0"),
    (None, lambda: hx.RF_FieldMap(GRID, GRID, GRID, GRID, GRID, GRID, 0.0, 0.0, 0.001, 0.001, 0.0, -1.0, F, 1.0),
     "RF_FieldMap: the hz (0 m) must be finite and above 0"),
    (None, lambda: hx.RF_FieldMap_1d_CINT(EZ, 0.01, 1e308, F, 1.0),
     "RF_FieldMap_1d_CINT: the length (1e+308 m) must be finite"),
    (on_axis, called("set_P_actual", INF), "RF_FieldMap_1d: the P_actual (inf W) must be finite and not below 0"),
    (on_axis, called("set_smooth", NAN), "RF_FieldMap_1d: the smooth (nan node steps) must be finite"),
    (lambda: on_axis(hx.RF_FieldMap_1d_CINT), called("set_hz", -1.0),
     "RF_FieldMap_1d_CINT: the hz (-1 m) must be finite and above 0"),
    (lambda: cylindrical(hx.RF_FieldMap_2d_CINT), called("set_hr", NAN),
     "RF_FieldMap_2d_CINT: the hr (nan m) must be finite and above 0"),
    (lambda: cartesian(hx.RF_FieldMap_CINT), called("set_P_map", NAN),
     "RF_FieldMap_CINT: the P_map (nan W) must be finite and above 0"),
    (cartesian, called("set_ya", INF), "RF_FieldMap: the ya (inf m or rad) must be finite"),
    (cartesian, called("set_static_Bfield", INF, 0.0, 0.0),
     "RF_FieldMap: the static magnetic field (inf, 0, 0 T) must be finite"),
    (None, lambda: steady(P0=NAN), "TW_Field: the P0 (nan W) must be finite and above 0"),
    (None, lambda: steady(P0=-1.0), "TW_Field: the P0 (-1 W) must be finite and above 0"),
    (None, lambda: steady(Q=np.array([1e4, 0.0])), "TW_Field: the Q value 1 (0) must be finite and above 0"),
    (None, lambda: steady(vg=ONE * 0.0), "TW_Field: the vg_over_c value 0 (0) must be finite and above 0"),
    (None, lambda: steady(RQ=ONE * NAN), "TW_Field: the R_over_Q value 0 (nan Ohm/m) must be finite and not below 0"),
    (None, lambda: hx.TW_Field(2e7, ONE * 1e4, ONE * 5e3, ONE * 0.02, 3e9, -2.0, 3),
     "TW_Field: the phase_advance (-2 rad per cell) must be finite and above 0"),
    (steady, called("set_P_map", 0.0), "TW_Field: the P_map (0 W) must be finite and above 0"),
    (None, lambda: hx.TW_Field(np.array([1e6, INF]), 100.0, 0.0, ONE * 1e4, ONE * 5e3, ONE * 0.02, 3e9, 2.0, 3),
     "TW_Field: the P_samples value 1 (inf W) must be finite and not below 0, or NaN where not known"),
    (None, lambda: hx.AdiabaticMatchingDevice(0.1, NAN, 5.0), "AdiabaticMatchingDevice: the B0 (nan T) must be finite"),
    (lambda: hx.AdiabaticMatchingDevice(0.1, 1.0, 5.0), called("set_mu", INF),
     "AdiabaticMatchingDevice: the mu (inf 1/m) must be finite"),
    (lambda: hx.AdiabaticMatchingDevice(0.1, 1.0, 5.0), called("set_entrance_aperture", NAN),
     "AdiabaticMatchingDevice: the entrance aperture (nan m) must be a number; below 0: no cone"),
    (None, lambda: broadband(-0.002, -0.002, 0.0, 0.001, 0.01, 0.1, 0.0, 100.0),
     "BroadbandDielectricStructure: the hx (0 m) must be finite and above 0"),
    (broadband, called("set_P_map", 0.0), "BroadbandDielectricStructure: the P_map (0 W) must be finite and above 0"),
    (broadband, called("set_dt", 0.0), "BroadbandDielectricStructure: the dt (0 mm/c) must be finite and other than 0"),
]


@pytest.mark.parametrize("make, refused, message", REFUSED, ids=[c[2].split(" must ")[0] for c in REFUSED])
def test_a_number_that_can_only_give_garbage_is_refused_and_changes_nothing(make, refused, message):
    assert_refused_and_unchanged(make, refused, message, field, tracked)


@pytest.mark.parametrize("build, make, f, message", [
    (lambda f: hx.RF_FieldMap_1d(EZ, 0.01, -1.0, f, 1.0), on_axis, NAN,
     "RF_FieldMap_1d: the RF frequency (nan Hz) must be finite"),
    (lambda f: steady(f=f), steady, 0.0, "TW_Field: the RF frequency (0 Hz) must be finite and above 0"),
    (lambda f: steady(f=f), steady, -3e9, "TW_Field: the RF frequency (-3e+09 Hz) must be finite and above 0"),
])
def test_a_constructor_refuses_the_frequency_that_set_frequency_refuses_in_the_same_words(build, make, f, message):
    with pytest.raises(ValueError) as built:
        build(f)
    with pytest.raises(ValueError) as set:
        make().set_frequency(f)
    assert str(built.value) == str(set.value) == message


def after(make, method, *args):
    def build():
        e = make()
        getattr(e, method)(*args)
        return e
    return build


# (what the user builds, what it means; None: only finite tracking)
KEPT = [
    # a map of frequency 0 is a static field
    (lambda: hx.RF_FieldMap_1d(EZ, 0.01, -1.0, 0.0, 1.0), None),
    (after(cylindrical, "set_frequency", 0.0), None),
    (lambda: on_axis(hx.RF_FieldMap_1d, 1.0, 0.0), None),  # P_actual 0: the field off
    (lambda: on_axis(hx.RF_FieldMap_1d, 1.0, 1.0), after(on_axis, "set_P_map", 1.0)),
    # a NaN direction runs backwards, as -1 does
    (after(on_axis, "set_direction", NAN), after(on_axis, "set_direction", -1.0)),
    # only the square of the width enters the Gaussian
    (after(cartesian, "set_smooth", -1.5), after(cartesian, "set_smooth", 1.5)),
    (after(cylindrical, "set_z0", -0.01), None),  # an entrance before the first node plane
    # a pulse not yet risen
    (lambda: hx.TW_Field(np.array([0.0, 1e6, 1e6]), 100.0, 0.0, ONE * 1e4, ONE * 5e3, ONE * 0.02, 3e9, 2.0, 3), None),
    # the structures keep no power: nothing changes
    (after(lambda: hx.SW_Structure(1e6, F, 0.1, 1.0), "set_P_map", NAN), lambda: hx.SW_Structure(1e6, F, 0.1, 1.0)),
    (lambda: hx.AdiabaticMatchingDevice(0.1, 1.0, -5.0), None),  # a rising field, lost beyond 1 + mu z = 0
    (after(lambda: hx.AdiabaticMatchingDevice(0.1, 1.0, 5.0), "set_exit_aperture", -1.0), None),  # no cone
]


@pytest.mark.parametrize("meant, same", KEPT)
def test_a_number_with_a_meaning_is_kept_and_tracks_finite(meant, same):
    element = meant()
    assert np.all(np.isfinite(field(element)))
    assert_kept_and_finite(element, same, tracked, field)
