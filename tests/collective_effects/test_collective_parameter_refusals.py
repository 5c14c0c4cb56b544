"""A number given to a space-charge engine, a wake or a beam-loading model
that can only give garbage (NaN forces, an empty bunch, an effect silently
off) is refused where it is given, in the name of the class the user
called, and the object stays as it was; what has a meaning is taken and
tracks with finite numbers."""
import math

import numpy as np
import pytest

import _Halvex as H
import halvex as hx

NAN, INF = math.nan, math.inf
MP = 938.272088  # MeV/c^2
F_RF, PHI = 3e9, 2 * np.pi / 3  # Hz, rad per cell
LAMBDA = 2.99792458e11 / F_RF  # mm


def cloud(n=40, seed=3):
    rng = np.random.default_rng(seed)
    return rng.normal(0.0, 1.0, (n, 3))


def bunch_T():
    """Protons at rest-ish 5 mm in front of z = 0, where a mirror at 0 sits."""
    X = cloud()
    M = np.zeros((len(X), 9))
    M[:, 0], M[:, 2], M[:, 4] = X[:, 0], X[:, 1], X[:, 2] + 5.0
    M[:, 5], M[:, 6], M[:, 7], M[:, 8] = 100.0, MP, 1.0, 1e7
    return hx.Bunch6dT(M)


def bunch_6d():
    """Electrons at 10 GeV/c, 1e9 each: wakes and loading act on them."""
    X = cloud()
    M = np.zeros((len(X), 9))
    M[:, 0], M[:, 2], M[:, 4] = X[:, 0], X[:, 1], 3.0 * X[:, 2]
    M[:, 1], M[:, 3] = 0.1 * X[:, 1], -0.1 * X[:, 0]
    M[:, 5], M[:, 6], M[:, 7], M[:, 8] = 1e4, 0.511, -1.0, 1e9
    return hx.Bunch6d(M)


def engine_tracks(engine):
    """The engine's forces on a bunch in time (mirror on) and a space-charge drift."""
    d = hx.Drift(0.3)
    d.set_sc_nsteps(2)
    line = hx.Lattice()
    line.append(d)
    saved = H.cvar.SC_engine
    try:
        H.cvar.SC_engine = engine
        out = line.track(bunch_6d())
    finally:
        H.cvar.SC_engine = saved
    assert out.get_nlost() == 0
    return np.vstack([engine.compute_force(bunch_T()), out.get_phase_space("%x %xp %y %yp %t %Pc")[:, :3]])


def effect_tracks(effect):
    d = hx.Drift(0.5)
    d.set_cfx_nsteps(2)
    d.add_collective_effect(effect)
    line = hx.Lattice()
    line.append(d)
    out = line.track(bunch_6d())
    assert out.get_nlost() == 0
    return out.get_phase_space("%x %xp %y %yp %t %Pc")


def tracks(obj):
    return effect_tracks(obj) if isinstance(obj, hx.CollectiveEffect) else engine_tracks(obj)


def with_call(obj, method, *args):
    getattr(obj, method)(*args)
    return obj


def called(method, *args):
    return lambda o: getattr(o, method)(*args)


def structure(Q=(1e4,), r_Q=(5e7,), vg=(0.02,), *steady):
    return hx.BeamLoading(4, F_RF, PHI, np.array(Q), np.array(r_Q), np.array(vg), *steady)


def sw_field():
    f = hx.SW_Structure(1e7, F_RF, LAMBDA / 2000, 2)
    f.set_t0(0.0)
    return f


def free():
    return hx.SpaceCharge_PIC_FreeSpace(8, 8, 8)


def wake():
    return hx.Wakefield_1d(np.array([5.0, 4.0, 1.0]), np.array([7.0, 3.0, 0.5]), 1e-3)


def short_range():
    return hx.ShortRangeWakefield(np.array([0.004, 0.003]), np.full(2, 0.003), np.full(2, 0.01), 4)


