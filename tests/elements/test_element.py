"""The element base from Python: configuration, copies, field sampling and the
messages of its functions."""

import numpy as np
import pytest

import _Halvex as H
import halvex


def test_defaults_and_settings():
    d = halvex.Drift(2.0)
    assert (d.get_nsteps(), d.get_cfx_nsteps(), d.get_sc_nsteps(), d.get_tt_nsteps()) == (1, 0, 0, 0)
    assert d.get_name() == "" and d.get_length() == 2.0
    assert d.get_aperture_shape() == "none"
    d.set_name("D1")
    d.set_nsteps(5)
    d.set_tt_nsteps(3)
    assert (d.get_name(), d.get_nsteps(), d.get_tt_nsteps()) == ("D1", 5, 3)


def test_negative_or_non_integer_step_counts_are_refused():
    d = halvex.Drift(1.0)
    with pytest.raises(OverflowError, match=r"^in method 'Element_set_nsteps', argument 2 of type 'size_t'$"):
        H.Element_set_nsteps(d, -1)
    with pytest.raises(TypeError, match=r"^in method 'Element_set_sc_nsteps', argument 2 of type 'size_t'$"):
        H.Element_set_sc_nsteps(d, 1.5)
    assert d.get_nsteps() == 1
    with pytest.raises(TypeError, match=r"^in method 'Element_set_name', argument 2 of type 'std::string const &'$"):
        H.Element_set_name(d, 3)


def test_clone_is_an_independent_object_of_the_same_class():
    d = halvex.Drift(1.0)
    d.set_name("D")
    c = d.clone()
    assert type(c) is halvex.Drift and c.get_name() == "D"
    c.set_name("E")
    assert d.get_name() == "D"
    assert halvex.ConstantField(1.0).clone() is None  # not a listed class


def test_assignment_copies_the_element_part_only():
    a, b = halvex.Drift(1.0), halvex.Drift(3.0)
    b.set_name("B")
    b.set_nsteps(7)
    b.set_aperture(0.01)
    same = H.Element___assign__(a, b)
    assert (a.get_name(), a.get_nsteps(), a.get_aperture_x()) == ("B", 7, 0.01)
    assert a.get_length() == 1.0  # the drift's own length stays
    del a
    assert same.get_name() == "B"  # shares the element: still alive
    with pytest.raises(TypeError, match=r"^invalid null reference in method 'Element___assign__', "
                                        r"argument 2 of type 'Element const &'$"):
        H.Element___assign__(b, None)


def test_none_is_refused_where_an_object_is_needed():
    d = halvex.Drift(1.0)
    with pytest.raises(TypeError, match=r"^in method 'Element_add_collective_effect', "
                                        r"argument 2 of type 'std::shared_ptr< CollectiveEffect >'$"):
        H.Element_add_collective_effect(d, None)
    with pytest.raises(TypeError, match=r"^in method 'Element_get_name', argument 1 of type 'Element const \*'$"):
        H.Element_get_name(None)
    with pytest.raises(TypeError, match=r"^in method 'Element_replace_with', "
                                        r"argument 2 of type 'std::shared_ptr< Element >'$"):
        H.Element_replace_with(d, None)


@pytest.mark.parametrize(
    "coordinates, shape",
    [
        ((0, 0, 100, 0), (3,)),
        ((np.array([0.0]), 0, 100, 0), (1, 3)),
        ((np.linspace(0, 1, 5), 0.0, 100.0, 0.0), (5, 3)),
        ((np.zeros((2, 3)), 1.0, 2.0, 3.0), (6, 3)),
        ((np.zeros(0), np.zeros(0), np.zeros(0), np.zeros(0)), (0, 0)),
    ],
)
def test_field_sampling_shapes(coordinates, shape):
    f = halvex.ConstantField(1.0)
    f.set_static_Bfield(0.0, 0.5, 0.0)
    E, B = f.get_field(*coordinates)
    assert E.shape == shape and B.shape == shape
    if shape != (0, 0):
        np.testing.assert_array_equal(B.reshape(-1, 3)[:, 1], 0.5)
        np.testing.assert_array_equal(E, 0.0)


def test_field_sampling_size_mismatch_is_a_value_error():
    with pytest.raises(ValueError) as e:
        halvex.Drift(1.0).get_field(np.zeros(4), np.zeros(4), np.zeros(3), 0.0)
    assert str(e.value) == ("in Element::get_field(), the vectors 'x', 'y', 'z', and 't' must have the same "
                            "number of elements or just 1 element.")


OVERLOAD_TEXTS = {
    "Element_set_offsets": (
        "Element::set_offsets(double,double,double,double,double,double,std::string const &)",
        "Element::set_offsets(double,double,double,double,double,double)",
        "Element::set_offsets(double,double,double,double,double)",
        "Element::set_offsets(double,double,double,double)",
        "Element::set_offsets(double,double,double)",
        "Element::set_offsets(MatrixNd const &)"),
    "Element_insert": (
        "Element::insert(std::shared_ptr< Element const >)",
        "Element::insert(std::shared_ptr< Element const >,double,double,double,std::string const &)",
        "Element::insert(std::shared_ptr< Element const >,double,double,double)",
        "Element::insert(std::shared_ptr< Element const >,double,double,double,double,double,double,"
        "std::string const &)",
        "Element::insert(std::shared_ptr< Element const >,double,double,double,double,double,double)"),
    "Element_get_S": ("Element::get_S(std::string const &) const", "Element::get_S() const"),
    "Element_get_field": (
        "Element::get_field(double,double,double,double) const",
        "Element::get_field(VectorNd const &,VectorNd const &,VectorNd const &,VectorNd const &) const"),
    "Element_scatter_element": (
        "Element::scatter_element(double,double,double,double,double,double,std::string const &)",
        "Element::scatter_element(double,double,double,double,double,double)"),
}


@pytest.mark.parametrize("name", sorted(OVERLOAD_TEXTS))
def test_overload_texts(name):
    with pytest.raises(TypeError) as e:
        getattr(H, name)(halvex.Drift(1.0), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10)
    text = ("Wrong number or type of arguments for overloaded function '%s'.\n"
            "  Possible C/C++ prototypes are:\n" % name
            + "".join("    %s\n" % p for p in OVERLOAD_TEXTS[name]))
    assert str(e.value).endswith(text)


def test_element_arguments_of_insert_refuse_none_with_the_overload_text():
    with pytest.raises(TypeError) as e:
        H.Element_insert(halvex.Drift(1.0), None)
    assert str(e.value).startswith(
        "in method 'Element_insert', argument 2 of type 'std::shared_ptr< Element const >'")
