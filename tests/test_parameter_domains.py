"""Every physical parameter has a domain. The sweep walks the module's
function table: each constructor and setter that takes a number gets, in
each numeric argument, NaN, +inf, -inf, 0, -1 and 1e308, the other
arguments as in a baseline call that works. Each outcome is a refusal that
names the parameter and the value given ("<Class>: the <parameter> (<value>
<unit>) must be <condition>", a ValueError), or a kept meaning listed below
with its reason; an object that takes the value then tracks a small bunch
(or is used as it is meant to be) with finite numbers and no loss: a
meaning that says so may lose particles, and 1e308 may lose them or stop
the track with an error; none may give NaN. A
function or a parameter added later is swept without being listed here; a
new class needs a baseline below."""
import fnmatch
import math
import re

import numpy as np
import pytest

import _Halvex
import halvex as hx
from sweep_support import (INF, MP, NAN, PQ, VALUES, class_of, cxx, small_bunch, small_bunchT, swept_functions,
                           use, value_id)

HUGE = 1e308


def rf_field():
    return hx.RF_FieldMap_1d(np.full(11, 1e5 + 0j), 1e-3, 0.01, 1.3e9, 1.0, 1.0, 1.0)


def cells_field():
    """A standing-wave structure whose cells a beam-loading structure of phase
    advance pi finds."""
    return hx.SW_Structure(1e7, 3e9, 0.05, 8)


def twiss(kind):
    t = kind()
    t.beta_x = t.beta_y = t.beta_z = 10.0
    t.emitt_x = t.emitt_y = t.emitt_z = 1.0
    return t


