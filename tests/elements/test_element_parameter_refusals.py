"""A length, strength or field that can only give garbage (every particle
lost at the element, or NaN) is refused where it is given, in the name of
the class the user called, and the element stays as it was; what has a
meaning (a negative drift, negative strengths, P/Q NaN, zero lengths) is
taken and tracks."""
import math

import numpy as np
import pytest

import halvex as hx
from parameter_refusals import assert_refused_and_unchanged

NAN, INF = math.nan, math.inf
MP = 938.272088  # MeV/c^2
PQ = 1000.0  # MeV/c, every particle's: autophasing takes exactly this
M = np.array([[0.0, 0.0, 0.0, 0.0, 0.0, PQ], [1.0, 0.4, -0.5, 0.2, 0.0, PQ],
              [-0.8, -0.3, 0.6, -0.1, 0.0, PQ], [0.3, 0.2, 0.9, 0.3, 0.0, PQ]])


def track(*elements):
    line = hx.Lattice()
    for e in elements:
        line.append(e)
    out = line.track(hx.Bunch6d(MP, 1.0, 1.0, M))
    return out, line


def phase_space(element):
    return track(element)[0].get_phase_space("%x %xp %y %yp %t %Pc")


def kick_on_a_drift(kick):
    d = hx.Drift(0.2)
    d.set_cfx_nsteps(1)
    d.add_collective_effect(kick)
    return d


def called(method, *args):
    return lambda e: getattr(e, method)(*args)


# (what the user builds, a call that refuses, its message). A construction has
# no element to keep: its maker is None.
REFUSED = [
    (None, lambda: hx.Drift(INF), "Drift: the length (inf m) must be finite"),
    (None, lambda: hx.ConstantField(NAN), "ConstantField: the length (nan m) must be finite"),
    (None, lambda: hx.Quadrupole(NAN, PQ, 1.2), "Quadrupole: the length (nan m) must be finite"),
    (None, lambda: hx.Quadrupole(0.5, PQ, INF), "Quadrupole: the K1 (inf 1/m^2) must be finite"),
    (None, lambda: hx.Quadrupole(0.5, INF, 1.2),
     "Quadrupole: the P/Q (inf MeV/c) must be finite, or NaN: the beam's own at the first track"),
    (None, lambda: hx.SBend(1.0, NAN, PQ), "SBend: the angle (nan rad) must be finite"),
    (None, lambda: hx.SBend(1.0, 0.1, PQ, -INF), "SBend: the E1 (-inf rad) must be finite"),
    (None, lambda: hx.RBend(INF, 0.1, PQ), "RBend: the length (inf m) must be finite"),
    (None, lambda: hx.Sextupole(0.3, NAN), "Sextupole: the strength (nan MeV/c/m^2) must be finite"),
    (None, lambda: hx.Multipole(0.4, np.array([0.0, NAN])), "Multipole: the Bn[1] (nan T/m^n) must be finite"),
    (None, lambda: hx.Multipole(0.0, PQ, np.array([0.1, complex(0.0, INF)])),
     "Multipole: the KnL[1] (inf 1/m^n) must be finite"),
    (None, lambda: hx.Corrector(NAN), "Corrector: the length (nan m) must be finite"),
    (None, lambda: hx.Corrector(0.0, PQ, NAN, 0.1), "Corrector: the hk (nan mrad) must be finite"),
    (None, lambda: hx.Solenoid(0.5, INF, 0.05), "Solenoid: the B0 (inf T) must be finite"),
    (None, lambda: hx.Solenoid(0.5, 0.2, NAN), "Solenoid: the R (nan m) must be a number not below 0 (0: no bore)"),
    (None, lambda: hx.Solenoid(0.3, 0.5, -0.05), "Solenoid: the R (-0.05 m) must be a number not below 0 (0: no bore)"),
    (None, lambda: hx.Solenoid(0.3, 0.5, -0.01, 0.05, 2),
     "Solenoid: the R_in (-0.01 m) must be a number not below 0 (0: no bore)"),
    (None, lambda: hx.Solenoid(0.3, 0.5, 0.01, -INF, 2),
     "Solenoid: the R_out (-inf m) must be a number not below 0 (0: no bore)"),
    (lambda: hx.Solenoid(0.3, 0.5, 0.05), called("set_R", -0.05),
     "Solenoid: the R (-0.05 m) must be a number not below 0 (0: no bore)"),
    (lambda: hx.Solenoid(0.3, 0.5, 0.05), called("set_R", 0.01, -1e-3),
     "Solenoid: the R_out (-0.001 m) must be a number not below 0 (0: no bore)"),
    (None, lambda: hx.Coil(0.2, 0.1, NAN), "Coil: the radius (nan m) must be finite"),
    (None, lambda: hx.MultipoleKick(np.array([NAN])), "MultipoleKick: the Bn[0] (nan T/m^n) must be finite"),
    (lambda: hx.Drift(1.0), called("set_length", NAN), "Drift: the length (nan m) must be finite"),
    (lambda: hx.Drift(1.0), called("set_static_Bfield", 0.0, INF, 0.0),
     "Drift: the static magnetic field (0, inf, 0 T) must be finite"),
    (lambda: hx.Drift(1.0), called("set_odeint_epsabs", NAN), "Drift: the odeint_epsabs (nan) must be a number not below 0"),
    (lambda: hx.Multipole(0.4, np.array([0.0, 0.1])), called("set_odeint_epsrel", -1e-6),
     "Multipole: the odeint_epsrel (-1e-06) must be a number not below 0"),
    (lambda: hx.Quadrupole(0.5, PQ, 1.2), called("set_length", INF), "Quadrupole: the length (inf m) must be finite"),
    (lambda: hx.Quadrupole(0.5, PQ, 1.2), called("set_K1", PQ, NAN), "Quadrupole: the K1 (nan 1/m^2) must be finite"),
    (lambda: hx.Quadrupole(0.5, PQ, 1.2), called("set_gradient", NAN), "Quadrupole: the gradient (nan T/m) must be finite"),
    (lambda: hx.Quadrupole(0.5, PQ, 1.2), called("set_strength", -INF),
     "Quadrupole: the strength (-inf MeV/c/m) must be finite"),
    (lambda: hx.SBend(1.0, 0.1, PQ), called("set_K1", NAN), "SBend: the K1 (nan 1/m^2) must be finite"),
    (lambda: hx.SBend(1.0, 0.1, PQ), called("set_Bfield", INF), "SBend: the B field (inf T) must be finite"),
    (lambda: hx.SBend(1.0, 0.1, NAN), called("set_gradient", 2.0),
     "SBend: the P/Q (nan MeV/c) must be finite and other than 0 when a field or a gradient is set"),
    (lambda: hx.Sextupole(0.3, PQ, 2.0), called("set_K2L", PQ, INF), "Sextupole: the K2L (inf 1/m^2) must be finite"),
    (lambda: hx.Sextupole(0.3, PQ, 2.0), called("set_length", NAN), "Sextupole: the length (nan m) must be finite"),
    # a corrector takes the multipole's setters, and is named by its own class
    (lambda: hx.Corrector(0.0, 0.2, 0.1), called("set_Bn", np.array([complex(NAN, 0.0)])),
     "Corrector: the Bn[0] (nan T/m^n) must be finite"),
    (lambda: hx.Corrector(0.0, 0.2, 0.1), called("set_kick", PQ, 0.1, INF), "Corrector: the vk (inf mrad) must be finite"),
    (lambda: hx.Corrector(0.2, 0.2, 0.1), called("set_strength", NAN, 0.1), "Corrector: the h (nan T mm) must be finite"),
    (lambda: hx.Solenoid(0.5, 0.2, 0.05), called("set_KS", 0.4, NAN), "Solenoid: the P/Q (nan MeV/c) must be finite"),
    (lambda: hx.Solenoid(0.5, 0.2, 0.05), called("set_length", INF), "Solenoid: the length (inf m) must be finite"),
    (lambda: hx.Coil(0.2, 0.1, 0.05), called("set_B0", NAN), "Coil: the B0 (nan T) must be finite"),
    (lambda: hx.Coil(0.2, 0.1, 0.05), called("set_R_and_current", 0.0, 100.0),
     "Coil: the radius (0 m) must be other than 0 when a current is set"),
]