# (what the user builds, a call that refuses, its message). A construction has
# no object to keep: its maker is None.
REFUSED = [
    # space charge
    (free, called("set_smooth", NAN), "SpaceCharge_PIC_FreeSpace: the smoothing width (nan mesh cells) must be finite"),
    (lambda: hx.SpaceCharge_PIC_LongCylinder(8, 8, 8), called("set_smooth", INF),
     "SpaceCharge_PIC_LongCylinder: the smoothing width (inf mesh cells) must be finite"),
    (lambda: with_call(free(), "set_mirror", 0.0), called("set_mirror", NAN),
     "SpaceCharge_PIC_FreeSpace: the mirror z (nan m) must be finite"),
    (lambda: with_call(free(), "set_mirror", 0.0), called("set_mirror", 1e308),
     "SpaceCharge_PIC_FreeSpace: the mirror z (1e+308 m) must be finite in mm too"),
    (lambda: with_call(free(), "set_mirror", 0.0), called("set_mirror", INF, 0.0, 0.0),
     "SpaceCharge_PIC_FreeSpace: the mirror x (inf m) must be finite, or NaN: no mirror"),
    (lambda: with_call(free(), "set_mirror", 0.0), called("set_mirror", 0.0, NAN, 0.0),
     "SpaceCharge_PIC_FreeSpace: the mirror y (nan m) must be finite"),
    (lambda: hx.SpaceCharge_PIC_HorizontalPlates_T(8, 8, 8), called("set_mirror", 0.0, 0.0, 0.0, 0.0, NAN, 0.0),
     "SpaceCharge_PIC_HorizontalPlates_T: the mirror angle b (nan rad) must be finite"),
    (lambda: with_call(free(), "set_mirror", 0.0), called("set_mirror", np.array([0.0, 0, 0, 0, 0, 0, 0])),
     "SpaceCharge_PIC_FreeSpace: the mirror quaternion (0, 0, 0, 0) must be finite and other than 0"),
    (None, lambda: hx.SpaceCharge_PIC_LongCylinder(8, 8, 8, 0.0),
     "SpaceCharge_PIC_LongCylinder: the radius R (0 m) must be a number above 0 (infinite: no wall)"),
    (None, lambda: hx.SpaceCharge_PIC_LongCylinder(8, 8, 8, NAN),
     "SpaceCharge_PIC_LongCylinder: the radius R (nan m) must be a number above 0 (infinite: no wall)"),
    (None, lambda: hx.SpaceCharge_PIC_HorizontalPlates(8, 8, 8, -1.0),
     "SpaceCharge_PIC_HorizontalPlates: the half gap g (-1 m) must be a number above 0 (infinite: no plates)"),
    (lambda: hx.SpaceCharge_PIC_HorizontalPlates(8, 8, 8, 0.01), called("set_half_gap", 0.0),
     "SpaceCharge_PIC_HorizontalPlates: the half gap g (0 m) must be a number above 0 (infinite: no plates)"),
    (hx.SpaceCharge_P2P, called("set_Dmin", NAN), "SpaceCharge_P2P: the Dmin (nan mm) must be finite and above 0"),
    (hx.SpaceCharge_P2P, called("set_Dmin", 0.0), "SpaceCharge_P2P: the Dmin (0 mm) must be finite and above 0"),
    # wakes
    (None, lambda: hx.Wakefield_1d(np.array([1.0, 2.0]), 0.0), "Wakefield_1d: the step hz (0 m) must be finite and above 0"),
    (None, lambda: hx.Wakefield_1d_CINT(np.array([1.0]), np.array([1.0]), -1e-3),
     "Wakefield_1d_CINT: the step hz (-0.001 m) must be finite and above 0"),
    (None, lambda: hx.Wakefield_1d(np.array([1.0, NAN]), 1e-3), "Wakefield_1d: the W_transv[1] (nan V/pC/m/mm) must be finite"),
    (None, lambda: hx.Wakefield_1d(np.array([1.0]), np.array([2.0, -INF]), 1e-3),
     "Wakefield_1d: the W_long[1] (-inf V/pC/m) must be finite"),
    (wake, called("set_hz", NAN), "Wakefield_1d: the step hz (nan m) must be finite and above 0"),
    (wake, called("set_hz", INF), "Wakefield_1d: the step hz (inf m) must be finite and above 0"),
    (None, lambda: hx.ShortRangeWakefield(0.0, 0.003, 0.01), "ShortRangeWakefield: the iris radius a (0 m) must be finite and above 0"),
    (None, lambda: hx.ShortRangeWakefield(0.004, NAN), "ShortRangeWakefield: the gap g (nan m) must be finite and above 0"),
    (None, lambda: hx.ShortRangeWakefield(0.004, 0.003, -0.01),
     "ShortRangeWakefield: the period L (-0.01 m) must be finite and above 0"),
    (None, lambda: hx.ShortRangeWakefield(np.array([0.004, 0.003]), np.array([0.003, INF]), np.full(2, 0.01), 4),
     "ShortRangeWakefield: the gap g[1] (inf m) must be finite and above 0"),
    (None, lambda: hx.ShortRangeWakefield(1e308),
     "ShortRangeWakefield: the geometry a, g, L (1e+308, 1, 1 m) must give wake lengths and amplitudes that are "
     "finite and other than 0"),
    (short_range, called("scatter_cells", 0.1, NAN), "ShortRangeWakefield: the spread dy (nan mm) must be finite"),
    (None, lambda: hx.LongRangeWakefield(NAN, 1.0, 1e3), "LongRangeWakefield: the A[0][0] (nan V/pC/mm/m) must be finite"),
    (None, lambda: hx.LongRangeWakefield(np.array([1.0, 2.0]), np.array([1.0, 0.0]), np.full(2, 1e3)),
     "LongRangeWakefield: the f1[0][1] (0 GHz) must be finite and above 0"),
    (None, lambda: hx.LongRangeWakefield(1.0, NAN, 1e3), "LongRangeWakefield: the f1[0][0] (nan GHz) must be finite and above 0"),
    (None, lambda: hx.LongRangeWakefield(1.0, 1.0, 0.0), "LongRangeWakefield: the Q[0][0] (0) must be a number above 0"),
    (None, lambda: hx.LongRangeWakefield(1.0, 1.0, NAN), "LongRangeWakefield: the Q[0][0] (nan) must be a number above 0"),
    (None, lambda: hx.LongRangeWakefield(1.0, 1.0, 1e3, -INF),
     "LongRangeWakefield: the polarization[0][0] (-inf deg) must be finite, or NaN: unpolarised"),
    (None, lambda: hx.LongRangeWakefield(1e308, 1.0, 1e3),
     "LongRangeWakefield: the A[0][0] (1e+308 V/pC/mm/m) must be small enough that the peak wake "
     "lambda 1000 A / (2 pi) is finite"),
    # beam loading
    (None, lambda: hx.BeamLoading(0, F_RF, PHI, np.array([1e4]), np.array([5e7]), np.array([0.02])),
     "BeamLoading: the ncells (0) must be finite and above 0"),
    (None, lambda: hx.BeamLoading(4, -F_RF, PHI, np.array([1e4]), np.array([5e7]), np.array([0.02])),
     "BeamLoading: the frequency (-3e+09 Hz) must be finite and above 0"),
    (None, lambda: hx.BeamLoading(4, F_RF, 0.0, np.array([1e4]), np.array([5e7]), np.array([0.02])),
     "BeamLoading: the phase_advance (0 rad) must be finite and above 0"),
    (None, lambda: hx.BeamLoading(4, 1e308, PHI, np.array([1e4]), np.array([5e7]), np.array([0.02])),
     "BeamLoading: the frequency and phase_advance (1e+308 Hz, 2.0944 rad) must give a cell length (0 mm) that is "
     "finite and above 0"),
    (None, lambda: structure((1e4, 0.0), (5e7,), (0.02, 0.01)), "BeamLoading: the Q[1] (0) must be a number above 0 (infinite: no losses)"),
    (None, lambda: structure((1e4,), (NAN,)), "BeamLoading: the r_Q[0] (nan Ohm/m) must be finite and above 0"),
    (None, lambda: structure((1e4,), (5e7,), (-0.02,)), "BeamLoading: the vg[0] (-0.02 c) must be finite and not below 0"),
    (None, lambda: structure((1e4, 1e4), (5e7,), (0.02, 0.02, 0.01)),
     "BeamLoading: the Q profile (2 values) must have one value or at least as many as vg (3)"),
    (None, lambda: structure((1e4,), (5e7,), (0.0,), 1e9, 1.0, F_RF),
     "BeamLoading: the vg (0 c) at mesh point 0 must be above 0 for a steady gradient"),
    (None, lambda: structure((1e4,), (5e7,), (0.02,), 1e9, NAN, F_RF), "BeamLoading: the y (nan) must be finite"),
    (None, lambda: structure((1e4,), (5e7,), (0.02,), 1e9, 1.0, -F_RF), "BeamLoading: the f_b (-3e+09 Hz) must be finite and above 0"),
    (structure, called("solve_pde_transient", 1e9, 0.0, 3), "BeamLoading: the f_b (0 Hz) must be finite and above 0"),
    (structure, called("solve_pde_transient", INF, F_RF, 3), "BeamLoading: the q (inf e) must be finite"),
    (structure, called("solve_pde_steady", 1e-9, F_RF, NAN), "BeamLoading: the c (nan) must be finite"),
    (structure, called("solve_pde_steady", 1e308, 1.0),
     "BeamLoading: the current (1e+308 A) must be small enough that the steady gradient is finite"),
    (lambda: structure((1e4,), (5e7,), (0.0,)), called("solve_pde_steady", 1e-9, F_RF),
     "BeamLoading: the vg (0 c) at mesh point 0 must be above 0 for a steady gradient"),
    (structure, called("set_z0", NAN), "BeamLoading: the z0 (nan m) must be finite"),
    (structure, lambda b: b.set_unloaded_gradient(np.array([1e6, NAN]), 10.0, 0.0, sw_field()),
     "BeamLoading: the P[1] (nan W) must be finite and not below 0"),
    (structure, lambda b: b.set_unloaded_gradient(np.array([1e6, 1e6]), 0.0, 0.0, sw_field()),
     "BeamLoading: the dt_P (0 mm/c) must be finite and above 0"),
    (structure, lambda b: b.set_early_injection(NAN, sw_field()), "BeamLoading: the t_early (nan mm/c) must be finite"),
    (None, lambda: hx.BeamLoadingSW(sw_field(), 0.0, 5e3, 1.0, 0.511, -1.0, 3.0),
     "BeamLoadingSW: the Q_L (0) must be finite and above 0"),
    (None, lambda: hx.BeamLoadingSW(sw_field(), 1e308, 5e3, 1.0, 0.511, -1.0, 3.0),
     "BeamLoadingSW: the Q_L (1e+308) must be small enough that the fill time 2 Q_L / omega is finite"),
    (None, lambda: hx.BeamLoadingSW(sw_field(), 1e4, -5e3, 1.0, 0.511, -1.0, 3.0),
     "BeamLoadingSW: the R_Q (-5000 Ohm/m) must be finite and not below 0"),
    (None, lambda: hx.BeamLoadingSW(sw_field(), 1e4, 5e3, -1.0, 0.511, -1.0, 3.0),
     "BeamLoadingSW: the ncells (-1) must be finite and above 0"),
    (None, lambda: hx.BeamLoadingSW(sw_field(), 1e4, 5e3, 1.0, NAN, -1.0, 3.0),
     "BeamLoadingSW: the mass (nan MeV/c^2) must be finite and above 0"),
    (None, lambda: hx.BeamLoadingSW(sw_field(), 1e4, 5e3, 1.0, 0.511, 0.0, 3.0),
     "BeamLoadingSW: the charge (0 e) must be finite and other than 0"),
]


