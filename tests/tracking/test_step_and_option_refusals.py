"""Step counts, integrator tolerances, a volume's options and static fields:
what can only give garbage is refused where it is given (or, for a pair of
settings, as the track begins) by name; what has a meaning tracks finite; a
track that fails says why."""

import math

import numpy as np
import pytest

import _Halvex  # noqa: F401  (makes the probes module)
import _halvex_probes
import halvex as hx
from three_protons import bunch, tracked

NAN, INF = math.nan, math.inf
MAX_STEPS = 2**31 - 1  # the step driver numbers steps with 32-bit indices


def quad():
    return hx.Quadrupole(0.5, 100.0, 1.2)


def coil():
    return hx.Coil(0.5, 0.05, 0.2)


def line_of_two():
    line = hx.Lattice()
    line.append(hx.Drift(0.5))
    line.append(quad())
    return line


COUNTS = ["nsteps", "tt_nsteps", "sc_nsteps", "cfx_nsteps"]


def counts(element):
    return [getattr(element, "get_" + c)() for c in COUNTS]


# ---- step counts


@pytest.mark.parametrize("count", COUNTS)
@pytest.mark.parametrize("make, cls", [(quad, "Quadrupole"), (coil, "Coil"), (line_of_two, "Lattice"),
                                       (_halvex_probes.probe_ElectronCooler, "ElectronCooler")])
@pytest.mark.parametrize("n", [MAX_STEPS + 1, 2**40, 2**64 - 1])
def test_a_step_count_no_pass_can_number_is_refused_where_it_is_given(count, make, cls, n):
    # It used to be stored, and every track then said only "tracking is
    # interrupted" and gave the bunch back untracked.
    element, twin = make(), make()
    with pytest.raises(ValueError) as err:
        getattr(element, "set_" + count)(n)
    assert str(err.value) == "%s: the %s (%d) must be at most 2147483647" % (cls, count, n)
    assert counts(element) == counts(twin)
    if cls == "Lattice":
        assert [counts(element[i]) for i in range(2)] == [counts(twin[i]) for i in range(2)]
    np.testing.assert_array_equal(tracked(element), tracked(twin))


def test_a_transport_table_the_memory_cannot_hold_is_refused_where_it_is_given():
    q = quad()
    with pytest.raises(MemoryError, match=r"^Quadrupole: the tt_nsteps \(2147483647\) rows of a bunch would need "):
        q.set_tt_nsteps(MAX_STEPS)
    assert q.get_tt_nsteps() == 0


def test_the_largest_step_counts_are_kept():
    q = quad()
    for count in ("nsteps", "sc_nsteps", "cfx_nsteps"):
        getattr(q, "set_" + count)(MAX_STEPS)
    assert counts(q) == [MAX_STEPS, 0, MAX_STEPS, MAX_STEPS]


@pytest.mark.parametrize("make", [quad, coil])
def test_no_integration_steps_mean_one(make):
    none, one = make(), make()
    none.set_nsteps(0)
    np.testing.assert_array_equal(tracked(none), tracked(one))
    assert np.isfinite(tracked(none)).all()


# ---- tolerances: both 0 accept no adaptive step


def test_tolerances_that_accept_no_step_interrupt_the_track_saying_why(diagnostics):
    c = coil()
    c.set_odeint_epsabs(0.0)  # with epsrel 0, the default
    out, err = diagnostics(lambda: tracked(c))
    assert err == ("error: tracking is interrupted: Coil: the odeint_epsabs (0) must be above 0 "
                   "while the odeint_epsrel is 0\n")  # every particle off the axis was lost in silence
    np.testing.assert_array_equal(out, bunch().get_phase_space("%x %xp %y %yp %t %Pc"))


