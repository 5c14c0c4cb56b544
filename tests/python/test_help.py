"""help() of the proxy classes and their methods lists the argument lists a
user may pass: the prototypes of the overload text, or the argument types of
a function with one form."""

import pydoc

import pytest

import halvex as hx


def shown(obj):
    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


def prototypes_of_failure(call):
    """The prototype lines of the overload-failure text a bad call raises."""
    with pytest.raises(TypeError) as failure:
        call()
    text = str(failure.value)
    assert "Possible C/C++ prototypes are:" in text
    return [line.strip() for line in text.split("are:\n", 1)[1].splitlines() if line.strip()]


@pytest.mark.parametrize(
    "cls, bad_call",
    [
        (hx.Bunch6d, lambda: hx.Bunch6d("a", "b", "c")),
        (hx.Bunch6dT, lambda: hx.Bunch6dT("a", "b", "c")),  # dispatched by hand in the module
        (hx.Quadrupole, lambda: hx.Quadrupole("a", "b", "c", "d", "e")),
    ],
    ids=["Bunch6d", "Bunch6dT", "Quadrupole"],
)
def test_class_help_shows_its_constructors(cls, bad_call):
    text = shown(cls)
    for prototype in prototypes_of_failure(bad_call):
        assert prototype in text


def test_method_help_shows_the_overload_prototypes():
    b = hx.Bunch6d(1)
    expected = prototypes_of_failure(lambda: b.get_phase_space(1, 2, 3))
    assert expected[-1] == "Bunch6d::get_phase_space() const"
    assert hx.Bunch6d.get_phase_space.__doc__.splitlines() == expected
    text = shown(hx.Bunch6d.get_phase_space)
    assert all(p in text for p in expected)
    assert b.get_phase_space.__doc__ == hx.Bunch6d.get_phase_space.__doc__  # bound or not


def test_single_form_method_help_names_the_types_of_its_messages():
    """A function with one form has no prototype of its own: its argument
    types, as the conversion messages spell them, stand in."""
    q = hx.Quadrupole(0.5, 100.0, 1.0)
    with pytest.raises(TypeError, match="argument 2 of type 'double'"):
        q.set_gradient("strong")
    assert "Quadrupole_set_gradient(Quadrupole *, double)" in shown(hx.Quadrupole.set_gradient)
    assert "Quadrupole_set_gradient(Quadrupole *, double)" in shown(hx.Quadrupole)


def test_package_help_says_where_to_start():
    doc = hx.__doc__
    for name in ("Bunch6d", "Lattice", "track", "get_transport_table", "mm", "mrad", "MeV/c"):
        assert name in doc
    assert "swigregister" not in doc
