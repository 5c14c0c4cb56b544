"""Values that methods written in Python hand back to the library: the force
of a compute_force override (with optional secondary particles) and the field
pair of a get_field override."""

import numpy as np
import pytest

import _Halvex as H  # noqa: F401
import _halvex_probes as P

FORCE = np.arange(6.0).reshape(2, 3)


@pytest.fixture
def stderr(capfd):
    P.probe_forget_last_error_line()  # the duplicate-line filter must not hide our line
    capfd.readouterr()
    yield lambda: capfd.readouterr().err


@pytest.mark.parametrize(
    "make, expected, secondary",
    [
        (lambda: FORCE, FORCE, -1),
        (lambda: np.arange(3.0), np.arange(3.0).reshape(1, 3), -1),  # 1-D: one row
        (lambda: (FORCE, P.new_ProbeWidget(4, 1.0)), FORCE, 4),
        (lambda: [FORCE.tolist(), P.new_ProbeWidget(2, 1.0)], FORCE, 2),  # nested list made an array
        (lambda: (np.asfortranarray(FORCE).astype(np.int32), P.new_ProbeWidget()), FORCE, 0),
    ],
)
def test_force_results(make, expected, secondary):
    force, n = P.probe_force_result(make())
    np.testing.assert_array_equal(force, expected)
    assert n == secondary


def test_force_needs_three_columns(stderr):
    force, n = P.probe_force_result(np.zeros((2, 4)))
    assert force.shape == (0, 0) and n == -1
    assert stderr() == "error: The force matrix must be a 3-column Numpy array.\n"


@pytest.mark.parametrize(
    "value, text",
    [
        (5.0, "Expected a tuple of (NumPy array, ProbeWidget)"),
        ((FORCE,), "Expected a tuple of (NumPy array, ProbeWidget)"),
        ((FORCE, None, None), "Expected a tuple of (NumPy array, ProbeWidget)"),
        ((FORCE, 1), "Second element of the tuple must be a ProbeWidget."),
        ((FORCE, None), "Second element of the tuple must be a ProbeWidget."),
    ],
)
def test_force_result_forms_refused(value, text):
    with pytest.raises(TypeError) as caught:
        P.probe_force_result(value)
    assert str(caught.value) == text


def test_force_that_numpy_cannot_convert_raises_numpy_error():
    with pytest.raises((TypeError, ValueError)):
        P.probe_force_result((np.zeros((2, 3, 3)), P.new_ProbeWidget()))


@pytest.mark.parametrize("pair", [(np.arange(3.0), -np.arange(3.0)), [np.arange(4.0), -np.arange(3.0, dtype=int)]])
def test_field_pair_results(pair):
    E, B = P.probe_field_result(pair)
    np.testing.assert_array_equal(E, [0.0, 1.0, 2.0])
    np.testing.assert_array_equal(B, [-0.0, -1.0, -2.0])


@pytest.mark.parametrize(
    "value",
    [
        np.zeros(3),
        (np.zeros(3),),
        (np.zeros(3), np.zeros(3), np.zeros(3)),
        (np.zeros((3, 1)), np.zeros(3)),
        (np.zeros(2), np.zeros(3)),
        (np.zeros(3), "B"),
    ],
)
def test_field_pair_of_the_wrong_form_gives_zero_fields(stderr, value):
    E, B = P.probe_field_result(value)
    assert not E.any() and not B.any()
    assert stderr() == "error: Return value must be a tuple (Numpy array, Numpy array).\n"