# Baseline constructions: arguments a call of each class takes. A form with
# fewer arguments takes the first ones of the longest form with its count
# of arguments or more, unless a form of its own count is listed; a form
# the table does not fit takes its arguments from their types.
H = 1e-3  # m, the field maps' node step: maps from -1.5 mm to 1.5 mm across
# Fields that a particle feels, so that a map whose geometry went wrong shows
C3, C2 = np.full((4, 4, 6), 1e5 + 0j), np.full((6, 4), 1e5 + 0j)  # V/m
B3, B2 = np.full((4, 4, 6), 1e-4 + 0j), np.full((6, 4), 1e-4 + 0j)  # T
R3, R2 = np.full((4, 4, 6), 0.01), np.full((6, 4), 0.01)  # T (V for potentials)
CONSTRUCTIONS = {
    "AdiabaticMatchingDevice": [(0.1, 0.5, 5.0)],
    "Beam": [(2, small_bunch(), 10.0)],
    "BeamT": [(2, small_bunchT(), 10.0)],
    "BeamLoading": [(4, 3e9, math.pi, np.array([1e4]), np.array([5e7]), np.array([0.01]), 1e9, 1.0, 3e9, 8),
                    (4, 3e9, math.pi, np.array([1e4]), np.array([5e7]), np.array([0.01]), 8)],
    "BeamLoadingSW": [(rf_field(), 1e4, 5e3, 1.0, 0.511, -1.0, 3.0)],
    "Bpm": [(0.0, 0.1, 0.1)],
    "BroadbandDielectricStructure": [(0.0, 0.0, 1e-3, 1e-3, 1e-3, 0.05, 0.0, 10.0, 0, 1.0, 1.0)],
    "Bunch6d": [(MP, 1e9, 1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, PQ]])),
                (MP, 1e9, 1.0, PQ, twiss(hx.Bunch6d_twiss), 16, 3.0),
                (np.array([[0.0, 0.0, 0.0, 0.0, 0.0, PQ, MP, 1.0, 1e9]]), 0.0)],
    "Bunch6dT": [(MP, 1e9, 1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, PQ]])),
                 (MP, 1e9, 1.0, PQ, twiss(hx.Bunch6dT_twiss), 16, 3.0),
                 (small_bunch(), 0.0, False)],
    "Coil": [(0.1, 0.01, 0.05)],
    "ConstantField": [(0.1,)],
    "Corrector": [(0.1, 0.01, -0.01), (0.1, PQ, 0.1, -0.1)],
    "Drift": [(0.5,)],
    "Multipole": [(0.2, PQ, np.array([0.0, 0.01j])), (0.2, np.array([0.0, 0.01j]))],
    "Particle": [(0.1, 0.2, -0.1, 0.3, 0.0, PQ)],
    "ParticleT": [(0.1, 0.2, -0.1, 0.3, 0.0, PQ)],
    "Pillbox_Cavity": [(np.array([[1e6]]), 1.3e9, 0.1, 0.05)],
    "Quadrupole": [(0.3, PQ, 0.5), (0.3, 30.0)],
    "RF_FieldMap": [(C3, C3, C3, B3, B3, B3, -1.5e-3, -1.5e-3, H, H, H, 0.005, 1.3e9, 1.0, 1.0, 1.0),
                    (0.0, 0.0, 0.0, B3, B3, B3, -1.5e-3, -1.5e-3, H, H, H, 0.005, 1.3e9, 1.0, 1.0, 1.0),
                    (C3, C3, C3, 0.0, 0.0, 0.0, -1.5e-3, -1.5e-3, H, H, H, 0.005, 1.3e9, 1.0, 1.0, 1.0)],
    "RF_FieldMap_1d": [(np.ones(11, complex), H, 0.01, 1.3e9, 1.0, 1.0, 1.0)],
    "RF_FieldMap_2d": [(C2, C2, B2, B2, H, H, 0.005, 1.3e9, 1.0, 1.0, 1.0),
                       (C2, C2, 0.0, 0.0, H, H, 0.005, 1.3e9, 1.0, 1.0, 1.0),
                       (0.0, 0.0, B2, B2, H, H, 0.005, 1.3e9, 1.0, 1.0, 1.0)],
    "SBend": [(0.5, 0.01, PQ, 0.0, 0.0)],
    "SW_Structure": [(1e6, 1.3e9, 0.1, 1.0), (np.array([1e6]), 1.3e9, 0.1, 1.0)],
    "Screen": [()],
    "Sextupole": [(0.3, PQ, 2.0), (0.3, 50.0)],
    "ShortRangeWakefield": [(0.004, 0.003, 0.01)],
    "Solenoid": [(0.5, 0.1, 0.05, 0.01, 1), (0.5, 0.1, 0.05)],
    "SpaceCharge_PIC_HorizontalPlates": [(8, 8, 8, 0.01)],
    "SpaceCharge_PIC_LongCylinder": [(8, 8, 8, 0.01)],
    "Static_Electric_FieldMap": [(R3, R3, R3, -1.5e-3, -1.5e-3, H, H, H, 0.005, 1.0),
                                 (R3, -1.5e-3, -1.5e-3, H, H, H, 0.005)],
    "Static_Magnetic_FieldMap": [(R3, R3, R3, -1.5e-3, -1.5e-3, H, H, H, 0.005, 1.0),
                                 (R3, R3, R3, R3, -1.5e-3, -1.5e-3, H, H, H, 0.005)],
    "Static_Magnetic_FieldMap_1d": [(np.ones(11) * 0.01, H, 0.01)],
    "Static_Magnetic_FieldMap_2d": [(R2, R2, H, H, 0.005)],
    "TW_Field": [(1e6, np.ones(11) * 1e4, np.ones(11) * 5e7, np.ones(11) * 0.01, 3e9, 2 * math.pi / 3, 1.0, 1.0),
                 (np.ones(5) * 1e6, 10.0, 0.0, np.ones(11) * 1e4, np.ones(11) * 5e7, np.ones(11) * 0.01, 3e9,
                  2 * math.pi / 3, 1.0)],
    "TW_Structure": [(1e6, 0, 1.3e9, 2 * math.pi / 3, 1.0), (np.array([1e6]), 0, 1.3e9, 2 * math.pi / 3, 1.0)],
    "TimeDependent_Field": [(0.1,)],
    "ToroidalHarmonics": [(1.0, 0.05)],
    "TransferLine": [(np.array([[0.0, 10.0, 0.0, 0.0, 10.0, 0.0, 0.0], [1.0, 10.1, -0.1, 0.016, 10.1, -0.1, 0.016]]),
                      PQ, 0.0, 0.0, 0.0)],
    "Undulator": [(0.02, 0.5, 3.0, 0.0)],
    "UserElement": [(0.1,)],
    "UserField": [(0.1,)],
    "Volume": [()],
    "Wakefield_1d": [(np.ones(11), np.ones(11), H, 31), (np.ones(11), H, 31)],
}
for cls in ("RF_FieldMap", "RF_FieldMap_1d", "RF_FieldMap_2d", "Static_Magnetic_FieldMap_1d",
            "Static_Magnetic_FieldMap_2d", "Wakefield_1d"):
    CONSTRUCTIONS[cls + "_CINT"] = CONSTRUCTIONS[cls]
