"""Bunches in space coordinates converted to time coordinates, checked by converting back with NumPy."""

import math

import numpy as np
import pytest

import _Halvex as H
import halvex

EXTENDED = "\nAdditional information:\n"


def space_bunch(S=1.5, lost=(3,)):
    """x xp y yp t Pc mass Q N for five particles of two species; `lost` rows are lost."""
    M = np.array([[1.0, 2.0, -3.0, 4.0, 10.0, 100.0, 0.511, -1, 2],
                  [-2.0, -30.0, 0.5, 15.0, 11.5, 120.0, 0.511, -1, 2],
                  [0.3, 800.0, 1.2, -600.0, 9.0, 80.0, 938.272, 1, 3],
                  [4.0, 0.0, 4.0, 0.0, 12.0, 50.0, 0.511, -1, 1],
                  [0.0, 0.0, 0.0, 0.0, 9.5, 30.0, 0.511, -1, 1]])
    b = halvex.Bunch6d(M, S)
    for i in lost:
        b[i].S_lost = 0.1
    return b, M


def back_to_space(T):
    """x xp y yp t Pc of every particle of T, from its position, momentum and creation time."""
    X, Px, Y, Py, Pz, t0 = np.array([[p.X, p.Px, p.Y, p.Py, p.Pz, p.t0] for p in T]).T  # lost ones too
    return np.column_stack([X, 1000 * Px / Pz, Y, 1000 * Py / Pz, t0, np.sqrt(Px ** 2 + Py ** 2 + Pz ** 2)])


@pytest.mark.parametrize("args,Z,t", [
    ((), 1500.0, 9.0),
    ((math.nan,), 1500.0, 9.0),
    ((2,), 2000.0, 9.0),  # an int is S in m
    ((0.5, True), 500.0, 11.5),  # the latest alive arrival; the lost particle's 12 does not count
    ((0.5, False), 500.0, 9.0),
])
def test_round_trip_at_a_plane(args, Z, t):
    b, M = space_bunch()
    T = halvex.Bunch6dT(b, *args)
    assert T.t == t and len(T) == 5
    np.testing.assert_array_equal([p.Z for p in T], Z)
    alive = np.array([p.is_valid() for p in T])
    assert alive.tolist() == [True, True, True, False, True]
    assert T[3].t_lost == 12.0  # lost at its arrival time
    np.testing.assert_allclose(back_to_space(T), M[:, :6], rtol=1e-13, atol=1e-12)
    np.testing.assert_array_equal([[p.mass, p.Q, p.N] for p in T], M[:, 6:9])


def test_drift_along_S_equals_drifting_each_particle_in_time_to_the_plane():
    b, M = space_bunch(S=0.0, lost=())
    T = halvex.Bunch6dT(b, 0.0)
    L = 2.5  # m
    b.drift(L)
    X, Y, Z, Vx, Vy, Vz, t0 = T.get_phase_space("%X %Y %Z %Vx %Vy %Vz %t0").T
    dt = (1000 * L - Z) / Vz  # time to reach the plane Z = L
    drifted = b.get_phase_space("%x %y %t")
    np.testing.assert_allclose(np.column_stack([X + Vx * dt, Y + Vy * dt, t0 + dt]), drifted, rtol=1e-12)


def test_beam_converted_at_each_bunch_position():
    b1, _ = space_bunch(S=1.0)
    b2, _ = space_bunch(S=2.0)
    beam = halvex.Beam(b1)
    beam.append(b2)
    T = halvex.BeamT(beam)
    assert len(T) == 2
    assert [T[0][0].Z, T[1][0].Z] == [1000.0, 2000.0]  # no alignment
    assert T[0].t == T[1].t == 9.0


@pytest.mark.parametrize("args,message", [
    (lambda b: (b, 0.5, 1), "in method 'new_Bunch6dT', argument 3 of type 'bool'"),
    (lambda b: (b, "S"), "in method 'new_Bunch6dT', argument 2 of type 'double'"),
    (lambda b: (b, None, True), "in method 'new_Bunch6dT', argument 2 of type 'double'"),
])
def test_conversion_messages(args, message):
    b, _ = space_bunch()
    with pytest.raises(TypeError) as error:
        H.new_Bunch6dT(*args(b))
    assert str(error.value).startswith(message + EXTENDED + "Wrong number or type of arguments for overloaded "
                                       "function 'new_Bunch6dT'.\n")


def test_beam_with_three_items_needs_a_real_bool():
    b, _ = space_bunch()
    beam = halvex.Beam(b)
    with pytest.raises(TypeError) as error:
        H.new_BeamT(beam, beam, 1)
    assert str(error.value).startswith("in method 'new_BeamT', argument 1 of type 'size_t'" + EXTENDED)