def state(obj):
    """What a refused call must leave as it was: the forces or the track, and the settings."""
    if isinstance(obj, hx.BeamLoading):
        return [obj.get_z0(), np.asarray(obj.get_G()), np.asarray(obj.get_G_steady()),
                np.asarray(obj.get_G_unloaded()), effect_tracks(obj)]
    got = [tracks(obj)]
    for getter in ("get_smooth", "get_mirror", "get_half_gap", "get_Dmin", "get_hz"):
        if hasattr(obj, getter):
            got.append(np.asarray(getattr(obj, getter)()))
    return got


@pytest.mark.parametrize("make, refused, message", REFUSED, ids=[c[2].split(" must ")[0] for c in REFUSED])
def test_a_number_that_can_only_give_garbage_is_refused_and_changes_nothing(make, refused, message):
    if make is None:
        with pytest.raises(ValueError) as e:
            refused()
        assert str(e.value) == message
        return
    obj, twin = make(), make()
    with pytest.raises(ValueError) as e:
        refused(obj)
    assert str(e.value) == message
    for got, expected in zip(state(obj), state(twin)):
        np.testing.assert_array_equal(got, expected)


def test_a_refused_spread_draws_nothing():
    drawn = []
    for refuse_first in (False, True):
        w = short_range()
        H.rng_set_seed(75)
        if refuse_first:
            with pytest.raises(ValueError):
                w.scatter_cells(INF, 0.1)
        w.scatter_cells(0.2, 0.3)
        drawn.append(effect_tracks(w))
    np.testing.assert_array_equal(drawn[1], drawn[0])
    assert not np.array_equal(drawn[0], effect_tracks(short_range()))  # the offsets do act


