import numpy as np
import pytest

import _Halvex
import halvex as hx
from refusal_texts import beyond_memory

F_RF = 3e9
LAMBDA = 2.99792458e11 / F_RF  # mm


@pytest.fixture(scope="module")
def sw():
    field = hx.SW_Structure(1e7, F_RF, LAMBDA / 2000, 2)
    field.set_t0(0.0)
    return hx.BeamLoadingSW(field, 1e4, 5e3, 1.0, 0.511, -1.0, 3.0)


# First in the module: the module's table is then built after the stopped one.
def test_ctrl_c_stops_building_the_tables_and_a_later_build_works(ctrl_c_stops, request):
    field = hx.SW_Structure(1e7, F_RF, LAMBDA / 2000, 2)
    field.set_t0(0.0)
    ctrl_c_stops(lambda: hx.BeamLoadingSW(field, 1e4, 5e3, 1.0, 0.511, -1.0, 3.0))  # seconds of walks
    assert not field.t0_is_unset() and field.get_t0() == 0.0
    # At c, unloaded: at most the transit-time factor of a half-wave gap, 2/pi.
    TT = request.getfixturevalue("sw").get_TT1()[-1, :, 0]
    assert TT.min() >= 0 and 0.99 * 2 / np.pi < TT.max() <= 2 / np.pi


@pytest.mark.parametrize("ncells, expected", [
    (1e15, "ncells: 1e+15 cells of two amplitudes and three current sums" + beyond_memory(40 * 1e15)),
    (float("inf"), "BeamLoadingSW: the ncells (inf) must be finite and above 0")])
def test_a_cell_count_beyond_memory_is_refused_before_any_walk(ncells, expected, sw):
    field = hx.SW_Structure(1e7, F_RF, LAMBDA / 2000, 2)
    field.set_t0(0.0)
    with pytest.raises(ValueError) as caught:
        hx.BeamLoadingSW(field, 1e4, 5e3, ncells, 0.511, -1.0, 3.0)
    assert str(caught.value) == expected
    assert sw.get_TT1().shape == (21, 21, 21)


def test_getters_and_units(sw):
    omega = 2 * np.pi / LAMBDA
    assert sw.get_Lcell() == pytest.approx(LAMBDA / 2000)
    assert sw.get_tfill() == pytest.approx(2e4 / omega)
    assert sw.get_tinj() == pytest.approx(3 * sw.get_tfill())
    TT = sw.get_TT1()
    assert TT.shape == (21, 21, 21)
    TT[...] = 7.0
    assert not np.any(sw.get_TT1() == 7.0)
    assert not np.any(sw.get_TT2())  # one cell: one cell kind


def test_space_forms_refuse(sw, capfd):
    b = hx.Bunch6d(np.array([[0, 0, 0, 0, 0, 1e4, 0.511, -1, 1]], float))
    F, secondaries = _Halvex.CollectiveEffect_compute_force(sw, b, 0.0, 0.0)
    assert secondaries.size() == 0
    assert "error: BeamLoadingSW for Bunch6d is not available.\n" in capfd.readouterr().err
    drift = hx.Drift(0.1)
    drift.set_cfx_nsteps(1)
    drift.add_collective_effect(sw)
    line = hx.Lattice()
    line.append(drift)
    line.track(hx.Beam(b))
    assert "error: BeamLoadingSW for Beam is not available. \n" in capfd.readouterr().err


def test_argument_count_and_refused_injection_time():
    field = hx.SW_Structure(1e7, F_RF, LAMBDA / 2000, 2)
    for args in [(field, 1, 2, 3, 4, 5), (field, 1, 2, 3, 4, 5, 6, 7)]:
        with pytest.raises(TypeError, match="new_BeamLoadingSW expected 7 arguments"):
            hx.BeamLoadingSW(*args)
    for bad in (0.0, -1.0, float("nan"), float("inf")):
        with pytest.raises(ValueError, match=r"^BeamLoadingSW: the tinj_over_tfill \(.*\) must be finite and above 0$"):
            hx.BeamLoadingSW(field, 1e4, 5e3, 1.0, 0.511, -1.0, bad)


def test_force_overload_text(sw):
    with pytest.raises(TypeError) as e:
        _Halvex.BeamLoadingSW_compute_force(sw, np.zeros((1, 3)), hx.Beam(), 0.0, 0.0)
    text = str(e.value)
    for form in ["compute_force(MatrixNd &,Bunch6dT const &,double)",
                 "compute_force(std::valarray< MatrixNd > &,BeamT const &,double)",
                 "compute_force(std::valarray< MatrixNd > &,Beam const &,double,double,ParticleSelector const &)"]:
        assert "BeamLoadingSW::" + form in text