def refused_id(case):
    return case[2].split(" must ")[0]


@pytest.mark.parametrize("make, refused, message", REFUSED, ids=[refused_id(c) for c in REFUSED])
def test_a_value_that_can_only_give_garbage_is_refused_and_changes_nothing(make, refused, message):
    assert_refused_and_unchanged(make, refused, message, phase_space)


def test_a_zero_length_solenoid_takes_no_current():
    """A current over no length would give an infinite, or NaN, field."""
    s = hx.Solenoid(0.0)
    with pytest.raises(ValueError, match=r"^Solenoid: the length \(0 m\) must be other than 0 when a current is set$"):
        s.set_max_current(1e4)
    s.set_length(0.5)
    s.set_max_current(1e4)
    assert s.get_max_current() == pytest.approx(1e4, rel=1e-15)


def test_a_lattice_table_row_of_no_finite_length_is_refused_where_it_stands(tmp_path):
    path = tmp_path / "bad.tfs"
    path.write_text("@ PC %le 1.0\n* NAME KEYWORD L\nD1 DRIFT 0.5\nQ QUADRUPOLE nan\n")
    with pytest.raises(ValueError, match=r"^'.*bad\.tfs' line 4: QUADRUPOLE 'Q': the L \(nan m\) must be "
                                         r"finite$"):
        hx.Lattice(str(path))


def deferred(element, setter, *args):
    getattr(element, setter)(*args)
    return element