# (an object a user means, the object it must track as; None: no twin)
KEPT = [
    (lambda: with_call(free(), "set_smooth", -2.0), lambda: with_call(free(), "set_smooth", 2.0)),  # only w^2 counts
    (lambda: with_call(free(), "set_smooth", 1e308), None),  # spreads the charge over the whole mesh
    (lambda: with_call(with_call(free(), "set_mirror", 0.2), "set_mirror", NAN, 0.0, 0.0), free),  # x NaN: no mirror
    (lambda: with_call(free(), "set_mirror", -1.0), None),  # a mirror 1 m behind the bunch
    (lambda: with_call(free(), "set_mirror", 0.0, 0.0, -0.1, 1e308, -1.0, 0.0), None),  # any finite turn
    (lambda: hx.SpaceCharge_PIC_LongCylinder(8, 8, 8, INF), None),  # an infinite bore: free space
    (lambda: hx.SpaceCharge_PIC_LongCylinder(8, 8, 8, 1e308), None),
    (lambda: hx.SpaceCharge_PIC_HorizontalPlates(8, 8, 8, INF), None),  # plates infinitely apart: free space
    (lambda: with_call(hx.SpaceCharge_PIC_HorizontalPlates(8, 8, 8), "set_half_gap", 1e308), None),
    (lambda: with_call(hx.SpaceCharge_P2P(), "set_Dmin", 1e308), None),  # every pair softened: no force
    (lambda: hx.Wakefield_1d(np.array([1.0, -2.0]), np.array([3.0, 0.0]), 1e308), None),  # node 0 all along the bunch
    (lambda: with_call(wake(), "set_hz", 1e308), None),
    (lambda: with_call(short_range(), "scatter_cells", -0.5, 0.0), None),  # the sign only mirrors the draws
    (lambda: with_call(short_range(), "scatter_cells", 0.0, 0.0), short_range),  # on axis
    (lambda: hx.LongRangeWakefield(-1.0, 1.0, 1e3), None),  # a mode of the other sign
    (lambda: hx.LongRangeWakefield(0.0, 1.0, 1e3), None),  # a mode of no amplitude
    (lambda: hx.LongRangeWakefield(1.0, 1e308, 1e3), None),  # a wavelength below every bin
    (lambda: hx.LongRangeWakefield(1.0, 1.0, INF), None),  # undamped
    (lambda: hx.LongRangeWakefield(1.0, 1.0, 1e3, NAN), lambda: hx.LongRangeWakefield(1.0, 1.0, 1e3)),  # no polarization
    (lambda: hx.LongRangeWakefield(1.0, 1.0, 1e3, -1.0), None),
    (lambda: structure((INF,)), None),  # no wall losses
    (lambda: structure((1e4,), (5e7,), (0.0,)), None),  # a standing-wave structure
    # one Q and r_Q value hold along a tapered structure
    (lambda: structure((1e4,), (5e7,), (0.02, 0.015, 0.01)),
     lambda: structure((1e4,) * 3, (5e7,) * 3, (0.02, 0.015, 0.01))),
    (lambda: structure((1e4,), (5e7,), (0.02,), -1e9, 1.0, F_RF), None),  # bunches of the other sign
    (lambda: structure((1e4,), (5e7,), (0.02,), 0.0, 1.0, F_RF), None),  # no current
    (lambda: with_call(structure(), "set_z0", -0.01), None),  # the structure's cells start before the element
]


