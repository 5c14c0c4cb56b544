"""Visitor entry points of Python. The walks themselves are pinned in
tests/cpp/test_lattice_visitors.cpp; walks by Python subclasses in
test_user_extensions.py."""
import pytest

import _Halvex
import halvex as hx

ACCEPT = ("Wrong number or type of arguments for overloaded function 'Lattice_accept'.\n"
          "  Possible C/C++ prototypes are:\n    Lattice::accept(Visitor &)\n    Lattice::accept(ConstVisitor &) const\n")


@pytest.mark.parametrize("args, text", [
    ((None,), "invalid null reference in method 'Lattice_accept', argument 2 of type 'ConstVisitor &'\n"
              "Additional information:\n" + ACCEPT),
    ((hx.Drift(1.0),), "in method 'Lattice_accept', argument 2 of type 'ConstVisitor &'\n"
                       "Additional information:\n" + ACCEPT),
])
def test_accept_refuses_what_is_no_visitor(args, text):
    with pytest.raises(TypeError) as caught:
        _Halvex.Lattice_accept(hx.Lattice(), *args)
    assert str(caught.value) == text


def test_visit_needs_a_visitor_object():
    with pytest.raises(TypeError) as caught:
        _Halvex.Visitor_visit(hx.Lattice(), hx.Lattice())
    assert str(caught.value).startswith("in method 'Visitor_visit', argument 1 of type 'Visitor *'")