for cls in ("SpaceCharge_PIC_HorizontalPlates", "SpaceCharge_PIC_LongCylinder"):
    CONSTRUCTIONS[cls + "_T"] = [(8, 8, 8)]
CONSTRUCTIONS["SpaceCharge_PIC_FreeSpace"] = [(8, 8, 8)]

# Classes without a constructor of their own: their setters act on one of
# their kind.
STAND_INS = {"Element": "Drift", "GenericField": "ConstantField", "RF_Field": "Pillbox_Cavity",
             "Aperture": "Drift", "Parallel_ODE_Solver": "Multipole", "TimeDependent_Field": "TimeDependent_Field"}

# Arguments by type where the table gives none.
BY_TYPE = {
    "double": lambda: 0.5, "double const": lambda: 0.5, "float": lambda: 0.5, "bool": lambda: False,
    "size_t": lambda: 4, "int": lambda: 1,
    "char const *": lambda: "entrance", "std::string const &": lambda: "entrance",
    "Mesh1d const &": lambda: np.ones(11), "Mesh2d const &": lambda: R2, "Mesh3d const &": lambda: R3,
    "Mesh3d": lambda: R3, "ComplexMesh1d const &": lambda: np.ones(11, complex),
    "ComplexMesh2d const &": lambda: C2, "ComplexMesh3d const &": lambda: C3,
    "std::vector< double > const &": lambda: np.array([1e6]), "VectorNd const &": lambda: np.ones(2),
    "std::vector< std::complex< double > > const &": lambda: np.array([0.0, 0.01j]),
    "Bunch6d const &": small_bunch, "Bunch6dT const &": small_bunchT, "RF_Field const &": rf_field,
}

# A setter's baseline arguments where those of its types would not do.
SETTER_ARGUMENTS = {
    "Aperture_set_aperture": (1.0, 1.0, "circular"),
    "Element_set_offsets": (1e-4, 1e-4, 0.0, 1e-3, 1e-3, 1e-3, "entrance"),
    "Bunch6d_set_polarization": (0.001, 1.0, 0.0, 0.0, 1.0),
    "Bunch6dT_set_polarization": (0.001, 1.0, 0.0, 0.0, 1.0),
    "BeamLoading_set_early_injection": (10.0, cells_field()),
    "BeamLoading_set_unloaded_gradient": (np.array([1e6, 1e6]), 10.0, 0.0, cells_field()),
    "Volume_set_s0": (0.0, 0.0, 0.0, 0.0, 0.0, 0.0),
    "Volume_set_s1": (0.0, 0.0, 0.1, 0.0, 0.0, 0.0),
    "Static_Electric_FieldMap_set_Ex_Ey_Ez": (R3, R3, R3, 1.0),
    "Static_Magnetic_FieldMap_set_Bx_By_Bz": (R3, R3, R3, 1.0),
}


def fits(args, types):
    numbers = ("double", "double const", "float")
    return len(args) == len(types) and all(
        (t in numbers) == isinstance(a, float) for a, t in zip(args, types) if t in numbers or isinstance(a, float))