@pytest.mark.parametrize("settings", [
    dict(odeint_epsabs=0.0, odeint_epsrel=1e-9),  # a relative tolerance alone
    dict(odeint_epsabs=0.0, odeint_algorithm="leapfrog"),  # fixed steps read no tolerance
    dict(odeint_epsabs=0.0, odeint_algorithm="yoshida4"),
    dict(odeint_epsabs=INF),  # every step taken whole
    dict(odeint_epsrel=1e308),
])
def test_tolerances_with_a_meaning_track_finite(settings):
    c, v = coil(), hx.Volume()
    v.add(coil(), 0.0, 0.0, 0.0)
    v.set_s1(0.5)
    for name, value in settings.items():
        setattr(v, name, value)
        if name == "odeint_algorithm":
            c.set_odeint_algorithm(value)
        else:
            getattr(c, "set_" + name)(value)
    assert tracked(c).shape == (3, 6) and np.isfinite(tracked(c)).all()
    out = v.track(bunch()).get_phase_space("%x %xp %y %yp %t %Pc")
    assert out.shape == (3, 6) and np.isfinite(out).all()


@pytest.mark.parametrize("lent", [False, True], ids=["own", "lent"])
def test_a_volume_refuses_tolerances_that_accept_no_step_before_its_track_changes_anything(lent):
    v = hx.Volume()
    v.add(coil(), 0.0, 0.0, 0.0)
    v.set_s1(0.5)
    v.track(bunch())
    before = v.get_bunch_at_s1().get_phase_space("%x %xp %y %yp %t %Pc")
    options = hx.TrackingOptions() if lent else v
    options.odeint_epsabs = 0.0
    options.odeint_algorithm = "rkf45"
    with pytest.raises(ValueError) as err:
        v.track(bunch(), options) if lent else v.track(bunch())
    assert str(err.value) == ("TrackingOptions" if lent else "Volume") + \
        ": the odeint_epsabs (0) must be above 0 while the odeint_epsrel is 0"
    np.testing.assert_array_equal(v.get_bunch_at_s1().get_phase_space("%x %xp %y %yp %t %Pc"), before)


# ---- a volume's options and static fields


ALGORITHM_WARNING = ("warning: {owner}: unknown ODE integration algorithm '{name}', so rk4 is used; the algorithms are "
                     "analytic, leapfrog, rk2, rk4, rkf45, rkck, rk8pd, msadams and yoshida4")


@pytest.mark.parametrize("name", ["euler", "RK4"])
@pytest.mark.parametrize("lent", [False, True], ids=["own", "lent"])
def test_an_unknown_integrator_name_is_said_where_it_is_set_and_reads_back_as_the_rk4_tracked(diagnostics, lent,
                                                                                                 name):
    v = hx.Volume()
    v.add(coil(), 0.0, 0.0, 0.0)
    v.set_s1(0.5)
    options = hx.TrackingOptions() if lent else v
    options.odeint_algorithm = "leapfrog"
    _, err = diagnostics(lambda: setattr(options, "odeint_algorithm", name))
    assert err.splitlines() == [ALGORITHM_WARNING.format(owner=type(options).__name__, name=name)]
    assert options.odeint_algorithm == "rk4"
    out, err = diagnostics(lambda: v.track(bunch(), options) if lent else v.track(bunch()))
    assert err == ""  # said once, where it was set
    options.odeint_algorithm = "rk4"
    np.testing.assert_array_equal(out.get_phase_space(), (v.track(bunch(), options) if lent else v.track(bunch()))
                                  .get_phase_space())


def small_volume():
    v = hx.Volume()
    v.add(hx.Drift(0.5), 0.0, 0.0, 0.25)
    v.set_s1(1.0)
    return v


