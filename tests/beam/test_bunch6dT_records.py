"""Bunch6dT_info and Bunch6dT_twiss records from Python."""

import numpy as np
import pytest

import _Halvex as H
import halvex

EXTENDED = "\nAdditional information:\n"
INFO_FIELDS = ["t", "mean_X", "mean_Y", "mean_Z", "mean_Px", "mean_Py", "mean_Pz", "mean_K", "mean_E", "mean_Sx",
               "mean_Sy", "mean_Sz", "sigma_X", "sigma_Y", "sigma_Z", "sigma_Px", "sigma_Py", "sigma_Pz", "sigma_E",
               "emitt_x", "emitt_y", "emitt_z", "emitt_4d", "emitt_6d", "alpha_x", "alpha_y", "alpha_z", "beta_x",
               "beta_y", "beta_z", "disp_x", "disp_y", "disp_z", "disp_px", "disp_py", "rmax", "rmax90", "rmax99",
               "rmax99p9", "transmission"]
TWISS_FIELDS = ["emitt_x", "emitt_y", "emitt_z", "alpha_x", "alpha_y", "alpha_z", "beta_x", "beta_y", "beta_z",
                "sigma_z", "sigma_pz", "disp_x", "disp_px", "disp_y", "disp_py", "disp_z"]
GET_BUNCH_INFO = ("Wrong number or type of arguments for overloaded function 'Bunch6dT_info_get_bunch_info'.\n"
                  "  Possible C/C++ prototypes are:\n"
                  "    Bunch6dT_info::get_bunch_info(char const *) const\n"
                  "    Bunch6dT_info::get_bunch_info() const\n")


@pytest.mark.parametrize("record,fields", [("Bunch6dT_info", INFO_FIELDS), ("Bunch6dT_twiss", TWISS_FIELDS)])
def test_fields_start_at_zero_and_store_values_unchanged(record, fields):
    r = getattr(H, "new_" + record)()
    for k, name in enumerate(fields):
        assert getattr(H, f"{record}_{name}_get")(r) == 0.0
        assert getattr(H, f"{record}_{name}_set")(r, k + 0.5) is None
    for k, name in enumerate(fields):  # each setter wrote its own field
        assert getattr(H, f"{record}_{name}_get")(r) == k + 0.5
    getattr(H, f"{record}_{fields[0]}_set")(r, 3)
    assert getattr(H, f"{record}_{fields[0]}_get")(r) == 3.0
    assert getattr(H, f"{record}_{fields[0]}_set")(None, 1.0) is None


