"""Values that can only give garbage, refused where the caller gives them
and by the name the caller gave ("<Class>: the <parameter> (<value> <unit>)
must be <condition>"), the object left as it was; and values that once made
a construction or a track run on for good."""
import math
import re
import subprocess
import sys

import numpy as np
import pytest

import halvex as hx

NAN, INF = math.nan, math.inf
F = 1.3e9  # Hz
ONE = np.array([1.0])


def sw():
    return hx.SW_Structure(1e6, F, 0.1, 3.0)


def tw():
    return hx.TW_Structure(1e6, 0, F, 2 * np.pi / 3, 3.0)


def pillbox():
    return hx.Pillbox_Cavity(np.array([[1e6]]), F, 0.1, 0.05)


def electrons():
    M = np.array([[1.0, 0.5, -0.5, 0.2, 0.0, 100.0], [0.0, 0.0, 0.0, 0.0, 0.0, 100.0]])
    return hx.Bunch6d(0.511, 1.0, -1.0, M)


def drift_volume():
    v = hx.Volume()
    v.add(hx.Drift(1.0), 0.0, 0.0, 0.0)
    return v


def planes(v):
    return [v.get_s0().tolist(), v.get_s1().tolist()]


def loading_sw(mass=0.511, charge=-1.0, tinj_over_tfill=3.0):
    return hx.BeamLoadingSW(pillbox(), 1e4, 5e3, 1.0, mass, charge, tinj_over_tfill)


def static_fields(v):
    return [list(v.get_static_Efield()), list(v.get_static_Bfield())]


def region(s):
    return [s.get_z0(), s.get_z1(), s.get_length()]


# (what to build, None for a construction; the call; the exact message; what must not change)
REFUSED = [
    (pillbox, lambda s: s.set_z0(NAN), "Pillbox_Cavity: the z0 (nan m) must be a number", region),
    (pillbox, lambda s: s.set_z1(NAN), "Pillbox_Cavity: the z1 (nan m) must be a number", region),
    (sw, lambda s: s.set_z0(NAN), "SW_Structure: the z0 (nan m) must be a number", region),
    (tw, lambda s: s.set_z1(NAN), "TW_Structure: the z1 (nan m) must be a number", region),
    (None, lambda: hx.SW_Structure(NAN, F, 0.1, 3.0), "SW_Structure: the E0 (nan V/m) must be finite", None),
    (None, lambda: hx.SW_Structure(np.array([1e6, INF]), F, 0.1, 3.0),
     "SW_Structure: the E0[1] (inf V/m) must be finite", None),
    (None, lambda: hx.TW_Structure(-INF, 0, F, 2 * np.pi / 3, 3.0), "TW_Structure: the E0 (-inf V/m) must be finite",
     None),
    (None, lambda: hx.SW_Structure(1e308, F, 0.1, 3.0),
     re.compile(r"SW_Structure: the E0 \(1e\+308 V/m\) must be small enough to keep the field of harmonic 1 within "
                r"the limit of 1e\+300 V/m inside the radius .*"), None),
    (None, lambda: hx.TW_Structure(1e308, 0, F, 2 * np.pi / 3, 3.0),
     re.compile(r"TW_Structure: the E0 \(1e\+308 V/m\) must be small enough to keep the field of harmonic 0 .*"),
     None),
]


PHI = 2 * np.pi / 3  # rad per cell


def steady_tw_field(ncells=3.0, f=F, phi=PHI):
    return hx.TW_Field(1e6, ONE * 1e4, ONE * 5e3, ONE * 0.01, f, phi, ncells)


def transient_tw_field(ncells=3.0, dt=100.0, f=F, phi=PHI):
    return hx.TW_Field(np.full(3, 1e6), dt, 0.0, ONE * 1e4, ONE * 5e3, ONE * 0.01, f, phi, ncells)


