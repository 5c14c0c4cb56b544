"""Module attributes, the variables object `cvar`, the six module functions
and the start-up's dependence on NumPy."""

import math
import os
import subprocess
import sys

import numpy as np
import pytest

import _Halvex as H
import halvex

CONSTANTS = {
    "clight": 299792458.0,
    "muonmass": 105.6583745,
    "protonmass": 938.2720813,
    "electronmass": 0.51099895,
    "muonlifetime": 658638.3641485437,
    "s": 299792458000.0,
    "ms": 299792458.0,
    "us": 299792.458,
    "ns": 299.792458,
    "ps": 0.299792458,
    "fs": 0.000299792458,
    "C": 6.241509074460763e18,
    "mC": 6241509074460763.0,
    "uC": 6241509074460.763,
    "nC": 6241509074.460763,
    "pC": 6241509.0744607635,
    "electron_anomalous_magnetic_moment": 0.00115965218062,
    "proton_anomalous_magnetic_moment": 1.79284734463,
    "muon_anomalous_magnetic_moment": 0.00116592059,
}
READ_ONLY = ["version", "max_number_of_threads"] + list(CONSTANTS)
LINK_ORDER = ["version", "max_number_of_threads", "number_of_threads", "SC_engine"] + list(CONSTANTS) + [
    "Plasma_null_cell"
]


@pytest.fixture
def threads():
    saved = H.cvar.number_of_threads
    yield
    H.cvar.number_of_threads = saved


@pytest.fixture
def engine():
    saved = H.cvar.SC_engine
    yield
    H.cvar.SC_engine = saved


def test_module_attributes():
    assert H.HALVEX_VERSION == "2.5.2"
    assert H.SHARED_PTR_DISOWN == 0
    assert (H.Aperture_NONE, H.Aperture_RECTANGULAR, H.Aperture_CIRCULAR) == (0, 1, 2)


def test_cvar_text_lists_the_variables_last_linked_first():
    assert str(H.cvar) == "(" + ", ".join(reversed(LINK_ORDER)) + ")"
    assert len(LINK_ORDER) == 24


@pytest.mark.parametrize("name, value", CONSTANTS.items())
def test_constants(name, value):
    got = getattr(H.cvar, name)
    assert type(got) is float and got == value


@pytest.mark.parametrize("name", READ_ONLY)
def test_read_only_variables(name):
    before = getattr(H.cvar, name)
    with pytest.raises(AttributeError) as caught:
        setattr(H.cvar, name, before)
    assert str(caught.value) == f"Variable {name} is read-only."


def test_version_and_thread_counts():
    assert H.cvar.version == "2.5.2"
    assert type(H.cvar.max_number_of_threads) is int and H.cvar.max_number_of_threads >= 1
    assert 1 <= H.cvar.number_of_threads <= H.cvar.max_number_of_threads


@pytest.mark.parametrize("action", ["get", "set"])
def test_unknown_variable(action):
    with pytest.raises(AttributeError) as caught:
        if action == "get":
            H.cvar.no_such_thing
        else:
            H.cvar.no_such_thing = 1
    assert str(caught.value) == "Unknown C global variable 'no_such_thing'"


@pytest.mark.parametrize("value, stored", [(1, 1), (True, 1)])
def test_thread_count_is_stored(threads, value, stored):
    H.cvar.number_of_threads = value
    assert H.cvar.number_of_threads == stored


def test_thread_count_up_to_the_maximum(threads):
    H.cvar.number_of_threads = H.cvar.max_number_of_threads
    assert H.cvar.number_of_threads == H.cvar.max_number_of_threads


@pytest.mark.parametrize(
    "value, error, text",
    [
        (2.0, TypeError, "in variable 'HVX::number_of_threads' of type 'size_t'"),
        ("2", TypeError, "in variable 'HVX::number_of_threads' of type 'size_t'"),
        (-1, OverflowError, "in variable 'HVX::number_of_threads' of type 'size_t'"),
        (2**64, OverflowError, "in variable 'HVX::number_of_threads' of type 'size_t'"),
        (0, ValueError, None),
        ("max+1", ValueError, None),
    ],
)
def test_bad_thread_counts_change_nothing(threads, value, error, text):
    if value == "max+1":
        value = H.cvar.max_number_of_threads + 1
    before = H.cvar.number_of_threads
    with pytest.raises(error) as caught:
        H.cvar.number_of_threads = value
    assert type(caught.value) is error
    if text:
        assert str(caught.value) == text
    assert H.cvar.number_of_threads == before


