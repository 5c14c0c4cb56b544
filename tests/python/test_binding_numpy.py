"""NumPy arrays into the library's matrices, vectors and meshes and back."""

import numpy as np
import pytest

import _Halvex as H
import _halvex_probes as P
from refusal_texts import ARRAY_NOTE

BASE = np.arange(12.0).reshape(3, 4) * 1.5 - 2.0


@pytest.fixture(params=[1, 2, 3, 8])
def threads(request):
    saved = H.cvar.number_of_threads
    H.cvar.number_of_threads = min(request.param, H.cvar.max_number_of_threads)
    yield
    H.cvar.number_of_threads = saved


@pytest.mark.parametrize(
    "make",
    [
        lambda: BASE.copy(),
        lambda: np.asfortranarray(BASE),
        lambda: BASE.T.copy().T,  # a transposed view
        lambda: np.ascontiguousarray(BASE[:, ::-1])[:, ::-1],  # negative strides
        lambda: np.repeat(BASE, 2, axis=1)[:, ::2],  # a strided view
        lambda: BASE.astype(np.float32),
    ],
)
def test_layouts_and_element_types_give_the_same_matrix(threads, make):
    np.testing.assert_array_equal(P.probe_matrix(make()), BASE)


def test_integer_arrays_convert():
    a = np.arange(12, dtype=np.int64).reshape(3, 4)
    out = P.probe_matrix(a)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, a)


@pytest.mark.parametrize(
    "value, shape",
    [
        (np.arange(6.0), (1, 6)),  # a 1-D array is ONE ROW
        (np.arange(6.0).reshape(6, 1), (6, 1)),
        (2.5, (1, 1)),
        (3, (1, 1)),
        (np.float64(1.0), (1, 1)),
        (np.zeros((0, 3)), (0, 0)),
        (np.zeros((3, 0)), (0, 0)),
        (np.zeros(0), (0, 0)),
    ],
)
def test_matrix_argument_shapes(value, shape):
    assert P.probe_matrix(value).shape == shape


@pytest.mark.parametrize(
    "value, error",
    [
        ([1.0, 2.0], TypeError),
        (None, TypeError),
        ("1.0", TypeError),
        (np.zeros((2, 2, 2)), ValueError),
        (np.zeros(3, dtype=complex), TypeError),
    ],
)
def test_matrix_argument_failures(value, error):
    with pytest.raises(error):
        P.probe_matrix(value)


def test_results_are_new_c_ordered_float64_copies():
    w = P.new_ProbeWidget(BASE)
    out = P.ProbeWidget_get_matrix(w)
    assert out.dtype == np.float64 and out.flags.c_contiguous and out.flags.writeable and out.flags.owndata
    out[:] = 0.0  # changing the result leaves the library unchanged
    np.testing.assert_array_equal(P.ProbeWidget_get_matrix(w), BASE)
    source = BASE.copy()
    P.ProbeWidget_set_matrix(w, source)
    source[:] = 0.0  # changing the argument after the call too
    np.testing.assert_array_equal(P.ProbeWidget_get_matrix(w), BASE)


@pytest.mark.parametrize("rows", [0, 1, 2, 5, 17, 1000])
def test_matrix_results_across_thread_counts(threads, rows):
    expected = (10 * np.arange(rows)[:, None] + np.arange(3)[None, :]).astype(float)
    out = P.probe_matrix_of(rows, 3)
    assert out.shape == ((rows, 3) if rows else (0, 0))
    if rows:
        np.testing.assert_array_equal(out, expected)
        np.testing.assert_array_equal(P.probe_matrix(out), expected)


@pytest.mark.parametrize("n", [1, 2, 5])
def test_matrix_list_results(threads, n):
    out = P.probe_matrices(n, 4, 3)
    base = 10 * np.arange(4)[:, None] + np.arange(3)[None, :]
    if n == 1:
        assert out.shape == (4, 3)
        np.testing.assert_array_equal(out, base)
    else:
        assert out.shape == (n, 4, 3)
        for k in range(n):
            np.testing.assert_array_equal(out[k], (k + 1) * base)


@pytest.mark.parametrize(
    "function, value, expected",
    [
        ("probe_vector", np.arange(4.0), np.arange(4.0)),
        ("probe_vector", np.arange(6.0).reshape(2, 3), np.arange(6.0)),  # row by row
        ("probe_vector", np.asfortranarray(np.arange(6.0).reshape(2, 3)), np.arange(6.0)),
        ("probe_vector", 2.0, [2.0]),
        ("probe_vectornd", np.arange(3, dtype=np.int32), np.arange(3.0)),
        ("probe_vectornd", 5, [5.0]),
    ],
)
def test_vector_arguments_and_column_results(function, value, expected):
    out = getattr(P, function)(value)
    assert out.shape == (len(expected), 1)
    np.testing.assert_array_equal(out.ravel(), expected)