@pytest.mark.parametrize("call,message", [
    (lambda: H.Bunch6dT_info_t_set(H.new_Bunch6dT_info(), "1"),
     "in method 'Bunch6dT_info_t_set', argument 2 of type 'double'"),
    (lambda: H.Bunch6dT_info_t_set(H.new_Bunch6dT_info(), 1, 2), "Bunch6dT_info_t_set expected 2 arguments, got 3"),
    (lambda: H.Bunch6dT_twiss_emitt_x_get(H.new_Bunch6dT_info()),
     "in method 'Bunch6dT_twiss_emitt_x_get', argument 1 of type 'Bunch6dT_twiss *'"),
    (lambda: H.Bunch6dT_info_t_get(None), "in method 'Bunch6dT_info_t_get', argument 1 of type 'Bunch6dT_info *'"),
    (lambda: H.delete_Bunch6dT_twiss(H.new_Bunch6dT_info()),
     "in method 'delete_Bunch6dT_twiss', argument 1 of type 'Bunch6dT_twiss *'"),
    (lambda: H.Bunch6dT_info_get_bunch_info(), GET_BUNCH_INFO),
    (lambda: H.new_Bunch6dT_info(1), "new_Bunch6dT_info expected 0 arguments, got 1"),
    (lambda: H.new_Bunch6dT_twiss(1, 2), "new_Bunch6dT_twiss expected 0 arguments, got 2"),
    (lambda: H.Bunch6dT_info_get_bunch_info(H.new_Bunch6dT_info(), 3),
     "in method 'Bunch6dT_info_get_bunch_info', argument 2 of type 'char const *'" + EXTENDED + GET_BUNCH_INFO),
    (lambda: H.Bunch6dT_info_get_bunch_info(None),
     "in method 'Bunch6dT_info_get_bunch_info', argument 1 of type 'Bunch6dT_info const *'" + EXTENDED
     + GET_BUNCH_INFO),
    (lambda: H.Bunch6dT_info_get_bunch_info(H.new_Bunch6dT_info(), "", 1),
     "Bunch6dT_info_get_bunch_info expected at most 2 arguments, got 3" + EXTENDED + GET_BUNCH_INFO),
])
def test_messages(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


def test_twiss_records_of_the_two_bunch_kinds_are_distinct():
    if not hasattr(H, "new_Bunch6d_twiss"):
        pytest.skip("Bunch6d_twiss has no Python class in this build")
    with pytest.raises(TypeError, match=r"argument 1 of type 'Bunch6dT_twiss \*'"):
        H.Bunch6dT_twiss_emitt_x_get(H.new_Bunch6d_twiss())


def info_with(**values):
    info = halvex.Bunch6dT_info()
    for name, value in values.items():
        setattr(info, name, value)
    return info


@pytest.mark.parametrize("format,expected", [
    (None, [[7.0], [1.0], [2.0], [3.0], [4.0]]),
    ("", np.zeros((0, 1))),
    ("%rmax99.9", [[1.5]]),
    ("%rmax99p9", np.zeros((0, 1))),  # "rmax99" then a letter: unknown, not "rmax"
    ("%transmission", np.zeros((0, 1))),  # unknown, though it begins with t
    ("%N", [[11.0]]),
    ("2.5 %t", [[2.5], [7.0]]),
    ("0 %t", [[0.0], [7.0]]),
    ("%mean_S %mean_P %mean_Pc", [[6.0], [5.0], [5.0]]),
])
def test_get_bunch_info_formats(format, expected):
    info = info_with(t=7.0, mean_X=1.0, mean_Y=2.0, emitt_x=3.0, emitt_y=4.0, rmax99p9=1.5, rmax99=0.25, rmax=0.5,
                     transmission=11.0, mean_Z=6.0, mean_Px=3.0, mean_Pz=4.0)
    values = info.get_bunch_info() if format is None else info.get_bunch_info(format)
    assert values.dtype == np.float64 and values.shape == np.shape(expected)
    np.testing.assert_array_equal(values, expected)


def test_unknown_identifier_is_reported_once(capfd):
    values = halvex.Bunch6dT_info().get_bunch_info("%mean_t %mean_q %X")
    assert values.shape == (0, 1)
    assert capfd.readouterr().err == "error: unknown identifier '%mean_t'\n"


def test_new_record_gives_default_array():
    np.testing.assert_array_equal(halvex.Bunch6dT_info().get_bunch_info(), np.zeros((5, 1)))
    info = halvex.Bunch6dT().get_info()
    assert all(getattr(info, name) == 0.0 for name in INFO_FIELDS)


@pytest.mark.parametrize("P_ref", [10.0, 1000.0])  # MeV/c
def test_emittances_in_time_coordinates_are_normalised(P_ref):
    """As their help says: beta gamma times the geometric emittance of the
    slopes, so the same at any momentum, in the twiss record and the
    statistics alike."""
    m = halvex.cvar.electronmass  # MeV/c^2
    twiss = halvex.Bunch6dT_twiss()
    twiss.emitt_x, twiss.emitt_y = 1.0, 2.0  # mm mrad
    twiss.beta_x, twiss.beta_y = 2.0, 3.0  # m
    bunch = halvex.Bunch6dT(m, 1.0, -1.0, P_ref, twiss, 4000)
    X, Px, Y, Py, Pz = bunch.get_phase_space("%X %Px %Y %Py %Pz").T
    geometric = [np.sqrt(np.linalg.det(np.cov(u, 1000.0 * P / Pz))) for u, P in ((X, Px), (Y, Py))]  # mm mrad
    info = bunch.get_info()
    assert (info.emitt_x, info.emitt_y) == (pytest.approx(1.0, rel=1e-9), pytest.approx(2.0, rel=1e-9))
    np.testing.assert_allclose([info.emitt_x, info.emitt_y], np.multiply(P_ref / m, geometric), rtol=1e-9)
    assert info.emitt_4d == pytest.approx(np.sqrt(2.0), rel=1e-2)  # the planes drawn apart