def test_engine_is_shared_and_none_switches_it_off(engine):
    assert isinstance(H.cvar.SC_engine, halvex.SpaceCharge)  # the default engine
    pic = halvex.SpaceCharge_PIC_FreeSpace(8, 8, 8)
    H.cvar.SC_engine = pic
    first, second = H.cvar.SC_engine, H.cvar.SC_engine
    assert first is not second and type(first) is halvex.SpaceCharge
    del pic, first  # the global shares the engine: it stays alive
    assert isinstance(H.cvar.SC_engine, halvex.SpaceCharge)
    H.cvar.SC_engine = None
    assert H.cvar.SC_engine is None
    H.cvar.SC_engine = second  # a SpaceCharge object taken from the global works too
    assert H.cvar.SC_engine is not None


@pytest.mark.parametrize("value", [1, "engine", np.zeros(3)])
def test_engine_refuses_other_objects(engine, value):
    before = H.cvar.SC_engine
    with pytest.raises(TypeError) as caught:
        H.cvar.SC_engine = value
    assert str(caught.value) == "in variable 'HVX::SC_engine' of type 'SpaceCharge *'"
    assert (H.cvar.SC_engine is None) == (before is None)


def test_plasma_null_cell():
    cell = H.cvar.Plasma_null_cell
    assert "Plasma::Cell" in repr(cell)
    H.cvar.Plasma_null_cell = cell  # copies its own four values back
    with pytest.raises(TypeError) as caught:
        H.cvar.Plasma_null_cell = None
    assert str(caught.value) == "invalid null reference in variable 'Plasma::null_cell' of type 'Plasma::Cell'"
    with pytest.raises(TypeError) as caught:
        H.cvar.Plasma_null_cell = 1.0
    assert str(caught.value) == "in variable 'Plasma::null_cell' of type 'Plasma::Cell'"


# ---------------------------------------------------------------- module functions


def test_random_generator_functions():
    H.rng_set("ranlxd2")
    assert H.rng_get() == "ranlxd2"
    H.rng_set("mt19937")
    assert H.rng_get() == "mt19937"
    assert H.rng_set_seed(12345) is None


@pytest.mark.parametrize(
    "function, value, error, text",
    [
        ("rng_set_seed", -1, OverflowError, "in method 'rng_set_seed', argument 1 of type 'unsigned long'"),
        ("rng_set_seed", 1.5, TypeError, "in method 'rng_set_seed', argument 1 of type 'unsigned long'"),
        ("rng_set", None, TypeError, "in method 'rng_set', argument 1 of type 'char const *'"),
        ("rng_set", b"mt19937", TypeError, "in method 'rng_set', argument 1 of type 'char const *'"),
    ],
)
def test_random_generator_argument_errors(function, value, error, text):
    with pytest.raises(error) as caught:
        getattr(H, function)(value)
    assert type(caught.value) is error and str(caught.value) == text


METRIC = np.diag([1.0, -1.0, -1.0, -1.0])
VELOCITIES = [np.array([0.5, 0.0, 0.0]), np.array([0.1, -0.3, 0.6]), np.array([[0.0], [0.0], [-0.9]])]


@pytest.mark.parametrize("beta", VELOCITIES)
def test_boost_matrix_is_a_lorentz_transformation(beta):
    L = H.lorentz_boost_matrix(beta)
    assert L.shape == (4, 4) and L.dtype == np.float64
    b = beta.ravel()
    gamma = 1 / math.sqrt(1 - b @ b)
    assert L[0, 0] == pytest.approx(gamma)
    np.testing.assert_allclose(L[0, 1:], -gamma * b, atol=1e-15)
    np.testing.assert_allclose(L.T @ METRIC @ L, METRIC, atol=1e-12)


def test_zero_boost_is_the_identity():
    np.testing.assert_array_equal(H.lorentz_boost_matrix(np.zeros(3)), np.eye(4))


