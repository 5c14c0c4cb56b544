"""A volume's schemes where its default steps missed the contract: analytic
takes the field halfway through each step (second order) and moves exactly
in a uniform electric field; msadams keeps the tolerance it keeps along S;
a toroidal harmonics element, which has no length, bounds the steps where
its field acts; steps land on a field map's node planes, where the field's
slope jumps (and off the axis of a 1-D map the field itself). Each against the converged run of the case
(rk8pd, tolerance 1e-12, 0.1 and 0.05 mm/c, agreeing to 1e-7)."""
import math

import pytest

from accuracy_support import case_error, converged, error, in_volume


def test_analytic_in_a_volume_is_of_second_order_where_the_field_varies():
    """A 3 GHz pillbox: halving dt_mm (below the default's step) quarters the error."""
    want, drift = converged("pillbox", "volume")
    steps = (0.12, 0.06, 0.03)
    errs = [error(in_volume("pillbox", "analytic", dt)[0], want, drift) for dt in steps]
    orders = [math.log2(a / b) for a, b in zip(errs, errs[1:])]
    assert all(1.8 < p < 2.3 for p in orders), (errs, orders)
    assert case_error("pillbox", "volume", "analytic") < 1e-4


@pytest.mark.parametrize("dt_mm", [None, 50.0, 7.0, 0.3])
def test_analytic_in_a_uniform_electric_field_is_exact_at_any_step(dt_mm):
    want, drift = converged("constant E", "volume")
    assert error(in_volume("constant E", "analytic", dt_mm)[0], want, drift) < 1e-8


@pytest.mark.parametrize("kind", ["multipole 0", "multipole 1", "corrector", "undulator"])
def test_msadams_in_a_volume_keeps_at_most_the_tolerance_it_keeps_along_s(kind):
    """A looser tolerance left it of first order: 1e-3 of a multipole's kick."""
    loose, _ = in_volume(kind, "msadams", None, 1.0)
    capped, _ = in_volume(kind, "msadams", None, 1e-7)
    assert (loose == capped).all()
    assert case_error(kind, "volume", "msadams") < 1e-3


@pytest.mark.parametrize("algorithm", ["yoshida4", "msadams"])
def test_a_toroidal_harmonics_element_bounds_a_volumes_step(algorithm):
    """Of length 0 along S, its field acts all around it: unbounded, the
    default steps crossed it in one (0.8 of its effect for yoshida4)."""
    assert case_error("toroidal harmonics", "volume", algorithm) < (1e-5 if algorithm == "yoshida4" else 1e-3)


@pytest.mark.parametrize("kind", ["static map 1d", "static map 2d"])
def test_leapfrog_through_a_field_map_is_of_second_order_as_dt_mm_is_refined(kind):
    """A solenoid sampled on 1 mm nodes: a step across a node plane took one
    side's slope for the whole step, and dt_mm of 1, 0.5 and 0.25 gave the
    same 4e-3 of the 1-D map's effect. Below the default's step each halving
    now quarters the error."""
    want, drift = converged(kind, "volume")
    steps = (0.24, 0.12, 0.06)
    errs = [error(in_volume(kind, "leapfrog", dt)[0], want, drift) for dt in steps]
    orders = [math.log2(a / b) for a, b in zip(errs, errs[1:])]
    assert all(1.6 < p < 2.4 for p in orders), (errs, orders)
