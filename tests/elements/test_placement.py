"""Placement operations of an element in its lattice."""
import json
import subprocess

import numpy as np
import pytest

import _Halvex
import halvex as hx


def placed(*lengths):
    line = hx.Lattice()
    items = [hx.Drift(L) for L in lengths]
    for d in items:
        line.append_ref(d)
    return line, items


def test_offsets_metres_in_millimetres_out():
    line, (a, b) = placed(1.0, 2.0)
    b.set_offsets(0.001, 0, 0)
    np.testing.assert_array_equal(b.get_offsets(), [[1, 0, 0, 1, 0, 0, 0]])
    b.set_offsets(0, 0, 0, 0, 0.1, 0, "center")
    M = b.get_offsets()
    np.testing.assert_allclose(M, [[0, 99.83341665, 4.995834722, 0.9987502604, 0.04997916927, 0, 0]], atol=1e-9)
    b.set_offsets(M)
    np.testing.assert_array_equal(b.get_offsets(), M)


def test_an_element_placed_twice():
    line, (a,) = placed(1.0)
    line.append_ref(hx.Drift(3.0))
    line.append_ref(a)
    a.set_offsets(0.002, 0, 0)
    np.testing.assert_array_equal(line.get_elements_offsets()[[0, 2], 0], [2.0, 2.0])
    assert a.get_S("entrance") == 0.0 and a.get_S() == 1.0
    q = hx.Drift(0.5)
    a.insert(q)
    assert line.size() == 4 and line[0].get_length() == 0.5 and line[1] is not q
    a.remove()
    assert [line[i].get_length() for i in range(line.size())] == [0.5, 3.0, 1.0]


def test_S_counts_from_the_outermost_lattice():
    inner, (x, y) = placed(2.0, 3.0)
    outer, (first,) = placed(1.0)
    outer.append_ref(inner)
    assert (y.get_S("entrance"), y.get_S("center"), y.get_S()) == (3.0, 4.5, 6.0)


def test_replace_with_takes_the_name_and_the_offset():
    line, (a, b) = placed(1.0, 2.0)
    a.set_name("A")
    a.set_offsets(0.003, 0, 0)
    q = hx.Drift(5.0)
    a.replace_with(q)
    assert line[0].get_name() == "A" and line[0].get_length() == 5.0
    np.testing.assert_array_equal(q.get_offsets(), [[3, 0, 0, 1, 0, 0, 0]])


def test_insert_ref_shares_and_insert_copies():
    line, (a,) = placed(1.0)
    q, r = hx.Drift(0.5), hx.Drift(0.25)
    a.insert(q, 0, 0, 0)
    a.insert_ref(r, 0, 0, 0)
    q.set_length(9.0)
    r.set_length(7.0)
    assert [line[i].get_length() for i in range(3)] == [0.5, 7.0, 1.0]


def test_seeded_scatter_draws_even_unplaced(diagnostics):
    _Halvex.rng_set_seed(11)
    _, err = diagnostics(lambda: hx.Drift(1.0).scatter_element(1, 1, 1, 1, 1, 1))
    assert err == "error: Element::set_offsets() can be used only for elements placed in a Lattice or in a Volume.\n"
    line, (a,) = placed(1.0)
    a.scatter_element(1, 1, 1, 1, 1, 1)
    first = a.get_offsets()
    _Halvex.rng_set_seed(11)
    diagnostics(lambda: hx.Drift(1.0).scatter_element(1, 1, 1, 1, 1, 1))
    a.scatter_element(1, 1, 1, 1, 1, 1)
    np.testing.assert_array_equal(a.get_offsets(), first)


def test_messages_once_the_lattice_is_gone(diagnostics):
    line, (a,) = placed(1.0)
    del line
    S, err = diagnostics(lambda: a.get_S())
    assert np.isnan(S) and err == "error: Element::get_S() can be used only for elements placed in a Lattice.\n"
    M, err = diagnostics(lambda: a.get_offsets())
    assert M.shape == (0, 0)


# A line of a drift of 0.5 m and a nested lattice holding x, 1 m long.
NESTED = """
import json, math
import _Halvex as X, halvex as hx
outer, inner, d0, x = hx.Lattice(), hx.Lattice(), hx.Drift(0.5), hx.Drift(1.0)
inner.append_ref(x)
outer.append_ref(d0)
outer.append_ref(inner)
"""
# The walk up of each element asked, at the entrance and the exit.
WALKS = """
S = [[e.get_S("entrance"), e.get_S("exit")] for e in ({asked})]
print(json.dumps([[None if math.isnan(s) else s for s in pair] for pair in S]))
"""
NAN = [None, None]
# (what is done, the elements asked, their S in m, or None for NaN)
CIRCLES = {
    "an element into its own lattice": ("X.Element___assign__(inner, x)", "x, inner, outer",
                                        [[0.5, 1.5], [0.5, 1.5], NAN]),
    "a lattice from an element of its nested lattice": ("X.Element___assign__(outer, x)", "x, inner, outer",
                                                        [[0.5, 1.5], [0.5, 1.5], NAN]),
    "a lattice from its nested lattice": ("X.Element___assign__(outer, inner)", "x, inner, outer",
                                          [[0.5, 1.5], [0.5, 1.5], NAN]),
    "a lattice from itself": ("X.Element___assign__(outer, outer)", "x, inner, outer",
                              [[0.5, 1.5], [0.5, 1.5], NAN]),
    # outer then holds a copy of x; inner and x still link to it
    "a lattice copied whole from its nested lattice": ("X.Lattice___assign__(outer, inner)", "outer[0], x, outer",
                                                       [[0.0, 1.0], NAN, NAN]),
    # no assignment: inner keeps its link to outer, which is then placed in it
    "a lattice taken out of another, which it then holds": ("inner.remove(); inner.append_ref(outer)",
                                                            "d0, x", [[1.0, 1.5], NAN]),
}


@pytest.mark.parametrize("done", CIRCLES)
def test_no_walk_up_the_line_goes_round_for_ever(run_import, done):
    """Each case runs in a child so that a walk that never ends fails it.
    An assignment copies the parent links of the element assigned from,
    except one that would put the element above itself: that link stays as
    it was, so each element is where it was placed."""
    action, asked, expected = CIRCLES[done]
    code = NESTED + action + WALKS.format(asked=asked)
    try:
        child = run_import({"HALVEX_NO_UPDATE_CHECK": "1", "HALVEX_NOSPLASH": "1"}, code, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{done}: the walk up did not end within 30 s")
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout.splitlines()[-1]) == expected