# (an element a user means, the element it must track as; None: no twin)
KEPT = [
    (lambda: hx.Drift(-0.5), None),  # overlaps its neighbours
    (lambda: hx.Drift(0.0), None),
    (lambda: hx.Quadrupole(0.5, -PQ * 0.5 * 1.2), lambda: hx.Quadrupole(0.5, PQ, -1.2)),
    (lambda: hx.Quadrupole(0.5, NAN, 1.2), lambda: hx.Quadrupole(0.5, PQ, 1.2)),
    (lambda: deferred(hx.Quadrupole(0.5), "set_K1L", NAN, 0.6), lambda: hx.Quadrupole(0.5, PQ, 1.2)),
    (lambda: hx.Quadrupole(0.0, PQ * 0.05), None),  # thin
    (lambda: hx.SBend(1.0, -0.1, PQ), None),
    (lambda: hx.SBend(1.0, 0.1, NAN), lambda: hx.SBend(1.0, 0.1, PQ)),
    (lambda: deferred(hx.SBend(1.0, 0.1, PQ), "set_P_over_Q", NAN), lambda: hx.SBend(1.0, 0.1, PQ)),
    (lambda: hx.SBend(0.0, 0.01, PQ), None),
    (lambda: hx.RBend(1.0, -0.1, PQ, 0.01), None),
    (lambda: hx.Sextupole(0.3, NAN, -20.0), lambda: hx.Sextupole(0.3, PQ, -20.0)),
    (lambda: hx.Sextupole(0.0, -50.0), None),
    (lambda: hx.Multipole(0.4, NAN, np.array([0.0, 0.2, -3.0])), lambda: hx.Multipole(0.4, PQ, np.array([0.0, 0.2, -3.0]))),
    (lambda: hx.Multipole(0.0, PQ, np.array([1e-4, -0.1j])), None),
    (lambda: hx.Corrector(0.0, NAN, 0.1, -0.2), lambda: hx.Corrector(0.0, PQ, 0.1, -0.2)),
    (lambda: hx.Corrector(0.2, -0.3, 0.4), None),
    (lambda: hx.Solenoid(0.5, -0.2, 0.05), None),
    (lambda: hx.Solenoid(0.5, 0.2), None),  # no radius: no aperture
    (lambda: hx.Solenoid(0.5, 0.2, INF), None),  # an infinite bore: no wall
    (lambda: hx.Coil(0.2, -0.1, 0.05), None),
    (lambda: deferred(hx.ConstantField(0.5), "set_static_Bfield", 0.0, -0.01, 0.0), None),
    (lambda: kick_on_a_drift(hx.MultipoleKick(np.array([-1e-3, 0.2]))), None),
    # a tolerance of 0 beside another, or an infinite one (whole steps)
    (lambda: deferred(deferred(hx.Multipole(0.4, PQ, np.array([0.0, 0.2])), "set_odeint_epsabs", 0.0),
                      "set_odeint_epsrel", 1e-9), None),
    (lambda: deferred(hx.Multipole(0.4, PQ, np.array([0.0, 0.2])), "set_odeint_epsabs", INF), None),
]


@pytest.mark.parametrize("make, twin", KEPT, ids=range(len(KEPT)))
def test_a_value_that_has_a_meaning_is_taken_and_tracks_every_particle(make, twin):
    out, line = track(make())
    assert out.size() == len(M) and out.get_nlost() == 0 and len(line.get_lost_particles()) == 0
    ps = out.get_phase_space("%x %xp %y %yp %t %Pc")
    assert np.all(np.isfinite(ps))
    if twin is not None:  # P/Q NaN: the beam's own, taken at the first track
        np.testing.assert_allclose(ps, phase_space(twin()), rtol=1e-14, atol=1e-14)


def test_a_negative_drift_moves_each_particle_back_along_its_line():
    ps = phase_space(hx.Drift(-0.5))
    np.testing.assert_allclose(ps[:, [0, 2]], M[:, [0, 2]] - 0.5 * M[:, [1, 3]], rtol=1e-14, atol=1e-14)  # mm


@pytest.mark.parametrize("function, words", [
    ("new_Quadrupole", ["finite", "ValueError", "negative", "NaN"]),
    ("Quadrupole_set_K1", ["finite", "NaN"]),
    ("new_Drift", ["finite", "negative"]),
    ("new_SBend", ["finite", "NaN"]),
    ("SBend_set_gradient", ["finite", "other than 0"]),
    ("Multipole_set_Bn", ["finite"]),
    ("Corrector_set_kick", ["finite", "NaN"]),
    ("Solenoid_set_max_current", ["finite", "length other than 0"]),
    ("GenericField_set_length", ["finite"]),
    ("Parallel_ODE_Solver_set_odeint_epsabs", ["not below 0"]),
    ("RF_Field_set_frequency", ["above 0", "Pillbox_Cavity", "TW_Structure and TW_Field"]),
    ("RBend", ["chord", "SBend", "arc", "1.000417"]),
])
def test_help_says_what_each_parameter_must_be(function, words):
    doc = getattr(hx._Halvex, function).__doc__
    assert all(w in doc for w in words), doc


def test_rbend_returns_the_sbend_of_its_arc():
    b = hx.RBend(1.0, 0.1, PQ)
    assert type(b) is hx.SBend
    assert b.get_length() == pytest.approx(0.05 / math.sin(0.05), rel=1e-15)  # 1.000417 m