@pytest.mark.parametrize("beta", VELOCITIES)
@pytest.mark.parametrize("shape", [(4,), (4, 1)])
def test_boost_of_a_four_vector_agrees_with_the_matrix(beta, shape):
    x = np.array([2.0, 0.3, -0.4, 1.1]).reshape(shape)
    y = H.lorentz_boost(beta, x)
    assert y.shape == (4, 1)
    np.testing.assert_allclose(y.ravel(), H.lorentz_boost_matrix(beta) @ x.ravel(), atol=1e-12)
    # the interval is invariant
    assert y.ravel() @ METRIC @ y.ravel() == pytest.approx(x.ravel() @ METRIC @ x.ravel())


@pytest.mark.parametrize("shape", [(4,), (4, 1)])
def test_zero_velocity_boost_returns_x(shape):
    x = np.arange(4.0).reshape(shape)
    np.testing.assert_array_equal(H.lorentz_boost(np.zeros(3), x), x.reshape(4, 1))


LORENTZ_BOOST_OVERLOADS = (
    "Wrong number or type of arguments for overloaded function 'lorentz_boost'.\n"
    "  Possible C/C++ prototypes are:\n"
    "    HVX::lorentz_boost(StaticVector< 3 > const &,StaticVector< 4 > const &)\n"
    "    HVX::lorentz_boost(StaticVector< 3 > const &,FourVector const &)\n"
)


@pytest.mark.parametrize(
    "args, first",
    [
        ((np.zeros(3), np.zeros(3)), "in method 'lorentz_boost', argument 2 of type 'FourVector const &'"),
        ((np.zeros(3), np.zeros((4, 2))), "in method 'lorentz_boost', argument 2 of type 'FourVector const &'"),
        ((np.zeros(3), 1.0), "in method 'lorentz_boost', argument 2 of type 'FourVector const &'"),
        ((np.zeros(3), None), "invalid null reference in method 'lorentz_boost', argument 2 of type 'FourVector const &'"),
        ((np.zeros(3),), None),
    ],
)
def test_lorentz_boost_overload_errors(args, first):
    with pytest.raises(TypeError) as caught:
        H.lorentz_boost(*args)
    expected = LORENTZ_BOOST_OVERLOADS if first is None else first + "\nAdditional information:\n" + LORENTZ_BOOST_OVERLOADS
    assert str(caught.value) == expected


@pytest.mark.parametrize("u", [0.3, 0.9, -0.5])
@pytest.mark.parametrize("v", [0.0, 0.4, -0.99])
def test_collinear_velocity_addition(u, v):
    w = H.relativistic_velocity_addition(np.array([0.0, 0.0, u]), np.array([0.0, 0.0, v]))
    assert w.shape == (3, 1)
    np.testing.assert_allclose(w.ravel(), [0.0, 0.0, (u + v) / (1 + u * v)], atol=1e-15)


def test_velocity_addition_with_zero_frame_velocity():
    v = np.array([0.1, 0.2, 0.3])
    np.testing.assert_array_equal(H.relativistic_velocity_addition(np.zeros(3), v), v.reshape(3, 1))


@pytest.mark.parametrize(
    "value, error",
    [([0.1, 0.2, 0.3], TypeError), (np.zeros(2), TypeError), (np.zeros((3, 3, 3)), ValueError), (np.array(["a"] * 3), TypeError)],
)
def test_small_vector_arguments_must_be_arrays_of_enough_values(value, error):
    with pytest.raises(error):
        H.lorentz_boost_matrix(value)


# ---------------------------------------------------------------- start-up


def run_python(code):
    env = dict(os.environ, HALVEX_NO_UPDATE_CHECK="1", HALVEX_NOSPLASH="1")
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)


def test_import_without_numpy_prints_the_error_and_exits_with_1():
    r = run_python(
        "import sys\n"
        "for m in ('numpy', 'numpy.core', 'numpy._core', 'numpy.core._multiarray_umath', 'numpy._core._multiarray_umath'):\n"
        "    sys.modules[m] = None\n"
        "import _Halvex\n"
        "print('imported')\n"
    )
    assert r.returncode == 1
    assert "ModuleNotFoundError" in r.stderr
    assert "imported" not in r.stdout


def test_import_with_numpy_succeeds():
    r = run_python("import halvex; print(halvex.cvar.version)")
    assert r.returncode == 0 and r.stdout.strip() == "2.5.2"