REFUSED += [
    (None, lambda make=make, n=n: make(ncells=n), "TW_Field: the ncells (%s cells) must be finite and above 0" % text,
     None)
    for make in (steady_tw_field, transient_tw_field)
    for n, text in [(NAN, "nan"), (-INF, "-inf"), (0.0, "0"), (-1.0, "-1")]
] + [
    (None, lambda dt=dt: transient_tw_field(dt=dt), "TW_Field: the dt (%s mm/c) must be finite and above 0" % text, None)
    for dt, text in [(NAN, "nan"), (INF, "inf"), (0.0, "0"), (-1.0, "-1")]
] + [
    (None, lambda make=make: make(phi=1e308),
     "TW_Field: the phase_advance (1e+308 rad per cell) must be small enough to keep the cell length "
     "phase_advance c / (2 pi f) finite in mm", None)
    for make in (steady_tw_field, transient_tw_field)
] + [
    (None, lambda: transient_tw_field(f=1e308),
     re.compile(r"TW_Field: the RF frequency \(1e\+308 Hz\) must be small enough to leave cells the transient march "
                r"can cross: each mm/c of it would take .* node updates, more than the 1e\+11 one construction may take"),
     None),
    (None, lambda: hx.Undulator(1e308, 1.0, 10.0),
     "Undulator: the lambda_u (1e+308 m) must be small enough to keep the length lambda_u N finite", None),
] + [
    (drift_volume, lambda v, L=L, call=call: getattr(v, call)(electrons(), L),
     "Volume: the path_length (%s m) must be small enough to be finite in mm" % text, planes)
    for call in ("set_s0_from_s1", "set_s1_from_s0") for L, text in [(1e308, "1e+308"), (-1e308, "-1e+308")]
] + [
    (drift_volume, lambda v, args=args: v.set_s0(*args),
     "Volume: the s0 %s (1e+308 rad) must be at most 1e+15 in size, where a double still holds its direction" % name,
     planes)
    for name, args in [("pitch", (0, 0, 0, 0, 1e308, 0)), ("yaw", (0, 0, 0, 0, 0, 1e308))]
] + [
    (drift_volume, lambda v, call=call: getattr(v, call)(1e308, 0.0, 0.0),
     "Volume: the static %s field (1e+308, 0, 0 %s) must be at most 1e+300 in each component: far beyond any "
     "field, with room for the sums to stay finite" % (kind, unit), static_fields)
    for call, kind, unit in [("set_static_Efield", "electric", "V/m"), ("set_static_Bfield", "magnetic", "T")]
] + [
    (None, lambda i=i, value=value: loading_sw(**{i: value}), message, None) for i, value, message in [
        ("mass", 1e308, "BeamLoadingSW: the mass (1e+308 MeV/c^2) must be small enough that its square is finite"),
        ("charge", 1e308, "BeamLoadingSW: the charge (1e+308 e) must be small enough that the momenta of the "
                          "transit-time walk stay finite in this field"),
    ]
] + [
    (lambda: hx.SpaceCharge_PIC_LongCylinder(8, 8, 8, 0.05), lambda c, R=R: c.set_aperture(R),
     "SpaceCharge_PIC_LongCylinder: the radius R (%s m) must be a number above 0 (infinite: no wall)" % text,
     lambda c: c.get_aperture())
    for R, text in [(NAN, "nan"), (0.0, "0"), (-1.0, "-1")]
]


@pytest.mark.parametrize("build, call, message, state", REFUSED)
def test_garbage_is_refused_by_the_name_given_and_changes_nothing(build, call, message, state):
    obj = build() if build else None
    before = state(obj) if state else None
    with pytest.raises(ValueError) as caught:
        call(obj) if build else call()
    if isinstance(message, str):
        assert str(caught.value) == message
    else:
        assert message.fullmatch(str(caught.value)), str(caught.value)
    if state:
        assert state(obj) == before


# Each ran on for good; now refused where given, or over within seconds.
HANGS = [
    "v = drift_volume(); v.set_static_Efield(1e308, 0, 0); v.track(electrons())",
    "v = drift_volume(); v.set_static_Efield(0, -1e308, 0); v.track(electrons())",
    "v = drift_volume(); v.set_s0(0, 0, 0, 0, 1e308, 0); v.track(electrons())",
    "v = drift_volume(); v.set_s0(0, 0, 0, 0, 0, 1e308); v.track(electrons())",
]


@pytest.mark.parametrize("code", HANGS)
def test_what_once_ran_on_for_good_ends_within_seconds(code):
    script = ("import sys; sys.path[:0] = %r\nfrom test_parameter_leftovers import *\ntry:\n    %s\n"
              "except ValueError:\n    pass\n" % (sys.path, code))
    subprocess.run([sys.executable, "-c", script], cwd=__file__.rsplit("/", 1)[0], timeout=20, check=True,
                   capture_output=True)
