import numpy as np
import pytest

import _Halvex
import halvex as hx
from refusal_texts import ARRAY_NOTE

COEFFICIENTS = "std::vector< std::complex< double > > const &"
FORCE_PROTOTYPES = (
    "Wrong number or type of arguments for overloaded function 'MultipoleKick_compute_force'.\n"
    "  Possible C/C++ prototypes are:\n"
    "    MultipoleKick::compute_force(MatrixNd &,Bunch6d const &,double,double,ParticleSelector const &)\n"
    "    MultipoleKick::compute_force(MatrixNd &,Bunch6d const &,double,double)\n"
    "    MultipoleKick::compute_force(MatrixNd &,Bunch6dT const &,double)\n"
)


def test_coefficients_round_trip_as_a_column():
    Bn = np.array([1.0, 2.0 - 1.0j, 3e3j, -4e6])
    k = hx.MultipoleKick(Bn)
    got = k.get_Bn()
    assert got.shape == (4, 1) and got.dtype == np.complex128
    np.testing.assert_allclose(got[:, 0], Bn, rtol=1e-15)
    k.set_Bn(np.array([1, 2]))  # integers convert
    np.testing.assert_array_equal(k.get_Bn()[:, 0], [1, 2])
    assert hx.MultipoleKick().get_Bn().shape == (0, 1)


@pytest.mark.parametrize("value", [[1.0, 2.0], 1.0, np.zeros((2, 1)), np.array(1.0)])
def test_coefficients_must_be_a_one_dimensional_array(value):
    k = hx.MultipoleKick(np.array([5.0]))
    with pytest.raises(TypeError) as e:
        k.set_Bn(value)
    assert str(e.value) == f"in method 'MultipoleKick_set_Bn', argument 2 of type '{COEFFICIENTS}'" + ARRAY_NOTE
    assert k.get_Bn()[0, 0] == 5.0


def test_constructor_messages():
    prototypes = ("Wrong number or type of arguments for overloaded function 'new_MultipoleKick'.\n"
                  "  Possible C/C++ prototypes are:\n"
                  f"    MultipoleKick::MultipoleKick({COEFFICIENTS})\n"
                  "    MultipoleKick::MultipoleKick()\n")
    with pytest.raises(TypeError) as e:
        _Halvex.new_MultipoleKick([1.0])
    assert str(e.value) == (f"in method 'new_MultipoleKick', argument 1 of type '{COEFFICIENTS}'{ARRAY_NOTE}\n"
                            "Additional information:\n" + prototypes)
    with pytest.raises(TypeError) as e:
        _Halvex.new_MultipoleKick(np.zeros(1), np.zeros(1))
    assert str(e.value).endswith(prototypes)


@pytest.mark.parametrize("args, message", [
    ((None, None, 0.0), "invalid null reference in method 'MultipoleKick_compute_force', argument 2 of type 'MatrixNd &'"),
    ((None, None, 0.0, 0.0), "invalid null reference in method 'MultipoleKick_compute_force', argument 2 of type 'MatrixNd &'"),
    ((), None),
    ((1, 2, 3, 4, 5, 6), None),
])
def test_compute_force_messages(args, message):
    with pytest.raises(TypeError) as e:
        _Halvex.MultipoleKick_compute_force(_Halvex.new_MultipoleKick(), *args)
    text = str(e.value)
    assert text.endswith(FORCE_PROTOTYPES)
    if message:
        assert text == message + "\nAdditional information:\n" + FORCE_PROTOTYPES
