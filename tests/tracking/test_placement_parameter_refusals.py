"""Placements, walls, monitors, screens and reference times refuse the numbers
that can only give garbage (an element skipped or every particle lost without
a word), by the name of the parameter given and the class called, and leave
every object as it was: the line tracks bit for bit as an untouched twin and
no random draw is taken. What has a meaning is kept and tracks."""
import math

import numpy as np
import pytest

import _Halvex
import halvex as hx

NAN, INF = math.nan, math.inf
MP = 938.272088  # MeV/c^2
M = np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 1000.0], [1.0, 0.4, -0.5, 0.2, 0.0, 1000.0],
              [-0.8, -0.3, 0.6, -0.1, 0.0, 990.0], [3.0, 0.2, 2.9, 0.3, 0.0, 1010.0]])
ID = np.array([0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0])  # offset vector: mm, then the quaternion


def line_of_placed():
    """A drift, a quadrupole placed with an offset, and a monitor and a screen."""
    q, bpm, screen = hx.Quadrupole(0.4, 1000.0, 1.5), hx.Bpm(0.1, 0.01), hx.Screen()
    q.set_aperture(0.004, 0.003, "rectangular")
    line = hx.Lattice()
    line.append(hx.Drift(0.5))
    line.append_ref(q, 0.0005, -0.0002, 0.0, 0.001, 0.0, -0.002)
    line.append_ref(bpm)
    line.append_ref(screen)
    return line, q, bpm, screen


def state(line):
    """What a refused call must leave as it was."""
    out = line.track(hx.Bunch6d(MP, 1.0, 1.0, M))
    screen = line.get_screens()[0]
    return (out.get_phase_space("%x %xp %y %yp %t %Pc"), line.get_lost_particles(), line.get_elements_offsets(),
            screen.get_bunch().get_phase_space("%x %y %t"), screen.get_t0())


def assert_same(a, b):
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


# (what is called on the line's parts, the exact message)
REFUSED = [
    (lambda l, q, b, s: q.set_offsets(NAN, 0, 0), "Quadrupole: the x (nan m) must be finite"),
    (lambda l, q, b, s: q.set_offsets(0, INF, 0), "Quadrupole: the y (inf m) must be finite"),
    (lambda l, q, b, s: q.set_offsets(0, 0, 1e308), "Quadrupole: the z (1e+308 m) must be finite in mm"),
    (lambda l, q, b, s: q.set_offsets(0, 0, 0, -INF), "Quadrupole: the roll (-inf rad) must be finite"),
    (lambda l, q, b, s: q.set_offsets(0, 0, 0, 0, NAN, 0, "center"), "Quadrupole: the pitch (nan rad) must be finite"),
    (lambda l, q, b, s: q.set_offsets(0, 0, 0, 0, 0, INF), "Quadrupole: the yaw (inf rad) must be finite"),
    (lambda l, q, b, s: q.set_offsets(np.array([NAN, 0, 0, 1, 0, 0, 0])), "Quadrupole: the x0 (nan mm) must be finite"),
    (lambda l, q, b, s: q.set_offsets(np.array([0, 0, 0, 0, 0, 0, 0.0])),
     "Quadrupole: the quaternion (0, 0, 0, 0) must be finite and other than 0"),
    (lambda l, q, b, s: q.set_offsets(np.array([0, 0, 0, 1, NAN, 0, 0])),
     "Quadrupole: the quaternion (1, nan, 0, 0) must be finite and other than 0"),
    (lambda l, q, b, s: l.set_elements_offsets(np.array([ID, ID, ID, [0, 0, 0, INF, 0, 0, 0]])),
     "Lattice: the quaternion of row 3 (inf, 0, 0, 0) must be finite and other than 0"),
    (lambda l, q, b, s: l.set_elements_offsets(np.array([ID, [0, NAN, 0, 1, 0, 0, 0], ID, ID])),
     "Lattice: the y0 of row 1 (nan mm) must be finite"),
    (lambda l, q, b, s: q.scatter_element(0.1, 0.1, 0.1, 0.1, NAN, 0.1), "Quadrupole: the spitch (nan mrad) must be finite"),
    (lambda l, q, b, s: l.scatter_elements(INF, 0, 0, 0, 0, 0), "Lattice: the sx (inf mm) must be finite"),
    (lambda l, q, b, s: l.scatter_elements("quadrupole", 0, 0, 0, 0, 0, NAN), "Lattice: the syaw (nan mrad) must be finite"),
    (lambda l, q, b, s: l.append(hx.Drift(1.0), 0, 0, 0, NAN, 0, 0), "Lattice: the roll (nan rad) must be finite"),
    (lambda l, q, b, s: q.insert(hx.Drift(1.0), NAN, 0, 0), "Quadrupole: the x (nan m) must be finite"),
    (lambda l, q, b, s: q.set_aperture(NAN), "Quadrupole: the rx (nan m) must be a number not below 0"),
    (lambda l, q, b, s: q.set_aperture(0.004, NAN, "circular"), "Quadrupole: the ry (nan m) must be a number not below 0"),
    (lambda l, q, b, s: q.set_aperture_x(NAN), "Quadrupole: the rx (nan m) must be a number not below 0"),
    (lambda l, q, b, s: b.set_aperture_y(NAN), "Bpm: the ry (nan m) must be a number not below 0"),
    (lambda l, q, b, s: b.set_resolution(NAN), "Bpm: the resolution (nan mm) must be finite"),
    (lambda l, q, b, s: b.set_resolution_t(INF), "Bpm: the resolution_t (inf mm/c) must be finite"),
    (lambda l, q, b, s: l.set_bpm_resolution(NAN), "Lattice: the resolution (nan mm) must be finite"),
    (lambda l, q, b, s: s.set_width(NAN), "Screen: the width (nan mm) must be a number"),
    (lambda l, q, b, s: s.set_height(NAN), "Screen: the height (nan mm) must be a number"),
    (lambda l, q, b, s: s.set_time_window(NAN), "Screen: the window (nan mm/c) must be a number"),
    (lambda l, q, b, s: s.set_t0(NAN), "Screen: the t0 (nan mm/c) must be finite"),
    (lambda l, q, b, s: l.set_t0(-INF), "Lattice: the t0 (-inf mm/c) must be finite"),
]


