"""Argument conversions, count messages, overload dispatch, results and
exception translation of the wrapper runtime, through the probe functions."""

import numpy as np
import pytest

import _Halvex  # noqa: F401  (loads the runtime and the probe module)
import _halvex_probes as P


def message(name, position, type_name):
    return f"in method '{name}', argument {position} of type '{type_name}'"


ACCEPTED = [
    ("probe_double", 1.5, 1.5),
    ("probe_double", 3, 3.0),
    ("probe_double", True, 1.0),
    ("probe_double", np.float64(2.5), 2.5),
    ("probe_size", 0, 0),
    ("probe_size", 2**64 - 1, 2**64 - 1),
    ("probe_size", True, 1),
    ("probe_unsigned_long", 7, 7),
    ("probe_int", -(2**31), -(2**31)),
    ("probe_int", 2**31 - 1, 2**31 - 1),
    ("probe_long", -(2**63), -(2**63)),
    ("probe_bool", True, True),
    ("probe_bool", False, False),
    ("probe_c_string", "héllo", "héllo"),
    ("probe_c_string", None, None),
    ("probe_std_string", "a\0b", "a\0b"),
    ("probe_file_name", "out.dat", "out.dat"),
]


@pytest.mark.parametrize("function, value, expected", ACCEPTED)
def test_accepted_values_arrive_unchanged(function, value, expected):
    result = getattr(P, function)(value)
    assert result == expected and type(result) is type(expected)


REFUSED = [
    ("probe_double", "3", TypeError, "double"),
    ("probe_double", np.float32(1.0), TypeError, "double"),
    ("probe_double", 10**400, TypeError, "double"),
    ("probe_double", None, TypeError, "double"),
    ("probe_size", -1, OverflowError, "size_t"),
    ("probe_size", 2**64, OverflowError, "size_t"),
    ("probe_size", 1.0, TypeError, "size_t"),
    ("probe_size", np.int64(1), TypeError, "size_t"),
    ("probe_unsigned_long", -1, OverflowError, "unsigned long"),
    ("probe_int", 2**31, OverflowError, "int"),
    ("probe_int", -(2**31) - 1, OverflowError, "int"),
    ("probe_int", 1.0, TypeError, "int"),
    ("probe_long", 2**63, OverflowError, "long"),
    ("probe_bool", 1, TypeError, "bool"),
    ("probe_bool", 0, TypeError, "bool"),
    ("probe_bool", None, TypeError, "bool"),
    ("probe_c_string", b"bytes", TypeError, "char const *"),
    ("probe_c_string", "\udc80", TypeError, "char const *"),
    ("probe_c_string", 3, TypeError, "char const *"),
    ("probe_std_string", b"bytes", TypeError, "std::string const &"),
    ("probe_std_string", "\udc80", TypeError, "std::string const &"),
]


@pytest.mark.parametrize("function, value, error, type_name", REFUSED)
def test_refused_values_name_function_position_and_type(function, value, error, type_name):
    with pytest.raises(error) as caught:
        getattr(P, function)(value)
    assert type(caught.value) is error
    assert str(caught.value) == message(function, 1, type_name)


@pytest.mark.parametrize(
    "function, value, error, text",
    [
        ("probe_std_string", None, TypeError, "invalid null reference " + message("probe_std_string", 1, "std::string const &")),
        ("probe_c_string", "a\0b", ValueError, "embedded null character " + message("probe_c_string", 1, "char const *")),
        ("probe_file_name", "a\0b", ValueError, "embedded null character " + message("probe_file_name", 1, "std::string const &")),
    ],
)
def test_null_reference_and_embedded_nul(function, value, error, text):
    with pytest.raises(error) as caught:
        getattr(P, function)(value)
    assert type(caught.value) is error and str(caught.value) == text


@pytest.mark.parametrize(
    "args, text",
    [
        ((), "probe_optional expected at least 1 arguments, got 0"),
        ((1.0, 2, 3), "probe_optional expected at most 2 arguments, got 3"),
    ],
)
def test_count_messages_with_a_range(args, text):
    with pytest.raises(TypeError) as caught:
        P.probe_optional(*args)
    assert str(caught.value) == text


@pytest.mark.parametrize("args", [(), (1.0,), (1.0, 2.0, 3.0)])
def test_count_message_of_a_fixed_count(args):
    with pytest.raises(TypeError) as caught:
        P.probe_pair(*args)
    assert str(caught.value) == f"probe_pair expected 2 arguments, got {len(args)}"


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: _Halvex.rng_get(1), "_Halvex.rng_get() takes no arguments (1 given)"),
        (lambda: _Halvex.rng_set_seed(), "_Halvex.rng_set_seed() takes exactly one argument (0 given)"),
        (lambda: _Halvex.rng_set_seed(1, 2), "_Halvex.rng_set_seed() takes exactly one argument (2 given)"),
        (lambda: _Halvex.relativistic_velocity_addition(u=1), "relativistic_velocity_addition() takes no keyword arguments"),
    ],
)
def test_interpreter_counts_single_and_no_argument_functions(call, text):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == text