@pytest.mark.parametrize("setter, message", [
    (lambda v: v.set_static_Bfield(NAN, 0.0, 0.0), "the static magnetic field (nan, 0, 0 T) must be finite"),
    (lambda v: v.set_static_Bfield(0.0, -INF, 0.0), "the static magnetic field (0, -inf, 0 T) must be finite"),
    (lambda v: v.set_static_Efield(0.0, 0.0, INF), "the static electric field (0, 0, inf V/m) must be finite"),
    (lambda v: v.set_static_Efield(NAN, 0.0, 0.0), "the static electric field (nan, 0, 0 V/m) must be finite"),
    (lambda v: setattr(v, "dt_mm", 0.0), "the dt_mm (0 mm/c) must be a number other than 0"),
    (lambda v: setattr(v, "t_min_mm", NAN), "the t_min_mm (nan mm/c) must be a number"),
    (lambda v: setattr(v, "odeint_epsrel", -INF), "the odeint_epsrel (-inf) must be a number not below 0"),
])
def test_a_volume_refuses_a_static_field_or_option_that_can_only_give_garbage(setter, message):
    # A field that is not finite lost every particle in silence.
    v, twin = small_volume(), small_volume()
    with pytest.raises(ValueError) as err:
        setter(v)
    assert str(err.value) == "Volume: " + message
    np.testing.assert_array_equal(v.get_static_Bfield(), twin.get_static_Bfield())
    np.testing.assert_array_equal(v.get_static_Efield(), twin.get_static_Efield())
    columns = "%x %xp %y %yp %t %Pc"
    np.testing.assert_array_equal(v.track(bunch()).get_phase_space(columns),
                                  twin.track(bunch()).get_phase_space(columns))


# What each kept value means; every one of them tracks with finite numbers.
KEPT_OPTIONS = [
    ("dt_mm", INF), ("dt_mm", 1e308),  # one step per volume length
    ("dt_mm", -1.0), ("dt_mm", -INF),  # backward in time: nothing reaches s1
    ("t_max_mm", INF), ("t_max_mm", -INF), ("t_max_mm", 0.0), ("t_max_mm", -1.0),  # no bound; a bound behind
    ("t_min_mm", -INF), ("t_min_mm", 0.0), ("t_min_mm", -1.0),  # a backward bound: forward tracking ignores it
    *[(name, value) for name in ("tt_dt_mm", "sc_dt_mm", "cfx_dt_mm", "wp_dt_mm")
      for value in (0.0, -250.0, INF, -INF, 1e308)],  # 0 none; the interval's size; never due
    *[("emission_range", value) for value in (INF, -INF, 0.0, -1.0, 1e308)],  # no emission phase to cut
    ("odeint_epsabs", 1e308), ("odeint_epsrel", 0.0),
]


@pytest.mark.parametrize("option, value", KEPT_OPTIONS)
def test_an_option_with_a_meaning_is_kept_and_tracks_finite(option, value):
    v = small_volume()
    if option.startswith("wp"):
        v.wp_basename = "/dev/null/x"  # no file can be written there
    setattr(v, option, value)
    assert getattr(v, option) == value
    out = v.track(bunch()).get_phase_space("%x %xp %y %yp %t %Pc")
    assert np.isfinite(out).all()


def test_a_static_field_with_a_meaning_is_kept():
    v = small_volume()
    v.set_static_Bfield(0.0, 1e-3, 0.0)  # a weak bend over 1 m: every particle through
    v.set_static_Efield(0.0, 0.0, -1.0)
    out = v.track(bunch())
    assert out.size() == 3 and np.isfinite(out.get_phase_space("%x %xp %y %yp %t %Pc")).all()


# ---- a failing track says why


def failing_line(text):
    line = hx.Lattice()
    line.append(hx.Drift(1.0))
    line.append(hx.Drift(1.0))
    line[1].add_collective_effect(_halvex_probes.probe_failing_effect(text))
    line[1].set_cfx_nsteps(1)
    line.append(hx.Drift(1.0))
    return line


@pytest.mark.parametrize("text, line", [
    ("the wake table holds no bin at 3 mm", "error: tracking is interrupted: the wake table holds no bin at 3 mm\n"),
    ("", "error: tracking is interrupted\n"),  # a bare code says nothing more
])
@pytest.mark.parametrize("nested", [False, True])
def test_a_failing_track_says_why_it_failed(diagnostics, text, line, nested):
    inner = failing_line(text)
    outer = hx.Lattice()
    if nested:
        outer.append(inner)
    outer = outer if nested else inner
    out, err = diagnostics(lambda: outer.track(bunch()))
    assert err == line
    assert out.get_S() == pytest.approx(1.0)  # the failing element's entrance


def test_the_reason_of_one_failure_does_not_explain_the_next(diagnostics):
    diagnostics(lambda: failing_line("first reason").track(bunch()))
    _, err = diagnostics(lambda: failing_line("").track(bunch()))
    assert err == "error: tracking is interrupted\n"
