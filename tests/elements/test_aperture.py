"""Apertures from Python: metres in, millimetres in the point test."""

import math

import numpy as np
import pytest

import _Halvex as H
import halvex


@pytest.mark.parametrize(
    "args, inside, outside",
    [
        ((0.01,), [(7, 7), (0, 9.99)], [(8, 7), (10, 0), (math.nan, 0)]),
        ((0.01, 0.005, "rectangular"), [(9.9, 4.9)], [(10, 0), (0, 5)]),
        ((0.01, 0.005), [(9.9, 0), (0, 4.9)], [(8, 4)]),
    ],
)
def test_point_test_takes_millimetres(args, inside, outside):
    a = halvex.Aperture()
    a.set_aperture(*args)
    assert all(a.is_point_inside_aperture(x, y) for x, y in inside)
    assert not any(a.is_point_inside_aperture(x, y) for x, y in outside)


def test_defaults_and_getters():
    a = halvex.Aperture()
    assert a.get_aperture_shape() == "none" and a.get_aperture_area() == math.inf
    assert a.is_point_inside_aperture(1e9, -1e9)
    a.set_aperture(0.01, 0.02, "rectangular")
    assert (a.get_aperture_x(), a.get_aperture_y()) == (0.01, 0.02)
    assert a.get_aperture_area() == pytest.approx(4 * 10 * 20 / 1e6)
    a.set_aperture_shape("circular")
    assert a.get_aperture_area() == pytest.approx(math.pi * 10 * 20 / 1e6)
    a.set_aperture_x(0.03)
    assert a.get_aperture_x() == pytest.approx(0.03) and a.get_aperture_shape() == "circular"


def test_unknown_shape_is_refused_and_keeps_the_shape(capfd):
    a = halvex.Aperture()
    a.set_aperture(0.01, 0.01, "rectangular")
    capfd.readouterr()
    a.set_aperture(0.02, -1, "Circular")
    err = capfd.readouterr().err
    assert err == ("error: unknown aperture shape 'Circular'. Valid options are: 'none', 'rectangular', "
                   "and 'circular'.\n")
    assert a.get_aperture_shape() == "rectangular" and a.get_aperture_x() == pytest.approx(0.02)


def test_particle_test_reads_either_particle_kind():
    a = halvex.Aperture()
    a.set_aperture(0.001)
    assert a.is_particle_inside_aperture(halvex.Particle(0.5, 0, 0, 0, 0, 100))
    assert not a.is_particle_inside_aperture(halvex.Particle(1.5, 0, 0, 0, 0, 100))
    assert a.is_particle_inside_aperture(halvex.ParticleT(0.5, 0, 0, 0, 0, 100))


def test_messages():
    a = H.new_Aperture()
    with pytest.raises(TypeError) as e:
        H.Aperture_set_aperture(a, "x")
    assert str(e.value).endswith(
        "Wrong number or type of arguments for overloaded function 'Aperture_set_aperture'.\n"
        "  Possible C/C++ prototypes are:\n"
        "    Aperture::set_aperture(double,double,char const *)\n"
        "    Aperture::set_aperture(double,double)\n"
        "    Aperture::set_aperture(double)\n")
    with pytest.raises(TypeError) as e:
        H.Aperture_is_particle_inside_aperture(a, 1.0)
    assert str(e.value).endswith(
        "Wrong number or type of arguments for overloaded function 'Aperture_is_particle_inside_aperture'.\n"
        "  Possible C/C++ prototypes are:\n"
        "    Aperture::is_particle_inside_aperture(ParticleT const &) const\n"
        "    Aperture::is_particle_inside_aperture(Particle const &) const\n")
    with pytest.raises(TypeError):
        H.new_Aperture(1)
    assert H.Aperture_NONE == 0 and H.Aperture_RECTANGULAR == 1 and H.Aperture_CIRCULAR == 2


# Points (mm) that a wall of 1000 m keeps, in x, y and both; the last not a number.
FAR_INSIDE = [(0.0, 0.0), (1.5, -2.0), (-3e5, 4e5), (9e5, 0.0), (0.0, -9e5)]


