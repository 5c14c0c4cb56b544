"""Apertures from Python: metres in, millimetres in the point test."""

import math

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