@pytest.mark.parametrize("call, message", REFUSED)
def test_refused_placement_wall_or_monitor_leaves_the_line_as_it_was(call, message):
    line, q, bpm, screen = line_of_placed()
    twin = line_of_placed()[0]
    before = state(line)
    _Halvex.rng_set_seed(7)
    with pytest.raises(ValueError) as refusal:
        call(line, q, bpm, screen)
    assert str(refusal.value) == message
    drawn = hx.Quadrupole(0.1, 0.0)  # the generator is where the seed left it
    held = hx.Lattice()
    held.append_ref(drawn)
    drawn.scatter_element(1, 1, 1, 1, 1, 1)
    _Halvex.rng_set_seed(7)
    fresh = hx.Quadrupole(0.1, 0.0)
    held.append_ref(fresh)
    fresh.scatter_element(1, 1, 1, 1, 1, 1)
    np.testing.assert_array_equal(drawn.get_offsets(), fresh.get_offsets())
    assert line.size() == 4 and bpm.get_resolution() == 0.01
    assert_same(state(line), before)
    assert_same(state(twin), before)


def test_refused_bpm_resolution_of_one_monitor_changes_none():
    line, _, bpm, _ = line_of_placed()
    second = hx.Bpm(0.0, 0.02)
    line.append_ref(second)
    with pytest.raises(ValueError) as refusal:
        line.set_bpm_resolution(np.array([0.5, NAN]))
    assert str(refusal.value) == "Lattice: the resolution[1] (nan mm) must be finite"
    np.testing.assert_array_equal(line.get_bpm_resolution().ravel(), [0.01, 0.02])


@pytest.mark.parametrize("call, message", [
    (lambda: hx.Bpm(0.1, NAN), "Bpm: the resolution (nan mm) must be finite"),
    (lambda: hx.Bpm(0.1, 0.0, -INF), "Bpm: the resolution_t (-inf mm/c) must be finite"),
    (lambda: hx.Aperture().set_aperture(0.01, NAN), "Aperture: the ry (nan m) must be a number not below 0"),
])
def test_constructor_or_bare_aperture_refuses_by_name(call, message):
    with pytest.raises(ValueError) as refusal:
        call()
    assert str(refusal.value) == message