def test_optional_argument_may_be_left_out():
    assert P.probe_optional(2.0) == -2.0
    assert P.probe_optional(2.0, 3) == 6.0


OVERLOAD_TEXT = (
    "Wrong number or type of arguments for overloaded function 'probe_overloaded'.\n"
    "  Possible C/C++ prototypes are:\n"
    "    probe::overloaded(MatrixNd const &,double)\n"
    "    probe::overloaded(double,double)\n"
    "    probe::overloaded(std::string const &)\n"
    "    probe::overloaded(int,bool,double)\n"
)


@pytest.mark.parametrize(
    "args, chosen",
    [
        ((np.ones((2, 2)), 1.0), "matrix"),
        ((1.5, 1.0), "matrix"),  # a float passes the matrix test that comes first
        ((1, 1.0), "number"),  # an int does not
        (("s",), "string"),
        ((1, True, 2.0), "three"),
    ],
)
def test_overload_selection(args, chosen):
    assert P.probe_overloaded(*args) == chosen


@pytest.mark.parametrize(
    "args, first",
    [
        ((), None),  # no candidate takes 0 arguments
        ((1.0, 2.0, 3.0, 4.0), "probe_overloaded expected at most 3 arguments, got 4"),
        ((1, "x"), message("probe_overloaded", 2, "double")),  # last candidate of the count, converted
        ((1, 1, 2.0), message("probe_overloaded", 2, "bool")),
        ((None,), "invalid null reference " + message("probe_overloaded", 1, "std::string const &")),
    ],
)
def test_overload_failure_text_and_additional_information(args, first):
    with pytest.raises(TypeError) as caught:
        P.probe_overloaded(*args)
    expected = OVERLOAD_TEXT if first is None else first + "\nAdditional information:\n" + OVERLOAD_TEXT
    assert str(caught.value) == expected


@pytest.mark.parametrize("count", [1, 2, 3, 12])
def test_overloads_of_any_count_give_the_overload_text_alone(count):
    # counts above the largest candidate's are no different from a count no
    # candidate has: no count message comes before the overload text
    with pytest.raises(TypeError) as caught:
        P.probe_any_count(*[1.0] * (count + 1))
    assert str(caught.value) == (
        "Wrong number or type of arguments for overloaded function 'probe_any_count'.\n"
        "  Possible C/C++ prototypes are:\n    probe::a(double)\n    probe::a()\n")
    assert [P.probe_any_count(), P.probe_any_count(2.0)] == [0, 1]


def test_overload_keeps_errors_that_are_not_type_errors():
    with pytest.raises(OverflowError) as caught:
        P.probe_overloaded(2**40, True, 1.0)
    assert str(caught.value) == message("probe_overloaded", 1, "int")


def test_trial_order_can_differ_from_the_listed_order():
    # The string candidate is tried first, the number candidate last and untested.
    assert P.probe_tried_first("x") == "string"
    assert P.probe_tried_first(2.0) == "number"
    with pytest.raises(TypeError) as caught:
        P.probe_tried_first([])
    assert str(caught.value) == (
        message("probe_tried_first", 1, "double") + "\nAdditional information:\n"
        "Wrong number or type of arguments for overloaded function 'probe_tried_first'.\n"
        "  Possible C/C++ prototypes are:\n    probe::t(double)\n    probe::t(std::string const &)\n")


@pytest.mark.parametrize("value, chosen", [(1.0, "number"), (3, "number"), (np.arange(3.0), "vector")])
def test_vector_candidate_stands_after_the_number_candidate(value, chosen):
    assert P.probe_vector_after_number(value) == chosen


def test_several_results_become_a_list():
    assert P.probe_pair(3.0, 1.0) == [4.0, 2.0]
    assert P.probe_nothing() is None


def test_string_results_keep_undecodable_bytes():
    text = P.probe_string_bytes(6)
    assert isinstance(text, str)
    assert text.encode("utf-8", "surrogateescape") == b"\xff\xfeabc\x80"


@pytest.mark.parametrize(
    "kind, error, text",
    [
        (0, MemoryError, "the call needs more memory than the machine can give"),  # never no text
        (7, MemoryError, "the call needs more memory than the machine can give"),  # nor the library's
        (1, RuntimeError, "a thrown message"),
        (2, RuntimeError, "a thrown string"),
        (3, RuntimeError, "a runtime error"),
        (4, RuntimeError, "tracking error 1 (failure inside an element)"),
        (5, RuntimeError, "unknown C++ exception"),
        (6, KeyError, "'set by Python code'"),  # a pending Python error is kept
    ],
)
def test_no_cxx_exception_crosses_into_python(kind, error, text):
    with pytest.raises(error) as caught:
        P.probe_throw(kind)
    assert type(caught.value) is error and str(caught.value) == text