def baseline_arguments(form):
    """The arguments of a call of `form` that works."""
    cls = class_of(form.function)
    if form.function.startswith("new_"):
        listed = CONSTRUCTIONS.get(cls, [])
        candidates = [a for a in listed if len(a) == len(form.types)] + sorted(
            (a[:len(form.types)] for a in listed if len(a) > len(form.types)), key=len)
    else:
        listed = SETTER_ARGUMENTS.get(form.function)
        candidates = [listed[:len(form.types)]] if listed and len(listed) >= len(form.types) else []
    for a in candidates:
        if fits(a, form.types):
            return list(a)
    if form.types[1:] == ["MatrixNd const &"] and form.function.endswith("_set_polarization"):
        return [0.001, np.array([[0.0, 0.0, 1.0]])]  # one particle's spin
    if all(t in BY_TYPE for t in form.types):
        return [BY_TYPE[t]() for t in form.types]
    return None


def instance_of(cls):
    """A baseline object of class `cls` (setters act on it)."""
    cls = STAND_INS.get(cls, cls)
    listed = CONSTRUCTIONS.get(cls)
    if listed:
        return getattr(hx, cls)(*max(listed, key=len))
    return getattr(hx, cls)()


def cases():
    out = []
    for function, forms in swept_functions():
        for form in forms:
            for position in form.numeric:
                for value in VALUES:
                    out.append(pytest.param(form, position, value,
                                            id="%s(%d)/%s=%s" % (function, len(form.types), form.names[position],
                                                                 value_id(value))))
    return out


CASES = cases()


# --- what the sweep accepts ----------------------------------------------------

# (function pattern, parameter name pattern, values, reason): the values that
# have a meaning, kept by the function. Patterns are fnmatch patterns over
# the flat function's name and the argument's name in help; a reason that
# begins with "loses:" says why a particle may be lost.
SIGNED = {0.0, -1.0}
STRENGTHS = ("K1", "K1L", "K2", "K2L", "KS", "K0", "K", "strength", "gradient", "h", "v", "hk", "vk", "B", "B0", "J",
             "I", "angle", "E1", "E2", "fint", "hgap", "mu", "E0", "phi", "phid", "kx2", "Bx", "By", "Bz", "Ex", "Ey",
             "Ez", "cutoff", "DQ1", "DQ2", "ALFA")
PLACES = ("x", "y", "z", "roll", "pitch", "yaw", "x0", "y0", "z0", "z1", "xa", "ya", "X", "Y", "Z", "S", "t", "t0",
          "t1", "t_offset", "t_early", "dt", "dZ", "path_length", "xp", "yp", "a", "b", "c", "Pc")