@pytest.mark.parametrize("make, twin", KEPT, ids=range(len(KEPT)))
def test_a_number_that_has_a_meaning_is_taken_and_tracks_finite(make, twin):
    got = tracks(make())
    assert np.all(np.isfinite(got))
    if twin is not None:
        np.testing.assert_allclose(got, tracks(twin()), rtol=1e-12, atol=1e-12)


def test_a_standing_wave_loading_takes_an_unloaded_cavity():
    """R_Q 0: the beam does not load the cells; the tables are built as for any other."""
    sw = hx.BeamLoadingSW(sw_field(), 1e4, 0.0, 1.0, 0.511, -1.0, 3.0)
    assert np.all(np.isfinite(sw.get_TT2())) and np.isfinite(sw.get_tfill())


@pytest.mark.parametrize("function, words", [
    ("SpaceCharge_PIC_FreeSpace_set_smooth", ["finite", "absolute value"]),
    ("SpaceCharge_PIC_LongCylinder_T_set_mirror", ["finite", "NaN: no mirror"]),
    ("new_SpaceCharge_PIC_LongCylinder", ["above 0", "no wall"]),
    ("SpaceCharge_PIC_HorizontalPlates_set_half_gap", ["above 0", "no plates"]),
    ("SpaceCharge_P2P_set_Dmin", ["finite, above 0"]),
    ("new_Wakefield_1d", ["finite, above 0", "ValueError"]),
    ("Wakefield_1d_CINT_set_hz", ["finite, above 0"]),
    ("new_ShortRangeWakefield", ["finite, above 0", "ValueError"]),
    ("ShortRangeWakefield_scatter_cells", ["finite", "before any number is drawn"]),
    ("new_LongRangeWakefield", ["finite", "undamped", "NaN: none"]),
    ("new_BeamLoading", ["above 0", "standing-wave", "ValueError"]),
    ("BeamLoading_solve_pde_transient", ["finite, above 0"]),
    ("BeamLoading_set_unloaded_gradient", ["not below 0", "above 0"]),
    ("new_BeamLoadingSW", ["finite, above 0", "other than 0", "ValueError"]),
])
def test_help_says_what_each_parameter_must_be(function, words):
    doc = getattr(H, function).__doc__
    assert all(w in doc for w in words), doc