def test_complex_vector():
    z = np.array([1 + 2j, -3j, 4.0])
    out = P.probe_complex_vector(z)
    assert out.dtype == np.complex128 and out.shape == (3, 1)
    np.testing.assert_array_equal(out.ravel(), z)
    np.testing.assert_array_equal(P.probe_complex_vector(np.arange(3)).ravel(), [0, 1, 2])
    with pytest.raises(TypeError) as caught:
        P.probe_complex_vector([1j])
    assert str(caught.value) == "in method 'probe_complex_vector', argument 1 of type 'std::vector< std::complex< double > > const &'" + ARRAY_NOTE
    # a coefficient list is one-dimensional: other shapes are a wrong type, as a list is
    for other in (np.zeros((2, 2), complex), np.zeros((2, 1)), np.array(1j)):
        with pytest.raises(TypeError) as caught:
            P.probe_complex_vector(other)
        assert str(caught.value) == "in method 'probe_complex_vector', argument 1 of type 'std::vector< std::complex< double > > const &'" + ARRAY_NOTE


def test_small_vector_takes_the_first_values_along_the_first_axis():
    np.testing.assert_array_equal(P.probe_small_vector(np.arange(5.0)).ravel(), [0, 1, 2])
    np.testing.assert_array_equal(P.probe_small_vector(np.arange(8.0).reshape(4, 2)).ravel(), [0, 2, 4])
    assert P.probe_small_vector(np.arange(3)).shape == (3, 1)


def test_flat_and_field_pair_results():
    out = P.probe_flat(np.arange(3.0))
    assert out.shape == (3,)
    E, B = P.probe_field(1.0, -2.0)
    assert E.shape == B.shape == (3,)
    np.testing.assert_array_equal(E, [1, 2, 3])
    np.testing.assert_array_equal(B, [-2, -4, -6])


@pytest.mark.parametrize("ndim", [1, 2, 3])
def test_meshes_keep_node_order(ndim):
    shape = (2, 3, 4)[:ndim]
    a = np.arange(np.prod(shape), dtype=float).reshape(shape)
    expected_shape = (2, 1) if ndim == 1 else shape  # a 1-D mesh comes back as a column
    real, complex_ = getattr(P, f"probe_mesh{ndim}"), getattr(P, f"probe_complex_mesh{ndim}")
    for value in (a, np.asfortranarray(a), a.astype(np.float32)):
        out = real(value)
        assert out.dtype == np.float64
        np.testing.assert_array_equal(out, a.reshape(expected_shape))
    z = a + 1j * a[..., ::-1]
    out = complex_(z)
    assert out.dtype == np.complex128
    np.testing.assert_array_equal(out, z.reshape(expected_shape))
    np.testing.assert_array_equal(complex_(a), a.reshape(expected_shape))


@pytest.mark.parametrize(
    "value, chosen",
    [
        (np.zeros((2, 2)), "real"),
        (np.zeros((2, 2), np.float32), "real"),
        (np.zeros((2, 2), complex), "complex"),
    ],
)
def test_mesh_overload_tests(value, chosen):
    assert P.probe_mesh_overloads(value) == chosen


@pytest.mark.parametrize(
    "value, error, text",
    [
        ([[1.0]], TypeError, "in method 'probe_mesh2', argument 1 of type 'Mesh2d const &'"),
        (np.zeros(3), ValueError, None),
        (np.zeros((2, 2), complex), TypeError, None),  # complex does not cast safely to float64
    ],
)
def test_mesh_argument_errors(value, error, text):
    with pytest.raises(error) as caught:
        P.probe_mesh2(value)
    if text:
        assert str(caught.value) == text


@pytest.mark.parametrize(
    "value, error, first",
    [
        # passes the real test, but does not cast safely: NumPy's TypeError, extended
        (np.zeros((2, 2), np.longdouble), TypeError, "Cannot cast array data from dtype('float128') to dtype('float64')"),
        # passes no test; NumPy's dimension error in the last candidate passes unchanged
        (np.zeros(3), ValueError, "object of too small depth for desired array"),
    ],
)
def test_mesh_overload_failures(value, error, first):
    with pytest.raises(error) as caught:
        P.probe_mesh_overloads(value)
    assert type(caught.value) is error
    assert str(caught.value).startswith(first)
    assert ("Additional information" in str(caught.value)) == (error is TypeError)


def test_integer_mesh_reaches_the_last_candidate_untested():
    assert P.probe_mesh_overloads(np.zeros((2, 2), int)) == "complex"