def test_volume_refuses_nan_spreads_and_reference_times_and_keeps_its_placements():
    v = hx.Volume()
    q, screen = hx.Quadrupole(0.3, 1000.0, 1.0), hx.Screen()
    v.add_ref(q, 0.0, 0.0, 0.0)
    v.add_ref(screen, 0.0, 0.0, 0.5)
    screen.set_t0(2.0)
    before = q.get_offsets()
    for call, message in [(lambda: v.scatter_elements(0, NAN, 0, 0, 0, 0), "Volume: the sy (nan mm) must be finite"),
                          (lambda: v.set_t0(NAN), "Volume: the t0 (nan mm/c) must be finite"),
                          (lambda: q.set_offsets(0, 0, 0, NAN), "Quadrupole: the roll (nan rad) must be finite"),
                          (lambda: v.set_aperture(NAN), "Volume: the rx (nan m) must be a number not below 0")]:
        with pytest.raises(ValueError) as refusal:
            call()
        assert str(refusal.value) == message
    np.testing.assert_array_equal(q.get_offsets(), before)
    assert screen.get_t0() == 2.0 and v.get_aperture_x() == -0.001


def _survivors(setup):
    line = hx.Lattice()
    d = hx.Drift(0.2)
    setup(d)
    line.append_ref(d)
    return line.track(hx.Bunch6d(MP, 1.0, 1.0, M)).get_phase_space("%x %y").reshape(-1, 2)


# Kept meanings of a wall: infinity is no wall on that side.
@pytest.mark.parametrize("setup, kept", [
    (lambda d: d.set_aperture(INF, 0.0025, "rectangular"), [0, 1, 2]),
    (lambda d: d.set_aperture(0.0025, INF, "rectangular"), [0, 1, 2]),
    (lambda d: d.set_aperture(INF, INF, "circular"), [0, 1, 2, 3]),
])
def test_infinite_half_widths_keep_their_meaning(setup, kept):
    out = _survivors(setup)
    x = M[:, 0] + 200.0 * M[:, 1] / 1000.0  # mm, a drift of 0.2 m
    np.testing.assert_allclose(out[:, 0], x[kept], rtol=0, atol=1e-12)
    assert np.isfinite(out).all()


# A negative half-width would act as no wall (the ellipse squares it) or as a
# closed pipe: refused with its text, the wall as it was; ry = -1 is "as rx".
@pytest.mark.parametrize("setup, message", [
    (lambda d: d.set_aperture(-1, -1, "circular"), "Drift: the rx (-1 m) must be a number not below 0"),
    (lambda d: d.set_aperture(-0.0025, -0.0025, "rectangular"), "Drift: the rx (-0.0025 m) must be a number not "
                                                                 "below 0"),
    (lambda d: d.set_aperture(0.0025, -0.0025, "circular"), "Drift: the ry (-0.0025 m) must be a number not below 0"),
    (lambda d: d.set_aperture_x(-INF), "Drift: the rx (-inf m) must be a number not below 0"),
    (lambda d: d.set_aperture_y(-1), "Drift: the ry (-1 m) must be a number not below 0"),
])
def test_negative_half_width_is_refused_and_keeps_the_wall(setup, message):
    d = hx.Drift(0.2)
    d.set_aperture(0.002, -1, "rectangular")
    with pytest.raises(ValueError) as refusal:
        setup(d)
    assert str(refusal.value) == message
    assert (d.get_aperture_x(), d.get_aperture_y(), d.get_aperture_shape()) == (0.002, 0.002, "rectangular")


def test_negative_spreads_and_widths_keep_their_meaning():
    line, q, _, screen = line_of_placed()
    _Halvex.rng_set_seed(3)
    q.scatter_element(-0.1, -0.1, 0.0, 0.0, -0.2, 0.0)  # a negative deviation draws as its size does
    negative = q.get_offsets()
    _Halvex.rng_set_seed(3)
    q.scatter_element(0.1, 0.1, 0.0, 0.0, 0.2, 0.0)
    np.testing.assert_allclose(negative, np.array([[-1, -1, 1, 1, -1, 1, 1]]) * q.get_offsets(), rtol=1e-15, atol=1e-18)
    screen.set_width(-1.0)  # nothing passes a negative width
    line.set_t0(5.0)
    out = line.track(hx.Bunch6d(MP, 1.0, 1.0, M))
    assert out.size() > 0 and np.isfinite(out.get_phase_space("%x %xp %y %yp")).all()
    assert screen.get_bunch().size() == 0 and screen.get_t0() == 5.0