KEPT = [("*", name, SIGNED, "0 is none; a negative value acts the other way") for name in STRENGTHS] + [
    ("*", name, SIGNED, "a position, an angle, a time or a slope: any finite value") for name in PLACES] + [
    ("*", "L", {0.0}, "length 0: a thin element; a field map's window of no length; a volume's length from s0 and s1"),
    ("*", "L", {-1.0}, "a negative length overlaps the elements around it; a field map then reaches its last node"),
    ("Volume_set_length", "L", {NAN}, "the volume's length from its planes s0 and s1"),
    ("new_*", "length", {0.0}, "a field map's window of no length"),
    ("new_*", "length", {-1.0}, "below 0: the map reaches its last node plane"),
    ("*", "P/Q", {NAN}, "the beam's own rigidity, taken at its first track"),
    ("SBend_set_Brho", "Brho", {NAN}, "the beam's own rigidity, taken at its first track"),
    ("*", "P/Q", SIGNED, "a rigidity of 0 gives no strength; a negative one belongs to a charge of the other sign"),
    ("SBend_set_Brho", "Brho", SIGNED, "a rigidity of 0 gives no strength; a negative one, the other sign"),
    ("*Bunch6dT", "S", {NAN}, "the bunch's own S"),
    ("new_Bunch6d*", "cut", {0.0, -1.0, INF, -INF}, "no cut"),
    ("Volume_set_s[01]", "dt", {INF, -INF}, "the centroid tracked first until it leaves the volume"),
    ("*_set_mirror", "x", {NAN}, "no mirror"),
    ("*_set_z[01]", "z[01]", {INF, -INF}, "an RF structure's field window without a bound on that side"),
    ("Aperture_set_aperture*", "r[xy]", {INF}, "no wall on that side"),
    ("Aperture_set_aperture", "ry", {-1.0}, "the same half-width as rx"),
    ("Aperture_set_aperture*", "r[xy]", {0.0}, "loses: a half-width of 0 closes the pipe"),
    ("*Solenoid*", "R*", {INF, 0.0}, "a bore of 0, or an infinite one, has no wall"),
    ("*Coil*", "R", SIGNED, "a coil of radius 0 carries no current; a negative radius, the same loop"),
    ("AdiabaticMatchingDevice_set_*_aperture", "R", {-1.0, -INF}, "below 0: no cone"),
    ("AdiabaticMatchingDevice_set_*_aperture", "R", {0.0}, "a cone closed to a point, which the particles on axis pass"),
    ("AdiabaticMatchingDevice_set_*_aperture", "R", {INF}, "no wall"),
    ("*SpaceCharge_PIC_LongCylinder*", "R", {INF}, "no wall: free space"),
    ("*SpaceCharge_PIC_HorizontalPlates*", "g", {INF}, "no plates: free space"),
    ("*", "resolution*", SIGNED, "the spread of the monitor's Gaussian error: 0 is a perfect monitor, its sign "
                                  "does not count"),
    ("Bpm_set_scaling_factor", "s*", SIGNED, "a factor the monitor applies to its readings: 0 reads nothing, a "
                                             "negative one turns the reading's sign"),
    ("Bpm_set_scaling_factor", "sy", {-INF}, "below 0: sy takes sx"),
    ("Screen_set_*", "*", {INF, -INF, 0.0, -1.0}, "a screen's size or window: infinite takes every particle, "
                                                 "0 or below none"),
    ("*", "direction", set(VALUES), "only its sign counts (NaN: -1)"),
    ("*", "unused", set(VALUES), "not read: the map has no field of that kind"),
    ("*", "freq", SIGNED, "0: a static field; a negative frequency turns the time around"),
    ("*", "P_actual", {0.0}, "the field off"),
    ("*", "P_*", {NAN, INF, -INF, 0.0, -1.0}, "an analytic structure keeps no power: the value changes nothing"),
    ("*", "sigma", SIGNED, "0: no smoothing; below 0 smooths as its absolute value (only its square enters)"),
    ("*", "smooth", SIGNED, "0: no smoothing; below 0 smooths as its absolute value (only its square enters)"),
    ("*", "w", SIGNED, "0: no smoothing; below 0 smooths as its absolute value (only its square enters)"),
    ("*", "epsabs", {0.0, INF}, "0 beside a relative tolerance; infinite: every step whole"),
    ("*", "epsrel", {0.0, INF}, "0 beside an absolute tolerance; infinite: every step whole"),
    ("*", "amm", {NAN}, "no spin tracking"),
    ("*", "amm", SIGNED, "an anomalous magnetic moment of either sign"),
    ("*_set_polarization", "P", set(VALUES), "the degree of polarisation is clamped into 0..1"),
    ("*_set_polarization", "S[xyz]", set(VALUES), "a direction: its length does not count; NaN or no length "
                                                  "writes an error and changes nothing"),
    ("*", "tau", {INF}, "a stable particle"),
    ("*_set_coasting", "length", {0.0}, "a bunched beam"),
    ("new_Bunch6d*", "mass", {0.0}, "photons"),
    ("new_Bunch6d*", "population", {0.0}, "test particles, which carry no charge to the others"),
    ("new_Bunch6d*", "Q", SIGNED, "neutral particles; a negative charge"),
    ("new_ParticleT", "P", SIGNED, "at rest; moving backwards"),
    ("new_Pillbox_Cavity", "ncells", SIGNED, "0 cells: no length; below 0: the cells shifted by half a cell"),
    ("new_[ST]W_Structure", "ncells", SIGNED, "0 cells: no length; below 0: the cells shifted by half a cell"),
    ("new_Undulator", "N", {0.0}, "no periods: length 0"),
    ("new_ToroidalHarmonics", "r", {0.0}, "a torus of no minor radius"),
    ("new_TW_Field", "ramp_cells", {NAN, -INF, 0.0, -1.0}, "no ramp"),
    ("new_BeamLoadingSW", "R_Q", {0.0}, "a cavity that the beam does not load"),
    ("new_BeamLoadingSW", "charge", {-1.0}, "a charge of the other sign"),
]