@pytest.mark.parametrize("shape", ["circular", "rectangular"])
@pytest.mark.parametrize("r", [math.inf, 1e300, 1e150, 1e3])  # m
def test_a_wall_of_huge_or_infinite_half_widths_keeps_what_a_large_one_keeps(shape, r):
    a = halvex.Aperture()
    a.set_aperture(r, r, shape)
    assert all(a.is_point_inside_aperture(x, y) for x, y in FAR_INSIDE)
    assert not a.is_point_inside_aperture(math.nan, 0.0) and not a.is_point_inside_aperture(0.0, math.nan)
    # Through the lattice's passes: in columns (one step) and by records.
    M = np.zeros((len(FAR_INSIDE), 6))
    M[:, [0, 2]] = FAR_INSIDE
    M[:, 5] = 1000.0  # MeV/c
    for nsteps in (1, 4):
        d = halvex.Drift(0.5)
        d.set_aperture(r, r, shape)
        d.set_nsteps(nsteps)
        line = halvex.Lattice()
        line.append(d)
        assert line.track(halvex.Bunch6d(938.272, 1.0, 1.0, M)).get_ngood() == len(FAR_INSIDE)
        assert line.get_lost_particles().shape == (0, 0)


def test_an_ellipse_with_one_infinite_half_width_is_a_band():
    a = halvex.Aperture()
    a.set_aperture(math.inf, 0.002)
    assert a.is_point_inside_aperture(1e150, 1.999) and a.is_point_inside_aperture(-5.0, -1.999)
    assert not a.is_point_inside_aperture(0.0, 2.0) and not a.is_point_inside_aperture(math.nan, 0.0)
    a.set_aperture(0.002, math.inf)
    assert a.is_point_inside_aperture(1.999, -1e150) and not a.is_point_inside_aperture(2.0, 0.0)


def test_a_solenoid_of_infinite_bore_keeps_its_bunch():
    s = halvex.Solenoid(0.5, 0.1, math.inf)  # m, T, m
    line = halvex.Lattice()
    line.append(s)
    M = np.zeros((len(FAR_INSIDE), 6))
    M[:, [0, 2]] = FAR_INSIDE
    M[:, 5] = 1000.0
    assert line.track(halvex.Bunch6d(938.272, 1.0, 1.0, M)).get_ngood() == len(FAR_INSIDE)


@pytest.mark.parametrize("rx, ry", [(0.005, -1), (0.049, 0.0123), (1e-6, 0.02), (0.7, 3e-4)])  # m
def test_a_finite_walls_edge_is_where_it_was(rx, ry):
    """On the edge is outside, 1e-12 inside it inside, 1e-12 outside it
    outside; and within a few rounding steps of the edge the ellipse decides
    as rx^2 ry^2 > x^2 ry^2 + y^2 rx^2 written out does, bit for bit."""
    a = halvex.Aperture()
    for shape in ("circular", "rectangular"):
        a.set_aperture(rx, ry, shape)
        Rx, Ry = 1000.0 * a.get_aperture_x(), 1000.0 * a.get_aperture_y()  # mm, as stored
        for x, y in [(Rx, 0.0), (0.0, Ry), (-Rx, 0.0), (0.0, -Ry)]:
            assert not a.is_point_inside_aperture(x, y)
            assert a.is_point_inside_aperture(x * (1 - 1e-12), y * (1 - 1e-12))
            assert not a.is_point_inside_aperture(x * (1 + 1e-12), y * (1 + 1e-12))
    a.set_aperture(rx, ry, "circular")
    Rx, Ry = 1000.0 * a.get_aperture_x(), 1000.0 * a.get_aperture_y()
    if Rx == Ry == 5.0:  # on the circle of 5 mm: 3^2 + 4^2 = 5^2
        assert not a.is_point_inside_aperture(3.0, 4.0) and a.is_point_inside_aperture(3.0, 4.0 - 1e-12)
    rng = np.random.default_rng(7)
    phi = rng.uniform(0.0, 2 * np.pi, 2000)
    s = 1.0 + rng.integers(-3, 4, 2000) * 2.0 ** -53
    for x, y in zip(s * Rx * np.cos(phi), s * Ry * np.sin(phi)):
        x, y = float(x), float(y)
        assert a.is_point_inside_aperture(x, y) == (Rx * Rx * (Ry * Ry) > x * x * (Ry * Ry) + y * y * (Rx * Rx))
