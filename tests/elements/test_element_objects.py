"""Elements reach Python as their own most derived class."""
import gc

import pytest

import _Halvex
import halvex as hx


@pytest.mark.parametrize("make, cls", [
    (lambda: hx.Quadrupole(0.5, 100.0, 1.0), hx.Quadrupole), (lambda: hx.Drift(1.0), hx.Drift),
    (lambda: hx.Bpm(0.1), hx.Bpm), (lambda: hx.Screen(), hx.Screen), (lambda: hx.SBend(1.0, 0.1, 100.0), hx.SBend),
    (lambda: hx.Lattice(), hx.Lattice), (lambda: hx.TimeDependent_Field(1.0), hx.TimeDependent_Field)])
def test_lattice_items_and_clones_come_back_as_their_class(make, cls):
    line = hx.Lattice()
    line.append(make())
    assert type(line[0]) is cls
    assert type(line[0].clone()) is cls


def test_unlisted_classes_come_back_as_none():
    line = hx.Lattice()
    line.append(hx.ConstantField(1.0))
    line.append(hx.ConstantField(1.0))
    assert line[0] is None and line["*"] == [None, None]


def test_objects_share_the_element_and_keep_it_alive():
    line = hx.Lattice()
    line.append(hx.Drift(1.0))
    a, b = line[0], line[0]
    assert a is not b
    a.set_length(4.0)
    assert b.get_length() == 4.0 and line.get_length() == 4.0
    del line
    gc.collect()
    assert b.get_length() == 4.0


@pytest.mark.parametrize("call, text", [
    (lambda: _Halvex.Element_set_nsteps(hx.Drift(1.0), -1), "in method 'Element_set_nsteps', argument 2 of type 'size_t'"),
])
def test_step_counts_refuse_negative_values(call, text):
    with pytest.raises(OverflowError) as caught:
        call()
    assert str(caught.value) == text