# 1e308 is a number, finite but far beyond any machine: where it is taken,
# the particles whose numbers it drives out of range are lost there, and
# those that come out must have finite numbers.
HUGE_REASON = "a finite value: the particles it drives beyond the numbers are lost where they leave them"


def kept(form, position, value):
    name = form.names[position]
    for function, parameter, values, reason in KEPT:
        if fnmatch.fnmatchcase(form.function, function) and fnmatch.fnmatchcase(name, parameter) and (
                value in values or (math.isnan(value) and any(map(math.isnan, values)))):
            return reason
    return HUGE_REASON if value == HUGE else None


# "<Class>: the <parameter> (<value> <unit>) must be <condition>"; a
# parameter of several numbers lists them all ("the static magnetic field
# (nan, 0, 0 T)").
REFUSAL = re.compile(r"(?P<owner>\w+): the (?P<parameter>.+?) \((?P<inside>.*)\) must (?P<condition>.+)", re.S)
# A size beyond memory: "<argument or class>: <what, the value given among it> would need <n> bytes, ..."
BEYOND_MEMORY = re.compile(r"(?P<owner>\w+): (?P<what>.*) would need \S+ bytes, more than half the .*", re.S)


def names_the_value(message, owner, value):
    """Whether `message` refuses `value` in the name of `owner`."""
    m = REFUSAL.fullmatch(message)
    if m:
        numbers = [item.split()[0] for item in m["inside"].split(", ") if item.split()]
        return m["owner"] == owner and cxx(value) in numbers
    m = BEYOND_MEMORY.fullmatch(message)
    return bool(m) and cxx(value) in m["what"].split()


def refuses(message, owner, value):
    """Whether `message` refuses `value` as the sweep asks. 1e308 may be
    refused by what it would make: a length in mm, a cell or a current
    beyond the numbers, named with the value it would take."""
    if names_the_value(message, owner, value):
        return True
    m = REFUSAL.fullmatch(message)
    return value == HUGE and bool(m) and m["owner"] == owner


def call(form, args, instance=None):
    """The call as a user makes it: a constructor through its class (which
    hands a Python-extensible class its instance), a setter on `instance`."""
    if instance is None:
        return getattr(hx, class_of(form.function))(*args)
    return getattr(_Halvex, form.function)(instance, *args)


@pytest.mark.parametrize("form, position, value", CASES)
def test_every_number_is_refused_by_name_or_has_a_listed_meaning(form, position, value):
    cls = class_of(form.function)
    args = baseline_arguments(form)
    assert args is not None, "no baseline arguments for %r: list them" % form
    instance = None if form.function.startswith("new_") else instance_of(cls)
    if instance is not None:
        call(form, args, instance)  # the baseline works
        instance = instance_of(cls)
    args[position] = value
    try:
        made = call(form, args, instance)
    except ValueError as e:
        owner = cls if instance is None else type(instance).__name__
        assert refuses(str(e), owner, value), \
            "not a refusal of %s in the form '%s: the <parameter> (<value> <unit>) must be ...': %s" % (
                cxx(value), owner, e)
        return
    reason = kept(form, position, value)
    assert reason, "taken without a listed meaning: %r %s = %s" % (form, form.names[position], cxx(value))
    obj = made if instance is None else instance
    if isinstance(obj, hx.Element) or hasattr(obj, "size"):
        try:
            wrong = use(obj, losses=reason == HUGE_REASON or reason.startswith("loses:"))
        except RuntimeError:
            if reason != HUGE_REASON:
                raise
            return  # a track that stops with an error says so: nothing comes out silently wrong
        assert wrong is None, "%s = %s is kept (%s) but %s" % (form.names[position], cxx(value), reason, wrong)


def test_the_sweep_finds_the_functions_itself():
    functions = {c.values[0].function for c in CASES}
    assert {"new_Quadrupole", "Quadrupole_set_K1", "new_Drift", "Element_set_offsets", "Aperture_set_aperture",
            "Bunch6d_set_S"} <= functions
    assert len(functions) > 200
